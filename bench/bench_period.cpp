/*
 * Measures a period's bookkeeping by running it on a BenchPeriod in two versions, beside a bare
 * floor of clock readings. Both versions make the same calls in the same order and differ in who
 * formats the trace line, so the gap between them is the cost of formatting. Init must run before
 * the first period and deinit after the last, since the trace and statistics carry over between
 * periods.
 */
#include "bench_period.hpp"

#include <cstdio>

#include "plat_clock.hpp"

void bench_period_init(BenchPeriod *pPeriod)
{
    *pPeriod = BenchPeriod{};
    trace_init(&pPeriod->trace);
    t_jitter_init(&pPeriod->jitter);
    pPeriod->jitter.timestamp_us_last = clk_now_us();
}

void bench_period_deinit(BenchPeriod *pPeriod)
{
    t_jitter_deinit(&pPeriod->jitter);
    trace_deinit(&pPeriod->trace);
}

void bench_period_floor(BenchPeriod *pPeriod)
{
    (void)pPeriod;
    // The values are dropped, as only the cost counts: two readings stand for those of the
    // bookkeeping, the third for the line's timestamp.
    clk_now_us();
    clk_now_us();
    clk_now_us();
}

// A full trace is rewound, once every 45,000 or so periods; the program stops there instead.
void bench_period_bookkeeping(BenchPeriod *pPeriod)
{
    t_jitter_begin(&pPeriod->jitter, clk_now_us());
    uint64_t time_now = clk_now_us();
    t_jitter_end(&pPeriod->jitter, time_now);
    t_jitter_stat(&pPeriod->jitter, time_now, TEST_PERIOD_US);
    if (trace_jitter_flush(&pPeriod->trace, &pPeriod->jitter) != 0)
        pPeriod->trace.p_index = 0;
}

int32_t bench_format_snprintf(char *line, uint64_t timestamp_us, const TraceJitter *pJitter)
{
    // The buffer needs TRACE_LINE_MAX + 1 bytes. The result leaves out the zero byte: the typical
    // record with BENCH_TYPICAL_TIMESTAMP_US gives 43.
    return snprintf(line, TRACE_LINE_MAX + 1, "%lu, %d, %d, %d, %d, %d, %d\n", timestamp_us,
                    pJitter->time_exec_now, pJitter->time_exec_max, pJitter->time_exec_min,
                    pJitter->time_jitter_now_trace, pJitter->time_jitter_max,
                    pJitter->time_jitter_min);
}

// trace_jitter_flush with the line made by snprintf, which writes the zero byte itself.
static int32_t bench_flush_snprintf(TraceHandle *pTrace, TraceJitter *pJitter)
{
    if (pTrace->p == nullptr || pTrace->p_index >= TRACE_FULL_SIZE)
        return -1;
    char *line = reinterpret_cast<char *>(pTrace->p) + pTrace->p_index;
    // Advancing by the length alone makes the next line overwrite this one's zero byte, so the
    // text stays unbroken.
    pTrace->p_index += bench_format_snprintf(line, clk_now_us(), pJitter);
    return pTrace->p_index >= TRACE_FULL_SIZE ? -1 : 0;
}

void bench_period_bookkeeping_snprintf(BenchPeriod *pPeriod)
{
    t_jitter_begin(&pPeriod->jitter, clk_now_us());
    uint64_t time_now = clk_now_us();
    t_jitter_end(&pPeriod->jitter, time_now);
    t_jitter_stat(&pPeriod->jitter, time_now, TEST_PERIOD_US);
    if (bench_flush_snprintf(&pPeriod->trace, &pPeriod->jitter) != 0)
        pPeriod->trace.p_index = 0;
}

TraceJitter bench_typical_record(void)
{
    TraceJitter jitter{};
    jitter.time_exec_now = 1375;
    jitter.time_exec_max = 1402;
    jitter.time_exec_min = 1370;
    jitter.time_jitter_now_trace = 3;
    jitter.time_jitter_max = 57;
    jitter.time_jitter_min = -49;
    return jitter;
}

TraceJitter bench_widest_record(void)
{
    TraceJitter jitter{};
    // INT32_MIN takes 11 characters, one more than INT32_MAX.
    jitter.time_exec_now = INT32_MIN;
    jitter.time_exec_max = INT32_MIN;
    jitter.time_exec_min = INT32_MIN;
    jitter.time_jitter_now_trace = INT32_MIN;
    jitter.time_jitter_max = INT32_MIN;
    jitter.time_jitter_min = INT32_MIN;
    return jitter;
}
