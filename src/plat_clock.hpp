#pragma once

#include <cstdint>

// Readings of CLOCK_MONOTONIC and of the calling thread's CPU-time clock. Every conversion is
// unsigned 64-bit integer arithmetic; divisions truncate.
uint64_t clk_now_us(void);
uint64_t clk_now_thread_us(void);
uint64_t clk_now_ns(void);
uint64_t clk_now_thread_ns(void);

// Sleeps on CLOCK_MONOTONIC. Each returns what clock_nanosleep returns: 0 when the sleep completed,
// otherwise the error number itself (EINTR when a signal handler ran), not -1. An absolute deadline
// that has already passed returns 0 at once.
int32_t clk_sleep_until_us(uint64_t timestamp_us_dest);
int32_t clk_sleep_until_ns(uint64_t timestamp_ns_dest);
int32_t clk_sleep_ns(uint64_t timestamp_ns_interval);
