#pragma once

#include <cstdint>

#include "sim_device.hpp"

// Length of the status frame the MCU sends back during a header transfer.
constexpr uint32_t SIM_MCU_STATUS_LEN = 16;

// Constant last word of every status frame, so a reader can tell it from noise.
constexpr uint32_t SIM_MCU_STATUS_MARKER = 0x4D43A55A;

// The MCU on the other end of the bus. It takes the first transfer of every
// message as a header and any further transfer as a payload.
struct SimMcu {
    uint32_t header_count;               // headers received since open
    uint32_t payload_len;                // bytes kept of the last payload, at most SIM_BUF_SIZE
    uint32_t payload_sum;                // sum of that payload's bytes, modulo 2^32
    uint8_t payload[SIM_BUF_SIZE];       // the last payload received
};

void sim_mcu_reset(SimMcu *pMcu);

// One full-duplex transfer: answers into rx (if any) what the MCU shifts out while
// it receives tx (zeros when tx is null). rx and tx may be the same buffer.
void sim_mcu_exchange(SimMcu *pMcu, bool is_header, const uint8_t *tx, uint8_t *rx, uint32_t len);
