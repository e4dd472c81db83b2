// The simulated node through the C library's entry points it takes over. CTest preloads the
// simulator into this process; the suite SimNodeVirtualClock runs with SPI_SIM_CLOCK=virtual as
// well, the setting the simulator reads when it is loaded. The suite SimNodeRun starts the program
// for what ends a whole run.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "files.hpp"
#include "process.hpp"
#include "program_run.hpp"
#include "reference.hpp"

// The fortified opens, reached by their symbol names.
extern "C" int open_fortified(const char *path, int flags) __asm__("__open_2");
// Neither symbol takes a mode argument, so the test that uses them passes O_RDONLY and never
// O_CREAT.
extern "C" int open64_fortified(const char *path, int flags) __asm__("__open64_2");

namespace {

const char *const NODE = "/dev/spidev1.0";

// Values the simulator documents.
constexpr uint64_t START_NS = 1000000000000ull;        // virtual clock at load
// Each transfer's bus time is rounded up to a whole nanosecond by itself: 128 bits take 21,334 ns
// and 8,000 bits take 1,333,334 ns. With 20,000 ns of pauses that makes 1,374,668. Rounding the
// sum once would give 1 ns less.
constexpr uint64_t PROGRAM_MESSAGE_NS = 1374668;       // 16 + 1000 bytes at 6 MHz, two 10 us pauses
constexpr uint32_t DEFAULT_SPEED_HZ = 1000000;         // device speed before any write
// Expected in the header reply at byte offset 12, read as a little-endian word.
constexpr uint32_t STATUS_MARKER = 0x4D43A55A;

// The message spi_jitter sends every period, with its own receive buffers.
struct ProgramMessage {
    // The transfers hold the addresses of these arrays, so a message has to stay in place while it
    // is in use. A copy would still point at the buffers of the object it was copied from, which
    // is why it is handed around by pointer.
    uint8_t header_tx[16] = {};
    uint8_t header_rx[16] = {};
    uint8_t payload_tx[1000];
    uint8_t payload_rx[1000] = {};
    spi_ioc_transfer xfers[2] = {};

    ProgramMessage()
    {
        // Copies exactly 16 bytes, so HEADER_FRAME must hold at least that many.
        std::memcpy(header_tx, HEADER_FRAME.data(), sizeof header_tx);
        std::memset(payload_tx, 0x01, sizeof payload_tx);
        for (spi_ioc_transfer &x : xfers) {
            // Speed and word size are set in each transfer, so the message does not depend on what
            // the device was set to. Both lengths, 16 and 1000, are whole numbers of 4-byte words,
            // as 32 bits per word requires.
            x.speed_hz = 6000000;
            x.delay_usecs = 10;
            x.bits_per_word = 32;
        }
        // The spidev record carries buffer addresses as integers, hence the casts.
        xfers[0].tx_buf = reinterpret_cast<uintptr_t>(header_tx);
        xfers[0].rx_buf = reinterpret_cast<uintptr_t>(header_rx);
        xfers[0].len = sizeof header_tx;
        // Deselects the chip between header and payload, so the two reach the other side as
        // separate frames.
        xfers[0].cs_change = 1;
        xfers[1].tx_buf = reinterpret_cast<uintptr_t>(payload_tx);
        xfers[1].rx_buf = reinterpret_cast<uintptr_t>(payload_rx);
        xfers[1].len = sizeof payload_tx;
    }
};

// Result of a call in one number: the return value, or -errno on failure.
int outcome(int ret)
{
    // errno means something only straight after the failed call, so the call is written as the
    // argument here, with nothing in between. Call sites can then compare one number, such as 1016
    // or -EIO.
    return ret < 0 ? -errno : ret;
}

// Returns 1016, the 16 header bytes plus the 1000 payload bytes, when the message goes through.
int send_message(int fd, ProgramMessage *pMessage)
{
    return outcome(ioctl(fd, SPI_IOC_MESSAGE(2), pMessage->xfers));
}

// The program's four set-up requests; the first failure as -errno, else 0.
int program_setup(int fd)
{
    uint8_t mode = SPI_MODE_3;
    uint8_t bits = 32;
    uint32_t speed_hz = 6000000;
    uint8_t lsb_first = 0;
    int ret = outcome(ioctl(fd, SPI_IOC_WR_MODE, &mode));
    if (ret == 0)
        ret = outcome(ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits));
    if (ret == 0)
        ret = outcome(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed_hz));
    if (ret == 0)
        ret = outcome(ioctl(fd, SPI_IOC_WR_LSB_FIRST, &lsb_first));
    return ret;
}

// Writes `value` with a set-up request, sized as the request says.
int write_setting(int fd, unsigned long request, uint32_t value)
{
    // The size encoded in the request number tells which width the handler will read. Mode, word
    // size and bit order are one byte; the 32-bit mode and the speed are four. Passing the address
    // of the wider variable for a byte request would make the result depend on the machine's byte
    // order.
    if (_IOC_SIZE(request) == 1) {
        auto byte = static_cast<uint8_t>(value);
        return outcome(ioctl(fd, request, &byte));
    }
    return outcome(ioctl(fd, request, &value));
}

// Counterpart of write_setting, widening a byte-wide answer to 32 bits. A failed request is
// reported here as a test failure.
uint32_t read_setting(int fd, unsigned long request)
{
    // A recognisable filler: a request that returns 0 without storing anything gives back this
    // pattern instead of a believable value.
    uint32_t value = 0xdeadbeef;
    if (_IOC_SIZE(request) == 1) {
        uint8_t byte = 0xee;
        EXPECT_EQ(ioctl(fd, request, &byte), 0);
        return byte;
    }
    EXPECT_EQ(ioctl(fd, request, &value), 0);
    return value;
}

// SPI_IOC_MESSAGE(n) for a count known only at run time.
unsigned long message_request(size_t n)
{
    // The SPI_IOC_MESSAGE macro puts the size into an array type and so needs a constant. This
    // builds the same number by hand. The total size must fit the request's size field; the tests
    // here go up to three transfers.
    return _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, n * sizeof(spi_ioc_transfer));
}

uint64_t read_clock_ns(clockid_t clock)
{
    struct timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Splits so that tv_nsec stays below one second, the range clock_nanosleep accepts: 2,500,000,000
// ns becomes 2 s and 500,000,000 ns.
struct timespec timespec_of(uint64_t ns)
{
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    return ts;
}

// The settings the tests change inside this process. The clock setting is left out because it is
// read at load: changing it here would come too late, and SimNodeVirtualClock still has to find it
// in the environment.
const char *const NODE_VARIABLES[] = {"SPI_SIM_ABSENT", "SPI_SIM_REFUSE", "SPI_SIM_FAIL_MESSAGE",
                                      "SPI_SIM_STALL",  "SPI_SIM_BITS",   "SPI_SIM_RECORD"};

// Shared base of the in-process tests. A test sets the variables it needs first and opens the node
// afterwards, since opening is when the simulator applies them.
struct SimNode : testing::Test {
    void SetUp() override
    {
        const char *preload = std::getenv("LD_PRELOAD");
        // A fatal check, so the test body does not run without the simulator. Otherwise the opens
        // would go to whatever device the machine has under that path.
        ASSERT_TRUE(preload != nullptr && std::strstr(preload, "libspidev_sim") != nullptr)
            << "runs with the simulator in LD_PRELOAD, as CTest starts it";
        // Starts each test from the simulator's defaults, even if the caller's environment carried
        // some of these.
        for (const char *name : NODE_VARIABLES)
            unsetenv(name);
    }
    void TearDown() override
    {
        // Clears up for the tests that set a variable and leave it, including those that an ASSERT
        // ended early.
        for (const char *name : NODE_VARIABLES)
            unsetenv(name);
    }
    static int open_node(void)
    {
        return open(NODE, O_RDWR);
    }
    // The node opened and set up as the program does it; -1, with a failure, when that fails.
    static int open_set_up_node(void)
    {
        // An open that fails is handed back as it is, and the ASSERT_GE at the call site reports
        // it. Only a failed set-up needs the descriptor closed here, as the caller receives -1 and
        // could not close it.
        int fd = open_node();
        if (fd >= 0 && program_setup(fd) != 0) {
            ADD_FAILURE() << "the program's set-up requests failed";
            close(fd);
            fd = -1;
        }
        return fd;
    }
};

// ---------------------------------------------------------------------------------------------
// Requests and their record, real clock.

TEST_F(SimNode, SetUpRequestsReachTheirRuleWithTheirWidth)
{
    struct Case {
        const char *what;
        unsigned long request;
        uint32_t value;
        int expected;                 // 0 or -errno
        unsigned long read_request;
        uint32_t read_back;           // after the request, failed or not
    };
    // A refused write must leave the default in place: mode 0, 8 bits, 1 MHz. The dual-lane flags
    // lie above the low byte of the mode, so the one-byte read gives 3 where the 32-bit read gives
    // all the flags. Bit order is one flag of the same mode: writing 7 reads back as 1, and shows
    // as SPI_LSB_FIRST in the mode.
    const Case cases[] = {
        {"mode 3", SPI_IOC_WR_MODE, SPI_MODE_3, 0, SPI_IOC_RD_MODE, 3},
        {"3-wire unsupported", SPI_IOC_WR_MODE, SPI_3WIRE | 3, -EINVAL, SPI_IOC_RD_MODE, 0},
        {"mode32 dual lanes", SPI_IOC_WR_MODE32, SPI_TX_DUAL | SPI_RX_DUAL | 3, 0, SPI_IOC_RD_MODE32,
         SPI_TX_DUAL | SPI_RX_DUAL | 3},
        {"byte-wide read of dual lanes", SPI_IOC_WR_MODE32, SPI_TX_DUAL | SPI_RX_DUAL | 3, 0,
         SPI_IOC_RD_MODE, 3},
        {"mode32 unknown bit 17", SPI_IOC_WR_MODE32, 1u << 17, -EINVAL, SPI_IOC_RD_MODE32, 0},
        {"lsb first any non-zero", SPI_IOC_WR_LSB_FIRST, 7, 0, SPI_IOC_RD_LSB_FIRST, 1},
        {"lsb first in the mode", SPI_IOC_WR_LSB_FIRST, 1, 0, SPI_IOC_RD_MODE, SPI_LSB_FIRST},
        {"lsb first 0", SPI_IOC_WR_LSB_FIRST, 0, 0, SPI_IOC_RD_LSB_FIRST, 0},
        {"16 bits", SPI_IOC_WR_BITS_PER_WORD, 16, 0, SPI_IOC_RD_BITS_PER_WORD, 16},
        {"12 bits unsupported", SPI_IOC_WR_BITS_PER_WORD, 12, -EINVAL, SPI_IOC_RD_BITS_PER_WORD, 8},
        {"6 MHz", SPI_IOC_WR_MAX_SPEED_HZ, 6000000, 0, SPI_IOC_RD_MAX_SPEED_HZ, 6000000},
        {"0 Hz", SPI_IOC_WR_MAX_SPEED_HZ, 0, -EINVAL, SPI_IOC_RD_MAX_SPEED_HZ, DEFAULT_SPEED_HZ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Opening anew for each case returns the device to its defaults. With one descriptor for
        // the whole table, the values read back would include what earlier cases had set.
        int fd = open_node();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write_setting(fd, c.request, c.value), c.expected);
        EXPECT_EQ(read_setting(fd, c.read_request), c.read_back);
        close(fd);
    }
}

// A one-byte mode write replaces the whole mode and not just its low byte: after the dual-lane
// flags are set, writing mode 3 must read back as 3 through the 32-bit request.
TEST_F(SimNode, ByteWideModeWriteClearsTheWideModeFlags)
{
    int fd = open_node();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_MODE32, SPI_TX_DUAL | SPI_RX_DUAL), 0);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_MODE, SPI_MODE_3), 0);
    EXPECT_EQ(read_setting(fd, SPI_IOC_RD_MODE32), static_cast<uint32_t>(SPI_MODE_3));
    close(fd);
}

TEST_F(SimNode, OtherRequestsGetEnottyAndMalformedOnesTheirErrno)
{
    struct Case {
        const char *what;
        unsigned long request;
        int expected;
    };
    // A request is recognised by number, direction and size together, so a known number with the
    // wrong direction or size gets ENOTTY. Message requests are the exception for size: any
    // multiple of the 32-byte record is accepted, so 33 bytes is EINVAL, and 0 bytes succeeds with
    // a length of 0.
    const Case cases[] = {
        {"terminal request", TCGETS, -ENOTTY},
        {"message number read direction", _IOR(SPI_IOC_MAGIC, 0, char[32]), -ENOTTY},
        {"unknown number", _IOW(SPI_IOC_MAGIC, 6, uint32_t), -ENOTTY},
        {"mode write with the wrong size", _IOW(SPI_IOC_MAGIC, 1, uint32_t), -ENOTTY},
        {"mode without direction", _IO(SPI_IOC_MAGIC, 1), -ENOTTY},
        {"message size not whole records", _IOW(SPI_IOC_MAGIC, 0, char[33]), -EINVAL},
        {"message of no transfer", SPI_IOC_MESSAGE(0), 0},
    };
    int fd = open_node();
    ASSERT_GE(fd, 0);
    // Large enough for the largest size encoded in the table, 33 bytes, so that no case fails for
    // want of a valid buffer.
    char scratch[64] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(ioctl(fd, c.request, scratch)), c.expected);
    }
    // Well-formed requests with a null argument: the pointer is what gets refused, for a set-up
    // request and for a message alike.
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_WR_MODE, nullptr)), -EFAULT);
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(2), nullptr)), -EFAULT);
    close(fd);
}

TEST_F(SimNode, MessagesOfAnyCountReachTheRulesAndReturnTheirLength)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> lengths;  // 8-bit words, rx buffers only
        int expected;                   // total length or -errno
    };
    // The limit applies to the shares after rounding up to 128 bytes. 16 and 3968 become 128 and
    // 3968, together 4096, which passes. 16 and 4000 become 128 and 4096, together 4224, which is
    // refused although the plain sum of 4016 is below 4096.
    const Case cases[] = {
        {"one transfer", {3}, 3},
        {"rounded shares that just fit", {16, 3968}, 3984},
        {"each share rounded up to 128 bytes", {16, 4000}, -EMSGSIZE},
        {"three transfers", {1, 2, 3}, 6},
    };
    // Every transfer receives into this one buffer. That is enough because only the returned
    // length is checked, and no single transfer is longer than 4000 bytes.
    static uint8_t rx_data[4096];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = open_node();
        ASSERT_GE(fd, 0);
        std::vector<spi_ioc_transfer> xfers(c.lengths.size());
        for (size_t i = 0; i < xfers.size(); ++i) {
            xfers[i].rx_buf = reinterpret_cast<uintptr_t>(rx_data);
            xfers[i].len = c.lengths[i];
            xfers[i].speed_hz = 50000000;
            xfers[i].bits_per_word = 8;
        }
        EXPECT_EQ(outcome(ioctl(fd, message_request(xfers.size()), xfers.data())), c.expected);
        close(fd);
    }
    // The second half uses the program's own message, which has tx buffers and 32-bit words, and
    // then spoils one length to show that the word size is checked too.
    int fd = open_set_up_node();
    ASSERT_GE(fd, 0);
    ProgramMessage message;
    EXPECT_EQ(send_message(fd, &message), 1016);
    message.xfers[0].len = 6;                           // no whole 32-bit words
    EXPECT_EQ(send_message(fd, &message), -EINVAL);
    close(fd);
}

TEST_F(SimNode, RecordHoldsEveryRequestAsOneLine)
{
    ScratchDir scratch;
    const std::string record_path = scratch.file("record");
    // Has to come before the open, which is when the setting is taken up.
    setenv("SPI_SIM_RECORD", record_path.c_str(), 1);

    int fd = open_set_up_node();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_setting(fd, SPI_IOC_RD_MAX_SPEED_HZ), 6000000u);
    ProgramMessage message;
    EXPECT_EQ(send_message(fd, &message), 1016);
    // The buffer is a valid one, so the refusal comes from the request. It has no spidev name, so
    // the record shows it as a number.
    EXPECT_EQ(outcome(ioctl(fd, TCGETS, message.header_rx)), -ENOTTY);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_BITS_PER_WORD, 12), -EINVAL);
    // All other fields stay zero, so the transfer uses the device's own speed and word size. The
    // device is still at 32 bits because the 12-bit write was refused, and 4 bytes are one such
    // word.
    spi_ioc_transfer receive_only{};
    receive_only.rx_buf = reinterpret_cast<uintptr_t>(message.payload_rx);
    receive_only.len = 4;
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &receive_only)), 4);
    EXPECT_EQ(close(fd), 0);
    // Changed while the record is in use: the failed open must be added to the same file, after
    // the lines already there.
    setenv("SPI_SIM_ABSENT", "1", 1);
    EXPECT_EQ(open_node(), -1);

    const std::string fields = " speed_hz=6000000 delay_usecs=10 bits_per_word=32 cs_change=";
    const std::string zeros = " tx_nbits=0 rx_nbits=0 word_delay_usecs=0 pad=0 tx=";
    std::string payload_hex;
    for (int i = 0; i < 1000; ++i)
        payload_hex += "01";
    // The whole file is compared, so a missing, extra or reordered line fails the test. Fields
    // appear as the caller gave them: the zeros of the receive-only transfer are not replaced by
    // the device's values, and its absent tx buffer is shown as a dash. Messages are numbered from
    // 1, and transfers within them from 0.
    const std::vector<std::string> expected = {
        "open /dev/spidev1.0 = " + std::to_string(fd),
        "ioctl SPI_IOC_WR_MODE 3 = 0",
        "ioctl SPI_IOC_WR_BITS_PER_WORD 32 = 0",
        "ioctl SPI_IOC_WR_MAX_SPEED_HZ 6000000 = 0",
        "ioctl SPI_IOC_WR_LSB_FIRST 0 = 0",
        "ioctl SPI_IOC_RD_MAX_SPEED_HZ 6000000 = 0",
        "message 1 transfers=2 = 1016",
        "transfer 1.0 len=16" + fields + "1" + zeros + header_frame_hex(),
        "transfer 1.1 len=1000" + fields + "0" + zeros + payload_hex,
        "ioctl 0x5401 = -1 ENOTTY",
        "ioctl SPI_IOC_WR_BITS_PER_WORD 12 = -1 EINVAL",
        "message 2 transfers=1 = 4",
        "transfer 2.0 len=4 speed_hz=0 delay_usecs=0 bits_per_word=0 cs_change=0" + zeros + "-",
        "close " + std::to_string(fd),
        "open /dev/spidev1.0 = -1 ENOENT",
    };
    EXPECT_EQ(read_lines(record_path), expected);
}

TEST_F(SimNode, EveryOpenEntryPointReachesTheNodeAndPassesOtherPathsOnWithTheirMode)
{
    ScratchDir scratch;
    // Wrappers give all entry points one signature so that a single loop can drive them. The two
    // fortified ones drop the mode.
    const std::vector<std::pair<const char *, std::function<int(const char *, int, mode_t)>>> entries = {
        {"open", [](const char *path, int flags, mode_t mode) { return open(path, flags, mode); }},
        {"open64", [](const char *path, int flags, mode_t mode) { return open64(path, flags, mode); }},
        {"openat",
         [](const char *path, int flags, mode_t mode) { return openat(AT_FDCWD, path, flags, mode); }},
        {"openat64",
         [](const char *path, int flags, mode_t mode) { return openat64(AT_FDCWD, path, flags, mode); }},
        {"__open_2", [](const char *path, int flags, mode_t) { return open_fortified(path, flags); }},
        {"__open64_2", [](const char *path, int flags, mode_t) { return open64_fortified(path, flags); }},
    };
    // With a zero umask a created file gets exactly the mode passed in. A usual umask could hide a
    // wrong mode or change the expected one.
    const mode_t old_umask = umask(0);
    for (const auto &entry : entries) {
        SCOPED_TRACE(entry.first);
        // Undoes the setting made further down in the previous round.
        unsetenv("SPI_SIM_ABSENT");
        int fd = entry.second(NODE, O_RDWR, 0);
        ASSERT_GE(fd, 0);
        // A default of 8 bits read back shows that the descriptor belongs to the simulated node.
        EXPECT_EQ(read_setting(fd, SPI_IOC_RD_BITS_PER_WORD), 8u);
        EXPECT_EQ(close(fd), 0);

        setenv("SPI_SIM_ABSENT", "1", 1);
        // Cleared so that the ENOENT checked below can only come from this call.
        errno = 0;
        EXPECT_EQ(entry.second(NODE, O_RDWR, 0), -1);
        EXPECT_EQ(errno, ENOENT);

        // Another path reaches the C library; a file created gets the mode given.
        const std::string path = scratch.file(entry.first);
        const bool takes_mode = std::strncmp(entry.first, "__", 2) != 0;
        fd = entry.second(path.c_str(), takes_mode ? O_WRONLY | O_CREAT | O_EXCL : O_RDONLY, 0640);
        if (!takes_mode) {
            EXPECT_EQ(fd, -1);                    // no such file
            EXPECT_EQ(errno, ENOENT);
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_EQ(close(fd), 0);
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask drops the file-type bits that st_mode also holds.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    umask(old_umask);
}

TEST_F(SimNode, ClosedDescriptorIsReleasedAndPassesToTheSystem)
{
    int fd = open_node();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(close(fd), 0);
    // The second close must fail as it does for any closed number; success would mean the
    // simulator still held the descriptor.
    EXPECT_EQ(outcome(close(fd)), -EBADF);
    // The request goes where a request on any closed descriptor goes, and is refused as it is
    // there: the kernel says EBADF, a user-mode emulator may refuse the spidev request itself
    // first, with an errno that depends on its version.
    uint8_t mode = 0xee;
    const int on_released = outcome(ioctl(fd, SPI_IOC_RD_MODE, &mode));
    EXPECT_EQ(mode, 0xee);
    // The system hands out the lowest free number, so getting the same one back shows that the
    // simulator really gave it up.
    int other = open("/dev/null", O_RDONLY);
    ASSERT_EQ(other, fd);                          // lowest free number: the same one
    EXPECT_EQ(close(other), 0);
    // The reference for comparison: the same number, last used by an ordinary file and now closed.
    // The simulated node must leave no trace that makes the two results differ.
    const int on_closed = outcome(ioctl(other, SPI_IOC_RD_MODE, &mode));
    EXPECT_LT(on_released, 0);
    EXPECT_EQ(on_released, on_closed);
    if (!runs_under_emulator()) {
        EXPECT_EQ(on_released, -EBADF);
    }
    // The number can become a simulated node again after it has served another file.
    int again = open_node();
    EXPECT_EQ(again, fd);
    close(again);
}

TEST_F(SimNode, RefusedRequestAloneFailsWithEinval)
{
    struct Case {
        const char *refuse;
        unsigned failing_steps;        // bit 0..3 the set-up requests, bit 4 the message
    };
    // The masks say which steps must fail. For the last row, bits 3 and 0 are set, so the first
    // and fourth set-up requests fail while the other two and the message succeed. Refusing
    // SPI_IOC_RD_MODE fails nothing, as that request is not made here.
    const Case cases[] = {
        {"SPI_IOC_WR_MODE", 1u << 0},         {"SPI_IOC_WR_BITS_PER_WORD", 1u << 1},
        {"SPI_IOC_WR_MAX_SPEED_HZ", 1u << 2}, {"SPI_IOC_WR_LSB_FIRST", 1u << 3},
        {"SPI_IOC_MESSAGE", 1u << 4},         {"SPI_IOC_RD_MODE", 0},
        {"SPI_IOC_WR_LSB_FIRST,SPI_IOC_WR_MODE", (1u << 3) | (1u << 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refuse);
        setenv("SPI_SIM_REFUSE", c.refuse, 1);
        int fd = open_node();
        ASSERT_GE(fd, 0);
        const unsigned long steps[] = {SPI_IOC_WR_MODE, SPI_IOC_WR_BITS_PER_WORD,
                                       SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_WR_LSB_FIRST};
        const uint32_t values[] = {3, 32, 6000000, 0};
        // The requests are written one by one because program_setup stops at the first failure,
        // and the steps after a refused one must be seen to work.
        for (int step = 0; step < 4; ++step)
            EXPECT_EQ(write_setting(fd, steps[step], values[step]),
                      ((c.failing_steps >> step) & 1u) ? -EINVAL : 0)
                << "step " << step;
        ProgramMessage message;
        // Succeeds even when the word size or speed was refused above, since each transfer brings
        // its own.
        EXPECT_EQ(send_message(fd, &message), ((c.failing_steps >> 4) & 1u) ? -EINVAL : 1016);
        close(fd);
    }
}

TEST_F(SimNode, NamedMessagesFailWithEioCountedSinceOpen)
{
    // Failed messages count as well: 2 and 4 fail, so 1, 3 and 5 pass. If failures were not
    // counted, the message after the first failure would be number 2 again and fail too.
    setenv("SPI_SIM_FAIL_MESSAGE", "2,4", 1);
    int fd = open_set_up_node();
    ASSERT_GE(fd, 0);
    ProgramMessage message;
    std::vector<int> results;
    for (int i = 0; i < 5; ++i)
        results.push_back(send_message(fd, &message));
    EXPECT_EQ(results, (std::vector<int>{1016, -EIO, 1016, -EIO, 1016}));
    close(fd);

    // The count starts over with the new open, so the second message fails once more.
    fd = open_set_up_node();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(send_message(fd, &message), 1016);
    EXPECT_EQ(send_message(fd, &message), -EIO);
    close(fd);
}

TEST_F(SimNode, ControllerWordSizesComeFromSettings)
{
    // The list replaces the default word sizes, so 16 and 32 are no longer accepted. That is also
    // why the node is opened without program_setup, whose 32-bit request would fail.
    setenv("SPI_SIM_BITS", "8,9", 1);
    int fd = open_node();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_BITS_PER_WORD, 32), -EINVAL);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_BITS_PER_WORD, 16), -EINVAL);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_BITS_PER_WORD, 9), 0);
    uint8_t data[4] = {};
    // bits_per_word stays 0, which selects the device's 9 bits set just above.
    spi_ioc_transfer x{};
    x.tx_buf = reinterpret_cast<uintptr_t>(data);
    x.len = 3;                     // 9-bit words travel in 2 bytes each
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &x)), -EINVAL);
    x.len = 4;
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &x)), 4);
    close(fd);
}

TEST_F(SimNode, MalformedSettingEndsTheProcessAtOpen)
{
    // Every value's rule is tested on the settings themselves; here, that open applies them.
    const std::pair<const char *, const char *> cases[] = {
        {"SPI_SIM_ABSENT", "yes"},
        {"SPI_SIM_STALL", "0:500"},
        {"SPI_SIM_RECORD", "/nonexistent/dir/record"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + "=" + c.second);
        setenv(c.first, c.second, 1);
        // The open runs in a child process, so its exit with status 2 does not end the test run.
        // The child's whole error output must equal the one expected line.
        EXPECT_EXIT(open_node(), testing::ExitedWithCode(2),
                    testing::Eq(std::string("spidev_sim: bad ") + c.first + "=" + c.second + "\n"));
        // Removed before the next case, or the child would meet two bad settings and might report
        // the wrong one.
        unsetenv(c.first);
    }
}

// ---------------------------------------------------------------------------------------------
// The MCU behind the node.

TEST_F(SimNode, McuCountsHeadersSinceTheFirstOpenAndStartsAfreshWithTheDevice)
{
    int fd = open_set_up_node();
    ASSERT_GE(fd, 0);
    ProgramMessage first;
    ASSERT_EQ(send_message(fd, &first), 1016);
    // The reply to a header counts that header too, so the first one reads 1. The next word is 0
    // because no payload has come before it.
    EXPECT_EQ(little_endian_word(first.header_rx + 0), 1u);
    EXPECT_EQ(little_endian_word(first.header_rx + 4), 0u);
    EXPECT_EQ(little_endian_word(first.header_rx + 12), STATUS_MARKER);

    // A second descriptor shares the device.
    int second_fd = open_node();
    ASSERT_GE(second_fd, 0);
    ProgramMessage second;
    ASSERT_EQ(send_message(second_fd, &second), 1016);
    EXPECT_EQ(little_endian_word(second.header_rx + 0), 2u);
    EXPECT_EQ(little_endian_word(second.header_rx + 4), 1000u);
    EXPECT_EQ(std::vector<uint8_t>(second.payload_rx, second.payload_rx + 1000),
              std::vector<uint8_t>(1000, 0x01));
    // Both descriptors are closed before the node is opened again, so that the next open is a
    // first open and the counts restart.
    close(second_fd);
    close(fd);

    fd = open_set_up_node();
    ASSERT_GE(fd, 0);
    ProgramMessage after_reopen;
    ASSERT_EQ(send_message(fd, &after_reopen), 1016);
    EXPECT_EQ(little_endian_word(after_reopen.header_rx + 0), 1u);
    EXPECT_EQ(little_endian_word(after_reopen.header_rx + 4), 0u);
    close(fd);
}

TEST_F(SimNode, FailedMessageLeavesBuffersAndMcuAlone)
{
    setenv("SPI_SIM_FAIL_MESSAGE", "2", 1);
    int fd = open_set_up_node();
    ASSERT_GE(fd, 0);
    ProgramMessage message;
    ASSERT_EQ(send_message(fd, &message), 1016);
    // Overwrites the first reply with a filler, so that any byte stored by the failing message
    // would show.
    std::memset(message.header_rx, 0xee, sizeof message.header_rx);
    ASSERT_EQ(send_message(fd, &message), -EIO);
    EXPECT_EQ(std::vector<uint8_t>(message.header_rx, message.header_rx + 16), std::vector<uint8_t>(16, 0xee));
    ASSERT_EQ(send_message(fd, &message), 1016);
    EXPECT_EQ(little_endian_word(message.header_rx), 2u);     // the MCU saw two headers
    close(fd);
}

TEST_F(SimNode, LoopbackModeReceivesWhatWasSent)
{
    int fd = open_set_up_node();
    ASSERT_GE(fd, 0);
    // The write replaces the mode, so mode 3 has to be given again along with the loop flag.
    ASSERT_EQ(write_setting(fd, SPI_IOC_WR_MODE, SPI_MODE_3 | SPI_LOOP), 0);
    ProgramMessage message;
    // Values run from 0 to 255 and start over, so shifted or swapped bytes would show, which a
    // constant payload would hide.
    for (int i = 0; i < 1000; ++i)
        message.payload_tx[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(send_message(fd, &message), 1016);
    EXPECT_EQ(0, std::memcmp(message.header_rx, message.header_tx, 16));
    EXPECT_EQ(0, std::memcmp(message.payload_rx, message.payload_tx, 1000));
    close(fd);
}

// ---------------------------------------------------------------------------------------------
// Real-time bus wait.

std::atomic<int> g_sigusr1_count{0};

// Runs as a signal handler, so it does nothing but an atomic increment.
void count_sigusr1(int)
{
    g_sigusr1_count.fetch_add(1);
}

TEST_F(SimNode, RealTimeMessageWaitsInPpollThroughSignals)
{
    if (runs_under_emulator())
        GTEST_SKIP() << "an emulator's threads and system calls are not the test's own";
    // The stall is given in microseconds for message 1, the only one sent here.
    setenv("SPI_SIM_STALL", "1:1000000", 1);     // one second more, long enough to be seen
    int fd = open_set_up_node();
    ASSERT_GE(fd, 0);

    struct sigaction action{}, previous{};
    action.sa_handler = count_sigusr1;            // no SA_RESTART: a sleep would end with EINTR
    sigaction(SIGUSR1, &action, &previous);
    g_sigusr1_count = 0;

    // Both flags are atomic because the waiting thread reads them while the sender runs. The plain
    // result is read only after join.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    int result = 0;
    uint64_t start_ns = read_clock_ns(CLOCK_MONOTONIC);
    std::thread sender([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        ProgramMessage message;
        result = send_message(fd, &message);
        done = true;
    });
    pthread_t sender_handle = sender.native_handle();

    // The wait also ends when the sender is done, so a message that never blocks in ppoll does not
    // hold the test up. In that case no signal is sent, and the check for a count of 1 fails.
    const bool seen_in_ppoll = wait_until(
        [&] { return done || (tid != 0 && blocked_syscall(getpid(), tid) == SYS_ppoll); });
    if (seen_in_ppoll && !done)
        pthread_kill(sender_handle, SIGUSR1);
    sender.join();
    uint64_t elapsed_ns = read_clock_ns(CLOCK_MONOTONIC) - start_ns;
    sigaction(SIGUSR1, &previous, nullptr);
    close(fd);

    EXPECT_TRUE(seen_in_ppoll);
    EXPECT_EQ(g_sigusr1_count.load(), 1);
    EXPECT_EQ(result, 1016);                      // the signal did not cut the transfer short
    // At least 1,001,374,668 ns: the stall plus the bus time. Had the signal ended the wait and
    // the rest been dropped, the total would be smaller.
    EXPECT_GE(elapsed_ns, 1000000000ull + PROGRAM_MESSAGE_NS);
}

// ---------------------------------------------------------------------------------------------
// The clock entry points and messages in virtual time. Each test measures from its own first
// reading; reading costs nothing here (SPI_SIM_CLOCK_READ_NS is not set).

struct SimNodeVirtualClock : SimNode {
    void SetUp() override
    {
        // The base runs first, for the preload check and the clearing of the node's settings.
        SimNode::SetUp();
        const char *clock = std::getenv("SPI_SIM_CLOCK");
        ASSERT_TRUE(clock != nullptr && std::strcmp(clock, "virtual") == 0)
            << "runs with SPI_SIM_CLOCK=virtual, as CTest starts it";
    }
};

// Returns the error number itself, as clock_nanosleep does, and not -1 with errno; outcome is
// therefore not used on it.
int sleep_until(uint64_t ns)
{
    struct timespec ts = timespec_of(ns);
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

int sleep_for(uint64_t ns)
{
    struct timespec ts = timespec_of(ns);
    return clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

TEST_F(SimNodeVirtualClock, EntryPointsReadAndSleepOnTheSimulatedCounter)
{
    const uint64_t t0 = read_clock_ns(CLOCK_MONOTONIC);
    // At least, not equal: other tests in the same process may already have moved the clock
    // forward.
    EXPECT_GE(t0, START_NS);
    EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), t0);
    EXPECT_EQ(sleep_until(t0 + 2500000), 0);
    EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), t0 + 2500000);
    EXPECT_EQ(sleep_until(t0 + 1000000), 0);               // passed: at once
    EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), t0 + 2500000);
    EXPECT_EQ(sleep_for(1500), 0);
    EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), t0 + 2501500);
    // One above the largest valid tv_nsec, 999,999,999. The refused sleep must not move the clock.
    struct timespec bad{0, 1000000000};
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr), EINVAL);
    EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), t0 + 2501500);
    EXPECT_EQ(read_clock_ns(CLOCK_THREAD_CPUTIME_ID), 0u);  // readings cost nothing here
}

TEST_F(SimNodeVirtualClock, OtherClocksKeepRealTime)
{
    const uint64_t t0 = read_clock_ns(CLOCK_MONOTONIC);
    struct timeval wall{};
    gettimeofday(&wall, nullptr);
    // Signed, so that the difference can be negative. One second either way is allowed because the
    // second may change between the two readings.
    const auto difference = static_cast<long long>(read_clock_ns(CLOCK_REALTIME) / 1000000000ull) -
                            static_cast<long long>(wall.tv_sec);
    EXPECT_GE(difference, -1);
    EXPECT_LE(difference, 1);
    struct timespec ts{0, 1000};
    // A real sleep of one microsecond, which must leave the simulated counter where it was.
    EXPECT_EQ(clock_nanosleep(CLOCK_REALTIME, 0, &ts, nullptr), 0);
    EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), t0);
}

TEST_F(SimNodeVirtualClock, MessagesAdvanceTimeByBusTimeFailingOnesByTheirStallOnly)
{
    setenv("SPI_SIM_FAIL_MESSAGE", "2,3", 1);
    // Message 2 fails after a stall of 200 us and message 3 fails without one. The clock must
    // therefore move by 200,000 ns and then by nothing, with no bus time for either.
    setenv("SPI_SIM_STALL", "2:200", 1);
    int fd = open_set_up_node();
    ASSERT_GE(fd, 0);
    const uint64_t t0 = read_clock_ns(CLOCK_MONOTONIC);
    ProgramMessage message;
    EXPECT_EQ(send_message(fd, &message), 1016);
    EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), t0 + PROGRAM_MESSAGE_NS);
    EXPECT_EQ(send_message(fd, &message), -EIO);
    EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), t0 + PROGRAM_MESSAGE_NS + 200000);
    EXPECT_EQ(send_message(fd, &message), -EIO);
    EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), t0 + PROGRAM_MESSAGE_NS + 200000);
    close(fd);
}

TEST_F(SimNodeVirtualClock, StallAddsToTheNamedMessagesOnly)
{
    // Up to the largest stall whose sum with the bus time fits easily here (213 days).
    setenv("SPI_SIM_STALL", "2:500,3:7,2:1,4:18446744073709", 1);
    int fd = open_set_up_node();
    ASSERT_GE(fd, 0);
    const uint64_t t0 = read_clock_ns(CLOCK_MONOTONIC);
    ProgramMessage message;
    // Two entries for one message add up: 500 and 1 us give 501,000 ns at message 2. Message 3
    // adds 7 us, for 508,000 in all. Message 4 adds its long stall, and message 5, which is not
    // named, adds bus time alone.
    const uint64_t expected_ns[] = {t0 + PROGRAM_MESSAGE_NS, t0 + 2 * PROGRAM_MESSAGE_NS + 501000,
                                    t0 + 3 * PROGRAM_MESSAGE_NS + 508000,
                                    t0 + 4 * PROGRAM_MESSAGE_NS + 508000 + 18446744073709000ull,
                                    t0 + 5 * PROGRAM_MESSAGE_NS + 508000 + 18446744073709000ull};
    for (uint64_t expected : expected_ns) {
        EXPECT_EQ(send_message(fd, &message), 1016);
        EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), expected);
    }
    close(fd);
}

TEST_F(SimNodeVirtualClock, TransferDefaultsToTheDeviceSpeed)
{
    // 16 bytes at the device's 1 MHz, then at 3 MHz (42,666.7 ns rounded up), plus the pause.
    int fd = open_node();
    ASSERT_GE(fd, 0);
    const uint64_t t0 = read_clock_ns(CLOCK_MONOTONIC);
    uint8_t tx[16] = {};
    uint8_t rx[16] = {};
    // speed_hz is left at 0, which selects the device speed: 128 bits at 1 MHz take 128,000 ns.
    spi_ioc_transfer x{};
    x.tx_buf = reinterpret_cast<uintptr_t>(tx);
    x.rx_buf = reinterpret_cast<uintptr_t>(rx);
    x.len = 16;
    x.bits_per_word = 8;
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &x)), 16);
    EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), t0 + 128000);
    // A speed in the transfer now takes precedence over the device's.
    x.speed_hz = 3000000;
    x.delay_usecs = 5;
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &x)), 16);
    EXPECT_EQ(read_clock_ns(CLOCK_MONOTONIC), t0 + 128000 + 42667 + 5000);
    close(fd);
}

// ---------------------------------------------------------------------------------------------
// Whole runs of the program, for what ends a run.

using SimNodeRun = ProgramFixture;

TEST_F(SimNodeRun, StallThatDoesNotFitOnTheClockEndsTheRunAtItsMessage)
{
    // 18,446,744,073,709,551 us is the largest stall in 64 bits of ns; with the bus time it is not.
    ProgramRun run = start_program(scratch, with_env({"SPI_SIM_CLOCK=virtual",
                                                      "SPI_SIM_STALL=10:18446744073709551"}));
    // The stall alone is 18,446,744,073,709,551,000 ns, only 615 below the 64-bit maximum, so the
    // 1,374,668 ns of bus time no longer fit. The sum is checked when message 10 is due, which is
    // why nine messages are carried first.
    EXPECT_EQ(wait_program(run), 2);
    EXPECT_EQ(read_file(run.err_path), "spidev_sim: bad SPI_SIM_STALL=10:18446744073709551\n");
    EXPECT_EQ(messages_carried(run), 9u);
}

TEST_F(SimNodeRun, RecordThatCannotBeWrittenIsReportedOnceAndFailsTheRun)
{
    // Every write to /dev/full fails with ENOSPC, which stands in for a full disk.
    ProgramRun run = start_program(scratch, with_env({"SPI_SIM_CLOCK=virtual", "SPI_SIM_RECORD=/dev/full"}));
    EXPECT_EQ(wait_program(run), 2);
    // The whole error output is compared, so a second report would fail the test.
    EXPECT_EQ(read_file(run.err_path), "spidev_sim: cannot write SPI_SIM_RECORD=/dev/full: " +
                                           std::string(std::strerror(ENOSPC)) + "\n");
    const std::vector<std::string> console = read_lines(run.out_path);
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.back(), "[INFO] Exit");       // the run itself went to its end
}

TEST_F(SimNodeRun, MalformedClockSettingEndsTheProcessAtLoad)
{
    const char *const cases[] = {"SPI_SIM_CLOCK=fast", "SPI_SIM_CLOCK_READ_NS=1e3", "SPI_SIM_SIGINT_AT_SLEEP=0"};
    for (const char *setting : cases) {
        SCOPED_TRACE(setting);
        // Each run gets one bad setting, so the error line can only name that one.
        ProgramRun run = start_program(scratch, with_env({setting}));
        EXPECT_EQ(wait_program(run), 2);
        EXPECT_EQ(read_file(run.out_path), "");   // before the program's first line
        EXPECT_EQ(read_file(run.err_path), std::string("spidev_sim: bad ") + setting + "\n");
    }
}

} // namespace
