// Guest-side check of the kernel's spidev interface on the emulated board, independent of
// spi_jitter: the controller driver must accept the program's settings, report them back, and
// complete the program's two-transfer message with the full byte count, while the SPI core still
// rejects a message its rules forbid. Prints one line per finding; exit status 0 when all hold.
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "program_facts.hpp"

namespace {

constexpr const char *DEVICE = "/dev/spidev1.0";
constexpr uint8_t MODE = SPI_MODE_3;
constexpr uint8_t BITS = 32;
constexpr uint32_t FREQ_HZ = 6000000;
constexpr uint16_t DELAY_US = 10;
constexpr uint32_t HEADER_BYTES = SPI_HEADER_BYTES;
constexpr uint32_t PAYLOAD_BYTES = SPI_OUTPUT_TEST_BYTES;
constexpr int MESSAGES = 50;

int g_failures = 0;

void report(bool ok, const char *what)
{
    printf("spidev_check: %s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok)
        ++g_failures;
}

// The message spi_jitter sends every period: header with chip select released after it, then
// the payload, each followed by the same pause.
int send_message(int fd, uint32_t payload_bytes)
{
    static uint8_t header_tx[HEADER_BYTES];
    static uint8_t header_rx[HEADER_BYTES];
    static uint8_t payload_tx[2048];
    static uint8_t payload_rx[2048];
    memset(payload_tx, 0x01, sizeof payload_tx);

    spi_ioc_transfer xfer[2];
    memset(xfer, 0, sizeof xfer);
    xfer[0].tx_buf = reinterpret_cast<uintptr_t>(header_tx);
    xfer[0].rx_buf = reinterpret_cast<uintptr_t>(header_rx);
    xfer[0].len = HEADER_BYTES;
    xfer[0].cs_change = 1;
    xfer[1].tx_buf = reinterpret_cast<uintptr_t>(payload_tx);
    xfer[1].rx_buf = reinterpret_cast<uintptr_t>(payload_rx);
    xfer[1].len = payload_bytes;
    for (spi_ioc_transfer &x : xfer) {
        x.speed_hz = FREQ_HZ;
        x.delay_usecs = DELAY_US;
        x.bits_per_word = BITS;
    }
    return ioctl(fd, SPI_IOC_MESSAGE(2), xfer);
}

}  // namespace

int main()
{
    int fd = open(DEVICE, O_RDWR);
    if (fd < 0) {
        printf("spidev_check: FAIL: open %s: %s\n", DEVICE, strerror(errno));
        return 1;
    }

    uint8_t mode = MODE;
    uint8_t bits = BITS;
    uint32_t freq_hz = FREQ_HZ;
    uint8_t lsb_first = 0;
    report(ioctl(fd, SPI_IOC_WR_MODE, &mode) == 0, "mode 3 accepted");
    report(ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) == 0, "32-bit words accepted");
    report(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &freq_hz) == 0, "6 MHz accepted");
    report(ioctl(fd, SPI_IOC_WR_LSB_FIRST, &lsb_first) == 0, "MSB first accepted");

    mode = 0;
    bits = 0;
    freq_hz = 0;
    lsb_first = 1;
    report(ioctl(fd, SPI_IOC_RD_MODE, &mode) == 0 && mode == MODE, "mode reads back 3");
    report(ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits) == 0 && bits == BITS,
           "word size reads back 32");
    report(ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &freq_hz) == 0 && freq_hz == FREQ_HZ,
           "clock rate reads back 6000000");
    report(ioctl(fd, SPI_IOC_RD_LSB_FIRST, &lsb_first) == 0 && lsb_first == 0,
           "bit order reads back MSB first");

    int complete = 0;
    for (int i = 0; i < MESSAGES; ++i)
        complete += send_message(fd, PAYLOAD_BYTES) == int(HEADER_BYTES + PAYLOAD_BYTES);
    printf("spidev_check: %d of %d messages returned %u\n", complete, MESSAGES,
           HEADER_BYTES + PAYLOAD_BYTES);
    report(complete == MESSAGES, "every header+payload message returned its full byte count");

    // With 32-bit words a transfer must be a whole number of words; the SPI core refuses the
    // whole message before the controller sees it.
    int ret = send_message(fd, PAYLOAD_BYTES + 2);
    report(ret < 0 && errno == EINVAL, "payload of 1002 bytes in 32-bit words refused (EINVAL)");

    close(fd);
    return g_failures == 0 ? 0 : 1;
}
