#include "analysis/soak_kernel.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "read/kernel_trace.hpp"
#include "read/trace_csv.hpp"

// The file names of a kept run's folder, as spi_jitter_soak leaves them.
#define SOAK_KERNEL_TRACE_NAME "trace.dat"
#define SOAK_TRACE_NAME "trace_jitter.csv"

static int32_t read_run_trace(const std::string &path, std::vector<TraceRecord> *records,
                              std::string *error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = path + ": cannot open: " + strerror(errno);
        return -1;
    }
    std::string text;
    int32_t result = trace_csv_read(fd, &text);
    if (result != 0)
        *error = path + ": cannot read: " + strerror(errno);
    close(fd);
    TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
    TraceError fault;
    if (result == 0 && trace_csv_validate(text, records, &rule, &fault) != 0) {
        *error = path + ":" + std::to_string(fault.line) + ": " + fault.expected;
        result = -1;
    }
    return result;
}

// One run's snapshot explained. Returns false when the run's folder holds no snapshot.
static bool explain_run(const std::string &folder, size_t run, SoakKernelRun *out)
{
    // The recorder's worst value beside the trace marks a snapshot: a recording of a whole run,
    // kept by --kernel-trace full, is not read at all.
    const std::string dat = folder + "/" SOAK_KERNEL_TRACE_NAME;
    if (access((dat + KERNEL_WORST_NS_SUFFIX).c_str(), F_OK) != 0)
        return false;
    *out = SoakKernelRun{};
    out->run = run;
    KernelTrace trace;
    std::string error;
    std::vector<TraceRecord> records;
    uint64_t worst_ns = 0;
    int32_t has_worst = 1;
    if (kernel_trace_read(dat, &trace, &error) != 0) {
        error = dat + ": " + error;
    } else if (!trace.is_snapshot) {
        error = dat + ": not the kernel's snapshot of a period (no " KERNEL_FLIGHT_EVENT
                      " events), though " SOAK_KERNEL_TRACE_NAME KERNEL_WORST_NS_SUFFIX " is beside it";
    } else if (read_run_trace(folder + "/" SOAK_TRACE_NAME, &records, &error) == 0) {
        has_worst = kernel_trace_read_worst_ns(dat, &worst_ns);
        if (has_worst < 0)
            error = dat + KERNEL_WORST_NS_SUFFIX ": expected the kernel's worst period in whole ns";
        else if (kernel_snapshot_explain(trace, records, has_worst == 0, worst_ns,
                                         folder + "/" SOAK_TRACE_NAME, dat, &out->snapshot,
                                         &out->explanation, &error)
                 == 0)
            return true;
    }
    out->refused = true;
    out->error = error;
    return true;
}

static SoakKernelPeriod tie(const SoakKernel &kernel, const SoakPeriod &period, bool whole_soak,
                            uint64_t hour)
{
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
    for (const SoakHour &hour : population.hours)
        if (hour.has[SOAK_LATENESS])
            kernel->periods.push_back(tie(*kernel, hour.worst[SOAK_LATENESS], false,
                                          hour.hour - population.hours[0].hour));
    return true;
}
