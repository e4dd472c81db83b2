#include "sim_mcu.hpp"

#include <algorithm>
#include <cstring>

namespace {

void put_le32(uint8_t *dest, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        dest[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The MCU can only answer with what it knew before the transfer began, so the
// frame describes the previous payload, not the one arriving alongside it.
void fill_status(const SimMcu *pMcu, uint8_t frame[SIM_MCU_STATUS_LEN])
{
    put_le32(frame + 0, pMcu->header_count);
    put_le32(frame + 4, pMcu->payload_len);
    put_le32(frame + 8, pMcu->payload_sum);
    put_le32(frame + 12, SIM_MCU_STATUS_MARKER);
}

} // namespace

void sim_mcu_reset(SimMcu *pMcu)
{
    std::memset(pMcu, 0, sizeof(*pMcu));
}

void sim_mcu_exchange(SimMcu *pMcu, bool is_header, const uint8_t *tx, uint8_t *rx, uint32_t len)
{
    if (is_header) {
        pMcu->header_count += 1;
        if (rx != nullptr) {
            uint8_t frame[SIM_MCU_STATUS_LEN];
            fill_status(pMcu, frame);
            uint32_t copied = std::min(len, SIM_MCU_STATUS_LEN);
            std::memcpy(rx, frame, copied);
            std::memset(rx + copied, 0, len - copied);
        }
        return;
    }

    // A transfer with data buffers fits spidev's bounce buffer; one without may be
    // longer, and the MCU keeps only as much as its own buffer holds.
    uint32_t kept = std::min(len, SIM_BUF_SIZE);
    uint8_t received[SIM_BUF_SIZE];
    if (tx != nullptr)
        std::memcpy(received, tx, kept);
    else
        std::memset(received, 0, kept);

    if (rx != nullptr) {
        uint32_t echoed = std::min(len, pMcu->payload_len);
        std::memcpy(rx, pMcu->payload, echoed);
        std::memset(rx + echoed, 0, len - echoed);
    }

    uint32_t sum = 0;
    for (uint32_t i = 0; i < kept; ++i)
        sum += received[i];
    std::memcpy(pMcu->payload, received, kept);
    pMcu->payload_len = kept;
    pMcu->payload_sum = sum;
}
