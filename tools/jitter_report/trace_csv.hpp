#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Lines 1 to TRACE_CSV_JITTER_SKIP carry no jitter sample: columns 5, 6 and 7 read 0, 0, 1.
#define TRACE_CSV_JITTER_SKIP 3
#define TRACE_CSV_FIELDS 7

// One line of a trace file, in column order. All durations in microseconds.
struct TraceRecord {
    uint64_t timestamp_us;         // monotonic time when the line was written
    int32_t exec_now_us;           // execution time of this period
    int32_t exec_max_us;           // largest execution time so far
    int32_t exec_min_us;           // smallest execution time so far
    int32_t jitter_now_us;         // jitter of this period, positive when late
    int32_t jitter_max_us;         // largest jitter so far
    int32_t jitter_min_us;         // smallest jitter so far
};

struct TraceError {
    size_t line;                   // 1-based line of the input the message is about
    std::string expected;          // "expected ..., found ..."
};

// Reads the whole text of a trace: lines of seven decimal fields separated by ", ", each ended by a
// line feed. Returns 0, or -1 with the first fault in *error; *records then holds the lines before
// it.
int32_t trace_csv_parse(std::string_view text, std::vector<TraceRecord> *records,
                        TraceError *error);

// Checks what the parser cannot see line by line: timestamps never go backwards, and the running
// columns 3, 4, 6 and 7 are the extremes of columns 2 and 5 so far. Returns 0, or -1 with the first
// line that disagrees.
int32_t trace_csv_check(const std::vector<TraceRecord> &records, TraceError *error);
