/*
 * Explains the kernel snapshot of each summarised run of a soak, then looks up the soak's worst
 * period by lateness, and each hour's, among those runs. A snapshot that fails stays in the list
 * as a refusal with its error, so that the periods of its run can still say why they have no
 * explanation.
 */
#include "analysis/soak_kernel.hpp"

#include "read/soak_snapshot.hpp"

// One run's snapshot explained. Returns false when the run's folder holds no snapshot.
static bool explain_run(const std::string &folder, size_t run, SoakKernelRun *out)
{
    *out = SoakKernelRun{};
    out->run = run;
    SoakSnapshotFiles files;
    std::string error;
    const int32_t read = soak_snapshot_read(folder, &files, &error);
    // 1 means no snapshot, so the run is left out; another nonzero result falls through to the
    // refusal below.
    if (read == 1)
        return false;
    if (read == 0
        && kernel_snapshot_explain(files.trace, files.records, files.has_worst, files.worst_ns,
                                   files.csv_path, files.trace_path, &out->snapshot,
                                   &out->explanation, &error)
               == 0)
        return true;
    out->refused = true;
    out->error = error;
    return true;
}

static SoakKernelPeriod tie(const SoakKernel &kernel, const SoakPeriod &period, bool whole_soak,
                            uint64_t hour)
{
    // NOT_KEPT stands unless a run below matches; kernel_run is then 0 without being an index.
    SoakKernelPeriod out{whole_soak, hour, period, SOAK_KERNEL_NOT_KEPT, 0};
    for (size_t i = 0; i < kernel.runs.size(); i++) {
        const SoakKernelRun &run = kernel.runs[i];
        if (run.run != period.run)
            continue;
        out.kernel_run = i;
        out.state = run.refused                                   ? SOAK_KERNEL_REFUSED
                    : run.snapshot.kept_line == period.period.line ? SOAK_KERNEL_EXPLAINED
                                                                   : SOAK_KERNEL_OTHER_PERIOD;
    }
    return out;
}

bool soak_kernel_explain(const std::string &dir, const SoakPopulation &population,
                         SoakKernel *kernel)
{
    *kernel = SoakKernel{};
    for (size_t i = 0; i < population.runs.size(); i++) {
        // i, not the run's number, is what SoakPeriod::run holds, and tie() compares the two.
        const SoakRun &run = population.runs[i];
        SoakKernelRun explained;
        if (run.has_summary
            && explain_run(dir + "/" + soak_run_folder(run.entry.number), i, &explained))
            kernel->runs.push_back(std::move(explained));
    }
    if (kernel->runs.empty())
        return false;
    if (!population.worst[SOAK_LATENESS].empty())
        kernel->periods.push_back(tie(*kernel, population.worst[SOAK_LATENESS][0], true, 0));
    // Hours are counted from the first pooled one: with hours[0].hour at 48, hour 50 becomes 2.
    for (const SoakHour &hour : population.hours)
        if (hour.has[SOAK_LATENESS])
            kernel->periods.push_back(tie(*kernel, hour.worst[SOAK_LATENESS], false,
                                          hour.hour - population.hours[0].hour));
    return true;
}
