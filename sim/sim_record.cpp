/*
 * Formats the node's events as text lines and appends them to the record file. The line builders
 * only return strings; the node passes them to sim_record_write, joining a message's line with
 * those of its transfers first. While no record is open, writing does nothing.
 */
#include "sim_record.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "sim_device.hpp"
#include "sim_libc.hpp"

bool sim_record_open(SimRecord *pRecord, const std::string &path)
{
    pRecord->path = path;
    // The C library's openat is called directly because sim_node_open holds g_node_lock here, and
    // the wrapper would lock it again if path named the node.
    pRecord->fd = sim_libc().openat(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                                    0666);
    return pRecord->fd >= 0;
}

void sim_record_close(SimRecord *pRecord)
{
    if (pRecord->fd >= 0)
        sim_libc().close(pRecord->fd);
    // Makes a repeated close harmless; sim_node_open closes before each reopening, whether or not
    // a record is open.
    pRecord->fd = -1;
}

void sim_record_write(SimRecord *pRecord, const std::string &text)
{
    if (pRecord->fd < 0)
        return;
    // The record must not disturb the errno the caller is about to see.
    const int saved_errno = errno;
    size_t done = 0;
    // write may take only part of the text: if 60 of 100 bytes go out, the next pass sends 40 from
    // offset 60.
    while (done < text.size()) {
        ssize_t n = write(pRecord->fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // exchange returns the old flag, so only the first failure prints. The flag stays set,
            // and sim_unload then ends the process with status 2.
            if (!pRecord->has_failed.exchange(true)) {
                std::fprintf(stderr, "spidev_sim: cannot write SPI_SIM_RECORD=%s: %s\n",
                             pRecord->path.c_str(), std::strerror(n < 0 ? errno : ENOSPC));
                std::fflush(stderr);
            }
            break;
        }
        done += static_cast<size_t>(n);
    }
    errno = saved_errno;
}

std::string sim_record_open_line(const char *path, long result)
{
    return std::string("open ") + path + sim_record_result(result) + "\n";
}

std::string sim_record_close_line(int fd)
{
    return "close " + std::to_string(fd) + "\n";
}

std::string sim_record_setup_line(const char *request_name, const std::string &value, long result)
{
    return std::string("ioctl ") + request_name + " " + value + sim_record_result(result) + "\n";
}

std::string sim_record_unknown_line(uint32_t cmd, long result)
{
    // "0x", at most eight hex digits and the terminator need 11 bytes.
    char number[16];
    std::snprintf(number, sizeof(number), "0x%x", cmd);
    return std::string("ioctl ") + number + sim_record_result(result) + "\n";
}

std::string sim_record_message_line(uint64_t message, uint32_t transfer_count, long result)
{
    return "message " + std::to_string(message) + " transfers=" + std::to_string(transfer_count) +
           sim_record_result(result) + "\n";
}

std::string sim_record_transfer_line(uint64_t message, uint32_t index, const spi_ioc_transfer &x)
{
    // Refused messages are recorded too, so the length may exceed the buffer size: 5000 is shown
    // as len=5000 with 4096 bytes of hex.
    const unsigned long shown_len = x.len < SIM_BUF_SIZE ? x.len : SIM_BUF_SIZE;
    return "transfer " + std::to_string(message) + "." + std::to_string(index) +
           " len=" + std::to_string(x.len) + " speed_hz=" + std::to_string(x.speed_hz) +
           " delay_usecs=" + std::to_string(x.delay_usecs) +
           " bits_per_word=" + std::to_string(x.bits_per_word) +
           " cs_change=" + std::to_string(x.cs_change) + " tx_nbits=" + std::to_string(x.tx_nbits) +
           " rx_nbits=" + std::to_string(x.rx_nbits) +
           " word_delay_usecs=" + std::to_string(x.word_delay_usecs) +
           " pad=" + std::to_string(x.pad) +
           " tx=" + sim_record_hex(sim_user_buffer(x.tx_buf), shown_len) + "\n";
}

std::string sim_record_result(long result)
{
    if (result >= 0)
        return " = " + std::to_string(result);
    // -22 becomes " = -1 EINVAL"; a number without a name is shown in decimal.
    const char *name = strerrorname_np(static_cast<int>(-result));
    return std::string(" = -1 ") + (name != nullptr ? name : std::to_string(-result).c_str());
}

std::string sim_record_hex(const unsigned char *data, unsigned long len)
{
    if (data == nullptr)
        return "-";
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * len);
    for (unsigned long i = 0; i < len; ++i) {
        // High nibble first: 0xa5 becomes "a5".
        hex.push_back(DIGITS[data[i] >> 4]);
        hex.push_back(DIGITS[data[i] & 0x0f]);
    }
    return hex;
}
