#pragma once

#include <cstdint>

#include "program_facts.hpp"
#include "trace.hpp"

// Monotonic time of a board up for a week, us: a line's first field as wide as it usually is.
#define BENCH_TYPICAL_TIMESTAMP_US 604800123456ULL

// The state one period's bookkeeping works on, as the program holds it in g_trace and g_t_jitter.
struct BenchPeriod {
    TraceHandle trace;             // trace buffer, rewound whenever it is full
    TraceJitter jitter;            // statistics record
};

void bench_period_init(BenchPeriod *pPeriod);
void bench_period_deinit(BenchPeriod *pPeriod);

// The three clock readings of a period: the floor of its bookkeeping. pPeriod is not used.
void bench_period_floor(BenchPeriod *pPeriod);
// One period of the cycle with the exchange and the sleep left out: t_jitter_begin with a clock
// reading, a second reading for t_jitter_end and t_jitter_stat, and trace_jitter_flush.
void bench_period_bookkeeping(BenchPeriod *pPeriod);
// The same with the line formatted by snprintf, the obvious way.
void bench_period_bookkeeping_snprintf(BenchPeriod *pPeriod);

// snprintf of "%lu, %d, %d, %d, %d, %d, %d\n", with the zero byte; returns the line's length.
int32_t bench_format_snprintf(char *line, uint64_t timestamp_us, const TraceJitter *pJitter);

// A period of the program on the simulated device: 1,375 us exchanges, a few us of jitter.
TraceJitter bench_typical_record(void);
// Every field at its most negative, which gives the widest line with a timestamp of UINT64_MAX.
TraceJitter bench_widest_record(void);
