// The real-time cycle's own cost per period, apart from the exchange and the sleep, beside the
// floor (the three clock readings a period takes in any case) and the obvious way of formatting
// the trace line (snprintf); and the save of a full trace.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include <unistd.h>

#include "bench_period.hpp"
#include "trace.hpp"

static void BM_FloorThreeClockReadings(benchmark::State &state)
{
    for (auto _ : state)
        bench_period_floor(nullptr);
}
BENCHMARK(BM_FloorThreeClockReadings);

static void BM_PeriodBookkeeping(benchmark::State &state)
{
    BenchPeriod period;
    bench_period_init(&period);
    for (auto _ : state)
        bench_period_bookkeeping(&period);
    bench_period_deinit(&period);
}
BENCHMARK(BM_PeriodBookkeeping);

static void BM_PeriodBookkeepingSnprintf(benchmark::State &state)
{
    BenchPeriod period;
    bench_period_init(&period);
    for (auto _ : state)
        bench_period_bookkeeping_snprintf(&period);
    bench_period_deinit(&period);
}
BENCHMARK(BM_PeriodBookkeepingSnprintf);

// The line alone: argument 0 formats a typical period, 1 the widest line there is.
static void format_input(int64_t widest, uint64_t *timestamp_us, TraceJitter *pJitter)
{
    *timestamp_us = widest != 0 ? UINT64_MAX : BENCH_TYPICAL_TIMESTAMP_US;
    *pJitter = widest != 0 ? bench_widest_record() : bench_typical_record();
}

static void BM_FormatLineToChars(benchmark::State &state)
{
    char line[TRACE_LINE_MAX + 1];
    uint64_t timestamp_us;
    TraceJitter jitter;
    format_input(state.range(0), &timestamp_us, &jitter);
    for (auto _ : state) {
        benchmark::DoNotOptimize(trace_jitter_format(line, timestamp_us, &jitter));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FormatLineToChars)->ArgName("widest")->Arg(0)->Arg(1);

static void BM_FormatLineSnprintf(benchmark::State &state)
{
    char line[TRACE_LINE_MAX + 1];
    uint64_t timestamp_us;
    TraceJitter jitter;
    format_input(state.range(0), &timestamp_us, &jitter);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench_format_snprintf(line, timestamp_us, &jitter));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FormatLineSnprintf)->ArgName("widest")->Arg(0)->Arg(1);

// A full trace (typical lines up to the 2 MiB limit) written, fsynced and renamed into place, as
// the test thread does after its last period. It runs in a fresh folder under the current
// directory, so the figure is that of the file system the program would write to; in wall time,
// since the fsync waits for the disk.
static void BM_SaveFullTrace(benchmark::State &state)
{
    char dir[] = "bench_save.XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        state.SkipWithError("cannot make a folder to save into");
        return;
    }
    TraceHandle trace{};
    TraceJitter jitter = bench_typical_record();
    trace_init(&trace);
    while (trace_jitter_flush(&trace, &jitter) == 0) {
    }
    for (auto _ : state) {
        if (trace_jitter_save(&trace, &jitter) != 0) {
            state.SkipWithError("trace_jitter_save failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * trace.p_index);
    trace_deinit(&trace);
    unlink(TRACE_FILE_NAME);
    if (chdir("..") != 0 || rmdir(dir) != 0)
        state.SkipWithError("cannot remove the folder saved into");
}
BENCHMARK(BM_SaveFullTrace)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
