#pragma once

// Starting a child the way every test does: a built executable of this project, under the
// emulator of a cross build when there is one, with its standard descriptors where the test wants
// them, and what it wrote collected when it ends.

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Where one of the child's standard descriptors 0, 1 and 2 leads.
struct ChildStream {
    enum Kind {
        PIPE,       // standard input: fed from ChildLaunch::stdin_text; output: collected
        NAMED_FILE, // standard input: read from `path`; output: `path` created or truncated
        CLOSED,     // the descriptor is not open in the child
    };
    Kind kind = PIPE;
    std::string path;
};

inline ChildStream stream_file(std::string path)
{
    return {ChildStream::NAMED_FILE, std::move(path)};
}
inline ChildStream stream_closed()
{
    return {ChildStream::CLOSED, ""};
}

struct ChildLaunch {
    std::vector<std::string> argv;            // a built executable and its arguments
    bool is_host_command = false;             // argv is the host's (trace-cmd): no emulator
    std::vector<std::string> launcher;        // a host command put in front of it (setpriv ... --)
    std::vector<std::string> env;             // NAME=value, replacing the variable of that name
    // NAME=value for the built executable alone, not for the launcher or the emulator: a library
    // built for the target that the host's loader would reject.
    std::vector<std::string> executable_env;
    // This process's variables left out: those whose NAME=value starts with one of these.
    std::vector<std::string> env_dropped;
    bool inherits_env = true;                 // false: the child has `env` alone
    std::string work_dir;                     // empty: this process's
    std::string stdin_text;
    ChildStream in, out, err;
    // Runs in the child just before it becomes the command (resource limits, PTRACE_TRACEME); it
    // may only make system calls.
    std::function<void()> before_exec;
};

struct Process {
    pid_t pid = -1;                           // -1 when it could not be started
    int stdin_pipe = -1;                      // this side of each PIPE stream, or -1
    int stdout_pipe = -1;
    int stderr_pipe = -1;
    std::string stdin_text;                   // still to be written
};

struct ProcessResult {
    int status = -1;   // the exit status; 128 + its number when a signal ended it; -1: never ran
    std::string out;   // what it wrote to a PIPE standard output and error
    std::string err;
};

// Starts the child with every signal unblocked; a failure to start fails the current test.
Process start_process(const ChildLaunch &launch);
// Sends `sig` to the child. One that never started or has been waited for (pid -1) fails the test
// instead: kill(-1, sig) would reach every process this one may signal, a root test's the whole
// machine's.
void signal_child(const Process &process, int sig);
// Feeds standard input, collects the output pipes until the child closes them and waits for it.
// A pipe the test has closed itself (set to -1) is left alone.
ProcessResult finish_process(Process &process);
ProcessResult run_process(const ChildLaunch &launch);
ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::vector<std::string> &env = {},
                          const std::string &stdin_text = "");

// Runs `body` in a forked copy of this process, with standard output and error collected; its
// return value is the exit status. For what must not outlive the test: limits, failed
// allocations, changed settings.
ProcessResult run_in_child(const std::function<int()> &body);

// Whether built executables run under an emulator (a cross build); threads, system calls and
// resource limits of an emulated process are then not its own.
bool runs_under_emulator();
// The command that runs `argv`, a built executable and its arguments, on this host.
std::vector<std::string> emulated_command(const std::vector<std::string> &argv);

// The id of a thread of `pid` other than its main thread, or -1.
pid_t other_thread_of(pid_t pid);
// The system call a thread is blocked in, from /proc, or -1 when it is running.
long blocked_syscall(pid_t pid, pid_t tid);
// Whether any thread of `pid` is blocked in system call `number`.
bool has_thread_blocked_in(pid_t pid, long number);
