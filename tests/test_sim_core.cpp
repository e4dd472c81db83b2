// The simulator's pure modules (device rules, MCU model, settings, record, clock), called
// directly in this process, without the preloaded node.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "program_facts.hpp"
#include "reference.hpp"
#include "sim_clock.hpp"
#include "sim_config.hpp"
#include "sim_device.hpp"
#include "sim_mcu.hpp"
#include "sim_record.hpp"

namespace {

// Checks the simulator's functions against tables and short call sequences whose results are
// worked out by hand. The device tests pair a controller, built from the word sizes below, with a
// freshly made device and compare return codes and stored settings. The settings tests pass values
// through the process environment, which their fixture empties around each test. The clock tests
// share one clock for the whole process, so each starts it through its helpers before reading time
// or sleeping. Within a test, the calls to the MCU, record and clock build on one another, so
// their order is part of what is tested.
constexpr uint32_t DEFAULT_WORD_SIZES = (1u << 7) | (1u << 15) | (1u << 31);   // 8, 16 and 32 bits

// ---------------------------------------------------------------------------------------------
// Device rules.

enum class Setting { Mode, LsbFirst, Bits, Speed };

// Sends one value through the write function that belongs to the setting and passes on its 0 or
// -errno. The controller is rebuilt on each call, so state carries over only in pDev. LsbFirst and
// Bits are narrowed to 8 bits, so a table value of 256 would arrive as 0.
int write_setting(SimDevice *pDev, Setting setting, uint32_t value)
{
    const SimController ctlr = sim_controller_make(DEFAULT_WORD_SIZES);
    switch (setting) {
    case Setting::Mode:
        return sim_device_write_mode(&ctlr, pDev, value);
    case Setting::LsbFirst:
        return sim_device_write_lsb_first(&ctlr, pDev, static_cast<uint8_t>(value));
    case Setting::Bits:
        return sim_device_write_bits(&ctlr, pDev, static_cast<uint8_t>(value));
    case Setting::Speed:
        return sim_device_write_speed(&ctlr, pDev, value);
    }
    return 0;
}

// Mode and LsbFirst both return the whole mode word, because bit order is kept there as the
// SPI_LSB_FIRST flag. An LsbFirst case therefore expects SPI_LSB_FIRST, or 0 on a fresh device,
// and not the 1 or 7 it wrote.
uint32_t read_setting(const SimDevice &dev, Setting setting)
{
    switch (setting) {
    case Setting::Mode:
    case Setting::LsbFirst:
        return sim_device_read_mode(&dev);
    case Setting::Bits:
        return dev.bits_per_word;
    case Setting::Speed:
        return dev.speed_hz;
    }
    return 0;
}

// Makes one request per case on a new device and reads the setting back even when the request is
// refused. This catches a write that returns -EINVAL but has already changed the device.
TEST(SimDevice, SetUpRulesAcceptAndRejectAsSpidevDoes)
{
    struct Case {
        const char *what;
        Setting setting;
        uint32_t value;
        int expected;                 // 0 or -errno
        Setting read;
        uint32_t read_back;           // after the request, failed or not
    };
    // Refused requests expect the values of a fresh device: mode 0, 8 bits and
    // SIM_DEFAULT_SPEED_HZ. Quad lanes alone are accepted but dropped, so SPI_TX_QUAD |
    // SPI_RX_QUAD | 3 reads back as 3, while dual and quad in the same direction are refused
    // outright.
    const Case cases[] = {
        {"mode 3", Setting::Mode, SPI_MODE_3, 0, Setting::Mode, 3},
        {"mode 0", Setting::Mode, SPI_MODE_0, 0, Setting::Mode, 0},
        {"cs high, lsb first, loop", Setting::Mode, SPI_CS_HIGH | SPI_LSB_FIRST | SPI_LOOP | 1, 0,
         Setting::Mode, SPI_CS_HIGH | SPI_LSB_FIRST | SPI_LOOP | 1},
        {"3-wire unsupported", Setting::Mode, SPI_3WIRE | 3, -EINVAL, Setting::Mode, 0},
        {"no chip select unsupported", Setting::Mode, SPI_NO_CS, -EINVAL, Setting::Mode, 0},
        {"ready unsupported", Setting::Mode, SPI_READY, -EINVAL, Setting::Mode, 0},
        {"dual lanes", Setting::Mode, SPI_TX_DUAL | SPI_RX_DUAL | 3, 0, Setting::Mode,
         SPI_TX_DUAL | SPI_RX_DUAL | 3},
        {"quad dropped as unsupported", Setting::Mode, SPI_TX_QUAD | SPI_RX_QUAD | 3, 0, Setting::Mode, 3},
        {"dual and quad at once", Setting::Mode, SPI_TX_DUAL | SPI_TX_QUAD, -EINVAL, Setting::Mode, 0},
        {"3-wire with dual", Setting::Mode, SPI_3WIRE | SPI_RX_DUAL, -EINVAL, Setting::Mode, 0},
        {"cs per word not settable", Setting::Mode, SPI_CS_WORD, -EINVAL, Setting::Mode, 0},
        {"3-wire high-z not settable", Setting::Mode, SPI_3WIRE_HIZ, -EINVAL, Setting::Mode, 0},
        {"unknown bit 17", Setting::Mode, 1u << 17, -EINVAL, Setting::Mode, 0},
        {"rx cpha flip unsupported", Setting::Mode, SPI_RX_CPHA_FLIP, -EINVAL, Setting::Mode, 0},
        {"lsb first 1", Setting::LsbFirst, 1, 0, Setting::LsbFirst, SPI_LSB_FIRST},
        {"lsb first any non-zero", Setting::LsbFirst, 7, 0, Setting::LsbFirst, SPI_LSB_FIRST},
        {"lsb first 0", Setting::LsbFirst, 0, 0, Setting::LsbFirst, 0},
        {"8 bits", Setting::Bits, 8, 0, Setting::Bits, 8},
        {"16 bits", Setting::Bits, 16, 0, Setting::Bits, 16},
        {"32 bits", Setting::Bits, 32, 0, Setting::Bits, 32},
        {"0 bits means 8", Setting::Bits, 0, 0, Setting::Bits, 8},
        {"12 bits unsupported", Setting::Bits, 12, -EINVAL, Setting::Bits, 8},
        {"33 bits", Setting::Bits, 33, -EINVAL, Setting::Bits, 8},
        {"6 MHz", Setting::Speed, 6000000, 0, Setting::Speed, 6000000},
        {"1 Hz", Setting::Speed, 1, 0, Setting::Speed, 1},
        {"0 Hz", Setting::Speed, 0, -EINVAL, Setting::Speed, SIM_DEFAULT_SPEED_HZ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew inside the loop, since a value accepted in one case would otherwise show up as
        // the read-back of a later refused one.
        SimDevice dev = sim_device_make();
        EXPECT_EQ(write_setting(&dev, c.setting, c.value), c.expected);
        EXPECT_EQ(read_setting(dev, c.read), c.read_back);
    }
}

// Writes the dual-lane flags first and plain mode 3 second: if the second write were merged into
// the first, the dual bits would still be set in the value read. The speed write must move
// speed_hz alone and leave max_speed_hz at its default.
TEST(SimDevice, ModeWriteReplacesTheWholeModeAndTheSpeedKeepsTheDeviceMaximum)
{
    SimDevice dev = sim_device_make();
    EXPECT_EQ(write_setting(&dev, Setting::Mode, SPI_TX_DUAL | SPI_RX_DUAL), 0);
    EXPECT_EQ(write_setting(&dev, Setting::Mode, SPI_MODE_3), 0);
    EXPECT_EQ(sim_device_read_mode(&dev), static_cast<uint32_t>(SPI_MODE_3));
    EXPECT_EQ(write_setting(&dev, Setting::Speed, 6000000), 0);
    EXPECT_EQ(dev.speed_hz, 6000000u);
    EXPECT_EQ(dev.max_speed_hz, SIM_DEFAULT_SPEED_HZ);
}

// Turns each row into an array of spi_ioc_transfer and checks the code sim_message_prepare returns
// for a device set to the row's word size and mode.
TEST(SimDevice, MessagesAreValidatedAsSpidevAndTheSpiCoreDo)
{
    // The part of a transfer that decides whether it is valid. tx and rx only say whether a buffer
    // is given, and bits 0 stands for the device's own word size.
    struct Xfer {
        uint32_t len;
        uint8_t bits;
        bool tx;
        bool rx;
        uint8_t tx_nbits;
        uint8_t rx_nbits;
    };
    struct Case {
        const char *what;
        uint8_t device_bits;
        uint32_t device_mode;
        std::vector<Xfer> xfers;
        int expected;                   // 0 or -errno
    };
    // Receive lengths count against 4,096 bytes after rounding up to 128: 16 and 4,000 become 128
    // + 4,096 = 4,224, too much, while 16 and 3,968 become 128 + 3,968 = 4,096 and just fit. In
    // the row on check order, the first transfer has a bad word length and the second a bad size;
    // -EMSGSIZE shows that sizes of the whole message are looked at first.
    const Case cases[] = {
        {"the program's message", 32, 3,
         {{SPI_HEADER_BYTES, 32, true, true, 0, 0}, {SPI_OUTPUT_TEST_BYTES, 32, true, true, 0, 0}}, 0},
        {"6 bytes are no whole 32-bit words", 32, 0, {{6, 32, true, true, 0, 0}}, -EINVAL},
        {"6 bytes are 16-bit words", 32, 0, {{6, 16, true, true, 0, 0}}, 0},
        {"any length of 8-bit words", 32, 0, {{3, 8, true, true, 0, 0}}, 0},
        {"bits 0 take the device's 32", 32, 0, {{2, 0, true, true, 0, 0}}, -EINVAL},
        {"bits 0 take the device's 16", 16, 0, {{2, 0, true, true, 0, 0}}, 0},
        {"24-bit words unsupported", 32, 0, {{24, 24, true, true, 0, 0}}, -EINVAL},
        {"word size above 32", 32, 0, {{4, 33, true, true, 0, 0}}, -EINVAL},
        {"rx fills the bounce buffer", 8, 0, {{4096, 8, false, true, 0, 0}}, 0},
        {"rx one byte beyond it", 8, 0, {{4097, 8, false, true, 0, 0}}, -EMSGSIZE},
        {"each share rounded up to 128 bytes", 8, 0,
         {{16, 8, false, true, 0, 0}, {4000, 8, false, true, 0, 0}}, -EMSGSIZE},
        {"rounded shares that just fit", 8, 0, {{16, 8, false, true, 0, 0}, {3968, 8, false, true, 0, 0}}, 0},
        {"tx and rx have a buffer each", 8, 0,
         {{4096, 8, true, false, 0, 0}, {4096, 8, false, true, 0, 0}}, 0},
        {"length beyond INT_MAX", 8, 0, {{0x80000000u, 8, false, false, 0, 0}}, -EMSGSIZE},
        {"sizes are checked before words", 32, 0,
         {{3, 32, true, true, 0, 0}, {5000, 8, false, true, 0, 0}}, -EMSGSIZE},
        {"dual tx in dual mode", 8, SPI_TX_DUAL, {{4, 8, true, false, 2, 0}}, 0},
        {"dual tx in single mode", 8, 0, {{4, 8, true, false, 2, 0}}, -EINVAL},
        {"quad tx unsupported", 8, SPI_TX_DUAL, {{4, 8, true, false, 4, 0}}, -EINVAL},
        {"3 lanes do not exist", 8, 0, {{4, 8, true, false, 3, 0}}, -EINVAL},
        {"tx lanes ignored without tx", 8, 0, {{4, 8, false, true, 3, 0}}, 0},
        {"dual rx in single mode", 8, SPI_TX_DUAL, {{4, 8, false, true, 0, 2}}, -EINVAL},
        {"empty transfer", 32, 0, {{0, 32, true, true, 0, 0}}, 0},
    };
    // Every row that gives a buffer asks for at most 5,000 bytes, so 8,192 covers them. The row
    // with length 0x80000000 gives no buffer at all; a new longer row with buffers would need
    // these enlarged.
    static uint8_t tx_data[8192];
    static uint8_t rx_data[8192];
    const SimController ctlr = sim_controller_make(DEFAULT_WORD_SIZES);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimDevice dev = sim_device_make();
        // A device that refuses its set-up would make the expected code meaningless, so a failure
        // here ends the whole test and not just this row.
        ASSERT_EQ(sim_device_write_bits(&ctlr, &dev, c.device_bits), 0);
        ASSERT_EQ(sim_device_write_mode(&ctlr, &dev, c.device_mode), 0);
        // The vector starts zeroed, so the fields not assigned below, such as delay_usecs and
        // cs_change, are 0 and cannot influence the result.
        std::vector<spi_ioc_transfer> xfers(c.xfers.size());
        for (size_t i = 0; i < xfers.size(); ++i) {
            const Xfer &x = c.xfers[i];
            // spidev carries buffer addresses as 64-bit integers, with 0 meaning no buffer in that
            // direction.
            xfers[i].tx_buf = x.tx ? reinterpret_cast<uintptr_t>(tx_data) : 0;
            xfers[i].rx_buf = x.rx ? reinterpret_cast<uintptr_t>(rx_data) : 0;
            xfers[i].len = x.len;
            // Well above the device's default speed, yet rows with this value expect 0, so a
            // transfer's own speed is no ground for refusal.
            xfers[i].speed_hz = 50000000;
            xfers[i].bits_per_word = x.bits;
            xfers[i].tx_nbits = x.tx_nbits;
            xfers[i].rx_nbits = x.rx_nbits;
        }
        // Receives one effective transfer per request, so it must be at least as long as the
        // message.
        std::vector<SimTransfer> effective(xfers.size());
        const auto count = static_cast<uint32_t>(xfers.size());
        EXPECT_EQ(sim_message_prepare(&ctlr, &dev, xfers.data(), count, effective.data()), c.expected);
    }
}

// Prepares a message first, because the bus time is computed from the effective transfers, in
// which defaults such as speed 0 are already resolved. Rounding is done per transfer and not on
// the sum.
TEST(SimDevice, BusTimeIsEachTransfersBitsAtItsSpeedRoundedUpPlusItsPause)
{
    const SimController ctlr = sim_controller_make(DEFAULT_WORD_SIZES);
    SimDevice dev = sim_device_make();
    uint8_t data[1000] = {};
    spi_ioc_transfer xfers[2] = {};
    xfers[0].tx_buf = reinterpret_cast<uintptr_t>(data);
    xfers[0].len = 16;                          // speed 0: the device's 1 MHz
    xfers[1].tx_buf = reinterpret_cast<uintptr_t>(data);
    xfers[1].len = 16;
    xfers[1].speed_hz = 3000000;                // 42,666.7 ns rounded up
    xfers[1].delay_usecs = 5;
    SimTransfer effective[2];
    ASSERT_EQ(sim_message_prepare(&ctlr, &dev, xfers, 2, effective), 0);
    EXPECT_EQ(effective[0].speed_hz, SIM_DEFAULT_SPEED_HZ);
    // 16 bytes are 128 bits: 128,000 ns at 1 MHz, and 42,667 ns at 3 MHz followed by a 5,000 ns
    // pause, 175,667 ns together.
    EXPECT_EQ(sim_message_bus_time_ns(effective, 2), 128000u + 42667 + 5000);

    // The program's message: 16 and 1,000 bytes at 6 MHz with two 10 us pauses.
    for (spi_ioc_transfer &x : xfers) {
        x.speed_hz = 6000000;
        x.delay_usecs = 10;
        x.bits_per_word = 32;
    }
    xfers[1].len = 1000;
    ASSERT_EQ(sim_message_prepare(&ctlr, &dev, xfers, 2, effective), 0);
    // 128 bits at 6 MHz take 21,334 ns and 8,000 bits 1,333,334 ns, both rounded up; the two
    // pauses add 20,000 ns. Rounding the sum once would give 1 ns less.
    EXPECT_EQ(sim_message_bus_time_ns(effective, 2), 1374668u);
}

// ---------------------------------------------------------------------------------------------
// The MCU model.

TEST(SimMcu, AnswersHeadersWithStatusAndPayloadsWithThePreviousPayload)
{
    // One MCU lives through the whole test. Each exchange changes what the next one answers, so
    // inserting or moving a call shifts the counts and payloads expected further down.
    SimMcu mcu;
    sim_mcu_reset(&mcu);
    uint8_t header_tx[16] = {};
    uint8_t header_rx[16] = {};
    std::vector<uint8_t> payload_tx(1000, 0x01);
    // Filled with 0xee so that bytes the MCU really wrote, zeros included, can be told from bytes
    // it left alone.
    std::vector<uint8_t> payload_rx(1000, 0xee);

    sim_mcu_exchange(&mcu, true, header_tx, header_rx, 16);
    EXPECT_EQ(little_endian_word(header_rx + 0), 1u);             // headers so far
    EXPECT_EQ(little_endian_word(header_rx + 4), 0u);             // no payload before
    EXPECT_EQ(little_endian_word(header_rx + 8), 0u);
    EXPECT_EQ(little_endian_word(header_rx + 12), SIM_MCU_STATUS_MARKER);
    sim_mcu_exchange(&mcu, false, payload_tx.data(), payload_rx.data(), 1000);
    // No payload has come in yet, so the answer is 1,000 zeros, which must overwrite the 0xee
    // filling.
    EXPECT_EQ(payload_rx, std::vector<uint8_t>(1000, 0));

    std::vector<uint8_t> second_tx(1000);
    for (int i = 0; i < 1000; ++i)
        second_tx[i] = static_cast<uint8_t>(i * 7);
    sim_mcu_exchange(&mcu, true, header_tx, header_rx, 16);
    EXPECT_EQ(little_endian_word(header_rx + 0), 2u);
    EXPECT_EQ(little_endian_word(header_rx + 4), 1000u);          // the first payload: 1000 bytes of 1
    // The third word is the sum of the payload's bytes. Here it equals the length, since all bytes
    // are 1; the payload of 0xa0 to 0xa7 further down tells the two apart.
    EXPECT_EQ(little_endian_word(header_rx + 8), 1000u);
    sim_mcu_exchange(&mcu, false, second_tx.data(), payload_rx.data(), 1000);
    EXPECT_EQ(payload_rx, std::vector<uint8_t>(1000, 0x01));

    // A short header gets the start of the frame; a short payload the start of the last one.
    std::memset(header_rx, 0xee, sizeof header_rx);
    // 8 bytes carry only the first two words of the status frame: the header count and the length
    // of the last payload.
    sim_mcu_exchange(&mcu, true, header_tx, header_rx, 8);
    EXPECT_EQ(little_endian_word(header_rx + 0), 3u);
    EXPECT_EQ(little_endian_word(header_rx + 4), 1000u);
    EXPECT_EQ(little_endian_word(header_rx + 8), 0xeeeeeeeeu);    // beyond the transfer: untouched
    const uint8_t third_tx[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
    // Only 8 bytes are answered, but these 8 replace all 1,000 bytes held before, which the next
    // header confirms with length 8.
    sim_mcu_exchange(&mcu, false, third_tx, payload_rx.data(), 8);
    EXPECT_EQ(std::vector<uint8_t>(payload_rx.begin(), payload_rx.begin() + 8),
              std::vector<uint8_t>(second_tx.begin(), second_tx.begin() + 8));

    // A longer header gets zeros after the frame; a longer payload zeros after what it holds.
    uint8_t long_header_rx[20];
    std::memset(long_header_rx, 0xee, sizeof long_header_rx);
    sim_mcu_exchange(&mcu, true, nullptr, long_header_rx, 20);
    EXPECT_EQ(little_endian_word(long_header_rx + 4), 8u);
    EXPECT_EQ(little_endian_word(long_header_rx + 8), 1308u);     // 0xa0 + ... + 0xa7
    EXPECT_EQ(little_endian_word(long_header_rx + 16), 0u);
    sim_mcu_exchange(&mcu, false, nullptr, payload_rx.data(), 1000);
    std::vector<uint8_t> expected(third_tx, third_tx + 8);
    expected.resize(1000, 0);
    EXPECT_EQ(payload_rx, expected);

    // Without a tx buffer the MCU receives zeros.
    sim_mcu_exchange(&mcu, true, nullptr, header_rx, 16);
    // Length 1,000 with sum 0 shows that the exchange without a tx buffer counted as a full
    // payload of zeros and was not skipped.
    EXPECT_EQ(little_endian_word(header_rx + 4), 1000u);
    EXPECT_EQ(little_endian_word(header_rx + 8), 0u);

    // The count starts again at 1 and the last payload's length at 0, so a reset forgets both.
    sim_mcu_reset(&mcu);
    sim_mcu_exchange(&mcu, true, nullptr, header_rx, 16);
    EXPECT_EQ(little_endian_word(header_rx + 0), 1u);
    EXPECT_EQ(little_endian_word(header_rx + 4), 0u);
}

// ---------------------------------------------------------------------------------------------
// Settings.

const char *const SETTINGS[] = {"SPI_SIM_ABSENT", "SPI_SIM_REFUSE", "SPI_SIM_FAIL_MESSAGE",
                                "SPI_SIM_STALL", "SPI_SIM_BITS", "SPI_SIM_RECORD", "SPI_SIM_CLOCK",
                                "SPI_SIM_CLOCK_READ_NS", "SPI_SIM_SIGINT_AT_SLEEP",
                                "SPI_SIM_CLOCK_START_S"};

// Clears every listed variable before and after each test, so neither the shell's environment nor
// an earlier test can change a result. A setting newly used in these tests has to be added to the
// list.
struct SimConfig : testing::Test {
    void SetUp() override
    {
        for (const char *name : SETTINGS)
            unsetenv(name);
    }
    void TearDown() override
    {
        SetUp();
    }
};

// rfind with position 0 can match only at the start, which makes it a prefix test covering the
// three clock names. The sleep setting lacks that prefix but is read with the clock, so it is
// compared by itself.
bool is_clock_setting(const std::string &name)
{
    return name.rfind("SPI_SIM_CLOCK", 0) == 0 || name == "SPI_SIM_SIGINT_AT_SLEEP";
}

// Calls the reader that parses the named setting and drops the result, as the caller is interested
// only in whether the process ends. The wrong reader would leave a bad value unnoticed.
void read_settings(const std::string &name)
{
    if (is_clock_setting(name))
        sim_config_read_clock();
    else
        sim_config_read_node();
}

// Sets one bad value at a time and expects exit status 2 with exactly one line naming the setting
// and the value as given.
TEST_F(SimConfig, MalformedOrUnfittingValueEndsTheProcessWithOneLine)
{
    // Stalls are given in us and kept in ns, so the limit is reached early: 18,446,744,073,709,552
    // us times 1,000 exceeds 2^64 - 1. One us less fits alone, but not with another 1 us for the
    // same message.
    const std::pair<const char *, const char *> cases[] = {
        {"SPI_SIM_ABSENT", "yes"},
        {"SPI_SIM_REFUSE", "SPI_IOC_WR_SPEED"},
        {"SPI_SIM_REFUSE", "SPI_IOC_WR_MODE,"},
        {"SPI_SIM_FAIL_MESSAGE", "0"},
        {"SPI_SIM_FAIL_MESSAGE", "2,x"},
        {"SPI_SIM_FAIL_MESSAGE", "18446744073709551616"},     // 2^64
        {"SPI_SIM_STALL", "3"},
        {"SPI_SIM_STALL", "3:"},
        {"SPI_SIM_STALL", "0:500"},
        {"SPI_SIM_STALL", "2:-5"},
        {"SPI_SIM_STALL", "10:18446744073709552"},            // beyond 2^64 - 1 ns
        {"SPI_SIM_STALL", "2:18446744073709551,2:1"},         // so is their sum
        {"SPI_SIM_STALL", "18446744073709551616:1"},
        {"SPI_SIM_BITS", "0"},
        {"SPI_SIM_BITS", "8,33"},
        {"SPI_SIM_CLOCK", "fast"},
        {"SPI_SIM_CLOCK_READ_NS", "-1"},
        {"SPI_SIM_CLOCK_READ_NS", "1e3"},
        {"SPI_SIM_CLOCK_READ_NS", "1000000001"},
        {"SPI_SIM_SIGINT_AT_SLEEP", "0"},
        {"SPI_SIM_CLOCK_START_S", "0"},
        {"SPI_SIM_CLOCK_START_S", "1000000001"},
    };
    for (const auto &c : cases) {
        const std::string name = c.first;
        SCOPED_TRACE(name + "=" + c.second);
        setenv(c.first, c.second, 1);
        // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
        // program. The variable must be set before this, for the child to inherit it, and removed
        // after it, so that the next case meets only its own value.
        EXPECT_EXIT(read_settings(name), testing::ExitedWithCode(2),
                    testing::Eq("spidev_sim: bad " + name + "=" + c.second + "\n"));
        unsetenv(c.first);
    }
}

// The counterpart of the rejected values: the largest ones that must still pass, read back to show
// that none is cut off or wrapped.
TEST_F(SimConfig, EveryValueThatFitsIsAccepted)
{
    setenv("SPI_SIM_FAIL_MESSAGE", "18446744073709551615,0007", 1);
    setenv("SPI_SIM_STALL", "1:18446744073709551,2:9000000000000000,2:9000000000000000,3:0", 1);
    setenv("SPI_SIM_BITS", "1,32", 1);
    SimNodeConfig node = sim_config_read_node();
    // Leading zeros do not change the base or the value: 0007 is message 7.
    EXPECT_EQ(node.failing_messages, (std::vector<uint64_t>{UINT64_MAX, 7}));
    EXPECT_EQ(sim_config_stall_ns(&node, 1), 18446744073709551000u);
    // Two stalls of 9,000,000,000,000,000 us add up to 1.8 * 10^19 ns, still below 2^64 - 1.
    EXPECT_EQ(sim_config_stall_ns(&node, 2), 18000000000000000000u);
    EXPECT_EQ(sim_config_stall_ns(&node, 3), 0u);
    EXPECT_EQ(node.bits_per_word_mask, 1u | (1u << 31));

    setenv("SPI_SIM_CLOCK", "virtual", 1);
    setenv("SPI_SIM_CLOCK_READ_NS", "1000000000", 1);
    setenv("SPI_SIM_SIGINT_AT_SLEEP", "18446744073709551615", 1);
    SimClockConfig clock = sim_config_read_clock();
    EXPECT_TRUE(clock.is_virtual);
    EXPECT_EQ(clock.read_cost_ns, 1000000000u);
    EXPECT_EQ(clock.sigint_at_sleep, UINT64_MAX);
    // 0 stands for a start that was not given; written out as a value, 0 is refused, so the two
    // cannot be confused.
    EXPECT_EQ(clock.start_s, 0u);
    setenv("SPI_SIM_CLOCK_START_S", "1000000000", 1);
    EXPECT_EQ(sim_config_read_clock().start_s, 1000000000u);
}

TEST_F(SimConfig, StallsAddUpPerMessageAndNamedMessagesFail)
{
    setenv("SPI_SIM_STALL", "2:500,3:7,2:1", 1);
    setenv("SPI_SIM_FAIL_MESSAGE", "2,4", 1);
    const SimNodeConfig config = sim_config_read_node();
    // Messages count from 1, hence the index message - 1. Message 2 is named twice, 500 + 1 us,
    // which gives 501,000 ns.
    const uint64_t expected_stall_ns[] = {0, 501000, 7000, 0};
    const bool expected_fails[] = {false, true, false, true, false};
    for (uint64_t message = 1; message <= 4; ++message)
        EXPECT_EQ(sim_config_stall_ns(&config, message), expected_stall_ns[message - 1]) << message;
    for (uint64_t message = 1; message <= 5; ++message)
        EXPECT_EQ(sim_config_fails_message(&config, message), expected_fails[message - 1]) << message;
}

// An empty value must behave like an unset one and not as a malformed one, which would end the
// process.
TEST_F(SimConfig, UnsetAndEmptyMeanTheDefaults)
{
    setenv("SPI_SIM_BITS", "", 1);
    setenv("SPI_SIM_CLOCK", "", 1);
    const SimNodeConfig node = sim_config_read_node();
    EXPECT_FALSE(node.is_absent);
    EXPECT_EQ(node.refused_requests, 0u);
    EXPECT_EQ(node.bits_per_word_mask, DEFAULT_WORD_SIZES);
    EXPECT_TRUE(node.record_path.empty());
    EXPECT_FALSE(sim_config_read_clock().is_virtual);
}

// ---------------------------------------------------------------------------------------------
// The record.

TEST(SimRecord, LinesShowRequestsAsGivenAndResultsWithTheirErrnoName)
{
    EXPECT_EQ(sim_record_open_line("/dev/spidev1.0", 3), "open /dev/spidev1.0 = 3\n");
    EXPECT_EQ(sim_record_open_line("/dev/spidev1.0", -ENOENT), "open /dev/spidev1.0 = -1 ENOENT\n");
    EXPECT_EQ(sim_record_close_line(3), "close 3\n");
    EXPECT_EQ(sim_record_setup_line("SPI_IOC_WR_MODE", "3", 0), "ioctl SPI_IOC_WR_MODE 3 = 0\n");
    EXPECT_EQ(sim_record_setup_line("SPI_IOC_RD_MODE", "-", -EFAULT), "ioctl SPI_IOC_RD_MODE - = -1 EFAULT\n");
    EXPECT_EQ(sim_record_unknown_line(0x5401, -ENOTTY), "ioctl 0x5401 = -1 ENOTTY\n");
    EXPECT_EQ(sim_record_message_line(7, 2, SPI_MESSAGE_BYTES), "message 7 transfers=2 = 1016\n");
    EXPECT_EQ(sim_record_result(-4000), " = -1 4000");        // no name for it

    // The transmitted bytes, the first 4,096 at most; "-" without a tx buffer.
    std::vector<uint8_t> tx(5000, 0xab);
    // A first byte unlike the rest shows that output begins at the start of the buffer and that
    // small values keep their leading zero.
    tx[0] = 0x01;
    spi_ioc_transfer x{};
    x.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
    x.len = 5000;
    x.speed_hz = 6000000;
    x.delay_usecs = 10;
    x.bits_per_word = 32;
    x.cs_change = 1;
    x.tx_nbits = 2;
    x.rx_nbits = 4;
    x.word_delay_usecs = 3;
    x.pad = 9;
    std::string hex = "01";
    for (int i = 1; i < 4096; ++i)
        hex += "ab";
    // len still says 5000 although only 4,096 bytes are printed, so the cut does not hide the true
    // length.
    EXPECT_EQ(sim_record_transfer_line(7, 1, x),
              "transfer 7.1 len=5000 speed_hz=6000000 delay_usecs=10 bits_per_word=32 cs_change=1 "
              "tx_nbits=2 rx_nbits=4 word_delay_usecs=3 pad=9 tx=" + hex + "\n");
    x.tx_buf = 0;
    x.len = 4;
    EXPECT_THAT(sim_record_transfer_line(7, 2, x), testing::EndsWith(" tx=-\n"));
}

// /dev/full opens normally, but writes to it fail with ENOSPC, which gives a write error without
// filling a disk.
TEST(SimRecord, FailedWriteIsReportedOnceAndKeptAcrossReopening)
{
    SimRecord record;
    ASSERT_TRUE(sim_record_open(&record, "/dev/full"));
    testing::internal::CaptureStderr();
    // Set to something other than ENOSPC, so that an errno leaking out of the failed write would
    // be noticed.
    errno = EAGAIN;
    sim_record_write(&record, "open /dev/spidev1.0 = 3\n");
    EXPECT_EQ(errno, EAGAIN);                         // the caller's errno survives
    sim_record_write(&record, "close 3\n");
    sim_record_close(&record);
    // The same record object is opened again: its failed state must outlast the close, or the next
    // write would report a second time.
    ASSERT_TRUE(sim_record_open(&record, "/dev/full"));
    sim_record_write(&record, "close 3\n");
    sim_record_close(&record);
    // Compares everything written to stderr during three failed writes, so a repeated message
    // would fail the test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "spidev_sim: cannot write SPI_SIM_RECORD=/dev/full: " + std::string(std::strerror(ENOSPC)) +
                  "\n");
    EXPECT_TRUE(record.has_failed);

    SimRecord none;
    sim_record_write(&none, "close 3\n");             // no record: nothing to fail
    EXPECT_FALSE(none.has_failed);
    EXPECT_FALSE(sim_record_open(&none, "/nonexistent/dir/record"));
}

// ---------------------------------------------------------------------------------------------
// The clock. Each test starts it afresh.

SimClockConfig clock_config(bool is_virtual, uint64_t read_cost_ns = 0, uint64_t sigint_at_sleep = 0)
{
    // Zeroed first, so start_s is 0 unless a test sets it and the clock begins at
    // SIM_CLOCK_START_NS.
    SimClockConfig config{};
    config.is_virtual = is_virtual;
    config.read_cost_ns = read_cost_ns;
    config.sigint_at_sleep = sigint_at_sleep;
    return config;
}

// Starts the clock over with the given settings, including the count of sleeps, so a test may call
// it several times and again aim SIGINT at sleep 1.
void start_clock(bool is_virtual, uint64_t read_cost_ns = 0, uint64_t sigint_at_sleep = 0)
{
    const SimClockConfig config = clock_config(is_virtual, read_cost_ns, sigint_at_sleep);
    sim_clock_init(&config);
}

// Reading is not free when a read cost is set: each call also moves the clock on for later
// readings.
uint64_t mono(void)
{
    return sim_clock_read_ns(CLOCK_MONOTONIC);
}

// Returns the CPU time of the calling thread, so a value from one thread says nothing about
// another.
uint64_t cpu(void)
{
    return sim_clock_read_ns(CLOCK_THREAD_CPUTIME_ID);
}

// Sleeps to an absolute time. Like clock_nanosleep, it returns the error number itself, for
// example EINTR, and does not use errno.
int sleep_until(uint64_t ns)
{
    const struct timespec ts = sim_clock_timespec(ns);
    return sim_clock_sleep(TIMER_ABSTIME, &ts, nullptr);
}

// Sleeps for an interval; remain, if given, receives the time left when the sleep is interrupted.
int sleep_for(uint64_t ns, struct timespec *remain = nullptr)
{
    const struct timespec ts = sim_clock_timespec(ns);
    return sim_clock_sleep(0, &ts, remain);
}

TEST(SimClock, VirtualClockStartsAtTheGivenSecond)
{
    SimClockConfig config = clock_config(true);
    config.start_s = 86400;
    sim_clock_init(&config);
    EXPECT_EQ(mono(), 86400ull * 1000000000ull);
    start_clock(true);
    EXPECT_EQ(mono(), SIM_CLOCK_START_NS);
}

// Walks one clock through absolute and relative sleeps, so each expected time contains those
// before it: 2,500,000 ns from the first sleep plus 1,500 ns from the interval makes 2,501,500.
TEST(SimClock, VirtualSleepsMoveTimeToTheDeadlineOrByTheInterval)
{
    start_clock(true);
    EXPECT_TRUE(sim_clock_handles(CLOCK_MONOTONIC));
    EXPECT_TRUE(sim_clock_handles(CLOCK_THREAD_CPUTIME_ID));
    EXPECT_FALSE(sim_clock_handles(CLOCK_REALTIME));
    const uint64_t start = SIM_CLOCK_START_NS;
    EXPECT_EQ(start, 1000000000000u);
    EXPECT_EQ(mono(), start);
    EXPECT_EQ(sleep_until(start + 2500000), 0);
    EXPECT_EQ(mono(), start + 2500000);
    EXPECT_EQ(sleep_until(start + 1000000), 0);       // passed: at once
    EXPECT_EQ(mono(), start + 2500000);
    EXPECT_EQ(sleep_for(1500), 0);
    EXPECT_EQ(mono(), start + 2501500);
    EXPECT_EQ(sleep_for(0), 0);
    // One above the largest valid tv_nsec, 999,999,999.
    const struct timespec bad{0, 1000000000};
    EXPECT_EQ(sim_clock_sleep(0, &bad, nullptr), EINVAL);
    const struct timespec negative{-1, 0};
    EXPECT_EQ(sim_clock_sleep(TIMER_ABSTIME, &negative, nullptr), EINVAL);
    EXPECT_EQ(sim_clock_sleep(0, nullptr, nullptr), EFAULT);
    // Unchanged since the last valid sleep: refused calls take no simulated time.
    EXPECT_EQ(mono(), start + 2501500);

    const struct timespec ts = sim_clock_timespec(start + 2501500);
    EXPECT_EQ(ts.tv_sec, 1000);
    EXPECT_EQ(ts.tv_nsec, 2501500);
}

TEST(SimClock, EveryReadingCostsTheConfiguredTimeOnBothClocks)
{
    start_clock(true, 7);
    uint64_t first = mono();
    EXPECT_EQ(mono() - first, 7u);
    first = cpu();
    EXPECT_EQ(cpu() - first, 7u);
    first = mono();
    cpu();
    // The CPU clock's reading in between also costs time here, so two costs of 7 ns separate the
    // two values.
    EXPECT_EQ(mono() - first, 14u);
    first = cpu();
    mono();
    EXPECT_EQ(cpu() - first, 14u);
    first = mono();
    sleep_for(100);
    EXPECT_EQ(mono() - first, 107u);                   // read cost and interval
    first = cpu();
    sleep_for(100);
    EXPECT_EQ(cpu() - first, 7u);                      // sleeping is no CPU time
    first = cpu();
    EXPECT_TRUE(sim_clock_wait_bus(5000));
    EXPECT_EQ(cpu() - first, 7u);                      // nor is the bus wait
    uint64_t step = 0;
    std::thread reader([&step] {
        const uint64_t thread_first = cpu();
        step = cpu() - thread_first;
        // With a read cost of 7 the first reading is still 0, so the value is taken before its own
        // cost is added.
        EXPECT_EQ(thread_first, 0u);                   // a thread's own CPU time
    });
    // Joining before step is read ensures that the thread has finished writing it.
    reader.join();
    EXPECT_EQ(step, 7u);
}

// Changed inside a signal handler, for which volatile sig_atomic_t is the type the standard
// allows.
volatile sig_atomic_t g_sigint_count = 0;

void count_sigint(int)
{
    g_sigint_count = g_sigint_count + 1;
}

// The SIGINT disposition for one test, put back afterwards.
struct SigintAction {
    struct sigaction previous{};
    // The zeroed action has no flags, so SA_RESTART is off, and the old disposition is saved
    // before any test body runs. The counter starts from 0 with each new object.
    explicit SigintAction(void (*handler)(int))
    {
        struct sigaction action{};
        action.sa_handler = handler;
        sigaction(SIGINT, &action, &previous);
        g_sigint_count = 0;
    }
    // Runs on an early return from a failed ASSERT too, so later tests never inherit the handler.
    ~SigintAction()
    {
        sigaction(SIGINT, &previous, nullptr);
    }
};

// The handler must be in place before the first sleep, because SIGINT would by default end the
// test program. Three sleeps with the signal set for the second show that it comes neither early
// nor twice, on the simulated and the real clock.
TEST(SimClock, SigintAtTheNthSleepRunsTheHandlerAndReturnsEintr)
{
    SigintAction handler(count_sigint);
    for (bool is_virtual : {true, false}) {
        SCOPED_TRACE(is_virtual ? "virtual" : "real");
        start_clock(is_virtual, 0, 2);
        g_sigint_count = 0;
        EXPECT_EQ(sleep_for(1000), 0);
        EXPECT_EQ(g_sigint_count, 0);
        EXPECT_EQ(sleep_for(1000), EINTR);
        EXPECT_EQ(g_sigint_count, 1);
        EXPECT_EQ(sleep_for(1000), 0);
        EXPECT_EQ(g_sigint_count, 1);
    }
    // The interrupted sleep takes no simulated time; a relative one has all of it left.
    start_clock(true, 0, 1);
    EXPECT_EQ(sleep_until(SIM_CLOCK_START_NS + 5000000), EINTR);
    EXPECT_EQ(mono(), SIM_CLOCK_START_NS);
    start_clock(true, 0, 1);
    struct timespec left{};
    EXPECT_EQ(sleep_for(2500, &left), EINTR);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_nsec, 2500);
}

// An ignored signal does not interrupt a sleep, so the sleep that receives it must return 0 and
// take its full 2,500 ns.
TEST(SimClock, IgnoredSigintDoesNotEndTheSleep)
{
    SigintAction ignore(SIG_IGN);
    start_clock(true, 0, 1);
    EXPECT_EQ(sleep_for(2500), 0);
    EXPECT_EQ(mono(), SIM_CLOCK_START_NS + 2500);
}

// Four threads each sleep 20,000 times for 1,000 ns, which must come to exactly 80,000,000 ns. An
// update lost between threads would leave the clock short.
TEST(SimClock, ConcurrentSleepsAddUpExactly)
{
    start_clock(true);
    std::vector<std::thread> sleepers;
    for (int k = 0; k < 4; ++k)
        sleepers.emplace_back([] {
            for (int i = 0; i < 20000; ++i)
                sleep_for(1000);
        });
    for (std::thread &t : sleepers)
        t.join();
    EXPECT_EQ(mono(), SIM_CLOCK_START_NS + 4ull * 20000 * 1000);
}

// Approaches the largest time from both sides: one ns too many is refused with the time unchanged,
// while a wait that ends exactly at UINT64_MAX is accepted. From UINT64_MAX - 1,000, therefore,
// 1,001 fails and 1,000 succeeds.
TEST(SimClock, BusWaitThatDoesNotFitOnTheClockIsRefusedWithoutWaiting)
{
    start_clock(true);
    EXPECT_FALSE(sim_clock_wait_bus(UINT64_MAX - SIM_CLOCK_START_NS + 1));
    EXPECT_EQ(mono(), SIM_CLOCK_START_NS);
    EXPECT_TRUE(sim_clock_wait_bus(UINT64_MAX - SIM_CLOCK_START_NS - 1000));
    EXPECT_EQ(mono(), UINT64_MAX - 1000);
    EXPECT_FALSE(sim_clock_wait_bus(1001));
    EXPECT_TRUE(sim_clock_wait_bus(1000));
    EXPECT_EQ(mono(), UINT64_MAX);

    start_clock(false);
    EXPECT_FALSE(sim_clock_wait_bus(UINT64_MAX));    // returns at once instead of wrapping
    EXPECT_TRUE(sim_clock_wait_bus(1000));
}

} // namespace
