// What the program hands to the kernel and to the bus, checked on the architecture the test runs
// on (natively, or as an arm64 build under user-mode emulation): the header bytes, the layout of
// the transfer records, the request numbers and the trace's 64-bit timestamps.
//
// This executable stands in for the kernel's spidev driver by defining open() and ioctl() itself:
// the program's calls bind to these definitions before the C library's. Only the device node and
// the descriptor handed out for it are faked; every other path and descriptor reaches the real
// system calls.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "reference.hpp"
#include "spi_mcu.hpp"
#include "trace.hpp"

namespace {

// One request the program made on the fake device: its number, the bytes its argument pointed
// to (as many as the number encodes), and for a message the bytes each transfer sent.
struct FakeRequest {
    unsigned long number;
    std::vector<uint8_t> arg;
    std::vector<std::vector<uint8_t>> tx;
};

struct FakeSpidev {
    int fd = -1;                       // descriptor handed out for SPI_DEVICE, or -1
    std::vector<FakeRequest> requests; // in the order they were made
};

FakeSpidev g_fake;

std::vector<uint8_t> bytes_at(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Reads an unsigned little-endian field of a raw record, independent of the host's byte order.
uint64_t le_field(const std::vector<uint8_t> &record, size_t offset, size_t size)
{
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;)
        value = value << 8 | record.at(offset + i);
    return value;
}

// Answers a message as the driver does: with the total length of its transfers.
int fake_message(FakeRequest *req, const void *arg)
{
    const spi_ioc_transfer *xfer = static_cast<const spi_ioc_transfer *>(arg);
    size_t n_xfers = _IOC_SIZE(req->number) / sizeof(spi_ioc_transfer);
    int total = 0;
    for (size_t i = 0; i < n_xfers; i++) {
        const void *tx = reinterpret_cast<const void *>(static_cast<uintptr_t>(xfer[i].tx_buf));
        req->tx.push_back(bytes_at(tx, xfer[i].len));
        total += static_cast<int>(xfer[i].len);
    }
    return total;
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (strcmp(path, SPI_DEVICE) != 0)
        return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    // A real descriptor, so that closing it behaves as for the device, of a file of its own, so
    // that the program's lock on it is this process's alone: a lock on /dev/null would be shared
    // by every test running at the same time.
    g_fake.fd = memfd_create("spidev1.0", MFD_CLOEXEC);
    return g_fake.fd;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd < 0 || fd != g_fake.fd)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
    FakeRequest req{request, bytes_at(arg, _IOC_SIZE(request)), {}};
    bool is_message = _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0;
    int ret = is_message ? fake_message(&req, arg) : 0;
    g_fake.requests.push_back(req);
    return ret;
}

namespace {

const std::vector<uint8_t> WIRE_HEADER(HEADER_FRAME.begin(), HEADER_FRAME.end());

// Request numbers as an arm64 (or x86_64) kernel decodes them: direction write (1) in bits 31-30,
// argument size in bits 29-16, type 'k' (0x6b) in bits 15-8, number in bits 7-0.
constexpr unsigned long REQ_WR_MODE = 0x40016b01;
constexpr unsigned long REQ_WR_LSB_FIRST = 0x40016b02;
constexpr unsigned long REQ_WR_BITS_PER_WORD = 0x40016b03;
constexpr unsigned long REQ_WR_MAX_SPEED_HZ = 0x40046b04;
constexpr unsigned long REQ_MESSAGE_2 = 0x40406b00;

struct SpiMcuOnFakeDevice : testing::Test {
    void SetUp() override
    {
        g_fake = FakeSpidev{};
        ASSERT_EQ(spi_mcu_init(), 0);
    }
    void TearDown() override
    {
        spi_mcu_deinit();
        g_fake = FakeSpidev{};
    }
};

TEST(RequestNumbers, HeaderMacrosEncodeTheKernelsRequestNumbers)
{
    struct RequestCase {
        const char *name;
        unsigned long from_header;
        unsigned long encoded;
    };
    const RequestCase cases[] = {
        {"SPI_IOC_WR_MODE", SPI_IOC_WR_MODE, REQ_WR_MODE},
        {"SPI_IOC_WR_LSB_FIRST", SPI_IOC_WR_LSB_FIRST, REQ_WR_LSB_FIRST},
        {"SPI_IOC_WR_BITS_PER_WORD", SPI_IOC_WR_BITS_PER_WORD, REQ_WR_BITS_PER_WORD},
        {"SPI_IOC_WR_MAX_SPEED_HZ", SPI_IOC_WR_MAX_SPEED_HZ, REQ_WR_MAX_SPEED_HZ},
        {"SPI_IOC_MESSAGE(2)", SPI_IOC_MESSAGE(2), REQ_MESSAGE_2},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.from_header, c.encoded);
    }
}

TEST_F(SpiMcuOnFakeDevice, SetUpAndOutputTestIssueTheEncodedRequestsWithTheirArguments)
{
    ASSERT_EQ(spi_mcu_output_test(), SPI_MESSAGE_BYTES);

    struct Expected {
        unsigned long number;
        std::vector<uint8_t> arg;          // empty: not compared here
    };
    const Expected expected[] = {
        {REQ_WR_MODE, {0x03}},
        {REQ_WR_BITS_PER_WORD, {0x20}},
        {REQ_WR_MAX_SPEED_HZ, {0x80, 0x8d, 0x5b, 0x00}}, // 6,000,000 in host (little-endian) order
        {REQ_WR_LSB_FIRST, {0x00}},
        {REQ_MESSAGE_2, {}},
    };
    ASSERT_EQ(g_fake.requests.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(g_fake.requests[i].number, expected[i].number);
        if (!expected[i].arg.empty()) {
            EXPECT_EQ(g_fake.requests[i].arg, expected[i].arg);
        }
    }
}

TEST(TransferRecord, LayoutIsTheKernelsThirtyTwoBytes)
{
    struct FieldCase {
        const char *name;
        size_t offset;
        size_t size;
        size_t abi_offset;
        size_t abi_size;
    };
#define FIELD(m) #m, offsetof(spi_ioc_transfer, m), sizeof(spi_ioc_transfer::m)
    const FieldCase cases[] = {
        {FIELD(tx_buf), 0, 8},         {FIELD(rx_buf), 8, 8},
        {FIELD(len), 16, 4},           {FIELD(speed_hz), 20, 4},
        {FIELD(delay_usecs), 24, 2},   {FIELD(bits_per_word), 26, 1},
        {FIELD(cs_change), 27, 1},     {FIELD(tx_nbits), 28, 1},
        {FIELD(rx_nbits), 29, 1},      {FIELD(word_delay_usecs), 30, 1},
        {FIELD(pad), 31, 1},
    };
#undef FIELD
    for (const FieldCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.offset, c.abi_offset);
        EXPECT_EQ(c.size, c.abi_size);
    }
    EXPECT_EQ(sizeof(spi_ioc_transfer), 32u);
    EXPECT_EQ(alignof(spi_ioc_transfer), 8u);
}

TEST_F(SpiMcuOnFakeDevice, OutputTestHandsTheKernelBothTransfersAtTheirAbiOffsets)
{
    ASSERT_EQ(spi_mcu_output_test(), SPI_MESSAGE_BYTES);
    ASSERT_FALSE(g_fake.requests.empty());
    const FakeRequest &msg = g_fake.requests.back();
    ASSERT_EQ(msg.number, REQ_MESSAGE_2);
    ASSERT_EQ(msg.arg.size(), 64u);
    const std::vector<uint8_t> header(msg.arg.begin(), msg.arg.begin() + 32);
    const std::vector<uint8_t> payload(msg.arg.begin() + 32, msg.arg.end());

    // Fields at the offsets the kernel reads them from, little-endian.
    struct AbiField {
        const char *name;
        size_t offset;
        size_t size;
        uint64_t header;
        uint64_t payload;
    };
    const AbiField fields[] = {
        {"tx_buf", 0, 8, reinterpret_cast<uintptr_t>(&g_frame), reinterpret_cast<uintptr_t>(b_buff)},
        {"len", 16, 4, SPI_HEADER_BYTES, SPI_OUTPUT_TEST_BYTES},
        {"speed_hz", 20, 4, 6000000, 6000000},
        {"delay_usecs", 24, 2, 10, 10},
        {"bits_per_word", 26, 1, 32, 32},
        {"cs_change", 27, 1, 1, 0},
        {"tx_nbits", 28, 1, 0, 0},
        {"rx_nbits", 29, 1, 0, 0},
        {"word_delay_usecs", 30, 1, 0, 0},
        {"pad", 31, 1, 0, 0},
    };
    for (const AbiField &f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(le_field(header, f.offset, f.size), f.header);
        EXPECT_EQ(le_field(payload, f.offset, f.size), f.payload);
    }
    // The header is received into a frame local to the callee: somewhere, but not the frame sent.
    uint64_t header_rx = le_field(header, 8, 8);
    EXPECT_NE(header_rx, 0u);
    EXPECT_NE(header_rx, reinterpret_cast<uintptr_t>(&g_frame));
    EXPECT_EQ(le_field(payload, 8, 8), reinterpret_cast<uintptr_t>(a_buff));
}

TEST_F(SpiMcuOnFakeDevice, HeaderOnTheWireIsTheSameSixteenBytesEveryPeriod)
{
    for (int period = 0; period < 3; period++) {
        SCOPED_TRACE("period " + std::to_string(period));
        ASSERT_EQ(spi_mcu_output_test(), SPI_MESSAGE_BYTES);
        ASSERT_FALSE(g_fake.requests.empty());
        const FakeRequest &msg = g_fake.requests.back();
        ASSERT_EQ(msg.tx.size(), 2u);
        EXPECT_EQ(msg.tx[0], WIRE_HEADER);
        EXPECT_EQ(msg.tx[1], std::vector<uint8_t>(SPI_OUTPUT_TEST_BYTES, 0x01));
    }
}

TEST(WireFormat, HeaderReachesTheMcuAsFourWordsInHostOrder)
{
    // With 32-bit words the driver shifts out each group of four bytes as one host-order word.
    ASSERT_EQ(spi_mcu_output_test(), -1);  // no device: the frame is set up all the same
    uint32_t words[4];
    memcpy(words, &g_frame, sizeof words);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE("word " + std::to_string(i));
        EXPECT_EQ(words[i], little_endian_word(HEADER_FRAME.data() + 4 * i));
    }
}

TEST(TraceLine, CarriesTheWholeSixtyFourBitTimestamp)
{
    // "%lu" takes the timestamp whole only where unsigned long has 64 bits (LP64: arm64, x86_64).
    static_assert(sizeof(unsigned long) == sizeof(uint64_t), "unsigned long holds a timestamp");
    struct LineCase {
        uint64_t timestamp_us;
        const char *line;
    };
    const LineCase cases[] = {
        {(1ull << 32) + 7, "4294967303, 1375, 1399, 1374, -1, 12, -17\n"},
        {(1ull << 40) + 5, "1099511627781, 1375, 1399, 1374, -1, 12, -17\n"},
        {18446744073709551615ull, "18446744073709551615, 1375, 1399, 1374, -1, 12, -17\n"},
    };
    TraceJitter j{};
    j.time_exec_now = 1375;
    j.time_exec_max = 1399;
    j.time_exec_min = 1374;
    j.time_jitter_now_trace = -1;
    j.time_jitter_max = 12;
    j.time_jitter_min = -17;
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.line);
        char line[TRACE_LINE_MAX + 1] = {};
        int32_t size = trace_jitter_format(line, c.timestamp_us, &j);
        EXPECT_EQ(std::string(line, static_cast<size_t>(size)), c.line);
    }
}

} // namespace
