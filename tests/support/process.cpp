/*
 * Starts children with fork and execvpe, moves text through up to three pipes and turns the wait
 * status into one number. start_process prepares all strings and pointers, forks, and returns a
 * Process with the pid and this side's pipe ends; finish_process polls those ends until they are
 * closed, then waits for the child. run_process joins the two, while run_in_child forks without an
 * exec and shares only the second half. A pid or descriptor of -1 means "none" throughout, so
 * cleanup can run on any partly filled state. The functions at the end look at the threads of a
 * running process through /proc.
 */
#include "process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

// The emulator of a cross build, one word per argument, as the build names it.
std::vector<std::string> emulator_words()
{
    // Split at white space alone: quotes have no meaning here, so no single argument can contain a
    // space. No words means no emulator.
    std::vector<std::string> words;
    std::istringstream in(SPI_JITTER_EMULATOR);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

bool has_prefix(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string name_of(const std::string &assignment)
{
    // Without a '=' find gives npos and the whole string is the name; "A=b=c" gives "A".
    return assignment.substr(0, assignment.find('='));
}

std::vector<std::string> child_env(const ChildLaunch &launch)
{
    std::vector<std::string> env;
    if (launch.inherits_env) {
        for (char **entry = environ; *entry != nullptr; entry++) {
            std::string variable = *entry;
            bool dropped = false;
            // The prefix is matched against the whole NAME=value: "SPI_SIM_" drops a family of
            // variables, "LD_PRELOAD=" just the one of that exact name.
            for (const std::string &prefix : launch.env_dropped)
                dropped = dropped || has_prefix(variable, prefix);
            for (const std::string &replacement : launch.env)
                dropped = dropped || name_of(variable) == name_of(replacement);
            if (!dropped)
                env.push_back(variable);
        }
    }
    // Added after the filtering, so env_dropped does not touch what the test sets itself: it can
    // drop every inherited "SPI_SIM_" variable and still pass its own.
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    return env;
}

// launcher, emulator, built executable: the executable's own variables go through the emulator
// (-E), or through env(1) after a launcher, so that no host process is given them.
std::vector<std::string> child_argv(const ChildLaunch &launch, std::vector<std::string> *env)
{
    // With launcher {setpriv, --}, variable A=1 and program p, the result is "setpriv -- env A=1
    // p" without an emulator, and "setpriv -- EMULATOR -E A=1 p" with one.
    std::vector<std::string> argv = launch.launcher;
    std::vector<std::string> emulator =
        launch.is_host_command ? std::vector<std::string>() : emulator_words();
    argv.insert(argv.end(), emulator.begin(), emulator.end());
    if (!emulator.empty()) {
        for (const std::string &assignment : launch.executable_env)
            argv.insert(argv.end(), {"-E", assignment});
    } else if (!launch.launcher.empty() && !launch.executable_env.empty()) {
        argv.push_back("env");
        argv.insert(argv.end(), launch.executable_env.begin(), launch.executable_env.end());
    } else {
        // Nothing stands in front of the command here, so the environment given to execvpe reaches
        // it alone.
        env->insert(env->end(), launch.executable_env.begin(), launch.executable_env.end());
    }
    argv.insert(argv.end(), launch.argv.begin(), launch.argv.end());
    return argv;
}

// The pointers lead into `strings`, which must outlive them and stay unchanged until the exec. The
// null at the end is how execvpe finds the end of the array.
std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The child's descriptor `target` as `stream` says; false when it cannot be set up. Runs between
// fork and exec, so it only makes system calls.
bool set_up_stream(int target, const ChildStream &stream, int pipe_end)
{
    int fd = pipe_end;
    // EBADF means the descriptor was not open to begin with, which is the state asked for.
    if (stream.kind == ChildStream::CLOSED)
        return close(target) == 0 || errno == EBADF;
    if (stream.kind == ChildStream::NAMED_FILE)
        fd = target == STDIN_FILENO
                 ? open(stream.path.c_str(), O_RDONLY)
                 : open(stream.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || dup2(fd, target) < 0)
        return false;
    // A file opened here has no close-on-exec flag, so its first number would stay open in the
    // command. When open returned `target` itself, closing it would undo the set-up.
    if (fd != target && stream.kind == ChildStream::NAMED_FILE)
        close(fd);
    return true;
}

bool make_pipe(const ChildStream &stream, int fds[2])
{
    // Other kinds leave both ends at -1, which close_fd skips and Process stores as "no pipe".
    if (stream.kind != ChildStream::PIPE)
        return true;
    if (pipe2(fds, O_CLOEXEC) == 0)
        return true;
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return false;
}

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Exit status 3 gives 3 and death by signal 9 gives 137; a child that itself exits with 137 looks
// the same.
int status_from_wait(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}

// Writes as much of `text` as the pipe takes now; a reader that went away gets no more, and the
// SIGPIPE that caused is taken back instead of ending the test.
void feed(int *fd, std::string *text)
{
    sigset_t sigpipe, previous;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    // A SIGPIPE raised by write goes to the writing thread; blocked, it stays pending and write
    // returns EPIPE.
    pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
    ssize_t n = write(*fd, text->data(), text->size());
    // If write takes 65536 of 100000 bytes, the other 34464 wait for the next round of poll.
    if (n > 0)
        text->erase(0, static_cast<size_t>(n));
    if (n < 0 && errno == EPIPE) {
        timespec no_wait{};
        // Must come before the old mask is restored, or the pending signal would be delivered at
        // that moment.
        sigtimedwait(&sigpipe, nullptr, &no_wait);
        text->clear();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (text->empty())
        close_fd(fd);
}

// Reads what is there; the end of the stream closes this side.
void drain(int *fd, std::string *text)
{
    char chunk[4096];
    ssize_t n = read(*fd, chunk, sizeof chunk);
    // One read per call, because poll has promised only one that does not block; what is left
    // makes poll report the pipe again.
    if (n > 0)
        text->append(chunk, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
        close_fd(fd);
}

} // namespace

Process start_process(const ChildLaunch &launch)
{
    // Everything the child needs is made here: between fork and exec it only makes system calls.
    std::vector<std::string> env_strings = child_env(launch);
    std::vector<std::string> argv_strings = child_argv(launch, &env_strings);
    // Taken only now: child_argv may still append to env_strings, which can move the strings.
    std::vector<char *> argv = pointers_to(argv_strings);
    std::vector<char *> envp = pointers_to(env_strings);

    Process process;
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (!make_pipe(launch.in, in_pipe) || !make_pipe(launch.out, out_pipe)
        || !make_pipe(launch.err, err_pipe)) {
        // The pid is still -1, so finish_process on this result returns at once with status -1.
        for (int *fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0],
                        &err_pipe[1]})
            close_fd(fd);
        return process;
    }
    // Output still buffered here would be written a second time by a child that fails to exec.
    std::fflush(nullptr);
    process.pid = fork();
    if (process.pid == 0) {
        if (!set_up_stream(STDIN_FILENO, launch.in, in_pipe[0])
            || !set_up_stream(STDOUT_FILENO, launch.out, out_pipe[1])
            || !set_up_stream(STDERR_FILENO, launch.err, err_pipe[1]))
            _exit(126);
        // Done after the streams, so a relative stream path counts from this process's directory,
        // not from work_dir.
        if (!launch.work_dir.empty() && chdir(launch.work_dir.c_str()) != 0)
            _exit(126);
        // The test runner may block signals in its threads; the command starts with none blocked.
        sigset_t none;
        // A signal mask survives exec. It is cleared before before_exec runs, so signals blocked
        // there stay blocked in the command.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (launch.before_exec)
            launch.before_exec();
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only when execvpe fails. _exit skips the exit handlers and stdio buffers copied
        // from the test; 127 tells this from a failed set-up, 126.
        _exit(127);
    }
    if (process.pid < 0)
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    // The child's ends must be closed here: while this process held a write end itself, reading
    // the output would never reach its end.
    close_fd(&in_pipe[0]);
    close_fd(&out_pipe[1]);
    close_fd(&err_pipe[1]);
    process.stdin_pipe = in_pipe[1];
    process.stdout_pipe = out_pipe[0];
    process.stderr_pipe = err_pipe[0];
    process.stdin_text = launch.stdin_text;
    // With nothing to write, the child sees the end of its input right away.
    if (process.stdin_text.empty())
        close_fd(&process.stdin_pipe);
    // Fed while the output is read: a write may never wait for a child that waits for its reader.
    if (process.stdin_pipe >= 0)
        fcntl(process.stdin_pipe, F_SETFL, O_NONBLOCK);
    if (process.pid < 0) {
        close_fd(&process.stdin_pipe);
        close_fd(&process.stdout_pipe);
        close_fd(&process.stderr_pipe);
    }
    return process;
}

void signal_child(const Process &process, int sig)
{
    if (process.pid <= 0) {
        ADD_FAILURE() << "no child to send signal " << sig << " to";
        return;
    }
    kill(process.pid, sig);
}

ProcessResult finish_process(Process &process)
{
    ProcessResult result;
    // Ends when all three are -1. Poll ignores negative descriptors and reports no events for
    // them, so a finished stream drops out by itself.
    while (process.stdin_pipe >= 0 || process.stdout_pipe >= 0 || process.stderr_pipe >= 0) {
        pollfd fds[3] = {{process.stdin_pipe, POLLOUT, 0},
                         {process.stdout_pipe, POLLIN, 0},
                         {process.stderr_pipe, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        // Any event counts, not just the requested one: a hang-up or error is reported unasked,
        // and feed or drain must run to close that end.
        if (fds[0].revents != 0)
            feed(&process.stdin_pipe, &process.stdin_text);
        if (fds[1].revents != 0)
            drain(&process.stdout_pipe, &result.out);
        if (fds[2].revents != 0)
            drain(&process.stderr_pipe, &result.err);
    }
    close_fd(&process.stdin_pipe);
    close_fd(&process.stdout_pipe);
    close_fd(&process.stderr_pipe);
    // Checked after the pipes are read: wait_program_exit has already taken the status and set the
    // pid to -1, yet the output is still collected.
    if (process.pid < 0)
        return result;
    int wait_status = 0;
    pid_t waited;
    while ((waited = waitpid(process.pid, &wait_status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == process.pid)
        result.status = status_from_wait(wait_status);
    // Once waited for, the number may be given to another process; -1 makes signal_child refuse
    // it.
    process.pid = -1;
    return result;
}

ProcessResult run_process(const ChildLaunch &launch)
{
    Process process = start_process(launch);
    return finish_process(process);
}

ProcessResult run_process(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          const std::string &stdin_text)
{
    ChildLaunch launch;
    launch.argv = argv;
    launch.env = env;
    launch.stdin_text = stdin_text;
    return run_process(launch);
}

ProcessResult run_in_child(const std::function<int()> &body)
{
    Process process;
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    ChildStream piped;
    if (!make_pipe(piped, out_pipe) || !make_pipe(piped, err_pipe))
        return {};
    std::fflush(nullptr);
    process.pid = fork();
    if (process.pid == 0) {
        if (dup2(out_pipe[1], STDOUT_FILENO) < 0 || dup2(err_pipe[1], STDERR_FILENO) < 0)
            _exit(126);
        int status = body();
        // _exit does not flush stdio, so what body printed would be lost without this. Only the
        // low 8 bits of its return value arrive: 256 reads as 0, -1 as 255.
        std::fflush(nullptr);
        _exit(status);
    }
    if (process.pid < 0)
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    close_fd(&out_pipe[1]);
    close_fd(&err_pipe[1]);
    process.stdout_pipe = out_pipe[0];
    process.stderr_pipe = err_pipe[0];
    return finish_process(process);
}

bool runs_under_emulator()
{
    return !emulator_words().empty();
}

std::vector<std::string> emulated_command(const std::vector<std::string> &argv)
{
    std::vector<std::string> command = emulator_words();
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

pid_t other_thread_of(pid_t pid)
{
    pid_t tid = -1;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(task_dir.c_str());
    if (dir == nullptr)
        return -1;
    while (dirent *entry = readdir(dir)) {
        // "." and ".." turn into 0 and are skipped. The main thread's id equals the pid; of
        // several others the last one listed is returned.
        pid_t id = static_cast<pid_t>(std::atoi(entry->d_name));
        if (id > 0 && id != pid)
            tid = id;
    }
    closedir(dir);
    return tid;
}

bool has_thread_blocked_in(pid_t pid, long number)
{
    bool found = false;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(task_dir.c_str());
    if (dir == nullptr)
        return false;
    while (dirent *entry = readdir(dir)) {
        pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        // `number` must not be negative: blocked_syscall gives -1 for a running thread, which
        // would then match.
        found = found || (tid > 0 && blocked_syscall(pid, tid) == number);
    }
    closedir(dir);
    return found;
}

long blocked_syscall(pid_t pid, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    // A thread that has gone leaves nothing to read and also gives -1. Otherwise the first word is
    // the call's number in decimal, or -1 when the thread is blocked outside a system call.
    if (!in || first == "running")
        return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}
