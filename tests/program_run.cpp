/*
 * Builds the environment and command line for one run of the program, forks it with its streams
 * redirected, and gives tests the means to wait for it, watch it through /proc and read its files
 * back. start_program fills a ProgramRun whose pid and pipe end are then handed to wait_program,
 * which reaps the child and closes the pipe. The /proc lookups make sense only between those two
 * calls, while the process exists. Failures come back as values such as an empty string or -1, not
 * as exceptions.
 */
#include "program_run.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::string make_scratch_dir()
{
    char tmpl[] = "/tmp/spi_jitter_run_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return "";
    // mkdtemp creates the folder with mode 0700, which would shut out a run under another user.
    chmod(tmpl, 0777);
    return tmpl;
}

void remove_tree(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (dir != nullptr) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::string child = path + "/" + name;
            // lstat keeps a symbolic link to a folder from being followed: the link itself is
            // unlinked and its target stays untouched.
            struct stat st{};
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(child);
            else
                unlink(child.c_str());
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

static std::vector<std::string> split_words(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

ProgramRun start_program(const std::string &scratch_dir, const RunOptions &options)
{
    ProgramRun run;
    run.work_dir = options.work_subdir.empty() ? scratch_dir : scratch_dir + "/" + options.work_subdir;
    mkdir(run.work_dir.c_str(), 0777);
    // The umask trims the mode given to mkdir (0777 becomes 0755 under 022), so it is set again
    // here. This also covers a folder that already exists.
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
    std::vector<std::string> env_strings;
    // Simulator settings and preloads inherited from the test runner are dropped, so a run sees
    // just those set below.
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "SPI_SIM_", 8) != 0 && strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env_strings.push_back(*e);
    // The library is for the program only: a command put in front of it (options.prefix) or an
    // emulator's host process would be given it too from the environment, and a host loader
    // rejects an arm64 library (a sanitizer build of it would not load into either).
    std::vector<std::string> argv_strings = options.prefix;
    std::vector<std::string> emulator = split_words(SPI_JITTER_EMULATOR);
    // With prefix {"setpriv"} and no emulator the command becomes "setpriv env LD_PRELOAD=...
    // program"; with an emulator, its words follow the prefix and -E carries the preload.
    if (!emulator.empty()) {
        argv_strings.insert(argv_strings.end(), emulator.begin(), emulator.end());
        argv_strings.insert(argv_strings.end(), {"-E", "LD_PRELOAD=" + preload});
    } else if (!options.prefix.empty()) {
        argv_strings.insert(argv_strings.end(), {"env", "LD_PRELOAD=" + preload});
    } else {
        env_strings.push_back("LD_PRELOAD=" + preload);
    }
    env_strings.push_back("SPI_SIM_RECORD=" + run.record_path);
    env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
    argv_strings.push_back(SPI_JITTER_BIN);

    // These arrays point into the strings above, which must not be changed or resized before the
    // exec. Building them before the fork also spares the child the allocations.
    std::vector<char *> argv, envp;
    for (std::string &s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (options.pipe_stdout && pipe(pipe_fds) != 0)
        return run;
    run.pid = fork();
    if (run.pid == 0) {
        int out = options.pipe_stdout ? pipe_fds[1]
                                      : open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int in = open("/dev/null", O_RDONLY);
        // The output files are opened before the chdir, so a relative scratch path still resolves.
        // Exit status 126 means this set-up failed, 127 that the exec did.
        if (out < 0 || err < 0 || in < 0 || chdir(run.work_dir.c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // If the child kept a read end, closing the test's end would not give the program a broken
        // pipe.
        if (options.pipe_stdout)
            close(pipe_fds[0]);
        // The test runner may block signals in its threads; the program starts with none blocked.
        sigset_t none;
        sigemptyset(&none);
        // A signal mask survives exec, so a blocked SIGINT would otherwise never reach the
        // program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (options.pipe_stdout) {
        // While the parent held a write end, a reader would never see end of file.
        close(pipe_fds[1]);
        run.stdout_pipe = pipe_fds[0];
    }
    return run;
}

int wait_program(ProgramRun &run)
{
    int status = -1;
    // A wait broken off by a signal is repeated; on another error the status stays -1.
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe is not drained here: a program that fills it blocks, so the caller must read large
    // output before waiting.
    if (run.stdout_pipe >= 0)
        close(run.stdout_pipe);
    run.stdout_pipe = -1;
    return status;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t count_lines_starting(const std::string &path, const std::string &prefix)
{
    size_t count = 0;
    for (const std::string &line : read_lines(path))
        if (line.compare(0, prefix.size(), prefix) == 0)
            count++;
    return count;
}

bool wait_until(const std::function<bool()> &done, int limit_ms)
{
    // Counts sleeps, not elapsed time, so limit_ms is a lower bound. With a limit of 2, `done` is
    // tried up to three times, the last after the second sleep.
    for (int waited_ms = 0; waited_ms < limit_ms; waited_ms++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

static void *idle_thread(void *) { return nullptr; }

bool real_time_allowed()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    // Without this the new thread would inherit the caller's policy, the attributes would be
    // ignored and the probe would prove nothing.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    sched_param param{};
    param.sched_priority = 55;
    pthread_attr_setschedparam(&attr, &param);
    pthread_t thread;
    bool allowed = pthread_create(&thread, &attr, idle_thread, nullptr) == 0;
    if (allowed)
        pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return allowed;
}

pid_t test_thread_of(pid_t pid)
{
    pid_t tid = -1;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(task_dir.c_str());
    if (dir == nullptr)
        return -1;
    while (dirent *entry = readdir(dir)) {
        pid_t id = static_cast<pid_t>(atoi(entry->d_name));
        // "." and ".." convert to 0 and are passed over. The main thread's id equals the pid; with
        // several other threads, the last one listed wins.
        if (id > 0 && id != pid)
            tid = id;
    }
    closedir(dir);
    return tid;
}

long blocked_syscall(pid_t pid, pid_t tid)
{
    std::string text =
        read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    if (text.empty() || text.compare(0, 7, "running") == 0)
        return -1;
    // The line starts with the call's number, so "101 0x1 ..." gives 101, as strtol stops at the
    // space.
    return strtol(text.c_str(), nullptr, 10);
}
