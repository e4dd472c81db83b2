#pragma once

// Values the program is bound to produce, written once for every test that checks them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "program_facts.hpp"

// The header frame spi_mcu_output_test sends first in every message, byte for byte as it leaves
// memory.
constexpr std::array<uint8_t, SPI_HEADER_BYTES> HEADER_FRAME = {0x34, 0x12, 0x55, 0x55, 0x85, 0x00, 0x22, 0x11,
                                                  0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0xAA, 0xAA};

// The frame as the simulator's record spells a transfer's bytes: two lower-case hex digits each.
std::string header_frame_hex();

// The 32-bit word that the four bytes at `bytes` make in little-endian order, the order of every
// target (arm64 and x86_64).
uint32_t little_endian_word(const uint8_t *bytes);

// The program's console lines, without their line feed.
inline const std::string CONSOLE_START = "[INFO] Start";
inline const std::string CONSOLE_INIT = "[INFO] spi_mcu_init()";
inline const std::string CONSOLE_DEINIT = "[INFO] spi_mcu_deinit()";
inline const std::string CONSOLE_EXIT = "[INFO] Exit";
inline const std::string CONSOLE_MESSAGE_FAILED = "[ERROR] ioctl(SPI_IOC_MESSAGE(2))";
inline const std::string CONSOLE_PERIOD_FAILED = "[ERROR] output test FAIL!";
inline const std::string CONSOLE_TRACE_FULL = "[WARN] too long trace_jitter.csv! exit...";
inline const std::string CONSOLE_LOCK_REFUSED =
    "[WARN] mlockall(): memory not locked, periods may take page faults";
// The line of a stopping signal, by number.
std::string console_signal(int signal_number);

// The console text of these lines, each ended by its line feed.
std::string console_text(const std::vector<std::string> &lines);
// The whole console of a run that starts, runs until `signal_number` arrives and ends cleanly.
std::string console_of_stopped_run(int signal_number);
