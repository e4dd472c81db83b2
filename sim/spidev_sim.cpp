// Stand-in for the spidev node /dev/spidev1.0, loaded with LD_PRELOAD: the
// functions below take the C library's place, answer for that one path and the
// descriptors opened on it, and hand everything else to the C library.

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "sim_clock.hpp"
#include "sim_config.hpp"
#include "sim_device.hpp"
#include "sim_libc.hpp"
#include "sim_mcu.hpp"
#include "sim_record.hpp"

#define SIM_EXPORT __attribute__((visibility("default")))

namespace {

constexpr const char *SIM_NODE_PATH = "/dev/spidev1.0";

// Descriptors of the node are tracked in a table indexed by number; the node
// refuses to hand out one beyond it.
constexpr int SIM_MAX_NODE_FD = 1024;

struct SimNode {
    SimNodeConfig config;             // settings read at the last open
    SimController controller;
    SimDevice device;
    SimMcu mcu;
    uint64_t message_count = 0;       // SPI_IOC_MESSAGE requests since open
    int record_fd = -1;               // -1: no record
    int open_count = 0;               // descriptors of the node now open
};

// One lock for every request, as spidev serialises them with its buf_lock.
std::mutex g_node_lock;
std::atomic<bool> g_is_node_fd[SIM_MAX_NODE_FD];

// Built on first use: another library's constructor may open files before ours runs.
SimNode &node(void)
{
    static SimNode instance;
    return instance;
}

bool is_node_path(const char *path)
{
    return std::strcmp(path, SIM_NODE_PATH) == 0;
}

bool is_node_fd(int fd)
{
    return fd >= 0 && fd < SIM_MAX_NODE_FD && g_is_node_fd[fd].load(std::memory_order_relaxed);
}

bool is_refused(const SimNode &n, SimRequest request)
{
    return (n.config.refused_requests >> request) & 1u;
}

void record(const SimNode &n, const std::string &line)
{
    sim_record_write(n.record_fd, line + "\n");
}

void close_record(SimNode &n)
{
    if (n.record_fd >= 0)
        sim_libc().close(n.record_fd);
    n.record_fd = -1;
}

int node_open(int flags)
{
    std::lock_guard<std::mutex> guard(g_node_lock);
    SimNode &n = node();
    SimNodeConfig config = sim_config_read_node();

    int fd = -ENOENT;
    if (!config.is_absent) {
        fd = memfd_create("spidev1.0", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
        if (fd < 0) {
            fd = -errno;
        } else if (fd >= SIM_MAX_NODE_FD) {
            sim_libc().close(fd);
            fd = -EMFILE;
        }
    }

    // Opened after the node's descriptor so the node gets the number a real
    // device would.
    close_record(n);
    if (!config.record_path.empty()) {
        n.record_fd = sim_record_open(config.record_path);
        if (n.record_fd < 0) {
            std::fprintf(stderr, "spidev_sim: bad SPI_SIM_RECORD=%s\n", config.record_path.c_str());
            std::fflush(stderr);
            _exit(2);
        }
    }

    if (fd >= 0) {
        if (n.open_count == 0) {
            n.device = sim_device_make();
            sim_mcu_reset(&n.mcu);
            n.message_count = 0;
        }
        n.controller = sim_controller_make(config.bits_per_word_mask);
        n.open_count += 1;
        g_is_node_fd[fd].store(true);
    }
    n.config = config;
    record(n, std::string("open ") + SIM_NODE_PATH + sim_record_result(fd));
    if (n.open_count == 0)
        close_record(n);
    return fd;
}

int node_close(int fd)
{
    std::lock_guard<std::mutex> guard(g_node_lock);
    SimNode &n = node();
    g_is_node_fd[fd].store(false);
    int ret = sim_libc().close(fd);
    int saved_errno = errno;
    record(n, "close " + std::to_string(fd));
    n.open_count -= 1;
    if (n.open_count == 0)
        close_record(n);
    errno = saved_errno;
    return ret;
}

struct SetupRequest {
    uint32_t cmd;
    SimRequest id;
    bool is_write;
    bool is_32_bit;          // the argument is a u32, else a u8
};

const SetupRequest SETUP_REQUESTS[] = {
    {SPI_IOC_RD_MODE, SIM_REQ_RD_MODE, false, false},
    {SPI_IOC_WR_MODE, SIM_REQ_WR_MODE, true, false},
    {SPI_IOC_RD_MODE32, SIM_REQ_RD_MODE32, false, true},
    {SPI_IOC_WR_MODE32, SIM_REQ_WR_MODE32, true, true},
    {SPI_IOC_RD_LSB_FIRST, SIM_REQ_RD_LSB_FIRST, false, false},
    {SPI_IOC_WR_LSB_FIRST, SIM_REQ_WR_LSB_FIRST, true, false},
    {SPI_IOC_RD_BITS_PER_WORD, SIM_REQ_RD_BITS_PER_WORD, false, false},
    {SPI_IOC_WR_BITS_PER_WORD, SIM_REQ_WR_BITS_PER_WORD, true, false},
    {SPI_IOC_RD_MAX_SPEED_HZ, SIM_REQ_RD_MAX_SPEED_HZ, false, true},
    {SPI_IOC_WR_MAX_SPEED_HZ, SIM_REQ_WR_MAX_SPEED_HZ, true, true},
};

int apply_write(SimNode &n, SimRequest id, uint32_t value)
{
    switch (id) {
    case SIM_REQ_WR_MODE:
    case SIM_REQ_WR_MODE32:
        return sim_device_write_mode(&n.controller, &n.device, value);
    case SIM_REQ_WR_LSB_FIRST:
        return sim_device_write_lsb_first(&n.controller, &n.device, static_cast<uint8_t>(value));
    case SIM_REQ_WR_BITS_PER_WORD:
        return sim_device_write_bits(&n.controller, &n.device, static_cast<uint8_t>(value));
    default:
        return sim_device_write_speed(&n.controller, &n.device, value);
    }
}

uint32_t read_setting(const SimNode &n, SimRequest id)
{
    switch (id) {
    case SIM_REQ_RD_MODE:
        return sim_device_read_mode(&n.device) & 0xff;
    case SIM_REQ_RD_MODE32:
        return sim_device_read_mode(&n.device);
    case SIM_REQ_RD_LSB_FIRST:
        return (n.device.mode & SPI_LSB_FIRST) ? 1 : 0;
    case SIM_REQ_RD_BITS_PER_WORD:
        return n.device.bits_per_word;
    default:
        return n.device.speed_hz;
    }
}

int setup_request(SimNode &n, const SetupRequest &req, void *arg)
{
    std::string shown = "-";
    uint32_t value = 0;
    if (req.is_write && arg != nullptr) {
        value = req.is_32_bit ? *static_cast<const uint32_t *>(arg) : *static_cast<const uint8_t *>(arg);
        shown = std::to_string(value);
    }

    int ret = 0;
    if (is_refused(n, req.id)) {
        ret = -EINVAL;
    } else if (arg == nullptr) {
        ret = -EFAULT;
    } else if (req.is_write) {
        ret = apply_write(n, req.id, value);
    } else {
        value = read_setting(n, req.id);
        if (req.is_32_bit)
            *static_cast<uint32_t *>(arg) = value;
        else
            *static_cast<uint8_t *>(arg) = static_cast<uint8_t>(value);
        shown = std::to_string(value);
    }
    record(n, std::string("ioctl ") + sim_request_name(req.id) + " " + shown + sim_record_result(ret));
    return ret;
}

bool contains(const std::vector<uint64_t> &numbers, uint64_t number)
{
    for (uint64_t candidate : numbers)
        if (candidate == number)
            return true;
    return false;
}

uint64_t stall_ns(const SimNodeConfig &config, uint64_t number)
{
    uint64_t extra_us = 0;
    for (const SimStall &stall : config.stalls)
        if (stall.message == number)
            extra_us += stall.extra_us;
    return extra_us * 1000;
}

// Validation, bus time, then the data: rx buffers are written only once the
// message has completed, as spidev copies them out after spi_sync().
int run_message(SimNode &n, uint64_t number, const std::vector<spi_ioc_transfer> &xfers)
{
    const uint32_t count = static_cast<uint32_t>(xfers.size());
    std::vector<SimTransfer> effective(count);
    int ret = sim_message_prepare(&n.controller, &n.device, xfers.data(), count, effective.data());
    if (ret < 0)
        return ret;

    const uint64_t extra_ns = stall_ns(n.config, number);
    if (contains(n.config.failing_messages, number)) {
        sim_clock_wait_bus(extra_ns);
        return -EIO;
    }
    sim_clock_wait_bus(sim_message_bus_time_ns(effective.data(), count) + extra_ns);

    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const SimTransfer &x = effective[i];
        total += x.len;
        if (!(n.device.mode & SPI_LOOP)) {
            sim_mcu_exchange(&n.mcu, i == 0, x.tx, x.rx, x.len);
        } else if (x.rx != nullptr) {
            if (x.tx != nullptr)
                std::memmove(x.rx, x.tx, x.len);
            else
                std::memset(x.rx, 0, x.len);
        }
    }
    return static_cast<int>(total);
}

std::string transfer_line(uint64_t number, uint32_t index, const spi_ioc_transfer &x)
{
    const auto *tx = reinterpret_cast<const unsigned char *>(static_cast<uintptr_t>(x.tx_buf));
    unsigned long shown_len = x.len < SIM_BUF_SIZE ? x.len : SIM_BUF_SIZE;
    return "transfer " + std::to_string(number) + "." + std::to_string(index) +
           " len=" + std::to_string(x.len) + " speed_hz=" + std::to_string(x.speed_hz) +
           " delay_usecs=" + std::to_string(x.delay_usecs) +
           " bits_per_word=" + std::to_string(x.bits_per_word) +
           " cs_change=" + std::to_string(x.cs_change) + " tx_nbits=" + std::to_string(x.tx_nbits) +
           " rx_nbits=" + std::to_string(x.rx_nbits) +
           " word_delay_usecs=" + std::to_string(x.word_delay_usecs) +
           " pad=" + std::to_string(x.pad) + " tx=" + sim_record_hex(tx, shown_len) + "\n";
}

std::string hex_request(uint32_t cmd)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", cmd);
    return text;
}

int message_request(SimNode &n, uint32_t cmd, void *arg)
{
    const uint32_t size = _IOC_SIZE(cmd);
    if (size % sizeof(spi_ioc_transfer) != 0) {
        record(n, "ioctl " + hex_request(cmd) + sim_record_result(-EINVAL));
        return -EINVAL;
    }
    const uint32_t count = size / sizeof(spi_ioc_transfer);
    const uint64_t number = ++n.message_count;

    std::vector<spi_ioc_transfer> xfers;
    int ret = 0;
    if (count > 0 && arg == nullptr) {
        ret = -EFAULT;
    } else if (count > 0) {
        const auto *user = static_cast<const spi_ioc_transfer *>(arg);
        xfers.assign(user, user + count);
        ret = is_refused(n, SIM_REQ_MESSAGE) ? -EINVAL : run_message(n, number, xfers);
    }

    std::string text = "message " + std::to_string(number) + " transfers=" +
                       std::to_string(count) + sim_record_result(ret) + "\n";
    for (uint32_t i = 0; i < xfers.size(); ++i)
        text += transfer_line(number, i, xfers[i]);
    sim_record_write(n.record_fd, text);
    return ret;
}

int node_ioctl(uint32_t cmd, void *arg)
{
    std::lock_guard<std::mutex> guard(g_node_lock);
    SimNode &n = node();

    if (_IOC_TYPE(cmd) == SPI_IOC_MAGIC) {
        for (const SetupRequest &req : SETUP_REQUESTS)
            if (req.cmd == cmd)
                return setup_request(n, req, arg);
        if (_IOC_NR(cmd) == _IOC_NR(SPI_IOC_MESSAGE(0)) && _IOC_DIR(cmd) == _IOC_WRITE)
            return message_request(n, cmd, arg);
    }
    record(n, "ioctl " + hex_request(cmd) + sim_record_result(-ENOTTY));
    return -ENOTTY;
}

// Results of the node's functions in the C library's convention.
int with_errno(int result)
{
    if (result >= 0)
        return result;
    errno = -result;
    return -1;
}

bool needs_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

__attribute__((constructor)) void sim_load(void)
{
    // Resolved now, so that a first clock reading from a sanitizer runtime's
    // allocator does not have to run the one-time initialisation.
    sim_libc();
    SimClockConfig config = sim_config_read_clock();
    sim_clock_init(&config);
}

} // namespace

// The fortified entry points have reserved names; asm labels give them their
// symbol names without spelling those in C++.
extern "C" int sim_open_2(const char *path, int flags) __asm__("__open_2");
extern "C" int sim_open64_2(const char *path, int flags) __asm__("__open64_2");

extern "C" SIM_EXPORT int open(const char *path, int flags, ...)
{
    if (is_node_path(path))
        return with_errno(node_open(flags));
    va_list args;
    va_start(args, flags);
    mode_t mode = needs_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return sim_libc().open(path, flags, mode);
}

extern "C" SIM_EXPORT int open64(const char *path, int flags, ...)
{
    if (is_node_path(path))
        return with_errno(node_open(flags));
    va_list args;
    va_start(args, flags);
    mode_t mode = needs_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return sim_libc().open64(path, flags, mode);
}

extern "C" SIM_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    if (is_node_path(path))
        return with_errno(node_open(flags));
    va_list args;
    va_start(args, flags);
    mode_t mode = needs_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return sim_libc().openat(dirfd, path, flags, mode);
}

extern "C" SIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    if (is_node_path(path))
        return with_errno(node_open(flags));
    va_list args;
    va_start(args, flags);
    mode_t mode = needs_mode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return sim_libc().openat64(dirfd, path, flags, mode);
}

extern "C" SIM_EXPORT int sim_open_2(const char *path, int flags)
{
    if (is_node_path(path))
        return with_errno(node_open(flags));
    return sim_libc().open_2(path, flags);
}

extern "C" SIM_EXPORT int sim_open64_2(const char *path, int flags)
{
    if (is_node_path(path))
        return with_errno(node_open(flags));
    return sim_libc().open64_2(path, flags);
}

extern "C" SIM_EXPORT int close(int fd)
{
    if (is_node_fd(fd))
        return node_close(fd);
    return sim_libc().close(fd);
}

extern "C" SIM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (!is_node_fd(fd))
        return sim_libc().ioctl(fd, request, arg);
    // The kernel's ioctl takes the request as a 32-bit number.
    return with_errno(node_ioctl(static_cast<uint32_t>(request), arg));
}

extern "C" SIM_EXPORT int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    if (!sim_clock_handles(clock))
        return sim_libc().clock_gettime(clock, ts);
    uint64_t ns = sim_clock_read_ns(clock);
    ts->tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts->tv_nsec = static_cast<long>(ns % 1000000000ull);
    return 0;
}

extern "C" SIM_EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                                          struct timespec *remain)
{
    if (clock != CLOCK_MONOTONIC)
        return sim_libc().clock_nanosleep(clock, flags, request, remain);
    return sim_clock_sleep(flags, request, remain);
}
