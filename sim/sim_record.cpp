#include "sim_record.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "sim_libc.hpp"

int sim_record_open(const std::string &path)
{
    return sim_libc().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void sim_record_write(int fd, const std::string &text)
{
    if (fd < 0)
        return;
    // The record must not disturb the errno the caller is about to see.
    int saved_errno = errno;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    errno = saved_errno;
}

std::string sim_record_result(long result)
{
    if (result >= 0)
        return " = " + std::to_string(result);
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
        hex.push_back(DIGITS[data[i] >> 4]);
        hex.push_back(DIGITS[data[i] & 0x0f]);
    }
    return hex;
}
