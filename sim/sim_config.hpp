#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Requests the simulator knows by name, for refusals and for the record.
enum SimRequest : uint8_t {
    SIM_REQ_RD_MODE,
    SIM_REQ_WR_MODE,
    SIM_REQ_RD_MODE32,
    SIM_REQ_WR_MODE32,
    SIM_REQ_RD_LSB_FIRST,
    SIM_REQ_WR_LSB_FIRST,
    SIM_REQ_RD_BITS_PER_WORD,
    SIM_REQ_WR_BITS_PER_WORD,
    SIM_REQ_RD_MAX_SPEED_HZ,
    SIM_REQ_WR_MAX_SPEED_HZ,
    SIM_REQ_MESSAGE,
    SIM_REQ_COUNT
};

// The macro name of a request, as the record prints it and SPI_SIM_REFUSE names it.
const char *sim_request_name(SimRequest request);

struct SimStall {
    uint64_t message;          // message number, 1-based since open
    uint64_t extra_ns;         // added to that message's bus time (all entries for it), ns
};

// Settings read from the environment each time the node is opened.
struct SimNodeConfig {
    bool is_absent;                         // open fails with ENOENT
    uint32_t refused_requests;              // bit (1 << SimRequest) set: refused with EINVAL
    std::vector<uint64_t> failing_messages; // message numbers that fail with EIO
    std::vector<SimStall> stalls;           // one entry per stalled message
    std::string stall_setting;              // SPI_SIM_STALL as given, to reject at its message
    uint32_t bits_per_word_mask;            // bit (n - 1) set: n-bit words supported
    std::string record_path;                // empty: no record
    int32_t stuck_miso;                     // every received byte is this (0 to 255); -1: the MCU answers
    std::string lock_path;                  // file whose lock flock() on the node takes; empty: the node's own
};

// Settings read once, when the library is loaded.
struct SimClockConfig {
    bool is_virtual;                 // CLOCK_MONOTONIC is the simulated counter
    uint64_t read_cost_ns;           // added to the counter by every clock reading
    uint64_t sigint_at_sleep;        // 1-based sleep that gets SIGINT; 0 = none
    uint64_t start_s;                // CLOCK_MONOTONIC starts here, s; 0 = SIM_CLOCK_START_NS
};

// Both end the process with status 2 and one line on stderr for a malformed value.
SimNodeConfig sim_config_read_node(void);
SimClockConfig sim_config_read_clock(void);

// Ends the process as a malformed value does, for a value found unusable only when it applies.
[[noreturn]] void sim_config_reject(const char *name, const char *value);

// What the settings make of message `message`: its stall in ns (0 for none), and whether it fails.
uint64_t sim_config_stall_ns(const SimNodeConfig *pConfig, uint64_t message);
bool sim_config_fails_message(const SimNodeConfig *pConfig, uint64_t message);
