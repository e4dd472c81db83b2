#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "read/kernel_trace.hpp"
#include "read/trace_csv.hpp"

// What a kept run of a soak recorded with spi_jitter_soak --kernel-trace worst holds beside its
// summary: the kernel's snapshot (trace.dat), its worst value (trace.dat.worst_ns) and the run's
// trace (trace_jitter.csv).
struct SoakSnapshotFiles {
    std::string trace_path;        // the folder's trace.dat
    std::string csv_path;          // its trace_jitter.csv
    KernelTrace trace;
    std::vector<TraceRecord> records;
    bool has_worst;
    uint64_t worst_ns;
};

// Reads the snapshot of the run in folder. Returns 1 when the folder holds none (no
// trace.dat.worst_ns: a run not kept, or recorded in full), 0 when read, -1 with one line in
// *error naming the file: unreadable, not a snapshot, a trace or worst value that cannot be read.
int32_t soak_snapshot_read(const std::string &folder, SoakSnapshotFiles *files,
                           std::string *error);
