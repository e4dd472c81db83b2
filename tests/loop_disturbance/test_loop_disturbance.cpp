// The cycle must not disturb what it measures: between the test thread's first and last period it
// allocates nothing, takes no page fault, and makes no system call but its sleep and the exchange.
// spi_jitter runs on the simulated device in real time under a small ptrace tracer written here,
// which sees every system call of every thread and reads the test thread's fault counters at its
// first and last sleep; loop_count_shim, preloaded into the program, counts its heap allocations
// over the same span.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "files.hpp"
#include "program_run.hpp"
#include "reference.hpp"

namespace {

// Absolute sleeps of the test thread let through; the last one gets SIGINT. Real time: about half
// a second.
constexpr uint64_t RUN_SLEEPS = 200;
constexpr unsigned RUN_TIMEOUT_S = 60;
constexpr uid_t NOBODY = 65534;
constexpr rlim_t MEBIBYTE = 1024 * 1024;
const std::string LOCK_WARNING = CONSOLE_LOCK_REFUSED + "\n";

struct RunCase {
    const char *name;
    bool is_unprivileged;          // run as nobody with only CAP_SYS_NICE
    rlim_t memlock_bytes;          // RLIMIT_MEMLOCK of the run; RLIM_INFINITY leaves it as it is
    bool is_simulated;             // the simulated device and the allocation counter preloaded
};

// What one traced run showed. Faults and system calls are the test thread's, from the entry of
// its first sleep to the entry of its last one.
struct LoopCounts {
    uint64_t sleeps = 0;           // absolute sleeps of the test thread
    uint64_t minor_faults = 0;
    uint64_t major_faults = 0;
    uint64_t locked_kib = 0;       // the process's locked memory at the first sleep
    std::vector<uint64_t> other_syscalls; // numbers of the calls that were neither kind allowed
    uint64_t allocations = UINT64_MAX;    // from loop_count_shim; UINT64_MAX when it wrote none
    uint64_t shim_sleeps = 0;
    int exit_status = -1;          // -1 when the program did not exit normally
    std::string console;           // standard output
    std::string errors;            // standard error
    size_t trace_lines = 0;
};

// minflt and majflt, fields 10 and 12 of the thread's stat line; the name in field 2 may hold
// spaces and parentheses, so fields are counted from its closing parenthesis.
bool read_faults(pid_t pid, pid_t tid, uint64_t *minor, uint64_t *major)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid)
                                 + "/stat");
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string skipped;
    for (int field = 3; field < 10; field++)
        fields >> skipped;
    uint64_t child_minor = 0;
    fields >> *minor >> child_minor >> *major;
    return !fields.fail();
}

uint64_t read_locked_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmLck:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

// Only the program's own sleep and, under the simulator, the exchange's wait for the bus (the
// simulator's stand-in for the time an ioctl blocks in the kernel) may appear between periods.
bool is_loop_sleep(const __ptrace_syscall_info &info)
{
    return info.entry.nr == SYS_clock_nanosleep && (info.entry.args[1] & TIMER_ABSTIME) != 0;
}

bool is_simulated_bus_wait(const __ptrace_syscall_info &info)
{
    return info.entry.nr == SYS_ppoll;
}

// Starts the program stopped before its exec, for the tracer to attach; -1 when it cannot.
pid_t start_traced_program(const RunCase &run, const std::string &dir)
{
    ChildLaunch launch;
    launch.argv = {spi_jitter_path()};
    launch.work_dir = dir;
    launch.in = stream_file("/dev/null");
    launch.out = stream_file(dir + "/console.txt");
    launch.err = stream_file(dir + "/errors.txt");
    // One heap for all threads: the simulator's allocations inside the exchange would otherwise
    // make the test thread map a heap of its own during its first period, which on a board, with
    // the kernel doing the exchange, never happens.
    launch.inherits_env = false;
    launch.env = {"PATH=/usr/bin:/bin"};
    if (run.is_simulated)
        launch.env = {"LD_PRELOAD=" + std::string(LOOP_COUNT_SHIM) + " " + simulator_library_path(),
                    "LOOP_COUNT_FILE=" + dir + "/counts.txt",
                    "GLIBC_TUNABLES=glibc.malloc.arena_max=1", "PATH=/usr/bin:/bin"};
    if (run.is_unprivileged) {
        // Keeps the right to real-time scheduling but not the one to lock memory beyond the limit.
        launch.launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         "--inh-caps=+sys_nice", "--ambient-caps=+sys_nice"};
    }
    const rlim_t memlock_bytes = run.memlock_bytes;
    launch.before_exec = [memlock_bytes] {
        if (memlock_bytes != RLIM_INFINITY) {
            rlimit limit{memlock_bytes, memlock_bytes};
            if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0)
                _exit(121);
        }
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(122);
        raise(SIGSTOP);
    };
    return start_process(launch).pid;
}

void read_shim_counts(const std::string &dir, LoopCounts *counts)
{
    std::istringstream text(read_file(dir + "/counts.txt"));
    std::string key;
    uint64_t value = 0;
    while (text >> key >> value) {
        if (key == "allocations")
            counts->allocations = value;
        else if (key == "sleeps")
            counts->shim_sleeps = value;
    }
}

// Runs the program to its RUN_SLEEPS-th sleep, stops it there with SIGINT, and collects what the
// test thread did in between.
LoopCounts run_traced(const RunCase &run, const std::string &dir)
{
    LoopCounts counts;
    pid_t pid = start_traced_program(run, dir);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return counts;
    // A run that hangs ends the whole test binary, and with it the program, instead of CI.
    alarm(RUN_TIMEOUT_S);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);

    uint64_t minor_at_first = 0;
    uint64_t major_at_first = 0;
    for (;;) {
        pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0)
            break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == pid) {
                counts.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            continue;
        }
        int signal_to_pass = 0;
        int stop_signal = WSTOPSIG(status);
        __ptrace_syscall_info info{};
        if (stop_signal == (SIGTRAP | 0x80)) {
            bool is_entry = ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0
                            && info.op == PTRACE_SYSCALL_INFO_ENTRY;
            // The main thread is the leader; the only other thread is the test thread.
            if (is_entry && tid != pid) {
                bool is_inside = counts.sleeps >= 1 && counts.sleeps < RUN_SLEEPS;
                if (is_loop_sleep(info)) {
                    counts.sleeps++;
                    if (counts.sleeps == 1) {
                        read_faults(pid, tid, &minor_at_first, &major_at_first);
                        counts.locked_kib = read_locked_kib(pid);
                    }
                    if (counts.sleeps == RUN_SLEEPS) {
                        read_faults(pid, tid, &counts.minor_faults, &counts.major_faults);
                        counts.minor_faults -= minor_at_first;
                        counts.major_faults -= major_at_first;
                        syscall(SYS_tgkill, pid, tid, SIGINT);
                    }
                } else if (is_inside && !is_simulated_bus_wait(info)) {
                    counts.other_syscalls.push_back(info.entry.nr);
                }
            }
        } else if (stop_signal != SIGSTOP && (status >> 16) == 0) {
            // A signal on its way to the program (SIGINT), not one of the tracer's own stops:
            // event stops carry the event in the high bits, new threads start with SIGSTOP.
            signal_to_pass = stop_signal;
        }
        ptrace(PTRACE_SYSCALL, tid, nullptr, signal_to_pass);
    }
    alarm(0);
    counts.console = read_file(dir + "/console.txt");
    counts.errors = read_file(dir + "/errors.txt");
    counts.trace_lines = count_of(read_file(dir + "/trace_jitter.csv"), "\n");
    read_shim_counts(dir, &counts);
    return counts;
}

// Whether nobody can start the program with both libraries; a build tree under a private home
// folder does not let it.
bool nobody_can_run_the_build(void)
{
    const std::string program = spi_jitter_path();
    const std::string simulator = simulator_library_path();
    ProcessResult check = run_in_child([&] {
        bool can = setgid(NOBODY) == 0 && setuid(NOBODY) == 0 && access(program.c_str(), X_OK) == 0
                   && access(simulator.c_str(), R_OK) == 0 && access(LOOP_COUNT_SHIM, R_OK) == 0;
        return can ? 0 : 1;
    });
    return check.status == 0;
}

// SIGINT at the last sleep ends it with EINTR, so one period fewer runs; but when that period is
// late (the tracer slows the program down), its deadline has passed, the sleep returns at once
// without looking at the signal, and that period runs as well.
void expect_periods_ran(const LoopCounts &counts)
{
    EXPECT_GE(counts.trace_lines, RUN_SLEEPS - 1);
    EXPECT_LE(counts.trace_lines, RUN_SLEEPS);
}

class LoopDisturbance : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (runs_under_emulator())
            GTEST_SKIP() << "ptrace does not reach into a program under user-mode emulation";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers replace the allocator and their builds run unlocked";
#endif
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for real-time scheduling";
        ASSERT_FALSE(dir_.empty());
    }

    void skip_unless_runnable(const RunCase &run)
    {
        if (!run.is_unprivileged)
            return;
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "needs setpriv (util-linux)";
        if (!nobody_can_run_the_build())
            GTEST_SKIP() << "nobody cannot read the build tree";
        rlimit limit{};
        getrlimit(RLIMIT_MEMLOCK, &limit);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < run.memlock_bytes)
            GTEST_SKIP() << "the memory-lock limit cannot be raised to " << run.memlock_bytes;
    }

    // Writable by nobody for the unprivileged runs.
    ScratchDir scratch_{ScratchAccess::EVERYONE};
    const std::string dir_ = scratch_.path();
};

TEST_F(LoopDisturbance, LockedPeriodsAllocateNothingFaultNeverAndCallOnlySleepAndExchange)
{
    LoopCounts counts = run_traced({"root", false, RLIM_INFINITY, true}, dir_);

    EXPECT_EQ(counts.exit_status, 0) << counts.console << counts.errors;
    EXPECT_EQ(count_of(counts.console, "[WARN] mlockall"), 0u) << counts.console;
    EXPECT_EQ(count_of(counts.console, "[ERROR]"), 0u) << counts.console;
    ASSERT_EQ(counts.sleeps, RUN_SLEEPS);
    ASSERT_EQ(counts.shim_sleeps, RUN_SLEEPS);
    expect_periods_ran(counts);
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.minor_faults, 0u);
    EXPECT_EQ(counts.major_faults, 0u);
    EXPECT_EQ(counts.other_syscalls, std::vector<uint64_t>{});
}

// The whole process, the test thread's stack included, fits the memory an unprivileged user may
// lock by default. The program runs alone here (no device: every period reports the failed
// transfer), because the simulator brings in libraries of its own that a board does not load.
TEST_F(LoopDisturbance, ProgramLocksAllItsMemoryWithinTheUnprivilegedDefaultLimit)
{
    const RunCase run = {"unprivileged at the default limit of 8 MiB", true, 8 * MEBIBYTE, false};
    skip_unless_runnable(run);
    if (IsSkipped())
        return;
    LoopCounts counts = run_traced(run, dir_);

    EXPECT_EQ(counts.exit_status, 3) << "no device: every exchange failed\n"
                                     << counts.console << counts.errors;
    EXPECT_EQ(count_of(counts.console, "[WARN] mlockall"), 0u) << counts.console;
    ASSERT_EQ(counts.sleeps, RUN_SLEEPS);
    EXPECT_GT(counts.locked_kib, 0u);
    EXPECT_LE(counts.locked_kib, run.memlock_bytes / 1024);
}

TEST_F(LoopDisturbance, RefusedLockWarnsOnceAndTheRunGoesOnUndisturbedOtherwise)
{
    const RunCase run = {"unprivileged with a limit of 1 MiB", true, 1 * MEBIBYTE, true};
    skip_unless_runnable(run);
    if (IsSkipped())
        return;
    LoopCounts counts = run_traced(run, dir_);

    EXPECT_EQ(counts.exit_status, 0) << counts.console << counts.errors;
    EXPECT_EQ(count_of(counts.console, LOCK_WARNING), 1u) << counts.console;
    // The warning comes from the test thread before its first period, after the set-up lines.
    EXPECT_LT(counts.console.find(CONSOLE_INIT), counts.console.find(LOCK_WARNING));
    ASSERT_EQ(counts.sleeps, RUN_SLEEPS);
    expect_periods_ran(counts);
    EXPECT_EQ(counts.locked_kib, 0u);
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.other_syscalls, std::vector<uint64_t>{});
}

} // namespace
