#include "sim_node.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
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
    SimRecord record;
    int open_count = 0;               // descriptors of the node now open
};

// One lock for every request, as spidev serialises them with its buf_lock.
std::mutex g_node_lock;
std::atomic<bool> g_is_node_fd[SIM_MAX_NODE_FD];
// For each node descriptor that took a lock under SPI_SIM_LOCK, the descriptor of the lock file
// that holds it; 0 otherwise. Guarded by g_node_lock.
int g_lock_fd[SIM_MAX_NODE_FD];

// Built on first use: another library's constructor may open files before ours runs.
SimNode &node(void)
{
    static SimNode instance{};
    return instance;
}

bool is_refused(const SimNode &n, SimRequest request)
{
    return (n.config.refused_requests >> request) & 1u;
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
    sim_record_write(&n.record, sim_record_setup_line(sim_request_name(req.id), shown, ret));
    return ret;
}

// Validation, bus time, then the data: rx buffers are written only once the
// message has completed, as spidev copies them out after spi_sync().
int run_message(SimNode &n, uint64_t number, const std::vector<spi_ioc_transfer> &xfers)
{
    const auto count = static_cast<uint32_t>(xfers.size());
    std::vector<SimTransfer> effective(count);
    int ret = sim_message_prepare(&n.controller, &n.device, xfers.data(), count, effective.data());
    if (ret < 0)
        return ret;

    // A failing message takes its stall only. The bus time alone always fits on
    // the clock (2^31 bytes at 1 Hz are 1.7 * 10^19 ns), so a wait that does not
    // fit comes from the stall.
    const bool fails = sim_config_fails_message(&n.config, number);
    const uint64_t bus_ns = fails ? 0 : sim_message_bus_time_ns(effective.data(), count);
    uint64_t wait_ns = 0;
    if (__builtin_add_overflow(bus_ns, sim_config_stall_ns(&n.config, number), &wait_ns) ||
        !sim_clock_wait_bus(wait_ns))
        sim_config_reject("SPI_SIM_STALL", n.config.stall_setting.c_str());
    if (fails)
        return -EIO;

    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const SimTransfer &x = effective[i];
        total += x.len;
        if (n.config.stuck_miso >= 0) {
            // The line, not the MCU, decides what arrives; the MCU gets nothing either.
            if (x.rx != nullptr)
                std::memset(x.rx, n.config.stuck_miso, x.len);
        } else if (!(n.device.mode & SPI_LOOP)) {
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

int message_request(SimNode &n, uint32_t cmd, void *arg)
{
    const uint32_t size = _IOC_SIZE(cmd);
    if (size % sizeof(spi_ioc_transfer) != 0) {
        sim_record_write(&n.record, sim_record_unknown_line(cmd, -EINVAL));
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

    std::string text = sim_record_message_line(number, count, ret);
    for (uint32_t i = 0; i < xfers.size(); ++i)
        text += sim_record_transfer_line(number, i, xfers[i]);
    sim_record_write(&n.record, text);
    return ret;
}

} // namespace

bool sim_node_is_path(const char *path)
{
    return std::strcmp(path, SIM_NODE_PATH) == 0;
}

bool sim_node_is_fd(int fd)
{
    return fd >= 0 && fd < SIM_MAX_NODE_FD && g_is_node_fd[fd].load(std::memory_order_relaxed);
}

int sim_node_open(int flags)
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
    sim_record_close(&n.record);
    if (!config.record_path.empty() && !sim_record_open(&n.record, config.record_path))
        sim_config_reject("SPI_SIM_RECORD", config.record_path.c_str());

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
    sim_record_write(&n.record, sim_record_open_line(SIM_NODE_PATH, fd));
    if (n.open_count == 0)
        sim_record_close(&n.record);
    return fd;
}

int sim_node_flock(int fd, int operation)
{
    std::lock_guard<std::mutex> guard(g_node_lock);
    const std::string &path = node().config.lock_path;
    // Without a lock file the node is this process's alone, and so is its lock.
    if (path.empty())
        return sim_libc().flock(fd, operation) == 0 ? 0 : -errno;
    // Opened for reading only and never created by a plain O_CREAT on an existing file, so that
    // any user may lock a file another created, also in a sticky directory.
    if (g_lock_fd[fd] <= 0) {
        int lock_fd = sim_libc().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock_fd < 0 && errno == ENOENT)
            lock_fd = sim_libc().openat(AT_FDCWD, path.c_str(),
                                        O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (lock_fd < 0 && errno == EEXIST)
            lock_fd = sim_libc().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock_fd < 0)
            sim_config_reject("SPI_SIM_LOCK", path.c_str());
        g_lock_fd[fd] = lock_fd;
    }
    return sim_libc().flock(g_lock_fd[fd], operation) == 0 ? 0 : -errno;
}

int sim_node_close(int fd)
{
    std::lock_guard<std::mutex> guard(g_node_lock);
    SimNode &n = node();
    g_is_node_fd[fd].store(false);
    // Closing the node's descriptor releases its lock, as it does on a device.
    if (g_lock_fd[fd] > 0)
        sim_libc().close(g_lock_fd[fd]);
    g_lock_fd[fd] = 0;
    int ret = sim_libc().close(fd);
    int saved_errno = errno;
    sim_record_write(&n.record, sim_record_close_line(fd));
    n.open_count -= 1;
    if (n.open_count == 0)
        sim_record_close(&n.record);
    errno = saved_errno;
    return ret;
}

int sim_node_ioctl(uint32_t cmd, void *arg)
{
    std::lock_guard<std::mutex> guard(g_node_lock);
    SimNode &n = node();

    if (_IOC_TYPE(cmd) == SPI_IOC_MAGIC) {
        const SetupRequest *end = std::end(SETUP_REQUESTS);
        const SetupRequest *req = std::find_if(std::begin(SETUP_REQUESTS), end,
                                               [cmd](const SetupRequest &r) { return r.cmd == cmd; });
        if (req != end)
            return setup_request(n, *req, arg);
        if (_IOC_NR(cmd) == _IOC_NR(SPI_IOC_MESSAGE(0)) && _IOC_DIR(cmd) == _IOC_WRITE)
            return message_request(n, cmd, arg);
    }
    sim_record_write(&n.record, sim_record_unknown_line(cmd, -ENOTTY));
    return -ENOTTY;
}

bool sim_node_record_failed(void)
{
    return node().record.has_failed.load();
}
