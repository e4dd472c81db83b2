#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/kernel_snapshot.hpp"
#include "analysis/soak_pool.hpp"

// What the flight recorder's snapshots of a soak's kept runs (spi_jitter_soak --kernel-trace
// worst: trace.dat beside the run's trace_jitter.csv) say of the soak's worst period by lateness
// and of each hour's.
enum SoakKernelState : uint8_t {
    SOAK_KERNEL_EXPLAINED,         // its run's snapshot kept this period
    SOAK_KERNEL_NOT_KEPT,          // its run kept no snapshot (its trace was not among the kept)
    SOAK_KERNEL_OTHER_PERIOD,      // its run's snapshot kept another period (kept_line)
    SOAK_KERNEL_REFUSED,           // its run's snapshot could not be read or explained (error)
};

struct SoakKernelRun {
    size_t run;                    // index in SoakPopulation::runs
    bool refused;
    std::string error;             // when refused: one line, naming the file
    KernelSnapshot snapshot;
    KernelExplanation explanation;
};

struct SoakKernelPeriod {
    bool whole_soak;               // the soak's worst; else the worst of the hour below
    uint64_t hour;                 // counted from the soak's first
    SoakPeriod period;
    SoakKernelState state;
    size_t kernel_run;             // index in SoakKernel::runs, but for SOAK_KERNEL_NOT_KEPT
};

struct SoakKernel {
    std::vector<SoakKernelRun> runs; // the pooled runs whose folder holds a snapshot
    std::vector<SoakKernelPeriod> periods; // the soak's worst first, then each hour's
};

// Reads and explains the snapshot of every pooled run of the soak in dir that kept one (its
// trace.dat with trace.dat.worst_ns beside it; a recording of a whole run is left alone) and ties the soak's and each
// hour's worst period by lateness to them. A snapshot that cannot be read or explained is that
// run's refusal, not the soak's. Returns false when no run kept a snapshot.
bool soak_kernel_explain(const std::string &dir, const SoakPopulation &population,
                         SoakKernel *kernel);
