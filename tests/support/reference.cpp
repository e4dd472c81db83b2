/*
 * Spells the fixed header frame as hex and builds the console text that tests expect from a run.
 */
#include "reference.hpp"

#include <cstdio>

std::string header_frame_hex()
{
    std::string hex;
    for (uint8_t byte : HEADER_FRAME) {
        // Two digits and the null that snprintf adds; %02x keeps a leading zero, so 0x05 gives
        // "05".
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

uint32_t little_endian_word(const uint8_t *bytes)
{
    // Widened before the shift, since a byte of 0x80 or more moved up by 24 does not fit an int:
    // 78 56 34 12 gives 0x12345678.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8
           | static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::string console_signal(int signal_number)
{
    return "[WARN] sig = " + std::to_string(signal_number);
}

std::string console_text(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

std::string console_of_stopped_run(int signal_number)
{
    return console_text(
        {CONSOLE_START, CONSOLE_INIT, console_signal(signal_number), CONSOLE_DEINIT, CONSOLE_EXIT});
}
