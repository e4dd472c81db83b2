#pragma once

#include <cstdint>
#include <time.h>

#include "sim_config.hpp"

// The simulated CLOCK_MONOTONIC starts at a whole number of seconds, so that
// deadlines computed from it are exact.
constexpr uint64_t SIM_CLOCK_START_NS = 1000ull * 1000000000ull;

// Starts the simulated clocks with `pConfig`: CLOCK_MONOTONIC at its start_s, or at
// SIM_CLOCK_START_NS when that is 0, no sleeps
// counted, the calling thread's CPU time at 0.
void sim_clock_init(const SimClockConfig *pConfig);

// True when clock_gettime/clock_nanosleep on `clock` answer from the simulated time.
bool sim_clock_handles(clockid_t clock);

// A reading of CLOCK_MONOTONIC or CLOCK_THREAD_CPUTIME_ID in simulated time.
// Returns the value, then charges the read cost to both counters.
uint64_t sim_clock_read_ns(clockid_t clock);

// A clock value in ns as clock_gettime gives it.
struct timespec sim_clock_timespec(uint64_t ns);

// clock_nanosleep on CLOCK_MONOTONIC, real or simulated; returns 0 or an errno.
int sim_clock_sleep(int flags, const struct timespec *request, struct timespec *remain);

// Blocks the caller for the bus time of a message: advances the simulated
// counter, or waits in ppoll() in real time without giving in to signals.
// False, with no time passed, when the end of the wait lies beyond 2^64 - 1 ns on the clock.
bool sim_clock_wait_bus(uint64_t duration_ns);
