#pragma once

#include <cstdint>
#include <linux/spi/spidev.h>

// Size of spidev's transmit and receive bounce buffers (its bufsiz parameter).
constexpr uint32_t SIM_BUF_SIZE = 4096;

// spidev rounds every transfer's share of a bounce buffer up to
// ARCH_KMALLOC_MINALIGN, which is 128 bytes on arm64 with Linux 6.1.
constexpr uint32_t SIM_BUF_ALIGN = 128;

// Speed and word size the device tree gives the device before anyone writes them.
constexpr uint32_t SIM_DEFAULT_SPEED_HZ = 1000000;
constexpr uint8_t SIM_DEFAULT_BITS_PER_WORD = 8;

// The simulated SPI controller: what its driver would declare.
struct SimController {
    uint32_t mode_bits;              // SPI_* mode flags the controller supports
    uint32_t bits_per_word_mask;     // bit (n - 1) set: n-bit words supported
};

// The state spidev and the SPI core keep for the one device on the bus.
struct SimDevice {
    uint32_t mode;                   // spi->mode, user-visible SPI_* flags
    uint8_t bits_per_word;           // spi->bits_per_word
    uint32_t max_speed_hz;           // spi->max_speed_hz, from the device tree
    uint32_t speed_hz;               // spidev's default transfer speed, Hz
};

// One transfer after spidev and the SPI core filled in the defaults.
struct SimTransfer {
    const uint8_t *tx;               // null: the controller sends zeros
    uint8_t *rx;                     // null: received bits are dropped
    uint32_t len;                    // bytes
    uint32_t speed_hz;
    uint16_t delay_us;               // pause after the transfer, us
    uint8_t bits_per_word;
};

// A buffer address as spi_ioc_transfer carries it (tx_buf, rx_buf); null for 0.
uint8_t *sim_user_buffer(uint64_t address);

SimController sim_controller_make(uint32_t bits_per_word_mask);
SimDevice sim_device_make(void);

// Write requests; each returns 0 or a negative errno and leaves the device as it
// was on failure, as spidev does around spi_setup().
int sim_device_write_mode(const SimController *pCtlr, SimDevice *pDev, uint32_t mode);
int sim_device_write_lsb_first(const SimController *pCtlr, SimDevice *pDev, uint8_t lsb_first);
int sim_device_write_bits(const SimController *pCtlr, SimDevice *pDev, uint8_t bits);
int sim_device_write_speed(const SimController *pCtlr, SimDevice *pDev, uint32_t speed_hz);

// Mode as SPI_IOC_RD_MODE32 reports it (SPI_IOC_RD_MODE keeps the low byte).
uint32_t sim_device_read_mode(const SimDevice *pDev);

// Checks a message as spidev_message() and __spi_validate() do, in their order,
// and fills pEffective[0..n) on success. Returns 0 or a negative errno.
int sim_message_prepare(const SimController *pCtlr, const SimDevice *pDev,
                        const spi_ioc_transfer *pXfers, uint32_t n, SimTransfer *pEffective);

// Bus time of a prepared message: each transfer's bits at its speed, rounded up
// to the nanosecond, plus its delay_usecs.
uint64_t sim_message_bus_time_ns(const SimTransfer *pXfers, uint32_t n);
