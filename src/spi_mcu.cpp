#include "spi_mcu.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

static SpiMcuHandle g_hspi_mcu;

MCUFrame g_frame = {0x55551234, 0x00, 0x00, 0x1122, 0x00000000, 0xAAAA5678};
uint8_t a_buff[SPI_BUFF_SIZE];
uint8_t b_buff[SPI_BUFF_SIZE];
// The header the MCU sent back in the last exchange. Module state rather than a local of the
// exchange, so that it can be looked at once the run is over (spi_mcu_stuck_rx_byte).
static MCUFrame g_frame_rx;

static void spi_mcu_close(void)
{
    if (g_hspi_mcu.fd > 0)
        close(g_hspi_mcu.fd);
    g_hspi_mcu = SpiMcuHandle{};
}

static int32_t spi_mcu_init_failed(const char *message, int32_t code)
{
    fputs(message, stdout);
    spi_mcu_close();
    return code;
}

int32_t spi_mcu_init(void)
{
    g_hspi_mcu.fd = 0;
    g_hspi_mcu.mode = SPI_DEFAULT_MODE;
    g_hspi_mcu.bits = SPI_DEFAULT_BITS;
    g_hspi_mcu.is_lsb_first = SPI_DEFAULT_LSB_FIRST;
    g_hspi_mcu.freq = SPI_DEFAULT_FREQ;
    g_hspi_mcu.cs_delay_us = SPI_DEFAULT_DELAY_US;
    memset(b_buff, 0x01, sizeof b_buff);

    g_hspi_mcu.fd = open(SPI_DEVICE, O_RDWR);
    if (g_hspi_mcu.fd < 0)
        return spi_mcu_init_failed("[ERROR] open(spi)\n", -1);
    // Before any setting is written: a second run must neither reconfigure the device under a run
    // that has it nor share its bus. The lock goes with the descriptor.
    if (flock(g_hspi_mcu.fd, LOCK_EX | LOCK_NB) != 0) {
        printf("[ERROR] flock(spi): %s\n",
               errno == EWOULDBLOCK ? "device in use by another process" : strerror(errno));
        spi_mcu_close();
        return SPI_MCU_INIT_LOCK_FAILED;
    }
    if (ioctl(g_hspi_mcu.fd, SPI_IOC_WR_MODE, &g_hspi_mcu.mode) < 0)
        return spi_mcu_init_failed("[ERROR] ioctl(SPI_IOC_WR_MODE)\n", -2);
    if (ioctl(g_hspi_mcu.fd, SPI_IOC_WR_BITS_PER_WORD, &g_hspi_mcu.bits) < 0)
        return spi_mcu_init_failed("[ERROR] ioctl(SPI_IOC_WR_BITS_PER_WORD)\n", -3);
    if (ioctl(g_hspi_mcu.fd, SPI_IOC_WR_MAX_SPEED_HZ, &g_hspi_mcu.freq) < 0)
        return spi_mcu_init_failed("[ERROR] ioctl(SPI_IOC_WR_MAX_SPEED_HZ)\n", -4);
    // A refused bit order shares the code of a refused mode; callers rely on there being no -5.
    int ret = ioctl(g_hspi_mcu.fd, SPI_IOC_WR_LSB_FIRST, &g_hspi_mcu.is_lsb_first);
    if (ret < 0)
        return spi_mcu_init_failed("[ERROR] ioctl(SPI_IOC_WR_LSB_FIRST)\n", -2);

    fputs("[INFO] spi_mcu_init()\n", stdout);
    return ret;
}

int32_t spi_mcu_deinit(void)
{
    spi_mcu_close();
    fputs("[INFO] spi_mcu_deinit()\n", stdout);
    return 0;
}

static spi_ioc_transfer spi_mcu_transfer(const void *tx, void *rx, uint32_t len, uint8_t cs_change)
{
    spi_ioc_transfer xfer{};
    xfer.tx_buf = reinterpret_cast<uintptr_t>(tx);
    xfer.rx_buf = reinterpret_cast<uintptr_t>(rx);
    xfer.len = len;
    xfer.speed_hz = g_hspi_mcu.freq;
    xfer.delay_usecs = static_cast<uint16_t>(g_hspi_mcu.cs_delay_us);
    xfer.bits_per_word = g_hspi_mcu.bits;
    xfer.cs_change = cs_change;
    return xfer;
}

int32_t spi_mcu_full_duplex(MCUFrame *pFrame, void *tx_data, void *rx_data, int32_t bytes)
{
    // cs_change on the header releases chip select between header and payload.
    spi_ioc_transfer xfer[2] = {
        spi_mcu_transfer(pFrame, &g_frame_rx, sizeof(MCUFrame), 1),
        spi_mcu_transfer(tx_data, rx_data, static_cast<uint32_t>(bytes), 0),
    };
    // A cleared handle holds descriptor 0, which is standard input, not a device.
    int ret = g_hspi_mcu.fd > 0 ? ioctl(g_hspi_mcu.fd, SPI_IOC_MESSAGE(2), xfer) : -1;
    if (ret < 1) {
        fputs("[ERROR] ioctl(SPI_IOC_MESSAGE(2))\n", stdout);
        return -1;
    }
    return ret;
}

int32_t spi_mcu_output_test(void)
{
    g_frame.b = 0x85;
    g_frame.e = 0;
    int32_t ret = spi_mcu_full_duplex(&g_frame, b_buff, a_buff, SPI_OUTPUT_TEST_BYTES);
    if (ret < 0)
        fputs("[ERROR] output test FAIL!\n", stdout);
    return ret;
}

int32_t spi_mcu_ioctl_test(void)
{
    // As for the transfer: a cleared handle's descriptor 0 is not the device.
    int ret =
        g_hspi_mcu.fd > 0 ? ioctl(g_hspi_mcu.fd, SPI_IOC_WR_MAX_SPEED_HZ, &g_hspi_mcu.freq) : -1;
    if (ret < 0)
        fputs("[ERROR] ioctl(SPI_IOC_WR_MAX_SPEED_HZ)\n", stdout);
    return ret;
}

int32_t spi_mcu_stuck_rx_byte(void)
{
    const uint8_t *header = reinterpret_cast<const uint8_t *>(&g_frame_rx);
    const uint8_t value = header[0];
    if (value != 0x00 && value != 0xFF)
        return -1;
    for (size_t i = 1; i < sizeof g_frame_rx; i++)
        if (header[i] != value)
            return -1;
    for (size_t i = 0; i < SPI_OUTPUT_TEST_BYTES; i++)
        if (a_buff[i] != value)
            return -1;
    return value;
}
