// Runs a number of periods of one kind of bookkeeping for valgrind --tool=callgrind, which run.sh
// tells to count instructions inside bench_instr_run only: its total over the count is the cost of
// one period, the same on every run of the same binary however busy the machine is.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_period.hpp"

struct BenchKind {
    const char *name;
    void (*period)(BenchPeriod *pPeriod);
};

static const BenchKind BENCH_KINDS[] = {
    {"floor", bench_period_floor},
    {"bookkeeping", bench_period_bookkeeping},
    {"snprintf", bench_period_bookkeeping_snprintf},
};

[[gnu::noinline]] static void bench_instr_run(const BenchKind *kind, BenchPeriod *pPeriod,
                                              long periods)
{
    for (long i = 0; i < periods; i++)
        kind->period(pPeriod);
}

int main(int argc, char **argv)
{
    long periods = argc == 3 ? strtol(argv[2], nullptr, 10) : 0;
    for (const BenchKind &kind : BENCH_KINDS) {
        if (periods <= 0 || strcmp(argv[1], kind.name) != 0)
            continue;
        BenchPeriod period;
        bench_period_init(&period);
        bench_instr_run(&kind, &period, periods);
        bench_period_deinit(&period);
        return 0;
    }
    fputs("usage: bench_period_instr floor|bookkeeping|snprintf PERIODS\n", stderr);
    return 1;
}
