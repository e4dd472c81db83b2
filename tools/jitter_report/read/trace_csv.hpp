#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "program_facts.hpp"

// The bounds of what the program writes, from its own facts.
// Lines 1 to TRACE_CSV_JITTER_SKIP carry no jitter sample: columns 5, 6 and 7 read 0, 0, 1.
#define TRACE_CSV_JITTER_SKIP TRACE_JITTER_SKIP
#define TRACE_CSV_FIELDS 7
// The largest trace: the line that takes the text to the full trace's 2 MiB is its last.
#define TRACE_CSV_SIZE_MAX TRACE_FILE_SIZE_MAX
// The longest line before its line feed.
#define TRACE_CSV_LINE_MAX (TRACE_LINE_MAX - 1)
// The most lines a trace can hold, all as short as "0, 0, 0, 0, 0, 0, 1\n".
#define TRACE_CSV_LINES_MAX TRACE_LINES_MAX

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

// How a writer keeps the running columns 3, 4, 6 and 7 before and at its first sample. Both rules
// widen the extremes with every later sample.
enum TraceExtremesRule {
    TRACE_EXTREMES_EITHER,         // the trace reads the same under both rules
    TRACE_EXTREMES_FIRST_SAMPLE,   // the first sample sets the maximum and the minimum
    TRACE_EXTREMES_MAX0_MIN1,      // running extremes that start at 0 and 1: the maximum at 0,
                                   // the minimum at 1, and a minimum of exactly 1 is replaced by
                                   // the next sample
};

struct TraceError {
    size_t line;                   // 1-based line of the input the message is about
    std::string expected;          // "expected ..., found ..."
};

// Reads a trace from fd into *text, stopping just after the first byte that cannot belong to one:
// a NUL byte, the byte that makes a line longer than TRACE_CSV_LINE_MAX, the byte beyond
// TRACE_CSV_SIZE_MAX. trace_csv_parse then reports that byte's line, and no input makes the text
// grow without bound. Returns 0, or -1 with errno set when a read failed.
int32_t trace_csv_read(int fd, std::string *text);

// Reads the whole text of a trace: lines of seven decimal fields separated by ", ", each ended by a
// line feed, at most TRACE_CSV_LINE_MAX characters before it and TRACE_CSV_SIZE_MAX bytes in all.
// Returns 0, or -1 with the first fault in *error; *records then holds the lines before it.
int32_t trace_csv_parse(std::string_view text, std::vector<TraceRecord> *records,
                        TraceError *error);

// Checks what the parser cannot see line by line: timestamps never go backwards, and the running
// columns 3, 4, 6 and 7 are the extremes of columns 2 and 5 so far under one of the two rules.
// Returns 0 with the rule the trace follows in *rule, or -1 with the first line that disagrees
// (under the rule the trace followed longer).
int32_t trace_csv_check(const std::vector<TraceRecord> &records, TraceExtremesRule *rule,
                        TraceError *error);

// The whole check of a trace's text, parse and running columns: returns 0 with every line in
// *records and the rule in *rule, or -1 with the first fault in *error.
int32_t trace_csv_validate(std::string_view text, std::vector<TraceRecord> *records,
                           TraceExtremesRule *rule, TraceError *error);
