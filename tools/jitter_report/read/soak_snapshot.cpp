/*
 * Gathers a run folder's worst value, kernel trace and CSV trace, in that order, into one struct.
 * Each step runs only if the one before succeeded. A missing worst value ends the work with 1,
 * which is not an error and leaves *error alone.
 */
#include "read/soak_snapshot.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

static int32_t read_run_trace(const std::string &path, std::vector<TraceRecord> *records,
                              std::string *error)
{
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = path + ": cannot open: " + strerror(errno);
        return -1;
    }
    std::string text;
    int32_t result = trace_csv_read(fd, &text);
    if (result != 0)
        *error = path + ": cannot read: " + strerror(errno);
    // Closed only after the error text is built, since close may change errno.
    close(fd);
    TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
    TraceError fault;
    // A failed read skips validation, so its message is not overwritten.
    if (result == 0 && trace_csv_validate(text, records, &rule, &fault) != 0) {
        *error = path + ":" + std::to_string(fault.line) + ": " + fault.expected;
        result = -1;
    }
    return result;
}

int32_t soak_snapshot_read(const std::string &folder, SoakSnapshotFiles *files,
                           std::string *error)
{
    *files = SoakSnapshotFiles{};
    files->trace_path = folder + "/trace.dat";
    files->csv_path = folder + "/trace_jitter.csv";
    // The recorder's worst value beside the trace marks a snapshot: a recording of a whole run,
    // kept by --kernel-trace full, is not read at all.
    const int32_t has_worst = kernel_trace_read_worst_ns(files->trace_path, &files->worst_ns);
    if (has_worst == 1)
        return 1;
    if (has_worst < 0) {
        *error = files->trace_path + KERNEL_WORST_NS_SUFFIX
                 ": expected the kernel's worst period in whole ns";
        return -1;
    }
    // Set before the traces are read, so it stays true even when a later step returns -1.
    files->has_worst = true;
    if (kernel_trace_read(files->trace_path, &files->trace, error) != 0) {
        *error = files->trace_path + ": " + *error;
        return -1;
    }
    if (!files->trace.is_snapshot) {
        *error = files->trace_path + ": not the kernel's snapshot of a period (no "
                 KERNEL_FLIGHT_EVENT " events), though a worst value is beside it";
        return -1;
    }
    return read_run_trace(files->csv_path, &files->records, error);
}
