#pragma once

// Starting the real spi_jitter executable under the simulated device, and reading what a user
// would read afterwards: the console, the exit status and the files it wrote.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.hpp"
#include "process.hpp"

// The built program and the simulated device's preload library.
std::string spi_jitter_path();
std::string simulator_library_path();

struct ProgramRun {
    Process process;
    std::string work_dir;          // the program's working directory
    std::string out_path;          // its standard output, unless piped
    std::string err_path;          // its standard error
    std::string record_path;       // the simulator's record of every device request
};

struct RunOptions {
    std::vector<std::string> args;     // the program's arguments (it runs with none)
    std::vector<std::string> env;      // NAME=value added to the simulator's set-up; an
                                       // SPI_SIM_RECORD here is the record instead of record_path
    std::vector<std::string> prefix;   // command put in front of the program (e.g. setpriv)
    std::vector<std::string> preload;  // libraries preloaded after the simulator
    bool pipe_stdout = false;          // the console to run.process.stdout_pipe instead of a file
    std::vector<int> closed_fds;       // any of 0, 1 and 2 not open in the program
    std::vector<int> blocked_signals;  // blocked when the program starts, as a supervisor may
    std::string work_subdir;           // run in this subfolder of the scratch folder
    std::string work_dir;              // or in this folder, if given
};

inline RunOptions with_env(std::vector<std::string> env)
{
    RunOptions options;
    options.env = std::move(env);
    return options;
}

// Starts the program with standard input from /dev/null, standard output and error to out_path
// and err_path, and its files in `scratch_dir`, none of an earlier run left there.
ProgramRun start_program(const std::string &scratch_dir, const RunOptions &options);
// Waits for the program to end; returns its exit status (128 + the signal that ended it).
int wait_program(ProgramRun &run);
// Waits for the program to end without reading its pipes, for at most `limit_ms` (a guard against a
// program that does not end, not a measurement): its exit status, or -1 after it had to be killed.
// The pipes stay open; finish_process(run.process) then reads what they hold.
int wait_program_exit(ProgramRun &run, int limit_ms = 20000);

// The messages the simulated device has carried in this run, counted in its record.
size_t messages_carried(const ProgramRun &run);
// Waits until the simulated device has carried `count` messages in this run: false if the program
// ended first (it stays to be waited for) or did not get there within wait_until's guard.
bool wait_for_messages(const ProgramRun &run, size_t count);

// Whether this process may create a SCHED_FIFO thread at the program's priority.
bool real_time_allowed();

// Each test of the program gets a scratch folder of its own, writable by an unprivileged run;
// without the right to real-time scheduling the program cannot run, and the test is skipped.
struct ProgramFixture : testing::Test {
    ScratchDir scratch_dir{ScratchAccess::EVERYONE};
    const std::string scratch = scratch_dir.path();
    void SetUp() override
    {
        if (!real_time_allowed())
            GTEST_SKIP() << "this process may not use SCHED_FIFO priority 55";
        ASSERT_FALSE(scratch.empty());
    }
};
