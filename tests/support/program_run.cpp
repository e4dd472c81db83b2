#include "program_run.hpp"
#include "program_facts.hpp"

#include <algorithm>

#include <pthread.h>
#include <sched.h>
#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::string spi_jitter_path()
{
    return SPI_JITTER_BIN;
}

std::string simulator_library_path()
{
    return SPIDEV_SIM_LIB;
}

ProgramRun start_program(const std::string &scratch_dir, const RunOptions &options)
{
    ProgramRun run;
    run.work_dir = !options.work_dir.empty()      ? options.work_dir
                   : options.work_subdir.empty() ? scratch_dir
                                                 : scratch_dir + "/" + options.work_subdir;
    mkdir(run.work_dir.c_str(), 0777);
    chmod(run.work_dir.c_str(), 0777);
    run.out_path = scratch_dir + "/stdout.txt";
    run.err_path = scratch_dir + "/stderr.txt";
    run.record_path = scratch_dir + "/record.txt";
    // Nothing of an earlier run in the same folder may be mistaken for this one's.
    for (const std::string &path : {run.out_path, run.err_path, run.record_path})
        unlink(path.c_str());

    std::string preload = SPIDEV_SIM_LIB;
    for (const std::string &lib : options.preload)
        preload += ":" + lib;
    ChildLaunch launch;
    launch.argv = {SPI_JITTER_BIN};
    launch.argv.insert(launch.argv.end(), options.args.begin(), options.args.end());
    launch.launcher = options.prefix;
    // The library is for the program only: a command put in front of it or an emulator's host
    // process would be given it too from the environment, and a host loader rejects an arm64
    // library (a sanitizer build of it would not load into either).
    launch.executable_env = {"LD_PRELOAD=" + preload};
    launch.env_dropped = {"SPI_SIM_", "LD_PRELOAD="};
    launch.env = options.env;
    const auto names_record = [](const std::string &variable) {
        return variable.rfind("SPI_SIM_RECORD=", 0) == 0;
    };
    if (std::none_of(launch.env.begin(), launch.env.end(), names_record))
        launch.env.push_back("SPI_SIM_RECORD=" + run.record_path);
    launch.work_dir = run.work_dir;
    launch.in = stream_file("/dev/null");
    if (!options.pipe_stdout)
        launch.out = stream_file(run.out_path);
    launch.err = stream_file(run.err_path);
    for (int fd : options.closed_fds) {
        ChildStream *streams[] = {&launch.in, &launch.out, &launch.err};
        *streams[fd] = stream_closed();
    }
    if (!options.blocked_signals.empty()) {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : options.blocked_signals)
            sigaddset(&blocked, sig);
        launch.before_exec = [blocked] { sigprocmask(SIG_BLOCK, &blocked, nullptr); };
    }
    run.process = start_process(launch);
    return run;
}

int wait_program(ProgramRun &run)
{
    return finish_process(run.process).status;
}

int wait_program_exit(ProgramRun &run, int limit_ms)
{
    if (run.process.pid <= 0) {
        ADD_FAILURE() << "no program to wait for";
        return -1;
    }
    int wait_status = 0;
    bool ended = wait_until(
        [&] { return waitpid(run.process.pid, &wait_status, WNOHANG) == run.process.pid; },
        limit_ms);
    if (!ended) {
        signal_child(run.process, SIGKILL);
        waitpid(run.process.pid, &wait_status, 0);
    }
    run.process.pid = -1;
    if (!ended)
        return -1;
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

size_t messages_carried(const ProgramRun &run)
{
    return count_lines_starting(run.record_path, "message ");
}

// Whether the program has ended, without taking its exit status.
static bool program_ended(const ProgramRun &run)
{
    siginfo_t info{};
    return run.process.pid <= 0
           || (waitid(P_PID, static_cast<id_t>(run.process.pid), &info,
                      WEXITED | WNOHANG | WNOWAIT) == 0
               && info.si_pid == run.process.pid);
}

bool wait_for_messages(const ProgramRun &run, size_t count)
{
    // A program that ended carries no more: waiting on would only read its record again and again.
    wait_until([&] { return messages_carried(run) >= count || program_ended(run); });
    return messages_carried(run) >= count;
}

static void *idle_thread(void *) { return nullptr; }

bool real_time_allowed()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    sched_param param{};
    param.sched_priority = TEST_PRIO;
    pthread_attr_setschedparam(&attr, &param);
    pthread_t thread;
    bool allowed = pthread_create(&thread, &attr, idle_thread, nullptr) == 0;
    if (allowed)
        pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return allowed;
}
