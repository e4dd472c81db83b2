// The SPI link against the simulated device, in process: the simulator is preloaded into this test
// (see tests/CMakeLists.txt) and reads its settings each time the device node is opened.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "files.hpp"
#include "program_facts.hpp"
#include "reference.hpp"
#include "spi_mcu.hpp"

namespace {

// SetUp clears these so that a setting left by the caller's environment, or by a test that stopped
// at a failed assertion, does not reach the next test. A setting that a new test uses belongs in
// this list.
const char *const SIM_VARIABLES[] = {"SPI_SIM_ABSENT", "SPI_SIM_REFUSE", "SPI_SIM_FAIL_MESSAGE",
                                     "SPI_SIM_STALL", "SPI_SIM_RECORD"};

// The fixed fields hold what the tests expect of both transfers of a message; only the arguments
// differ. Messages count from 1 and transfers from 0: transfer_line(2, 1, 4, 0, "01010101") starts
// "transfer 2.1 len=4 speed_hz=6000000" and ends "tx=01010101".
std::string transfer_line(int message, int index, int len, int cs_change, const std::string &tx)
{
    return "transfer " + std::to_string(message) + "." + std::to_string(index)
           + " len=" + std::to_string(len)
           + " speed_hz=6000000 delay_usecs=10 bits_per_word=32 cs_change="
           + std::to_string(cs_change)
           + " tx_nbits=0 rx_nbits=0 word_delay_usecs=0 pad=0 tx=" + tx;
}

struct SpiMcu : testing::Test {
    ScratchDir scratch;
    // Built from scratch, so it must stay declared after it: members are initialised in order of
    // declaration.
    const std::string record_path = scratch.file("record.txt");
    void SetUp() override
    {
        for (const char *name : SIM_VARIABLES)
            unsetenv(name);
        std::ofstream(record_path).flush();
        setenv("SPI_SIM_RECORD", record_path.c_str(), 1);
        // The buffers are global to the process. Zeroing them means that the 0x01 bytes a test
        // finds in b_buff were put there by its own call of spi_mcu_init.
        memset(b_buff, 0, sizeof b_buff);
        memset(a_buff, 0, sizeof a_buff);
    }
    void TearDown() override
    {
        // A test may end with the device open or already released; releasing a cleared handle
        // returns 0, so one call serves both.
        spi_mcu_deinit_quietly();
    }
    static void spi_mcu_deinit_quietly()
    {
        testing::internal::CaptureStdout();
        spi_mcu_deinit();
        testing::internal::GetCapturedStdout();
    }
    // Runs `call` and returns what it wrote to standard output.
    template <typename Call> static std::string console_of(Call call)
    {
        // GoogleTest allows one capture of standard output at a time, so `call` must not use
        // console_of or spi_mcu_deinit_quietly itself.
        testing::internal::CaptureStdout();
        call();
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> record() const { return read_lines(record_path); }
};

TEST_F(SpiMcu, InitConfiguresModeWordSizeClockAndBitOrder)
{
    int32_t ret = 0;
    EXPECT_EQ(console_of([&] { ret = spi_mcu_init(); }), "[INFO] spi_mcu_init()\n");
    EXPECT_EQ(ret, 0);
    std::vector<std::string> lines = record();
    ASSERT_EQ(lines.size(), 5u);
    // Compares the first 22 characters, up to and including "= "; the descriptor number that
    // follows can differ from run to run.
    EXPECT_EQ(lines[0].compare(0, 22, "open /dev/spidev1.0 = "), 0) << lines[0];
    EXPECT_EQ(lines[1], "ioctl SPI_IOC_WR_MODE 3 = 0");
    EXPECT_EQ(lines[2], "ioctl SPI_IOC_WR_BITS_PER_WORD 32 = 0");
    EXPECT_EQ(lines[3], "ioctl SPI_IOC_WR_MAX_SPEED_HZ 6000000 = 0");
    EXPECT_EQ(lines[4], "ioctl SPI_IOC_WR_LSB_FIRST 0 = 0");
    for (uint8_t byte : b_buff)
        ASSERT_EQ(byte, 0x01);
}

TEST_F(SpiMcu, EachFailedSetupStepReportsItsCodeAndClosesTheDevice)
{
    struct Case {
        const char *variable;
        const char *value;
        int32_t code;
        const char *message;
        size_t requests;   // requests recorded up to and including the failed one
    };
    const Case cases[] = {
        {"SPI_SIM_ABSENT", "1", -1, "[ERROR] open(spi)\n", 0},   // recorded as a failed open
        {"SPI_SIM_REFUSE", "SPI_IOC_WR_MODE", -2, "[ERROR] ioctl(SPI_IOC_WR_MODE)\n", 1},
        {"SPI_SIM_REFUSE", "SPI_IOC_WR_BITS_PER_WORD", -3,
         "[ERROR] ioctl(SPI_IOC_WR_BITS_PER_WORD)\n", 2},
        {"SPI_SIM_REFUSE", "SPI_IOC_WR_MAX_SPEED_HZ", -4, "[ERROR] ioctl(SPI_IOC_WR_MAX_SPEED_HZ)\n",
         3},
        // The bit order shares the mode's code.
        {"SPI_SIM_REFUSE", "SPI_IOC_WR_LSB_FIRST", -2, "[ERROR] ioctl(SPI_IOC_WR_LSB_FIRST)\n", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Empties the record so that lines[0] is this case's open and the indexes below count from
        // it.
        truncate(record_path.c_str(), 0);
        memset(b_buff, 0, sizeof b_buff);
        setenv(c.variable, c.value, 1);
        int32_t ret = 0;
        EXPECT_EQ(console_of([&] { ret = spi_mcu_init(); }), c.message);
        // Taken back before a check can leave the loop, and before the next case, which must fail
        // at its own step only.
        unsetenv(c.variable);
        EXPECT_EQ(ret, c.code);
        for (uint8_t byte : b_buff)
            ASSERT_EQ(byte, 0x01) << "the payload is prepared even when set-up fails";

        std::vector<std::string> lines = record();
        if (c.requests == 0) {
            EXPECT_EQ(lines, std::vector<std::string>{"open /dev/spidev1.0 = -1 ENOENT"});
        } else {
            // One open, the requests up to the refused one, one close. With requests = 3, lines[1]
            // to lines[3] are requests, lines[3] is the refused one and lines[4] is the close,
            // five lines in all.
            ASSERT_EQ(lines.size(), 1 + c.requests + 1);
            EXPECT_NE(lines[c.requests].find("= -1 EINVAL"), std::string::npos) << lines[c.requests];
            // The descriptor is the text after the last space: "open /dev/spidev1.0 = 7" gives
            // "7", and the last line must then be "close 7".
            std::string fd = lines[0].substr(lines[0].rfind(' ') + 1);
            EXPECT_EQ(lines.back(), "close " + fd);
        }

        // The handle is cleared: a transfer fails without reaching any descriptor.
        size_t recorded = lines.size();
        EXPECT_EQ(console_of([&] { ret = spi_mcu_output_test(); }),
                  "[ERROR] ioctl(SPI_IOC_MESSAGE(2))\n[ERROR] output test FAIL!\n");
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(record().size(), recorded);

        // Release of a cleared handle closes nothing and still reports.
        EXPECT_EQ(console_of([&] { ret = spi_mcu_deinit(); }), "[INFO] spi_mcu_deinit()\n");
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(record().size(), recorded);
    }
}

TEST_F(SpiMcu, OutputTestSendsTheHeaderThenTheOnesPayload)
{
    console_of([] { spi_mcu_init(); });
    g_frame.b = 0x11;
    g_frame.e = 0xdeadbeef;
    int32_t first = 0, second = 0;
    EXPECT_EQ(console_of([&] {
                  first = spi_mcu_output_test();
                  second = spi_mcu_output_test();
              }),
              "");
    EXPECT_EQ(first, SPI_MESSAGE_BYTES);
    EXPECT_EQ(second, SPI_MESSAGE_BYTES);
    // The frame in memory is what goes on the wire: every field set again, the ones changed above
    // included.
    static_assert(sizeof g_frame == HEADER_FRAME.size(), "the frame is the 16-byte header");
    std::array<uint8_t, SPI_HEADER_BYTES> frame_bytes{};
    memcpy(frame_bytes.data(), &g_frame, sizeof g_frame);
    EXPECT_EQ(frame_bytes, HEADER_FRAME);

    std::string payload_hex;
    for (int i = 0; i < SPI_OUTPUT_TEST_BYTES; i++)
        payload_hex += "01";
    std::vector<std::string> lines = record();
    ASSERT_EQ(lines.size(), 5u + 2 * 3);
    for (int m = 1; m <= 2; m++) {
        SCOPED_TRACE(m);
        // Set-up takes the first five lines and each message three: its summary, the header
        // transfer and the payload transfer. Message 2 therefore starts at 5 + 3 * 1 = 8.
        size_t at = 5 + 3 * static_cast<size_t>(m - 1);
        EXPECT_EQ(lines[at], "message " + std::to_string(m) + " transfers=2 = " + std::to_string(SPI_MESSAGE_BYTES));
        EXPECT_EQ(lines[at + 1], transfer_line(m, 0, SPI_HEADER_BYTES, 1, header_frame_hex()));
        EXPECT_EQ(lines[at + 2], transfer_line(m, 1, SPI_OUTPUT_TEST_BYTES, 0, payload_hex));
    }
}

TEST_F(SpiMcu, FailedMessageIsReportedAndTheNextOneGoesThrough)
{
    // Has to come before spi_mcu_init, whose open is when the simulator picks it up. The second of
    // three sends then fails, and the third shows that a failed message leaves the handle usable.
    setenv("SPI_SIM_FAIL_MESSAGE", "2", 1);
    console_of([] { spi_mcu_init(); });
    std::vector<int32_t> results;
    std::string console = console_of([&] {
        for (int i = 0; i < 3; i++)
            results.push_back(spi_mcu_output_test());
    });
    EXPECT_EQ(results, (std::vector<int32_t>{SPI_MESSAGE_BYTES, -1, SPI_MESSAGE_BYTES}));
    EXPECT_EQ(console, "[ERROR] ioctl(SPI_IOC_MESSAGE(2))\n[ERROR] output test FAIL!\n");
}

TEST_F(SpiMcu, FullDuplexReturnsTheKernelsByteCountForAnyPayload)
{
    console_of([] { spi_mcu_init(); });
    uint8_t tx[64], rx[64];
    memset(tx, 0xa5, sizeof tx);
    // The count covers both transfers: 16 header bytes plus 64 payload bytes make 80, and 16 plus
    // 4 make 20.
    EXPECT_EQ(spi_mcu_full_duplex(&g_frame, tx, rx, 64), 80);
    EXPECT_EQ(spi_mcu_full_duplex(&g_frame, tx, rx, 4), 20);
    // A payload that is not a whole number of 32-bit words is refused by the device.
    int32_t ret = 0;
    EXPECT_EQ(console_of([&] { ret = spi_mcu_full_duplex(&g_frame, tx, rx, 6); }),
              "[ERROR] ioctl(SPI_IOC_MESSAGE(2))\n");
    EXPECT_EQ(ret, -1);
}

TEST_F(SpiMcu, IoctlTestRewritesTheClockRateOfAnOpenDevice)
{
    console_of([] { spi_mcu_init(); });
    int32_t ret = -1;
    EXPECT_EQ(console_of([&] { ret = spi_mcu_ioctl_test(); }), "");
    EXPECT_EQ(ret, 0);
    // Set-up ends with the bit-order request, so a clock-rate request in last place can only come
    // from spi_mcu_ioctl_test.
    EXPECT_EQ(record().back(), "ioctl SPI_IOC_WR_MAX_SPEED_HZ 6000000 = 0");
}

TEST_F(SpiMcu, IoctlTestOnAClearedHandleReachesNoDescriptor)
{
    // A cleared handle holds descriptor 0. Another simulated device opened there shows in the
    // record any request that reaches it.
    int saved_stdin = dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin, 0);
    close(STDIN_FILENO);
    // open returns the lowest free descriptor, which is 0 now that standard input is closed.
    int other_device = open(SPI_DEVICE, O_RDWR);
    // Counted after the open above, whose own line must not pass for a request made by the tested
    // call.
    size_t recorded = record().size();
    int32_t ret = 0;
    std::string console = console_of([&] { ret = spi_mcu_ioctl_test(); });
    std::vector<std::string> lines = record();
    // Standard input is put back before the results are checked: a failed assertion returns at
    // once and would leave the simulated device as descriptor 0 for the rest of the process.
    close(STDIN_FILENO);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);

    ASSERT_EQ(other_device, STDIN_FILENO);
    EXPECT_EQ(console, "[ERROR] ioctl(SPI_IOC_WR_MAX_SPEED_HZ)\n");
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(lines.size(), recorded) << lines.back();
}

} // namespace
