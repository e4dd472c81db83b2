// Guest helper of the power-loss stage: runs a program under ptrace, names each system call its
// threads make from the first signal on (the SIGINT that ends the run) as an event, and at a
// chosen event, or a number of microseconds after it, either resets the board at once through
// /proc/sysrq-trigger (the power cut) or switches a device-mapper device under the file system to
// failing every write (the failing card).
//
// Usage: save_cutter [--events FILE] [--cut EVENT[+US]] [--fail-writes NAME=EVENT[+US]]
//                    [--skip CALL] -- PROGRAM [ARG...]
//        save_cutter --dm-linear NAME DEVICE
//
// An event is CALL@entry#N or CALL@exit#N: the N-th entry to or return from CALL, where CALL is
// the system call's name and, for a call on a descriptor, what the descriptor is: "-tmp" the
// save's temporary (trace_jitter.csv.XXXXXX), "-trace" trace_jitter.csv, "-dir" a directory,
// "-out" anything else (fsync-tmp, write-out, close-dir). "signal#N" is the N-th signal delivered.
// --events writes one line per event, "EVENT NS" with CLOCK_MONOTONIC in ns; --skip CALL makes
// each such call return 0 without running (a save without that step, to show what it guards).
// Without a cut the program's exit status is passed on. --dm-linear makes /dev/mapper NAME a
// linear map of all of DEVICE, whose writes --fail-writes later fails through dm-flakey.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <asm/ptrace.h>
#include <asm/unistd.h>

namespace {

struct Trigger {
    std::string event; // CALL@entry#N, CALL@exit#N or signal#N; empty: none
    int64_t delay_us;  // after the event
};

struct Options {
    std::string events_path;  // --events
    Trigger cut{};            // --cut
    Trigger fail{};           // --fail-writes, with the map's name
    std::string fail_dm_name;
    std::string skip_call;    // --skip
};

volatile sig_atomic_t g_sigint_pending = 0;
std::mutex g_last_mutex;             // guards the two below and g_written
std::map<pid_t, std::string> g_last; // each thread's last event
pid_t g_armed_tid = 0;               // the thread whose event armed the cut

uint64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "save_cutter: %s: %s\n", what, strerror(errno));
    exit(125);
}

bool parse_trigger(const char *text, Trigger *trigger)
{
    std::string s = text;
    size_t plus = s.find('+');
    trigger->event = s.substr(0, plus);
    trigger->delay_us = 0;
    if (plus != std::string::npos) {
        char *end = nullptr;
        trigger->delay_us = strtoll(s.c_str() + plus + 1, &end, 10);
        if (*end != '\0' || trigger->delay_us < 0)
            return false;
    }
    return !trigger->event.empty();
}

const char *call_name(long nr)
{
    static const std::map<long, const char *> names = {
        {__NR_openat, "openat"},
        {__NR_close, "close"},
        {__NR_write, "write"},
        {__NR_writev, "writev"},
        {__NR_fsync, "fsync"},
        {__NR_fdatasync, "fdatasync"},
        {__NR_renameat, "renameat"},
        {__NR_renameat2, "renameat2"},
        {__NR_unlinkat, "unlinkat"},
        {__NR_newfstatat, "newfstatat"},
        {__NR_fstat, "fstat"},
        {__NR_fchown, "fchown"},
        {__NR_fchmod, "fchmod"},
        {__NR_fcntl, "fcntl"},
        {__NR_ftruncate, "ftruncate"},
        {__NR_exit, "exit"},
        {__NR_exit_group, "exit_group"},
        {__NR_mmap, "mmap"},
        {__NR_munmap, "munmap"},
        {__NR_mprotect, "mprotect"},
        {__NR_madvise, "madvise"},
        {__NR_futex, "futex"},
        {__NR_ioctl, "ioctl"},
        {__NR_clock_nanosleep, "clock_nanosleep"},
        {__NR_rt_sigreturn, "rt_sigreturn"},
        {__NR_rt_sigprocmask, "rt_sigprocmask"},
        {__NR_munlockall, "munlockall"},
    };
    auto it = names.find(nr);
    return it != names.end() ? it->second : nullptr;
}

bool takes_fd(long nr)
{
    return nr == __NR_close || nr == __NR_write || nr == __NR_writev || nr == __NR_fsync
           || nr == __NR_fdatasync || nr == __NR_fstat || nr == __NR_fchown || nr == __NR_fchmod
           || nr == __NR_fcntl || nr == __NR_ftruncate;
}

// What descriptor `fd` of thread `tid` is, as the event names it.
std::string fd_kind(pid_t tid, long fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/fd/%ld", tid, fd);
    char target[4096];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
        return "-out";
    target[n] = '\0';
    const char *base = strrchr(target, '/');
    base = base != nullptr ? base + 1 : target;
    struct stat st{};
    if (stat(link, &st) == 0 && S_ISDIR(st.st_mode))
        return "-dir";
    if (strcmp(base, "trace_jitter.csv") == 0)
        return "-trace";
    if (strncmp(base, "trace_jitter.csv.", 17) == 0 && strlen(base) == 23)
        return "-tmp";
    return "-out";
}

void console_line(const std::string &line)
{
    int fd = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

// What the save wrote to its temporary so far: the bytes, and their CRC as cksum(1) computes it
// (without the length, which the final value adds), so that the host can tell the trace on the
// card from the one the program wrote.
struct Written {
    uint64_t bytes;
    uint32_t crc;
};

Written g_written{};

void crc_add(uint32_t *crc, const unsigned char *data, size_t size)
{
    static uint32_t table[256];
    if (table[1] == 0) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i << 24;
            for (int bit = 0; bit < 8; bit++)
                c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
            table[i] = c;
        }
    }
    for (size_t i = 0; i < size; i++)
        *crc = (*crc << 8) ^ table[((*crc >> 24) ^ data[i]) & 0xff];
}

uint32_t crc_final(Written w)
{
    uint32_t crc = w.crc;
    for (uint64_t n = w.bytes; n != 0; n >>= 8) {
        unsigned char byte = static_cast<unsigned char>(n & 0xff);
        crc_add(&crc, &byte, 1);
    }
    return ~crc;
}

// The power cut: the kernel's immediate reboot, with no sync and no unmount. The line goes out
// through the kernel's log at the emergency level, which reaches the serial console before the
// reset, and names the last event of the thread whose event armed the cut: the step of the save
// the cut landed in.
[[noreturn]] void cut_power(const std::string &label)
{
    std::string line;
    {
        std::lock_guard<std::mutex> lock(g_last_mutex);
        line = "<0>===CUT " + label + " last=" + g_last[g_armed_tid] + " written="
               + std::to_string(g_written.bytes) + " cksum=" + std::to_string(crc_final(g_written))
               + "===\n";
    }
    int kmsg = open("/dev/kmsg", O_WRONLY);
    if (kmsg >= 0) {
        ssize_t ignored = write(kmsg, line.data(), line.size());
        (void)ignored;
    }
    int fd = open("/proc/sysrq-trigger", O_WRONLY);
    if (fd < 0 || write(fd, "b", 1) != 1)
        die("/proc/sysrq-trigger");
    for (;;)
        pause();
}

struct DmIoctl {
    dm_ioctl header;
    char data[1024];
};

void dm_init(DmIoctl *io, const std::string &name, uint32_t flags)
{
    memset(io, 0, sizeof *io);
    io->header.version[0] = DM_VERSION_MAJOR;
    io->header.data_size = sizeof *io;
    io->header.data_start = sizeof io->header;
    io->header.flags = flags;
    snprintf(io->header.name, sizeof io->header.name, "%s", name.c_str());
}

void dm_call(unsigned long request, DmIoctl *io, const char *what)
{
    int fd = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, request, io) != 0)
        die(what);
    close(fd);
}

// Loads the one-target table TYPE PARAMS over `sectors` into NAME and makes it live. The suspend
// neither freezes the file system nor flushes it: the card changes under it without notice.
void dm_switch(const std::string &name, const char *type, const std::string &params,
               uint64_t sectors)
{
    DmIoctl io{};
    dm_init(&io, name, 0);
    io.header.target_count = 1;
    auto *target = reinterpret_cast<dm_target_spec *>(io.data);
    target->sector_start = 0;
    target->length = sectors;
    snprintf(target->target_type, sizeof target->target_type, "%s", type);
    snprintf(io.data + sizeof *target, sizeof io.data - sizeof *target, "%s", params.c_str());
    dm_call(DM_TABLE_LOAD, &io, "DM_TABLE_LOAD");
    dm_init(&io, name, DM_SUSPEND_FLAG | DM_SKIP_LOCKFS_FLAG | DM_NOFLUSH_FLAG);
    dm_call(DM_DEV_SUSPEND, &io, "DM_DEV_SUSPEND (suspend)");
    dm_init(&io, name, 0);
    dm_call(DM_DEV_SUSPEND, &io, "DM_DEV_SUSPEND (resume)");
}

struct DmTarget {
    std::string device; // major:minor
    uint64_t sectors;
};

DmTarget dm_target_of(const char *device)
{
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    uint64_t bytes = 0;
    if (fd < 0 || fstat(fd, &st) != 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        die(device);
    close(fd);
    return {std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)),
            bytes / 512};
}

int dm_linear(const char *name, const char *device)
{
    DmIoctl io{};
    dm_init(&io, name, 0);
    dm_call(DM_DEV_CREATE, &io, "DM_DEV_CREATE");
    DmTarget target = dm_target_of(device);
    dm_switch(name, "linear", target.device + " 0", target.sectors);
    return 0;
}

std::string g_fail_name; // the map --fail-writes switches
DmTarget g_dm_under;     // the device under it

void fail_writes(const std::string &label)
{
    // Up for 0 s of every 1 s: always down, where error_writes fails each write and reads pass.
    dm_switch(g_fail_name, "flakey", g_dm_under.device + " 0 0 1 1 error_writes",
              g_dm_under.sectors);
    console_line("===FAIL-WRITES " + label + "===");
}

std::thread g_delayed; // the action after_delay started, if any

// Runs `action` `delay_us` after now on a thread of the helper's real-time priority, above the
// program's, so that it lands inside whatever the program's threads are doing then.
void after_delay(int64_t delay_us, void (*action)(const std::string &), const std::string &label)
{
    uint64_t deadline = now_ns() + static_cast<uint64_t>(delay_us) * 1000u;
    g_delayed = std::thread([deadline, action, label] {
        timespec ts{static_cast<time_t>(deadline / 1000000000u),
                    static_cast<long>(deadline % 1000000000u)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        action(label);
    });
}

void on_sigint(int)
{
    g_sigint_pending = 1;
}

// Turns the stopped system call into one that returns 0 without running.
void skip_at_entry(pid_t tid)
{
    int no_call = -1;
    iovec iov{&no_call, sizeof no_call};
    if (ptrace(PTRACE_SETREGSET, tid, NT_ARM_SYSTEM_CALL, &iov) != 0)
        die("PTRACE_SETREGSET NT_ARM_SYSTEM_CALL");
}

void return_zero(pid_t tid)
{
    user_pt_regs regs{};
    iovec iov{&regs, sizeof regs};
    if (ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &iov) != 0)
        die("PTRACE_GETREGSET");
    regs.regs[0] = 0;
    if (ptrace(PTRACE_SETREGSET, tid, NT_PRSTATUS, &iov) != 0)
        die("PTRACE_SETREGSET");
}

struct ThreadState {
    std::string entry_name; // the event name of the call the thread is in, set at its entry
    bool skipped;           // that call is being skipped
    uint64_t write_buffer;  // the buffer of the write the thread is in
};

// Adds what a write of the save took from the program's memory to g_written.
void add_written(pid_t tid, uint64_t buffer, size_t size)
{
    std::vector<unsigned char> data(size);
    iovec local{data.data(), size};
    iovec remote{reinterpret_cast<void *>(buffer), size};
    if (process_vm_readv(tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size))
        die("process_vm_readv");
    std::lock_guard<std::mutex> lock(g_last_mutex);
    crc_add(&g_written.crc, data.data(), size);
    g_written.bytes += size;
}

int trace_program(const Options &opt, char **argv)
{
    // Above the program's real-time thread (55), so that each stop is handled at once and a delayed
    // action comes on time; the program itself starts with the ordinary policy.
    sched_param param{};
    param.sched_priority = 99;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
        die("sched_setscheduler");
    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        param.sched_priority = 0;
        sched_setscheduler(0, SCHED_OTHER, &param);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execv(argv[0], argv);
        die(argv[0]);
    }
    struct sigaction sa{};
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, nullptr); // without SA_RESTART: the wait below returns EINTR
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        die("waitpid");
    long options =
        PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0)
        die("PTRACE_SETOPTIONS");
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);

    FILE *events = nullptr;
    if (!opt.events_path.empty() && (events = fopen(opt.events_path.c_str(), "w")) == nullptr)
        die(opt.events_path.c_str());
    std::map<std::string, int> counts;
    std::map<pid_t, ThreadState> threads;
    bool naming = false; // events are named from the first signal on
    auto on_event = [&](pid_t tid, const std::string &name) {
        std::string event = name + "#" + std::to_string(++counts[name]);
        {
            std::lock_guard<std::mutex> lock(g_last_mutex);
            g_last[tid] = event;
            if (event == opt.cut.event)
                g_armed_tid = tid;
        }
        if (events != nullptr) {
            fprintf(events, "%s %" PRIu64 "\n", event.c_str(), now_ns());
            fflush(events);
        }
        if (event == opt.fail.event) {
            std::string label = event + "+" + std::to_string(opt.fail.delay_us);
            if (opt.fail.delay_us == 0)
                fail_writes(label);
            else
                after_delay(opt.fail.delay_us, fail_writes, label);
        }
        if (event == opt.cut.event) {
            std::string label = event + "+" + std::to_string(opt.cut.delay_us);
            if (opt.cut.delay_us == 0)
                cut_power(label);
            after_delay(opt.cut.delay_us, cut_power, label);
        }
    };

    for (;;) {
        pid_t tid = waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR && g_sigint_pending) {
                g_sigint_pending = 0;
                kill(child, SIGINT);
                continue;
            }
            die("waitpid");
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            threads.erase(tid);
            if (tid == child) {
                if (events != nullptr)
                    fclose(events);
                // A cut after the program's end still comes.
                if (g_delayed.joinable())
                    g_delayed.join();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        int sig = WSTOPSIG(status);
        int deliver = 0;
        if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0)
                die("PTRACE_GET_SYSCALL_INFO");
            ThreadState &thread = threads[tid];
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                long nr = static_cast<long>(info.entry.nr);
                const char *known = call_name(nr);
                thread.entry_name = known != nullptr ? known : "nr" + std::to_string(nr);
                if (takes_fd(nr))
                    thread.entry_name += fd_kind(tid, static_cast<long>(info.entry.args[0]));
                thread.write_buffer = info.entry.args[1];
                thread.skipped = !opt.skip_call.empty() && thread.entry_name == opt.skip_call;
                if (thread.skipped)
                    skip_at_entry(tid);
                if (naming)
                    on_event(tid, thread.entry_name + "@entry");
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
                if (thread.skipped)
                    return_zero(tid);
                if (thread.entry_name == "write-tmp" && info.exit.rval > 0)
                    add_written(tid, thread.write_buffer, static_cast<size_t>(info.exit.rval));
                thread.skipped = false;
                if (naming)
                    on_event(tid, thread.entry_name + "@exit");
            }
        } else if (sig == SIGTRAP && (status >> 16) != 0) {
            // A ptrace event (a new thread, the exec): nothing to deliver.
        } else if (sig == SIGSTOP && threads.find(tid) == threads.end()) {
            // The first stop of a new thread.
            threads[tid] = ThreadState{};
        } else {
            deliver = sig;
            naming = true;
            on_event(tid, "signal");
        }
        ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
    }
}

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: save_cutter [--events FILE] [--cut EVENT[+US]] "
                    "[--fail-writes NAME=EVENT[+US]] [--skip CALL] -- PROGRAM [ARG...]\n"
                    "       save_cutter --dm-linear NAME DEVICE\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--dm-linear") == 0)
        return dm_linear(argv[2], argv[3]);
    Options opt;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc)
            usage();
        std::string name = argv[i];
        const char *value = argv[i + 1];
        if (name == "--events") {
            opt.events_path = value;
        } else if (name == "--cut") {
            if (!parse_trigger(value, &opt.cut))
                usage();
        } else if (name == "--fail-writes") {
            const char *eq = strchr(value, '=');
            if (eq == nullptr || !parse_trigger(eq + 1, &opt.fail))
                usage();
            opt.fail_dm_name.assign(value, eq);
        } else if (name == "--skip") {
            opt.skip_call = value;
        } else {
            usage();
        }
    }
    if (i + 1 >= argc)
        usage();
    if (!opt.fail_dm_name.empty()) {
        g_fail_name = opt.fail_dm_name;
        // The map's table names the device under it: "MAJOR:MINOR 0" of its linear target.
        DmIoctl io{};
        dm_init(&io, g_fail_name, DM_STATUS_TABLE_FLAG);
        dm_call(DM_TABLE_STATUS, &io, "DM_TABLE_STATUS");
        const auto *target = reinterpret_cast<const dm_target_spec *>(
            reinterpret_cast<const char *>(&io) + io.header.data_start);
        const char *params = reinterpret_cast<const char *>(target + 1);
        g_dm_under.device.assign(params, strcspn(params, " "));
        g_dm_under.sectors = target->length;
    }
    return trace_program(opt, argv + i + 1);
}
