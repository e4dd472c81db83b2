/*
 * Models the device state and message checks of spidev and the kernel's SPI core, on a controller
 * and device that the caller passes in. Each settings write tries the new state through setup()
 * and leaves the old state standing if that fails. A message goes through sim_message_prepare(),
 * which checks it and fills in defaults, and the resulting transfers can then be timed by
 * sim_message_bus_time_ns(). Checks that fail return a negative errno.
 */
#include "sim_device.hpp"

#include <cerrno>
#include <climits>
#include <linux/spi/spi.h>

namespace {

// Mode flags spidev lets user space change.
constexpr uint32_t SPIDEV_MODE_MASK =
    SPI_MODE_X_MASK | SPI_CS_HIGH | SPI_LSB_FIRST | SPI_3WIRE | SPI_LOOP | SPI_NO_CS |
    SPI_READY | SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL | SPI_RX_DUAL | SPI_RX_QUAD |
    SPI_RX_OCTAL | SPI_RX_CPHA_FLIP;

// Multi-wire flags spi_setup() drops with a warning when unsupported, instead of failing.
constexpr uint32_t MULTI_WIRE_BITS =
    SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL | SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL;

// Values of tx_nbits and rx_nbits (the kernel's SPI_NBITS_*).
constexpr uint8_t NBITS_SINGLE = 1;
constexpr uint8_t NBITS_DUAL = 2;
constexpr uint8_t NBITS_QUAD = 4;

int popcount(uint32_t value)
{
    return __builtin_popcount(value);
}

int validate_bits_per_word(const SimController *pCtlr, uint32_t bits)
{
    // 0 must be ruled out before the shift below, where bits - 1 would wrap.
    if (bits > 32 || bits == 0)
        return -EINVAL;
    return (pCtlr->bits_per_word_mask & (1u << (bits - 1))) ? 0 : -EINVAL;
}

// spi_setup(): may drop unsupported multi-wire flags from pDev->mode.
int setup(const SimController *pCtlr, SimDevice *pDev)
{
    // Each direction may ask for dual or quad but not both.
    if (popcount(pDev->mode & (SPI_TX_DUAL | SPI_TX_QUAD)) > 1 ||
        popcount(pDev->mode & (SPI_RX_DUAL | SPI_RX_QUAD)) > 1)
        return -EINVAL;
    if ((pDev->mode & SPI_3WIRE) && (pDev->mode & MULTI_WIRE_BITS))
        return -EINVAL;

    // SPI_CS_WORD is exempt from the controller's list. Of the other unsupported flags, the
    // multi-wire ones are cleared and the rest fail the call. With the controller made below,
    // SPI_TX_QUAD is dropped and the call can still succeed, while SPI_NO_CS gives -EINVAL.
    uint32_t bad_bits = pDev->mode & ~(pCtlr->mode_bits | SPI_CS_WORD);
    uint32_t ugly_bits = bad_bits & MULTI_WIRE_BITS;
    pDev->mode &= ~ugly_bits;
    bad_bits &= ~ugly_bits;
    if (bad_bits)
        return -EINVAL;

    // Comes before the validation, which refuses 0; writing a word size of 0 therefore selects 8
    // bits.
    if (pDev->bits_per_word == 0)
        pDev->bits_per_word = 8;
    return validate_bits_per_word(pCtlr, pDev->bits_per_word);
}

// spi_setup() works on the device in place; spidev restores the old state on failure.
int setup_or_restore(const SimController *pCtlr, SimDevice *pDev, const SimDevice &saved)
{
    // The caller must copy the device into saved before changing it, or there is nothing to go
    // back to. On success the flags that setup() dropped stay dropped.
    int ret = setup(pCtlr, pDev);
    if (ret < 0)
        *pDev = saved;
    return ret;
}

int check_nbits(uint8_t nbits, uint32_t mode, uint32_t dual_flag, uint32_t quad_flag)
{
    if (nbits != NBITS_SINGLE && nbits != NBITS_DUAL && nbits != NBITS_QUAD)
        return -EINVAL;
    // A dual transfer also passes on a quad device, but a quad transfer needs the quad flag
    // itself.
    if (nbits == NBITS_DUAL && !(mode & (dual_flag | quad_flag)))
        return -EINVAL;
    if (nbits == NBITS_QUAD && !(mode & quad_flag))
        return -EINVAL;
    return 0;
}

uint32_t align_up(uint32_t len)
{
    // The mask rounds up correctly only if SIM_BUF_ALIGN is a power of two.
    return (len + SIM_BUF_ALIGN - 1) & ~(SIM_BUF_ALIGN - 1);
}

} // namespace

uint8_t *sim_user_buffer(uint64_t address)
{
    // The request carries the caller's pointers as 64-bit numbers, so a cast is the only way back.
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address)); // NOLINT(performance-no-int-to-ptr)
}

SimController sim_controller_make(uint32_t bits_per_word_mask)
{
    SimController ctlr{};
    ctlr.mode_bits = SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_LSB_FIRST | SPI_LOOP |
                     SPI_TX_DUAL | SPI_RX_DUAL;
    ctlr.bits_per_word_mask = bits_per_word_mask;
    return ctlr;
}

SimDevice sim_device_make(void)
{
    SimDevice dev{};
    dev.mode = SPI_MODE_0;
    dev.bits_per_word = SIM_DEFAULT_BITS_PER_WORD;
    dev.max_speed_hz = SIM_DEFAULT_SPEED_HZ;
    dev.speed_hz = SIM_DEFAULT_SPEED_HZ;
    return dev;
}

int sim_device_write_mode(const SimController *pCtlr, SimDevice *pDev, uint32_t mode)
{
    // Refused before the device is touched, so no restore is needed.
    if (mode & ~SPIDEV_MODE_MASK)
        return -EINVAL;
    const SimDevice saved = *pDev;
    // Flags outside spidev's mask survive a write; everything inside is replaced.
    pDev->mode = (mode | (pDev->mode & ~SPIDEV_MODE_MASK)) & SPI_MODE_USER_MASK;
    return setup_or_restore(pCtlr, pDev, saved);
}

int sim_device_write_lsb_first(const SimController *pCtlr, SimDevice *pDev, uint8_t lsb_first)
{
    const SimDevice saved = *pDev;
    if (lsb_first)
        pDev->mode |= SPI_LSB_FIRST;
    else
        pDev->mode &= ~static_cast<uint32_t>(SPI_LSB_FIRST);
    return setup_or_restore(pCtlr, pDev, saved);
}

int sim_device_write_bits(const SimController *pCtlr, SimDevice *pDev, uint8_t bits)
{
    const SimDevice saved = *pDev;
    pDev->bits_per_word = bits;
    return setup_or_restore(pCtlr, pDev, saved);
}

int sim_device_write_speed(const SimController *pCtlr, SimDevice *pDev, uint32_t speed_hz)
{
    if (speed_hz == 0)
        return -EINVAL;
    // spidev runs spi_setup() with the new maximum, keeps it as its own transfer
    // default and puts the device's maximum back, whatever the outcome.
    SimDevice trial = *pDev;
    // Working on a copy also discards any flags setup() drops. A speed write can thus fail over
    // the mode or word size already set, yet changes nothing but speed_hz when it succeeds.
    trial.max_speed_hz = speed_hz;
    int ret = setup(pCtlr, &trial);
    if (ret == 0)
        pDev->speed_hz = speed_hz;
    return ret;
}

uint32_t sim_device_read_mode(const SimDevice *pDev)
{
    return pDev->mode & SPIDEV_MODE_MASK;
}

// pEffective needs room for n entries. They are filled in as the checks proceed, so after an error
// they may be incomplete and must not be used.
int sim_message_prepare(const SimController *pCtlr, const SimDevice *pDev,
                        const spi_ioc_transfer *pXfers, uint32_t n, SimTransfer *pEffective)
{
    // First pass, spidev_message(): sizes against the bounce buffers, speed default.
    uint32_t total = 0;
    uint32_t tx_total = 0;
    uint32_t rx_total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const spi_ioc_transfer &u = pXfers[i];
        SimTransfer &k = pEffective[i];
        total += u.len;
        // The test on u.len catches a wrapped sum: a total of 10 plus a length of 0xFFFFFFFF wraps
        // to 9, which would pass the first test.
        if (total > INT_MAX || u.len > INT_MAX)
            return -EMSGSIZE;
        // Each direction has its own limit, counted in padded lengths, so many short transfers can
        // exceed it although their plain lengths would fit. A direction without a buffer takes no
        // space.
        if (u.rx_buf) {
            rx_total += align_up(u.len);
            if (rx_total > SIM_BUF_SIZE)
                return -EMSGSIZE;
        }
        if (u.tx_buf) {
            tx_total += align_up(u.len);
            if (tx_total > SIM_BUF_SIZE)
                return -EMSGSIZE;
        }
        k.tx = sim_user_buffer(u.tx_buf);
        k.rx = sim_user_buffer(u.rx_buf);
        k.len = u.len;
        k.speed_hz = u.speed_hz ? u.speed_hz : pDev->speed_hz;
        k.delay_us = u.delay_usecs;
        k.bits_per_word = u.bits_per_word;
    }

    // Second pass, __spi_validate(): word size, whole words, lane counts.
    for (uint32_t i = 0; i < n; ++i) {
        const spi_ioc_transfer &u = pXfers[i];
        SimTransfer &k = pEffective[i];
        if (k.bits_per_word == 0)
            k.bits_per_word = pDev->bits_per_word;
        if (k.speed_hz == 0)
            k.speed_hz = pDev->max_speed_hz;
        if (validate_bits_per_word(pCtlr, k.bits_per_word) < 0)
            return -EINVAL;
        // Words take 1, 2 or 4 bytes in memory: 12-bit words take 2, so a length of 3 is refused.
        uint32_t word_size = k.bits_per_word <= 8 ? 1 : k.bits_per_word <= 16 ? 2 : 4;
        if (k.len % word_size)
            return -EINVAL;
        // The lane count matters only for a direction that has a buffer; 0 stands for a single
        // lane.
        if (k.tx) {
            uint8_t nbits = u.tx_nbits ? u.tx_nbits : NBITS_SINGLE;
            if (check_nbits(nbits, pDev->mode, SPI_TX_DUAL, SPI_TX_QUAD) < 0)
                return -EINVAL;
        }
        if (k.rx) {
            uint8_t nbits = u.rx_nbits ? u.rx_nbits : NBITS_SINGLE;
            if (check_nbits(nbits, pDev->mode, SPI_RX_DUAL, SPI_RX_QUAD) < 0)
                return -EINVAL;
        }
    }
    return 0;
}

uint64_t sim_message_bus_time_ns(const SimTransfer *pXfers, uint32_t n)
{
    uint64_t total_ns = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const SimTransfer &x = pXfers[i];
        uint64_t bits = static_cast<uint64_t>(x.len) * 8;
        // Rounds up to a whole ns: one byte at 3 MHz is 2666.7 ns and counts as 2667. speed_hz
        // must not be 0. Lengths up to INT_MAX, as sim_message_prepare enforces, keep the product
        // near 1.72e19 at most, inside 64 bits.
        total_ns += (bits * 1000000000ull + x.speed_hz - 1) / x.speed_hz;
        total_ns += static_cast<uint64_t>(x.delay_us) * 1000;
    }
    return total_ns;
}
