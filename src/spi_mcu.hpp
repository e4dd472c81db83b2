#pragma once

#include <cstddef>
#include <cstdint>

#include <linux/spi/spidev.h>

#include "program_facts.hpp"

#define SPI_DEVICE "/dev/spidev1.0"
#define SPI_DEFAULT_MODE SPI_MODE_3
#define SPI_DEFAULT_BITS 32
#define SPI_DEFAULT_FREQ 6000000
#define SPI_DEFAULT_LSB_FIRST 0
#define SPI_DEFAULT_DELAY_US 10

// Size of each of the transmit and receive buffers, bytes.
#define SPI_BUFF_SIZE 2048

// Settings of the one spidev device. Every field 0 means no device is open.
struct SpiMcuHandle {
    int32_t fd;                    // descriptor of the open device; 0 when none
    uint8_t mode;                  // SPI mode written to the device
    uint8_t bits;                  // bits per word
    uint8_t is_lsb_first;          // 1 = least significant bit first
    uint32_t freq;                 // maximum clock rate, Hz
    int32_t cs_delay_us;           // pause after each transfer, us
};

// Header frame sent before every payload. It goes to the bus exactly as it lies in memory, in the
// host's byte order, so its layout is a wire format.
struct MCUFrame {
    uint32_t a;
    uint8_t b;
    uint8_t c;
    uint16_t d;
    uint32_t e;
    uint32_t f;
};

static_assert(sizeof(MCUFrame) == SPI_HEADER_BYTES, "MCUFrame is 16 bytes on the wire");
static_assert(offsetof(MCUFrame, a) == 0 && offsetof(MCUFrame, b) == 4
                  && offsetof(MCUFrame, c) == 5 && offsetof(MCUFrame, d) == 6
                  && offsetof(MCUFrame, e) == 8 && offsetof(MCUFrame, f) == 12,
              "MCUFrame fields lie without gaps at their wire offsets");

extern MCUFrame g_frame;
extern uint8_t a_buff[SPI_BUFF_SIZE];      // receive data of the output test
extern uint8_t b_buff[SPI_BUFF_SIZE];      // transmit data, all 0x01 after spi_mcu_init

// spi_mcu_init's result when the device cannot be locked, mostly because another process holds it.
#define SPI_MCU_INIT_LOCK_FAILED (-6)

// 0 after full set-up; -1 (open), SPI_MCU_INIT_LOCK_FAILED (the exclusive lock on the device, held
// until spi_mcu_deinit), -2 (mode), -3 (word size), -4 (clock rate) or -2 (bit order) for the step
// that failed, which leaves the device closed.
int32_t spi_mcu_init(void);
int32_t spi_mcu_deinit(void);
// One message of two transfers: the header, then `bytes` bytes of payload, each full duplex.
// Returns the message's byte count as the kernel reports it (16 + bytes), or -1.
int32_t spi_mcu_full_duplex(MCUFrame *pFrame, void *tx_data, void *rx_data, int32_t bytes);
int32_t spi_mcu_output_test(void);
int32_t spi_mcu_ioctl_test(void);
// After a successful output test: 0x00 or 0xFF when every byte received in it, header and payload,
// was that one value, which is what an open or shorted MISO line gives; otherwise -1.
int32_t spi_mcu_stuck_rx_byte(void);
