#pragma once

// Reading trace_jitter.csv back and checking the rules every trace obeys.

#include <cstdint>
#include <string>
#include <vector>

struct TraceLine {
    uint64_t t_us;
    int32_t exec_now, exec_max, exec_min;
    int32_t jitter_now, jitter_max, jitter_min;
};

// Parses every line; a line not exactly in the program's format fails the current test.
std::vector<TraceLine> read_trace(const std::string &path);

// Timestamps rising, running columns equal to the running extremes of the per-period columns
// (jitter from the fourth line on, the first three showing 0, 0, 1).
void expect_consistent_trace(const std::vector<TraceLine> &lines);
