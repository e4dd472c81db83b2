/*
 * Turns the SPI_SIM_ environment variables into a node configuration and a clock configuration,
 * and looks up in the former what is to happen to a given message. Each reader starts from
 * defaults and overwrites them just for the variables that are given. A malformed value ends the
 * process with status 2 through sim_config_reject, so the parsing helpers report no errors and
 * their callers can use the result at once. Message numbers start at 1, and 0 is refused.
 */
#include "sim_config.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Indexed by SimRequest, so the order has to follow that enum. The index is also the bit number in
// refused_requests: SPI_IOC_WR_MODE, at index 1, sets the value 2.
const char *const REQUEST_NAMES[SIM_REQ_COUNT] = {
    "SPI_IOC_RD_MODE",          "SPI_IOC_WR_MODE",
    "SPI_IOC_RD_MODE32",        "SPI_IOC_WR_MODE32",
    "SPI_IOC_RD_LSB_FIRST",     "SPI_IOC_WR_LSB_FIRST",
    "SPI_IOC_RD_BITS_PER_WORD", "SPI_IOC_WR_BITS_PER_WORD",
    "SPI_IOC_RD_MAX_SPEED_HZ",  "SPI_IOC_WR_MAX_SPEED_HZ",
    "SPI_IOC_MESSAGE",
};

// Whole decimal number without sign or spaces that fits in 64 bits; leading zeros are allowed.
bool parse_u64(const std::string &text, uint64_t *value)
{
    // Also catches the empty parts that split returns for a stray separator.
    if (text.empty())
        return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, because the product would wrap unnoticed. After
        // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while for a digit 6 the
        // limit drops to 1844674407370955160 and the number is refused.
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// Keeps empty parts, so the result has one part more than there are separators: "2,,5" gives "2",
// "" and "5", and an empty text gives one empty part. The number parser then refuses the empty one
// instead of skipping it.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        // For the last part end is npos, and substr cuts the oversized length down to the rest of
        // the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// A list of positive message numbers such as "2" or "2,5".
std::vector<uint64_t> read_message_list(const char *name, const char *value)
{
    std::vector<uint64_t> numbers;
    for (const std::string &part : split(value, ',')) {
        uint64_t number = 0;
        if (!parse_u64(part, &number) || number == 0)
            sim_config_reject(name, value);
        // Order and duplicates are kept, which does no harm as sim_config_fails_message just asks
        // whether a number is present.
        numbers.push_back(number);
    }
    return numbers;
}

// Entries for the same message add up; a total that does not fit in 64 bits of ns is refused.
std::vector<SimStall> read_stalls(const char *name, const char *value)
{
    std::vector<SimStall> stalls;
    for (const std::string &part : split(value, ',')) {
        std::vector<std::string> fields = split(part, ':');
        uint64_t message = 0;
        uint64_t extra_us = 0;
        uint64_t extra_ns = 0;
        // The field count is tested first, since the later tests index both fields. Times are
        // given in microseconds and kept in nanoseconds.
        if (fields.size() != 2 || !parse_u64(fields[0], &message) || message == 0 ||
            !parse_u64(fields[1], &extra_us) || __builtin_mul_overflow(extra_us, 1000, &extra_ns))
            sim_config_reject(name, value);
        // Keeps one entry per message, which sim_config_stall_ns relies on as it stops at the
        // first match: "5:200,5:300" becomes a single entry for message 5 with 500000 ns.
        auto same = std::find_if(stalls.begin(), stalls.end(),
                                 [message](const SimStall &stall) { return stall.message == message; });
        if (same == stalls.end())
            stalls.push_back(SimStall{message, extra_ns});
        else if (__builtin_add_overflow(same->extra_ns, extra_ns, &same->extra_ns))
            sim_config_reject(name, value);
    }
    return stalls;
}

uint32_t read_refusals(const char *name, const char *value)
{
    uint32_t refused = 0;
    for (const std::string &part : split(value, ',')) {
        int found = -1;
        for (int i = 0; i < SIM_REQ_COUNT; ++i)
            if (part == REQUEST_NAMES[i])
                found = i;
        if (found < 0)
            sim_config_reject(name, value);
        // found cannot be -1 here, because sim_config_reject does not return. A name given twice
        // sets the same bit again.
        refused |= 1u << found;
    }
    return refused;
}

uint32_t read_word_sizes(const char *name, const char *value)
{
    uint32_t mask = 0;
    for (const std::string &part : split(value, ',')) {
        uint64_t bits = 0;
        if (!parse_u64(part, &bits) || bits < 1 || bits > 32)
            sim_config_reject(name, value);
        // Bit n - 1 stands for words of n bits, so "8,16" gives 0x8080. The range of 1 to 32
        // checked above keeps the shift within the 32-bit mask.
        mask |= 1u << (bits - 1);
    }
    return mask;
}

// Unset and empty both mean "not given".
const char *setting(const char *name)
{
    // The pointer leads into the environment itself, so it has to be used before the variable is
    // changed.
    const char *value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

} // namespace

void sim_config_reject(const char *name, const char *value)
{
    // A configuration error must stop the run before it produces misleading results;
    // _exit because the process may be in the middle of its own set-up.
    std::fprintf(stderr, "spidev_sim: bad %s=%s\n", name, value);
    // _exit does not flush stdio buffers, so a message still held in one would be lost.
    std::fflush(stderr);
    _exit(2);
}

const char *sim_request_name(SimRequest request)
{
    // There is no range check: request must be below SIM_REQ_COUNT.
    return REQUEST_NAMES[request];
}

SimNodeConfig sim_config_read_node(void)
{
    SimNodeConfig config{};
    // Words of 8, 16 and 32 bits unless SPI_SIM_BITS is given, which replaces this mask and does
    // not add to it.
    config.bits_per_word_mask = (1u << 7) | (1u << 15) | (1u << 31);

    if (const char *value = setting("SPI_SIM_ABSENT")) {
        if (std::strcmp(value, "1") == 0)
            config.is_absent = true;
        else if (std::strcmp(value, "0") != 0)
            sim_config_reject("SPI_SIM_ABSENT", value);
    }
    if (const char *value = setting("SPI_SIM_REFUSE"))
        config.refused_requests = read_refusals("SPI_SIM_REFUSE", value);
    if (const char *value = setting("SPI_SIM_FAIL_MESSAGE"))
        config.failing_messages = read_message_list("SPI_SIM_FAIL_MESSAGE", value);
    if (const char *value = setting("SPI_SIM_STALL")) {
        config.stalls = read_stalls("SPI_SIM_STALL", value);
        config.stall_setting = value;
    }
    if (const char *value = setting("SPI_SIM_BITS"))
        config.bits_per_word_mask = read_word_sizes("SPI_SIM_BITS", value);
    if (const char *value = setting("SPI_SIM_RECORD"))
        config.record_path = value;
    // Lies outside 0 to 255, so that a given byte of 0 differs from no setting.
    config.stuck_miso = -1;
    if (const char *value = setting("SPI_SIM_MISO")) {
        uint64_t byte = 0;
        if (!parse_u64(value, &byte) || byte > 255)
            sim_config_reject("SPI_SIM_MISO", value);
        config.stuck_miso = static_cast<int32_t>(byte);
    }
    if (const char *value = setting("SPI_SIM_LOCK"))
        config.lock_path = value;
    return config;
}

SimClockConfig sim_config_read_clock(void)
{
    // All zero means the real clock, free readings, the default start time and no SIGINT.
    SimClockConfig config{};
    if (const char *value = setting("SPI_SIM_CLOCK")) {
        if (std::strcmp(value, "virtual") == 0)
            config.is_virtual = true;
        else if (std::strcmp(value, "real") != 0)
            sim_config_reject("SPI_SIM_CLOCK", value);
    }
    if (const char *value = setting("SPI_SIM_CLOCK_READ_NS")) {
        // Caps the cost at one second per reading; 0 is accepted and makes readings take no
        // simulated time.
        if (!parse_u64(value, &config.read_cost_ns) || config.read_cost_ns > 1000000000)
            sim_config_reject("SPI_SIM_CLOCK_READ_NS", value);
    }
    // Whole seconds keep the deadlines the program computes from its first reading exact; the
    // bound keeps a day of runs after it far from the 64-bit end of the counter.
    if (const char *value = setting("SPI_SIM_CLOCK_START_S")) {
        // 0 is refused because sim_clock_init takes it as "not given". The largest start,
        // 1000000000 s, is 10^18 ns, while the counter ends near 1.8 * 10^19.
        if (!parse_u64(value, &config.start_s) || config.start_s == 0
            || config.start_s > 1000000000)
            sim_config_reject("SPI_SIM_CLOCK_START_S", value);
    }
    if (const char *value = setting("SPI_SIM_SIGINT_AT_SLEEP")) {
        // Sleeps are counted from 1, so 0 would match none and the setting would silently do
        // nothing.
        if (!parse_u64(value, &config.sigint_at_sleep) || config.sigint_at_sleep == 0)
            sim_config_reject("SPI_SIM_SIGINT_AT_SLEEP", value);
    }
    return config;
}

uint64_t sim_config_stall_ns(const SimNodeConfig *pConfig, uint64_t message)
{
    const std::vector<SimStall> &stalls = pConfig->stalls;
    auto stall = std::find_if(stalls.begin(), stalls.end(),
                              [message](const SimStall &entry) { return entry.message == message; });
    // A message without an entry gets no extra time.
    return stall != stalls.end() ? stall->extra_ns : 0;
}

bool sim_config_fails_message(const SimNodeConfig *pConfig, uint64_t message)
{
    const std::vector<uint64_t> &failing = pConfig->failing_messages;
    return std::find(failing.begin(), failing.end(), message) != failing.end();
}
