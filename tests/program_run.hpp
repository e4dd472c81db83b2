#pragma once

// Starting the real spi_jitter executable under the simulated device, and reading what a user
// would read afterwards: the console, the exit status and the files it wrote.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ProgramRun {
    pid_t pid = -1;
    std::string work_dir;          // the program's working directory
    std::string out_path;          // its standard output, unless piped
    std::string err_path;          // its standard error
    std::string record_path;       // the simulator's record of every device request
    int stdout_pipe = -1;          // read end, when the console goes to a pipe
};

struct RunOptions {
    std::vector<std::string> env;      // NAME=value added to the simulator's set-up
    std::vector<std::string> prefix;   // command put in front of the program (e.g. setpriv)
    std::vector<std::string> preload;  // libraries preloaded after the simulator
    bool pipe_stdout = false;
    std::string work_subdir;           // run in this subfolder of the scratch folder
};

inline RunOptions with_env(std::vector<std::string> env)
{
    RunOptions options;
    options.env = std::move(env);
    return options;
}

// A fresh scratch folder, world-writable so that an unprivileged run can use it.
std::string make_scratch_dir();
void remove_tree(const std::string &path);

ProgramRun start_program(const std::string &scratch_dir, const RunOptions &options);
// Waits for the program to end; returns its wait status.
int wait_program(ProgramRun &run);

std::string read_text(const std::string &path);
std::vector<std::string> read_lines(const std::string &path);
size_t count_lines_starting(const std::string &path, const std::string &prefix);

// Polls until `done` holds; false if it does not within `limit_ms` (a guard against hangs, not a
// measurement).
bool wait_until(const std::function<bool()> &done, int limit_ms = 20000);

// Whether this process may create a SCHED_FIFO thread at the program's priority.
bool real_time_allowed();

// The id of the program's test thread (the one that is not the main thread), or -1.
pid_t test_thread_of(pid_t pid);
// The system call a thread is blocked in, from /proc, or -1 when it is running.
long blocked_syscall(pid_t pid, pid_t tid);

// Each test of the program gets a scratch folder of its own; without the right to real-time
// scheduling the program cannot run, and the test is skipped.
struct ProgramFixture : testing::Test {
    std::string scratch;
    void SetUp() override
    {
        if (!real_time_allowed())
            GTEST_SKIP() << "this process may not use SCHED_FIFO priority 55";
        scratch = make_scratch_dir();
        ASSERT_FALSE(scratch.empty());
    }
    void TearDown() override
    {
        if (!scratch.empty())
            remove_tree(scratch);
    }
};
