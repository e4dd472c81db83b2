#pragma once

// The facts the program fixes. Its companion tools, benchmarks and tests include this header
// rather than write the numbers again, so that a build with other values stays consistent.

// Length of one period, us. A test build may define another.
#ifndef TEST_PERIOD_US
#define TEST_PERIOD_US 2500
#endif
// SCHED_FIFO priority of the test thread.
#define TEST_PRIO 55
// The same priority as the kernel's scheduler events give it: MAX_RT_PRIO - 1 - sched_priority.
#define TEST_KERNEL_PRIO (99 - TEST_PRIO)

// Header frame (MCUFrame) and payload of one output test, bytes; the kernel reports a message of
// both as SPI_MESSAGE_BYTES.
#define SPI_HEADER_BYTES 16
#define SPI_OUTPUT_TEST_BYTES 1000
#define SPI_MESSAGE_BYTES (SPI_HEADER_BYTES + SPI_OUTPUT_TEST_BYTES)

// The first samples t_jitter_stat ignores: lines 1 to TRACE_JITTER_SKIP carry no jitter.
#define TRACE_JITTER_SKIP 3
// Size of the trace buffer, bytes.
#define TRACE_MEM_SIZE (2 * 1024 * 1024 + 128)
// A flush that brings the text to this many bytes reports the trace full. The 128 bytes beyond it
// take the line that crosses the limit, which is at most TRACE_LINE_MAX characters plus the zero
// byte the formatting leaves behind it.
#define TRACE_FULL_SIZE (2 * 1024 * 1024)
// Longest and shortest trace line with its line feed, characters: a 20-digit timestamp and six
// 11-character fields, or "0, 0, 0, 0, 0, 0, 1".
#define TRACE_LINE_MAX 99
#define TRACE_LINE_MIN 20
// The largest trace the program writes: text just short of TRACE_FULL_SIZE and then the longest
// line, bytes; and the most lines, all of the shortest, until the text reaches TRACE_FULL_SIZE.
#define TRACE_FILE_SIZE_MAX (TRACE_FULL_SIZE - 1 + TRACE_LINE_MAX)
#define TRACE_LINES_MAX ((TRACE_FULL_SIZE + TRACE_LINE_MIN - 1) / TRACE_LINE_MIN)

// File the trace is written to, in the current working directory.
#define TRACE_FILE_NAME "trace_jitter.csv"
