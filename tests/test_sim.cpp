// The simulated spidev device, driven directly with open/ioctl/close. This test runs itself
// with the simulator preloaded: a process started without it re-executes itself with
// LD_PRELOAD set, and the same executable doubles as a small scripted probe
// (`--sim-probe`) for the settings the simulator reads only when it is loaded (the clock).

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <link.h>
#include <functional>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

// Checks a simulated SPI device node along two paths that share the same message and set-up
// helpers. The node tests open the device inside this process and steer it with environment
// variables set just before the open, on the real clock. The clock tests start this executable
// again through run_probe, pass command words as arguments and compare the printed result lines
// with the expected ones. Both depend on g_load_simulator, whose constructor runs before main and
// either turns the process into the probe, lets the tests go on because the simulator is already
// preloaded, or replaces the process with a preloaded one.
extern char **environ;

// The fortified open, reached by its symbol name.
extern "C" int open_fortified(const char *path, int flags) __asm__("__open_2");

namespace {

// The record test spells this path out in its expected lines, so a change here has to be made
// there too.
const char *const NODE = "/dev/spidev1.0";

// Values the simulator documents.
constexpr uint64_t START_NS = 1000000000000ull;        // virtual clock at load
// Each transfer is rounded up to whole nanoseconds by itself: 128 bits take 21,334 ns and 8,000
// bits take 1,333,334 ns, which with 20,000 ns of pauses gives 1,374,668. Rounding the sum once
// would be 1 ns short, and the clock tests compare exactly.
constexpr uint64_t PROGRAM_MESSAGE_NS = 1374668;       // 16 + 1000 bytes at 6 MHz, two 10 us pauses
// Seen from two sides: it is what a rejected speed of 0 Hz leaves to be read back, and the rate of
// a transfer whose own speed_hz is 0, so 16 bytes then take 128,000 ns.
constexpr uint32_t DEFAULT_SPEED_HZ = 1000000;         // device speed before any write
// Expected in bytes 12 to 15 of a full header reply, lowest byte first.
constexpr uint32_t STATUS_MARKER = 0x4D43A55A;

// A newline ends a line and does not start another, so text ending in a newline gives no empty
// last element, while an empty line in the middle is kept as an empty string.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A constructor that runs before main is handed no argc and argv, so the arguments come from
// /proc, where each one ends with a NUL byte. Splitting at NUL keeps spaces inside an argument
// intact.
std::vector<std::string> own_command_line(void)
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');)
        args.push_back(arg);
    return args;
}

// ---------------------------------------------------------------------------------------------
// The message spi_jitter sends every period, with its own receive buffers.

struct ProgramMessage {
    // The record test expects these 16 bytes as hex text, from 3412 to aaaa, so the two must
    // change together.
    uint8_t header_tx[16] = {0x34, 0x12, 0x55, 0x55, 0x85, 0x00, 0x22, 0x11,
                             0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0xAA, 0xAA};
    uint8_t header_rx[16] = {};
    uint8_t payload_tx[1000];
    uint8_t payload_rx[1000] = {};
    // Zeroed as a whole because the constructor sets just some of the fields. The record test
    // expects the rest, such as tx_nbits and word_delay_usecs, to be reported as 0.
    spi_ioc_transfer xfers[2] = {};

    // Points the two transfers at this object's own arrays. A copy of the object would still send
    // from and receive into the original's buffers, so messages are handed on by pointer and the
    // object has to outlive the request.
    ProgramMessage()
    {
        std::memset(payload_tx, 0x01, sizeof payload_tx);
        for (spi_ioc_transfer &x : xfers) {
            x.speed_hz = 6000000;
            x.delay_usecs = 10;
            x.bits_per_word = 32;
        }
        xfers[0].tx_buf = reinterpret_cast<uintptr_t>(header_tx);
        xfers[0].rx_buf = reinterpret_cast<uintptr_t>(header_rx);
        xfers[0].len = sizeof header_tx;
        // Releases the chip select between header and payload, so that the device sees two
        // separate frames. The second transfer leaves the field at 0, and the record test checks
        // both values.
        xfers[0].cs_change = 1;
        xfers[1].tx_buf = reinterpret_cast<uintptr_t>(payload_tx);
        xfers[1].rx_buf = reinterpret_cast<uintptr_t>(payload_rx);
        xfers[1].len = sizeof payload_tx;
    }
};

// Result of a call in one number: the return value, or -errno on failure.
int outcome(int ret)
{
    // errno is looked at only after a negative return, and it must still be the one of that call,
    // so callers pass the system call directly as the argument with nothing run in between.
    return ret < 0 ? -errno : ret;
}

// Gives the total length of both transfers on success, 16 + 1000 = 1016 for an unchanged message.
// The reply lands in the message's own receive buffers, so a message that is sent again has its
// previous reply overwritten.
int send_message(int fd, ProgramMessage *pMessage)
{
    return outcome(ioctl(fd, SPI_IOC_MESSAGE(2), pMessage->xfers));
}

// The program's four set-up requests; the first failure as -errno, else 0.
int program_setup(int fd)
{
    // The variable types follow the size encoded in each request: one byte for mode, word size and
    // bit order, four bytes for the speed. After a failure the remaining requests are not issued,
    // so a test that needs the result of every step has to send them one by one.
    uint8_t mode = SPI_MODE_3;
    uint8_t bits = 32;
    uint32_t speed_hz = 6000000;
    uint8_t lsb_first = 0;
    int ret = outcome(ioctl(fd, SPI_IOC_WR_MODE, &mode));
    if (ret == 0)
        ret = outcome(ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits));
    if (ret == 0)
        ret = outcome(ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed_hz));
    if (ret == 0)
        ret = outcome(ioctl(fd, SPI_IOC_WR_LSB_FIRST, &lsb_first));
    return ret;
}

// Builds the value byte by byte, which needs no alignment and does not depend on the byte order of
// the host. The top byte is widened to unsigned first, because a byte of 0x80 or more shifted by
// 24 would not fit an int. The bytes 5A A5 43 4D read as 0x4D43A55A.
uint32_t le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// ---------------------------------------------------------------------------------------------
// The probe: one line per command word, "<command> <result>".

volatile sig_atomic_t g_sigint_count = 0;

// Does nothing but write a volatile sig_atomic_t, which a signal handler is allowed to do. The
// "hits" command reports the count.
void count_sigint(int)
{
    g_sigint_count = g_sigint_count + 1;
}

// Folds seconds and nanoseconds into one number, so that tests can compare and subtract times
// directly. Under the virtual clock a reading may itself move time by the configured cost, so an
// extra call can change a result.
uint64_t read_clock_ns(clockid_t clock)
{
    struct timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Splits a nanosecond count so that tv_nsec stays below one second, as the sleep calls require:
// 1000002500000 becomes 1000 s and 2,500,000 ns.
struct timespec timespec_of(uint64_t ns)
{
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    return ts;
}

// Cuts a command word at its colons: "xfer:16:3000000:5" gives the name and three numbers. The
// name is read from element 0 without a check, so a word must not be empty.
std::vector<std::string> fields_of(const std::string &word)
{
    std::vector<std::string> fields;
    std::stringstream in(word);
    for (std::string field; std::getline(in, field, ':');)
        fields.push_back(field);
    return fields;
}

// Runs one command and returns its result as a single number. The descriptor behind pFd is kept
// from one command to the next, so "open" has to come before "setup", "message" and "xfer". Signs
// differ by kind of call: device requests report failure as -errno, while the plain sleep commands
// return clock_nanosleep's positive error number, so scripts expect -EIO from the one and EINTR
// from the other.
long long probe_command(const std::vector<std::string> &f, int *pFd)
{
    const std::string &name = f[0];
    // A missing field or one that does not start as a number throws, and as nothing catches it the
    // probe is terminated instead of running with a made-up value.
    auto number = [&f](size_t i) { return std::stoull(f.at(i)); };
    if (name == "mono")
        return static_cast<long long>(read_clock_ns(CLOCK_MONOTONIC));
    if (name == "cpu")
        return static_cast<long long>(read_clock_ns(CLOCK_THREAD_CPUTIME_ID));
    if (name == "until") {
        struct timespec ts = timespec_of(number(1));
        // clock_nanosleep returns its error number directly and does not set errno, so this result
        // must not go through outcome().
        return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    if (name == "sleep") {
        struct timespec ts = timespec_of(number(1));
        return clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
    }
    if (name == "sleep_left") {      // relative sleep; the time it reports as left
        struct timespec ts = timespec_of(number(1));
        // Starts at zero because the remaining time is filled in only when a relative sleep is
        // interrupted. A sleep that completes therefore reports 0 left, and one interrupted at its
        // very start reports its whole length.
        struct timespec left{};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &left);
        return static_cast<long long>(left.tv_sec) * 1000000000ll + left.tv_nsec;
    }
    if (name == "bad_sleep") {
        // One more than the largest tv_nsec allowed, 999,999,999, so the call has to fail with
        // EINVAL and leave the clock where it was.
        struct timespec ts{0, 1000000000};
        return clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
    }
    if (name == "realtime_sleep") {
        struct timespec ts{0, 1000};
        return clock_nanosleep(CLOCK_REALTIME, 0, &ts, nullptr);
    }
    if (name == "realtime_is_wall_clock") {
        struct timeval wall{};
        gettimeofday(&wall, nullptr);
        // The two readings are taken one after the other and cut to whole seconds, so they may
        // fall on either side of a second boundary. One second of difference is therefore
        // accepted.
        long long difference = static_cast<long long>(read_clock_ns(CLOCK_REALTIME) / 1000000000ull) -
                               static_cast<long long>(wall.tv_sec);
        return difference >= -1 && difference <= 1;
    }
    if (name == "open") {     // 0 or -errno: descriptor numbers depend on what was inherited
        *pFd = outcome(open(NODE, O_RDWR));
        return *pFd < 0 ? *pFd : 0;
    }
    if (name == "setup")
        return program_setup(*pFd);
    if (name == "message") {
        // Built anew for each command, so the payload sent is the same 1,000 bytes of 0x01 every
        // time and no reply is carried over.
        ProgramMessage message;
        return send_message(*pFd, &message);
    }
    if (name == "xfer") {     // xfer:LEN:SPEED_HZ:DELAY_US, 8-bit words, full duplex
        std::vector<uint8_t> tx(number(1)), rx(number(1));
        // The fields not set below stay zero, which means single lane and no chip select change. A
        // speed of 0 in the command is passed on as it is and selects the device's own speed.
        spi_ioc_transfer x{};
        x.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
        x.rx_buf = reinterpret_cast<uintptr_t>(rx.data());
        x.len = static_cast<uint32_t>(number(1));
        x.speed_hz = static_cast<uint32_t>(number(2));
        x.delay_usecs = static_cast<uint16_t>(number(3));
        x.bits_per_word = 8;
        return outcome(ioctl(*pFd, SPI_IOC_MESSAGE(1), &x));
    }
    if (name == "handler") {
        // Must run before the sleep that raises SIGINT, since the default action of that signal
        // would end the probe before it printed anything. No SA_RESTART is set.
        struct sigaction action{};
        action.sa_handler = count_sigint;
        return sigaction(SIGINT, &action, nullptr);
    }
    if (name == "ignore") {
        struct sigaction action{};
        action.sa_handler = SIG_IGN;
        return sigaction(SIGINT, &action, nullptr);
    }
    if (name == "hits")
        return g_sigint_count;
    // Differences of back-to-back readings: a sanitizer runtime may read the clock
    // itself between commands, but not between two adjacent calls.
    if (name == "mono_step") {
        // The difference of two adjacent readings is the cost of one reading, because the cost of
        // the other falls outside the interval.
        uint64_t first = read_clock_ns(CLOCK_MONOTONIC);
        return static_cast<long long>(read_clock_ns(CLOCK_MONOTONIC) - first);
    }
    if (name == "cpu_step") {
        uint64_t first = read_clock_ns(CLOCK_THREAD_CPUTIME_ID);
        return static_cast<long long>(read_clock_ns(CLOCK_THREAD_CPUTIME_ID) - first);
    }
    if (name == "mono_across_cpu") {
        // The reading of the CPU clock in between is made for its side effect alone. If it moves
        // the monotonic clock as well, the difference is two reading costs instead of one, 14 ns
        // at 7 ns each.
        uint64_t first = read_clock_ns(CLOCK_MONOTONIC);
        read_clock_ns(CLOCK_THREAD_CPUTIME_ID);
        return static_cast<long long>(read_clock_ns(CLOCK_MONOTONIC) - first);
    }
    if (name == "cpu_across_mono") {
        uint64_t first = read_clock_ns(CLOCK_THREAD_CPUTIME_ID);
        read_clock_ns(CLOCK_MONOTONIC);
        return static_cast<long long>(read_clock_ns(CLOCK_THREAD_CPUTIME_ID) - first);
    }
    if (name == "mono_across_sleep") {
        uint64_t first = read_clock_ns(CLOCK_MONOTONIC);
        struct timespec ts = timespec_of(100);
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        return static_cast<long long>(read_clock_ns(CLOCK_MONOTONIC) - first);
    }
    if (name == "cpu_across_sleep") {
        // Time spent asleep is not CPU time, so the 100 ns sleep must not show here: just the cost
        // of one reading is left, while the monotonic counterpart shows both.
        uint64_t first = read_clock_ns(CLOCK_THREAD_CPUTIME_ID);
        struct timespec ts = timespec_of(100);
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        return static_cast<long long>(read_clock_ns(CLOCK_THREAD_CPUTIME_ID) - first);
    }
    if (name == "cpu_step_in_thread") {
        // Written by the thread and read after the join, which orders the two accesses, so no
        // atomic is needed. Both readings are made inside the thread because this clock belongs to
        // the calling thread.
        long long step = 0;
        std::thread reader([&step] {
            uint64_t first = read_clock_ns(CLOCK_THREAD_CPUTIME_ID);
            step = static_cast<long long>(read_clock_ns(CLOCK_THREAD_CPUTIME_ID) - first);
        });
        reader.join();
        return step;
    }
    if (name == "threads") {       // threads:K:N:NS, K threads each sleeping N times for NS
        // The lambdas refer to this call's command fields, which stay alive because the threads
        // are joined before the function returns. With "threads:4:20000:1000" there are 80,000
        // sleeps of 1 us.
        std::vector<std::thread> sleepers;
        for (uint64_t k = 0; k < number(1); ++k)
            sleepers.emplace_back([&] {
                struct timespec ts = timespec_of(number(3));
                for (uint64_t i = 0; i < number(2); ++i)
                    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
            });
        for (std::thread &t : sleepers)
            t.join();
        return 0;
    }
    std::fprintf(stderr, "unknown probe command %s\n", name.c_str());
    // Leaves at once with a status that differs from the 2 of a rejected setting. Result lines
    // still waiting in the stdout buffer are dropped, whereas the message on the unbuffered stderr
    // gets out.
    _exit(3);
}

// Arguments 0 and 1 are the program name and the --sim-probe switch, so commands start at index 2.
// Each is echoed exactly as it was typed, followed by its result, which is the form probe_lines
// builds for the comparison. It never returns, which keeps the test runner in main from starting
// in a probe.
[[noreturn]] void probe_main(const std::vector<std::string> &args)
{
    int fd = -1;
    for (size_t i = 2; i < args.size(); ++i)
        std::printf("%s %lld\n", args[i].c_str(), probe_command(fields_of(args[i]), &fd));
    // Needed because _exit does not flush stdio, and with stdout on a pipe the lines are still in
    // the buffer at this point.
    std::fflush(stdout);
    _exit(0);
}

// The build puts this test in <build>/tests and the simulator in <build>/sim.
std::string simulator_path(void)
{
    char exe[4096];
    // readlink adds no terminating NUL, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    std::string dir(exe, static_cast<size_t>(n));
    dir.erase(dir.rfind('/'));
    char resolved[4096];
    std::string candidate = dir + "/../sim/libspidev_sim.so";
    // realpath also proves that the library exists. An executable at /b/tests/test_sim gives
    // /b/sim/libspidev_sim.so, and a missing library gives an empty string, which the caller
    // treats as fatal.
    return realpath(candidate.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// A sanitizer runtime this executable was linked with must stay first among the
// preloaded libraries, or it refuses to start.
int find_sanitizer_runtime(struct dl_phdr_info *info, size_t, void *data)
{
    // Called once for each loaded object, with an empty name for the main program. A non-zero
    // return ends the walk, so the first matching runtime is kept, and data must point to a
    // std::string.
    const char *name = info->dlpi_name;
    if (name != nullptr && (std::strstr(name, "/libasan.so") || std::strstr(name, "/libtsan.so"))) {
        *static_cast<std::string *>(data) = name;
        return 1;
    }
    return 0;
}

// Exists for its constructor, which runs for the global g_load_simulator during static
// initialisation. LD_PRELOAD is read by the dynamic loader when a process starts, so setting it
// has no effect on the running process and a new execution is needed. Code called from here may
// rely only on globals that are initialised at compile time, as NODE is.
struct LoadSimulator {
    LoadSimulator()
    {
        std::vector<std::string> args = own_command_line();
        // Comes before everything else because a probe inherits the preloaded simulator from its
        // parent, and its SPI_SIM_* settings are what it is started to try out. The steps further
        // down would clear some of them and execute again.
        if (args.size() >= 2 && args[1] == "--sim-probe")
            probe_main(args);

        const std::string simulator = simulator_path();
        if (simulator.empty()) {
            std::fprintf(stderr, "test_sim: no ../sim/libspidev_sim.so beside this executable\n");
            _exit(127);
        }
        const char *preload = std::getenv("LD_PRELOAD");
        // This is what ends the cycle: the re-executed process finds the simulator's path in the
        // variable and goes on to the tests. Without this check it would execute itself forever.
        if (preload != nullptr && std::strstr(preload, simulator.c_str()) != nullptr)
            return;
        std::string sanitizer_runtime;
        dl_iterate_phdr(find_sanitizer_runtime, &sanitizer_runtime);
        // The list is put together as sanitizer runtime, simulator, then whatever was preloaded
        // before, separated by colons. The simulator stands ahead of the older entries so that its
        // versions of the intercepted calls are found first.
        std::string with_simulator = simulator;
        if (!sanitizer_runtime.empty())
            with_simulator = sanitizer_runtime + ":" + with_simulator;
        if (preload != nullptr && preload[0] != '\0')
            with_simulator += std::string(":") + preload;
        setenv("LD_PRELOAD", with_simulator.c_str(), 1);
        // Load-time settings would change what every test here sees.
        unsetenv("SPI_SIM_CLOCK");
        unsetenv("SPI_SIM_CLOCK_READ_NS");
        unsetenv("SPI_SIM_SIGINT_AT_SLEEP");
        // A cross build runs under its emulator, which must be named in front again; it reports
        // the emulated executable as /proc/self/exe.
        std::vector<std::string> command;
        // The macro is split at blanks into the words of the emulator command. An empty one yields
        // no words, and the command then starts with this executable.
        std::istringstream emulator(SPI_JITTER_EMULATOR);
        for (std::string word; emulator >> word;)
            command.push_back(word);
        char self[PATH_MAX];
        // execv does not search PATH, so the resolved path is used and not argv[0] as it was
        // typed. The remaining arguments are passed on unchanged, which keeps test filters
        // working.
        command.push_back(realpath("/proc/self/exe", self) != nullptr ? self : "/proc/self/exe");
        command.insert(command.end(), args.begin() + 1, args.end());
        // These pointers refer to the characters inside the strings of command, so that vector
        // must not change from here until execv. The closing null pointer is how execv finds the
        // end of the list.
        std::vector<char *> argv;
        for (std::string &arg : command)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed, since on success it does not return.
        std::perror("test_sim: re-executing with the simulator preloaded");
        _exit(127);
    }
} g_load_simulator;

// What one probe run left behind. exit_status is the exit code, or 128 plus the signal number if a
// signal ended the process, so an abort (signal 6) shows as 134.
struct ProbeResult {
    int exit_status;
    std::string out;
    std::string err;
};

// Reads until end of file, which on a pipe comes only after all write ends are closed, the
// caller's own included. A read error ends the loop too and gives the text received so far.
std::string read_all(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

// Runs this executable as the probe with `settings` as its only SPI_SIM_* variables.
ProbeResult run_probe(const std::vector<std::string> &settings, const std::vector<std::string> &commands)
{
    // Settings of the surrounding run are filtered out by their prefix so that they cannot reach
    // the probe. LD_PRELOAD passes the filter, which is how the probe gets the simulator without
    // executing itself again.
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "SPI_SIM_", 8) != 0)
            env_strings.push_back(*e);
    env_strings.insert(env_strings.end(), settings.begin(), settings.end());
    // Pointers are taken only once env_strings is complete, because a later push_back could move
    // the strings and leave the pointers dangling. The argument list below is built in the same
    // order.
    std::vector<char *> envp;
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    // A cross build's probe runs under its emulator, named first with this executable after it.
    std::vector<std::string> arg_strings;
    std::istringstream emulator(SPI_JITTER_EMULATOR);
    for (std::string word; emulator >> word;)
        arg_strings.push_back(word);
    const bool emulated = !arg_strings.empty();
    char self[PATH_MAX];
    // Run natively, the first argument is just a display name, as the file to start is given to
    // posix_spawn separately. Under an emulator it must be the real path, because the emulator
    // opens it.
    arg_strings.push_back(emulated && realpath("/proc/self/exe", self) != nullptr ? self : "test_sim");
    arg_strings.push_back("--sim-probe");
    arg_strings.insert(arg_strings.end(), commands.begin(), commands.end());
    std::vector<char *> argv;
    for (std::string &s : arg_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the probe. The copies made by the dup2
    // actions do not have that flag, so the probe holds the pipes as its stdout and stderr only.
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    pid_t pid = -1;
    // Reports failure through its return value and not through errno, so the result is compared
    // with 0 directly.
    int spawned = posix_spawn(&pid, emulated ? argv[0] : "/proc/self/exe", &actions, nullptr,
                              argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Has to happen before the reading below: as long as this process holds a write end itself,
    // read_all would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    EXPECT_EQ(spawned, 0);

    ProbeResult result{};
    result.out = read_all(out_pipe[0]);   // small outputs: the pipes do not fill up
    result.err = read_all(err_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Builds the expected output in exactly the form probe_main prints: the command word, a blank, the
// decimal result and a newline. The command words must be repeated here as they were passed,
// arguments included.
std::string probe_lines(const std::vector<std::pair<std::string, long long>> &lines)
{
    std::string text;
    for (const auto &line : lines)
        text += line.first + " " + std::to_string(line.second) + "\n";
    return text;
}

// ---------------------------------------------------------------------------------------------
// In-process tests of the node, real clock.

const char *const NODE_VARIABLES[] = {"SPI_SIM_ABSENT", "SPI_SIM_REFUSE", "SPI_SIM_FAIL_MESSAGE",
                                      "SPI_SIM_STALL",  "SPI_SIM_BITS",   "SPI_SIM_RECORD"};

// Clears the node's settings before and after each test. Clearing afterwards matters because a
// failed ASSERT leaves a test early, and its settings would otherwise reach later opens. A new
// setting used by these tests belongs in NODE_VARIABLES.
struct spidev_sim_node : testing::Test {
    void SetUp() override
    {
        for (const char *name : NODE_VARIABLES)
            unsetenv(name);
    }
    void TearDown() override
    {
        for (const char *name : NODE_VARIABLES)
            unsetenv(name);
    }
    static int open_node(void)
    {
        return open(NODE, O_RDWR);
    }
};

// Writes `value` with a set-up request, sized as the request says.
int write_setting(int fd, unsigned long request, uint32_t value)
{
    // The request number itself carries the size of its argument. Handing a 32-bit value to a
    // one-byte request would pass the low byte only on a little-endian host, so the value is
    // narrowed explicitly.
    if (_IOC_SIZE(request) == 1) {
        uint8_t byte = static_cast<uint8_t>(value);
        return outcome(ioctl(fd, request, &byte));
    }
    return outcome(ioctl(fd, request, &value));
}

uint32_t read_setting(int fd, unsigned long request)
{
    // Starts from a pattern that no test expects, as the byte below does, so a request that
    // reports success without storing anything shows up as a wrong value and not as a plausible
    // zero.
    uint32_t value = 0xdeadbeef;
    if (_IOC_SIZE(request) == 1) {
        uint8_t byte = 0xee;
        EXPECT_EQ(ioctl(fd, request, &byte), 0);
        return byte;
    }
    EXPECT_EQ(ioctl(fd, request, &value), 0);
    return value;
}

// Each case opens the node anew, so a rejected write must read back the defaults of a fresh open:
// mode 0, 8 bits and DEFAULT_SPEED_HZ. Both the result and the value read afterwards are checked,
// which also catches a request that fails but still changes the setting.
TEST_F(spidev_sim_node, SetUpRequestsAcceptAndRejectAsSpidevDoes)
{
    struct Case {
        const char *what;
        unsigned long request;
        uint32_t value;
        int expected;                 // 0 or -errno
        unsigned long read_request;
        uint32_t read_back;           // after the request, failed or not
    };
    // Quad lanes alone are accepted and silently dropped, so 3 is read back, yet dual and quad
    // together are refused. The conflict is thus judged on the flags as requested, before
    // unsupported ones are removed. Writing bit order 7 is read back through the mode, which shows
    // that the bit order is one of the mode's flags.
    const Case cases[] = {
        {"mode 3", SPI_IOC_WR_MODE, SPI_MODE_3, 0, SPI_IOC_RD_MODE, 3},
        {"mode 0", SPI_IOC_WR_MODE, SPI_MODE_0, 0, SPI_IOC_RD_MODE, 0},
        {"cs high, lsb first, loop", SPI_IOC_WR_MODE, SPI_CS_HIGH | SPI_LSB_FIRST | SPI_LOOP | 1, 0,
         SPI_IOC_RD_MODE, SPI_CS_HIGH | SPI_LSB_FIRST | SPI_LOOP | 1},
        {"3-wire unsupported", SPI_IOC_WR_MODE, SPI_3WIRE | 3, -EINVAL, SPI_IOC_RD_MODE, 0},
        {"no chip select unsupported", SPI_IOC_WR_MODE, SPI_NO_CS, -EINVAL, SPI_IOC_RD_MODE, 0},
        {"ready unsupported", SPI_IOC_WR_MODE, SPI_READY, -EINVAL, SPI_IOC_RD_MODE, 0},
        {"mode32 dual lanes", SPI_IOC_WR_MODE32, SPI_TX_DUAL | SPI_RX_DUAL | 3, 0, SPI_IOC_RD_MODE32,
         SPI_TX_DUAL | SPI_RX_DUAL | 3},
        {"mode32 quad dropped as unsupported", SPI_IOC_WR_MODE32, SPI_TX_QUAD | SPI_RX_QUAD | 3, 0,
         SPI_IOC_RD_MODE32, 3},
        {"mode32 dual and quad at once", SPI_IOC_WR_MODE32, SPI_TX_DUAL | SPI_TX_QUAD, -EINVAL,
         SPI_IOC_RD_MODE32, 0},
        {"mode32 3-wire with dual", SPI_IOC_WR_MODE32, SPI_3WIRE | SPI_RX_DUAL, -EINVAL,
         SPI_IOC_RD_MODE32, 0},
        {"mode32 cs per word not settable", SPI_IOC_WR_MODE32, SPI_CS_WORD, -EINVAL,
         SPI_IOC_RD_MODE32, 0},
        {"mode32 3-wire high-z not settable", SPI_IOC_WR_MODE32, SPI_3WIRE_HIZ, -EINVAL,
         SPI_IOC_RD_MODE32, 0},
        {"mode32 unknown bit 17", SPI_IOC_WR_MODE32, 1u << 17, -EINVAL, SPI_IOC_RD_MODE32, 0},
        {"mode32 rx cpha flip unsupported", SPI_IOC_WR_MODE32, SPI_RX_CPHA_FLIP, -EINVAL,
         SPI_IOC_RD_MODE32, 0},
        {"lsb first 1", SPI_IOC_WR_LSB_FIRST, 1, 0, SPI_IOC_RD_LSB_FIRST, 1},
        {"lsb first any non-zero", SPI_IOC_WR_LSB_FIRST, 7, 0, SPI_IOC_RD_MODE, SPI_LSB_FIRST},
        {"lsb first 0", SPI_IOC_WR_LSB_FIRST, 0, 0, SPI_IOC_RD_LSB_FIRST, 0},
        {"8 bits", SPI_IOC_WR_BITS_PER_WORD, 8, 0, SPI_IOC_RD_BITS_PER_WORD, 8},
        {"16 bits", SPI_IOC_WR_BITS_PER_WORD, 16, 0, SPI_IOC_RD_BITS_PER_WORD, 16},
        {"32 bits", SPI_IOC_WR_BITS_PER_WORD, 32, 0, SPI_IOC_RD_BITS_PER_WORD, 32},
        {"0 bits means 8", SPI_IOC_WR_BITS_PER_WORD, 0, 0, SPI_IOC_RD_BITS_PER_WORD, 8},
        {"12 bits unsupported", SPI_IOC_WR_BITS_PER_WORD, 12, -EINVAL, SPI_IOC_RD_BITS_PER_WORD, 8},
        {"33 bits", SPI_IOC_WR_BITS_PER_WORD, 33, -EINVAL, SPI_IOC_RD_BITS_PER_WORD, 8},
        {"6 MHz", SPI_IOC_WR_MAX_SPEED_HZ, 6000000, 0, SPI_IOC_RD_MAX_SPEED_HZ, 6000000},
        {"1 Hz", SPI_IOC_WR_MAX_SPEED_HZ, 1, 0, SPI_IOC_RD_MAX_SPEED_HZ, 1},
        {"0 Hz", SPI_IOC_WR_MAX_SPEED_HZ, 0, -EINVAL, SPI_IOC_RD_MAX_SPEED_HZ, DEFAULT_SPEED_HZ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = open_node();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write_setting(fd, c.request, c.value), c.expected);
        EXPECT_EQ(read_setting(fd, c.read_request), c.read_back);
        close(fd);
    }
}

// The dual-lane flags lie above the lowest byte, so a one-byte mode write cannot name them. The
// test fixes that such a write replaces the whole mode, leaving 3, and does not keep the upper
// flags.
TEST_F(spidev_sim_node, ByteWideModeWriteClearsTheWideModeFlags)
{
    int fd = open_node();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_MODE32, SPI_TX_DUAL | SPI_RX_DUAL), 0);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_MODE, SPI_MODE_3), 0);
    EXPECT_EQ(read_setting(fd, SPI_IOC_RD_MODE32), static_cast<uint32_t>(SPI_MODE_3));
    close(fd);
}

TEST_F(spidev_sim_node, OtherRequestsGetEnottyAndMalformedOnesTheirErrno)
{
    struct Case {
        const char *what;
        unsigned long request;
        int expected;
    };
    // A request encodes type, number, direction and size, and each case breaks one of these. Wrong
    // direction, number or size gives ENOTTY, but a message is judged by its size alone: 33 bytes
    // are no multiple of the 32-byte transfer record and give EINVAL, and zero transfers are a
    // valid message of length 0.
    const Case cases[] = {
        {"terminal request", TCGETS, -ENOTTY},
        {"message number read direction", _IOR(SPI_IOC_MAGIC, 0, char[32]), -ENOTTY},
        {"unknown number", _IOW(SPI_IOC_MAGIC, 6, uint32_t), -ENOTTY},
        {"mode write with the wrong size", _IOW(SPI_IOC_MAGIC, 1, uint32_t), -ENOTTY},
        {"mode without direction", _IO(SPI_IOC_MAGIC, 1), -ENOTTY},
        {"message size not whole records", _IOW(SPI_IOC_MAGIC, 0, char[33]), -EINVAL},
        {"message of no transfer", SPI_IOC_MESSAGE(0), 0},
    };
    int fd = open_node();
    ASSERT_GE(fd, 0);
    char scratch[64] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(ioctl(fd, c.request, scratch)), c.expected);
    }
    // Both requests are well formed here, so the null argument is the only thing left to reject,
    // and it must give EFAULT.
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_WR_MODE, nullptr)), -EFAULT);
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(2), nullptr)), -EFAULT);
    close(fd);
}

// SPI_IOC_MESSAGE(n) for a count known only at run time.
unsigned long message_request(size_t n)
{
    // The kernel's macro uses n as an array size and so needs a constant. This composes the same
    // number at run time: two transfers give a size of 64 bytes. The product has to fit the size
    // field of the request, which nothing here checks.
    return _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, n * sizeof(spi_ioc_transfer));
}

TEST_F(spidev_sim_node, MessagesAreValidatedAsSpidevAndTheSpiCoreDo)
{
    // The part of a transfer that the checks look at. A false tx or rx becomes a null buffer, bits
    // of 0 stands for the device's word size, and a lane count of 0 means a single lane.
    struct Xfer {
        uint32_t len;
        uint8_t bits;
        bool tx;
        bool rx;
        uint8_t tx_nbits;
        uint8_t rx_nbits;
    };
    struct Case {
        const char *what;
        uint8_t device_bits;
        uint32_t device_mode;
        std::vector<Xfer> xfers;
        int expected;                   // total length or -errno
    };
    // Receive and transmit lengths are summed apart, each rounded up to 128 bytes, against 4096.
    // So 16 and 4000 count as 128 + 4096 = 4224 and are refused, while 16 and 3968 count as 128 +
    // 3968 = 4096 and fit. The returned length is the unrounded sum, 3984. A case that breaks two
    // rules shows which is checked first.
    const Case cases[] = {
        {"the program's message", 32, 3, {{16, 32, true, true, 0, 0}, {1000, 32, true, true, 0, 0}}, 1016},
        {"6 bytes are no whole 32-bit words", 32, 0, {{6, 32, true, true, 0, 0}}, -EINVAL},
        {"6 bytes are 16-bit words", 32, 0, {{6, 16, true, true, 0, 0}}, 6},
        {"any length of 8-bit words", 32, 0, {{3, 8, true, true, 0, 0}}, 3},
        {"bits 0 take the device's 32", 32, 0, {{2, 0, true, true, 0, 0}}, -EINVAL},
        {"bits 0 take the device's 16", 16, 0, {{2, 0, true, true, 0, 0}}, 2},
        {"24-bit words unsupported", 32, 0, {{24, 24, true, true, 0, 0}}, -EINVAL},
        {"word size above 32", 32, 0, {{4, 33, true, true, 0, 0}}, -EINVAL},
        {"rx fills the bounce buffer", 8, 0, {{4096, 8, false, true, 0, 0}}, 4096},
        {"rx one byte beyond it", 8, 0, {{4097, 8, false, true, 0, 0}}, -EMSGSIZE},
        {"each share rounded up to 128 bytes", 8, 0,
         {{16, 8, false, true, 0, 0}, {4000, 8, false, true, 0, 0}}, -EMSGSIZE},
        {"rounded shares that just fit", 8, 0,
         {{16, 8, false, true, 0, 0}, {3968, 8, false, true, 0, 0}}, 3984},
        {"tx and rx have a buffer each", 8, 0,
         {{4096, 8, true, false, 0, 0}, {4096, 8, false, true, 0, 0}}, 8192},
        {"length beyond INT_MAX", 8, 0, {{0x80000000u, 8, false, false, 0, 0}}, -EMSGSIZE},
        {"sizes are checked before words", 32, 0,
         {{3, 32, true, true, 0, 0}, {5000, 8, false, true, 0, 0}}, -EMSGSIZE},
        {"dual tx in dual mode", 8, SPI_TX_DUAL, {{4, 8, true, false, 2, 0}}, 4},
        {"dual tx in single mode", 8, 0, {{4, 8, true, false, 2, 0}}, -EINVAL},
        {"quad tx unsupported", 8, SPI_TX_DUAL, {{4, 8, true, false, 4, 0}}, -EINVAL},
        {"3 lanes do not exist", 8, 0, {{4, 8, true, false, 3, 0}}, -EINVAL},
        {"tx lanes ignored without tx", 8, 0, {{4, 8, false, true, 3, 0}}, 4},
        {"dual rx in single mode", 8, SPI_TX_DUAL, {{4, 8, false, true, 0, 2}}, -EINVAL},
        {"empty transfer", 32, 0, {{0, 32, true, true, 0, 0}}, 0},
    };
    // Shared by all transfers, as the contents do not matter here. The size covers the longest
    // transfer that is given a buffer, 5000 bytes; the one of 0x80000000 bytes has none.
    static uint8_t tx_data[8192];
    static uint8_t rx_data[8192];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = open_node();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write_setting(fd, SPI_IOC_WR_BITS_PER_WORD, c.device_bits), 0);
        ASSERT_EQ(write_setting(fd, SPI_IOC_WR_MODE32, c.device_mode), 0);
        std::vector<spi_ioc_transfer> xfers(c.xfers.size());
        for (size_t i = 0; i < xfers.size(); ++i) {
            const Xfer &x = c.xfers[i];
            xfers[i].tx_buf = x.tx ? reinterpret_cast<uintptr_t>(tx_data) : 0;
            xfers[i].rx_buf = x.rx ? reinterpret_cast<uintptr_t>(rx_data) : 0;
            xfers[i].len = x.len;
            // These messages take real time on the bus, so a high rate keeps the test short: the
            // longest accepted one, 8192 bytes, needs about 1.3 ms.
            xfers[i].speed_hz = 50000000;
            xfers[i].bits_per_word = x.bits;
            xfers[i].tx_nbits = x.tx_nbits;
            xfers[i].rx_nbits = x.rx_nbits;
        }
        EXPECT_EQ(outcome(ioctl(fd, message_request(xfers.size()), xfers.data())), c.expected);
        close(fd);
    }
}

// mkstemp replaces the X characters in place and creates the file, which is then removed so that
// the simulator starts from a path where nothing exists. The caller removes whatever is written
// there.
std::string temp_path(const char *stem)
{
    std::string path = std::string("/tmp/") + stem + "_XXXXXX";
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    close(fd);
    unlink(path.c_str());
    return path;
}

// A file that cannot be opened gives an empty string, so a record that was never written fails the
// comparison instead of stopping the test.
std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(spidev_sim_node, RecordHoldsEveryRequestAsOneLine)
{
    const std::string record_path = temp_path("sim_record");
    // Set before the open, which is when the settings are read. The failed open at the end is
    // expected in the same file, so a further open must add to the record and not start it again.
    setenv("SPI_SIM_RECORD", record_path.c_str(), 1);

    int fd = open_node();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(program_setup(fd), 0);
    EXPECT_EQ(read_setting(fd, SPI_IOC_RD_MAX_SPEED_HZ), 6000000u);
    ProgramMessage message;
    EXPECT_EQ(send_message(fd, &message), 1016);
    // A request that spidev does not know has no name to print, so the record is expected to show
    // its number in hex.
    EXPECT_EQ(outcome(ioctl(fd, TCGETS, message.header_rx)), -ENOTTY);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_BITS_PER_WORD, 12), -EINVAL);
    // Covers two details of the record: a transfer without a send buffer is written as "tx=-", and
    // speed and word size appear as the zeros that were passed, not as the device values used in
    // their place.
    spi_ioc_transfer receive_only{};
    receive_only.rx_buf = reinterpret_cast<uintptr_t>(message.payload_rx);
    receive_only.len = 4;
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &receive_only)), 4);
    EXPECT_EQ(close(fd), 0);
    setenv("SPI_SIM_ABSENT", "1", 1);
    EXPECT_EQ(open_node(), -1);

    const std::string fields = " speed_hz=6000000 delay_usecs=10 bits_per_word=32 cs_change=";
    const std::string zeros = " tx_nbits=0 rx_nbits=0 word_delay_usecs=0 pad=0 tx=";
    std::string payload_hex;
    for (int i = 0; i < 1000; ++i)
        payload_hex += "01";
    // Messages are numbered from 1 and their transfers from 0, so "1.1" is the payload of the
    // first message. The order of the lines must follow the calls above exactly, and reads are
    // recorded with the value they returned.
    const std::vector<std::string> expected = {
        "open /dev/spidev1.0 = " + std::to_string(fd),
        "ioctl SPI_IOC_WR_MODE 3 = 0",
        "ioctl SPI_IOC_WR_BITS_PER_WORD 32 = 0",
        "ioctl SPI_IOC_WR_MAX_SPEED_HZ 6000000 = 0",
        "ioctl SPI_IOC_WR_LSB_FIRST 0 = 0",
        "ioctl SPI_IOC_RD_MAX_SPEED_HZ 6000000 = 0",
        "message 1 transfers=2 = 1016",
        "transfer 1.0 len=16" + fields + "1" + zeros + "3412555585002211000000007856aaaa",
        "transfer 1.1 len=1000" + fields + "0" + zeros + payload_hex,
        "ioctl 0x5401 = -1 ENOTTY",
        "ioctl SPI_IOC_WR_BITS_PER_WORD 12 = -1 EINVAL",
        "message 2 transfers=1 = 4",
        "transfer 2.0 len=4 speed_hz=0 delay_usecs=0 bits_per_word=0 cs_change=0" + zeros + "-",
        "close " + std::to_string(fd),
        "open /dev/spidev1.0 = -1 ENOENT",
    };
    EXPECT_EQ(split_lines(file_text(record_path)), expected);
    unlink(record_path.c_str());
}

// A preloaded library replaces functions by symbol name, so each variant of open has to be
// replaced separately, and one that was forgotten would go to the real system. Every entry is
// tried both with the device present and with it absent.
TEST_F(spidev_sim_node, EveryOpenEntryPointReachesTheNode)
{
    const std::vector<std::pair<const char *, std::function<int()>>> entries = {
        {"open", [] { return open(NODE, O_RDWR); }},
        {"open64", [] { return open64(NODE, O_RDWR); }},
        {"openat", [] { return openat(AT_FDCWD, NODE, O_RDWR); }},
        {"openat64", [] { return openat64(AT_FDCWD, NODE, O_RDWR); }},
        {"__open_2", [] { return open_fortified(NODE, O_RDWR); }},
    };
    for (const auto &entry : entries) {
        SCOPED_TRACE(entry.first);
        // The previous round left the variable set. Switching it back and forth works because it
        // is looked at again on every open.
        unsetenv("SPI_SIM_ABSENT");
        int fd = entry.second();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_setting(fd, SPI_IOC_RD_BITS_PER_WORD), 8u);
        EXPECT_EQ(close(fd), 0);

        setenv("SPI_SIM_ABSENT", "1", 1);
        // Cleared so that the ENOENT checked below must come from this call and cannot be left
        // over from an earlier one.
        errno = 0;
        EXPECT_EQ(entry.second(), -1);
        EXPECT_EQ(errno, ENOENT);
    }
}

// After the first close the number must no longer belong to the simulator: the second close and
// the request both get the system's own answer. Nothing may open a descriptor between the close
// and the reopening, or the lowest free number would be a different one.
TEST_F(spidev_sim_node, ClosedDescriptorIsReleasedAndPassesToTheSystem)
{
    int fd = open_node();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(outcome(close(fd)), -EBADF);
    uint8_t mode = 0;
    // A user-mode emulator refuses the spidev request itself before the kernel sees the descriptor.
    int expected = std::string(SPI_JITTER_EMULATOR).empty() ? -EBADF : -ENOSYS;
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_RD_MODE, &mode)), expected);
    int again = open_node();
    EXPECT_EQ(again, fd);          // lowest free number, as a real open gives
    close(again);
}

TEST_F(spidev_sim_node, RefusedRequestAloneFailsWithEinval)
{
    struct Case {
        const char *refuse;
        // A failing step is expected to be the only one affected. For the last case the mask is 8
        // + 1 = 9, so steps 0 and 3 fail while 1, 2 and the message succeed.
        unsigned failing_steps;        // bit 0..3 the set-up requests, bit 4 the message
    };
    const Case cases[] = {
        {"SPI_IOC_WR_MODE", 1u << 0},         {"SPI_IOC_WR_BITS_PER_WORD", 1u << 1},
        {"SPI_IOC_WR_MAX_SPEED_HZ", 1u << 2}, {"SPI_IOC_WR_LSB_FIRST", 1u << 3},
        {"SPI_IOC_MESSAGE", 1u << 4},         {"SPI_IOC_RD_MODE", 0},
        {"SPI_IOC_WR_LSB_FIRST,SPI_IOC_WR_MODE", (1u << 3) | (1u << 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refuse);
        setenv("SPI_SIM_REFUSE", c.refuse, 1);
        int fd = open_node();
        ASSERT_GE(fd, 0);
        const unsigned long steps[] = {SPI_IOC_WR_MODE, SPI_IOC_WR_BITS_PER_WORD,
                                       SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_WR_LSB_FIRST};
        const uint32_t values[] = {3, 32, 6000000, 0};
        // The steps are sent one by one and not through program_setup, which would stop at the
        // first refusal and hide the results of the later ones.
        for (int step = 0; step < 4; ++step)
            EXPECT_EQ(write_setting(fd, steps[step], values[step]),
                      ((c.failing_steps >> step) & 1u) ? -EINVAL : 0)
                << "step " << step;
        ProgramMessage message;
        // Succeeds even where the word size or speed was refused, because each transfer carries
        // its own 32 bits and 6 MHz.
        EXPECT_EQ(send_message(fd, &message), ((c.failing_steps >> 4) & 1u) ? -EINVAL : 1016);
        close(fd);
    }
}

// Failed messages are counted as well: with "2,4" the fourth call fails, although it is only the
// third that could have succeeded. Opening the node again starts the count at 1, so its second
// message fails once more.
TEST_F(spidev_sim_node, NamedMessagesFailWithEioCountedSinceOpen)
{
    setenv("SPI_SIM_FAIL_MESSAGE", "2,4", 1);
    int fd = open_node();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(program_setup(fd), 0);
    ProgramMessage message;
    std::vector<int> results;
    for (int i = 0; i < 5; ++i)
        results.push_back(send_message(fd, &message));
    EXPECT_EQ(results, (std::vector<int>{1016, -EIO, 1016, -EIO, 1016}));
    close(fd);

    fd = open_node();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(program_setup(fd), 0);
    EXPECT_EQ(send_message(fd, &message), 1016);
    EXPECT_EQ(send_message(fd, &message), -EIO);
    close(fd);
}

TEST_F(spidev_sim_node, ControllerWordSizesComeFromSettings)
{
    // The list replaces the built-in word sizes and does not add to them, which is why 16 and 32
    // are refused below.
    setenv("SPI_SIM_BITS", "8,9", 1);
    int fd = open_node();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_BITS_PER_WORD, 32), -EINVAL);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_BITS_PER_WORD, 16), -EINVAL);
    EXPECT_EQ(write_setting(fd, SPI_IOC_WR_BITS_PER_WORD, 9), 0);
    uint8_t data[4] = {};
    spi_ioc_transfer x{};
    x.tx_buf = reinterpret_cast<uintptr_t>(data);
    x.len = 3;                     // 9-bit words travel in 2 bytes each
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &x)), -EINVAL);
    x.len = 4;
    EXPECT_EQ(outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &x)), 4);
    close(fd);
}

// Opens the node in a child with one setting and returns its exit status and stderr.
std::pair<int, std::string> open_in_child(const char *name, const char *value)
{
    // Works in a forked child because a malformed setting ends the whole process. If the open
    // returns, the child leaves with 0, so that status means the setting was accepted, and -1
    // stands for a child ended by a signal. _exit keeps the child from running the exit handlers
    // it inherited from the test runner.
    int err_pipe[2];
    EXPECT_EQ(pipe(err_pipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], STDERR_FILENO);
        setenv(name, value, 1);
        open(NODE, O_RDWR);
        _exit(0);
    }
    close(err_pipe[1]);
    std::string err = read_all(err_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST_F(spidev_sim_node, MalformedSettingEndsTheProcessAtOpen)
{
    // The cases mark the edges of each format: an empty item after a comma is refused, message
    // numbers start at 1, a stall needs both numbers and no sign, and word sizes lie between 1 and
    // 32.
    const std::pair<const char *, const char *> cases[] = {
        {"SPI_SIM_ABSENT", "yes"},
        {"SPI_SIM_REFUSE", "SPI_IOC_WR_SPEED"},
        {"SPI_SIM_REFUSE", "SPI_IOC_WR_MODE,"},
        {"SPI_SIM_FAIL_MESSAGE", "0"},
        {"SPI_SIM_FAIL_MESSAGE", "2,x"},
        {"SPI_SIM_STALL", "3"},
        {"SPI_SIM_STALL", "3:"},
        {"SPI_SIM_STALL", "0:500"},
        {"SPI_SIM_STALL", "2:-5"},
        {"SPI_SIM_BITS", "0"},
        {"SPI_SIM_BITS", "8,33"},
        {"SPI_SIM_RECORD", "/nonexistent/dir/record"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + "=" + c.second);
        auto [status, err] = open_in_child(c.first, c.second);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(err, std::string("spidev_sim: bad ") + c.first + "=" + c.second + "\n");
    }
}

TEST_F(spidev_sim_node, McuAnswersHeadersWithStatusAndPayloadsWithThePreviousPayload)
{
    int fd = open_node();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(program_setup(fd), 0);

    // The reply lags one message behind: the header reports length and byte sum of the payload
    // before it, and the payload reply is that earlier payload. The first message therefore sees
    // zeros. Its 1,000 bytes of 1 make length and sum equal, so the two fields are told apart only
    // by the fourth message, which reports 8 and 1308.
    ProgramMessage first;
    ASSERT_EQ(send_message(fd, &first), 1016);
    EXPECT_EQ(le32(first.header_rx + 0), 1u);              // message counter
    EXPECT_EQ(le32(first.header_rx + 4), 0u);              // no payload before
    EXPECT_EQ(le32(first.header_rx + 8), 0u);
    EXPECT_EQ(le32(first.header_rx + 12), STATUS_MARKER);
    EXPECT_EQ(std::vector<uint8_t>(first.payload_rx, first.payload_rx + 1000), std::vector<uint8_t>(1000, 0));

    ProgramMessage second;
    for (int i = 0; i < 1000; ++i)
        second.payload_tx[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(send_message(fd, &second), 1016);
    EXPECT_EQ(le32(second.header_rx + 0), 2u);
    EXPECT_EQ(le32(second.header_rx + 4), 1000u);          // the first payload: 1000 bytes of 1
    EXPECT_EQ(le32(second.header_rx + 8), 1000u);
    EXPECT_EQ(std::vector<uint8_t>(second.payload_rx, second.payload_rx + 1000),
              std::vector<uint8_t>(1000, 0x01));

    // A short header gets the start of the frame; a short payload the start of the last one.
    ProgramMessage third;
    third.xfers[0].len = 8;
    third.xfers[1].len = 8;
    for (int i = 0; i < 8; ++i)
        third.payload_tx[i] = static_cast<uint8_t>(0xa0 + i);
    // A pattern that the device does not send, so that bytes past the 8 requested can be seen to
    // have stayed as they were.
    std::memset(third.header_rx, 0xee, sizeof third.header_rx);
    ASSERT_EQ(send_message(fd, &third), 16);
    EXPECT_EQ(le32(third.header_rx + 0), 3u);
    EXPECT_EQ(le32(third.header_rx + 4), 1000u);
    EXPECT_EQ(le32(third.header_rx + 8), 0xeeeeeeeeu);     // beyond the transfer: untouched
    EXPECT_EQ(std::vector<uint8_t>(third.payload_rx, third.payload_rx + 8),
              std::vector<uint8_t>(second.payload_tx, second.payload_tx + 8));

    ProgramMessage fourth;
    ASSERT_EQ(send_message(fd, &fourth), 1016);
    EXPECT_EQ(le32(fourth.header_rx + 4), 8u);
    EXPECT_EQ(le32(fourth.header_rx + 8), 1308u);          // 0xa0 + ... + 0xa7
    std::vector<uint8_t> expected(third.payload_tx, third.payload_tx + 8);
    expected.resize(1000, 0);                               // longer than what it holds: zeros
    EXPECT_EQ(std::vector<uint8_t>(fourth.payload_rx, fourth.payload_rx + 1000), expected);
    close(fd);

    // Opening again must start the device afresh: the counter is back at 1 and the payload sent
    // before the close is forgotten.
    fd = open_node();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(program_setup(fd), 0);
    ProgramMessage after_reopen;
    ASSERT_EQ(send_message(fd, &after_reopen), 1016);
    EXPECT_EQ(le32(after_reopen.header_rx + 0), 1u);
    EXPECT_EQ(le32(after_reopen.header_rx + 4), 0u);
    close(fd);
}

// Two counts run side by side here. The failed message takes number 2 in the simulator's own
// numbering, but the device never sees it, so the third call finds the header counter at 2. The
// receive buffer keeps its filler because a failed message stores nothing.
TEST_F(spidev_sim_node, FailedMessageLeavesBuffersAndMcuAlone)
{
    setenv("SPI_SIM_FAIL_MESSAGE", "2", 1);
    int fd = open_node();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(program_setup(fd), 0);
    ProgramMessage message;
    ASSERT_EQ(send_message(fd, &message), 1016);
    std::memset(message.header_rx, 0xee, sizeof message.header_rx);
    ASSERT_EQ(send_message(fd, &message), -EIO);
    EXPECT_EQ(std::vector<uint8_t>(message.header_rx, message.header_rx + 16), std::vector<uint8_t>(16, 0xee));
    ASSERT_EQ(send_message(fd, &message), 1016);
    EXPECT_EQ(le32(message.header_rx), 2u);                 // the MCU saw two headers
    close(fd);
}

TEST_F(spidev_sim_node, LoopbackModeReceivesWhatWasSent)
{
    int fd = open_node();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(program_setup(fd), 0);
    // A mode write replaces the whole mode, so the clock mode set up before has to be named again
    // beside the loop flag.
    ASSERT_EQ(write_setting(fd, SPI_IOC_WR_MODE, SPI_MODE_3 | SPI_LOOP), 0);
    ProgramMessage message;
    for (int i = 0; i < 1000; ++i)
        message.payload_tx[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(send_message(fd, &message), 1016);
    EXPECT_EQ(0, std::memcmp(message.header_rx, message.header_tx, 16));
    EXPECT_EQ(0, std::memcmp(message.payload_rx, message.payload_tx, 1000));
    close(fd);
}

// ---------------------------------------------------------------------------------------------
// Real-time bus wait.

std::atomic<int> g_sigusr1_count{0};

// Runs in the sender thread while the test thread later reads the count, hence an atomic and not
// the plain counter used for SIGINT.
void count_sigusr1(int)
{
    g_sigusr1_count.fetch_add(1);
}

// First field of /proc/self/task/TID/syscall: the number of the call the thread is blocked in.
long blocked_syscall(pid_t tid)
{
    // For a running thread the file holds a word and not a number, so the read fails and gives -1,
    // as does a thread that no longer exists. Callers can therefore poll until the number they
    // wait for appears.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    return in ? number : -1;
}

TEST_F(spidev_sim_node, RealTimeMessageWaitsInPpollThroughSignals)
{
    if (!std::string(SPI_JITTER_EMULATOR).empty())
        GTEST_SKIP() << "an emulator's threads and system calls are not the test's own";
    setenv("SPI_SIM_STALL", "1:1000000", 1);     // one second more, long enough to be seen
    int fd = open_node();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(program_setup(fd), 0);

    struct sigaction action{}, previous{};
    action.sa_handler = count_sigusr1;            // no SA_RESTART: a sleep would end with EINTR
    sigaction(SIGUSR1, &action, &previous);
    g_sigusr1_count = 0;

    // Stays 0 until the sender has stored its kernel thread id, which is what the /proc path needs
    // and which pthread_self would not give. The polling loop skips the lookup until then.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    int result = 0;
    // Taken before the thread starts, so the measured time includes the whole message and the
    // lower bound at the end holds however late the thread is scheduled.
    uint64_t start_ns = read_clock_ns(CLOCK_MONOTONIC);
    std::thread sender([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        ProgramMessage message;
        result = send_message(fd, &message);
        done = true;
    });
    pthread_t sender_handle = sender.native_handle();

    bool seen_in_ppoll = false;
    // Ends also when the message is done, so a wait that does not use ppoll makes the expectation
    // below fail and does not hang the test.
    while (!done && !seen_in_ppoll) {
        seen_in_ppoll = tid != 0 && blocked_syscall(tid) == SYS_ppoll;
        if (!seen_in_ppoll)
            usleep(1000);
    }
    // Sent only after the thread was seen blocked, so the signal interrupts the wait itself and
    // not the set-up before it.
    if (seen_in_ppoll)
        pthread_kill(sender_handle, SIGUSR1);
    sender.join();
    uint64_t elapsed_ns = read_clock_ns(CLOCK_MONOTONIC) - start_ns;
    // Restored after the join, because the signal's default action would end the process if it
    // were still to be delivered.
    sigaction(SIGUSR1, &previous, nullptr);
    close(fd);

    EXPECT_TRUE(seen_in_ppoll);
    EXPECT_EQ(g_sigusr1_count.load(), 1);
    EXPECT_EQ(result, 1016);                      // the signal did not cut the transfer short
    // One second of stall plus the normal bus time, 1,001,374,668 ns. A wait that started over
    // with nothing left, or ended at the signal, would fall below it.
    EXPECT_GE(elapsed_ns, 1000000000ull + PROGRAM_MESSAGE_NS);
}

// ---------------------------------------------------------------------------------------------
// Virtual clock, through the probe.

TEST(spidev_sim_clock, VirtualSleepsMoveTimeToTheDeadlineOrByTheInterval)
{
    // Readings cost nothing without SPI_SIM_CLOCK_READ_NS, so "mono" shows the effect of the
    // sleeps alone: 2,500,000 ns to the first deadline, nothing for the one already passed, then
    // 1,500 for the interval. Time must never move backwards to an earlier deadline.
    ProbeResult run = run_probe({"SPI_SIM_CLOCK=virtual"},
                                {"mono", "until:1000002500000", "mono", "until:1000001000000", "mono",
                                 "sleep:1500", "mono", "sleep:0", "mono", "bad_sleep", "mono"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, probe_lines({{"mono", START_NS},
                                    {"until:1000002500000", 0},
                                    {"mono", START_NS + 2500000},
                                    {"until:1000001000000", 0},      // passed: at once
                                    {"mono", START_NS + 2500000},
                                    {"sleep:1500", 0},
                                    {"mono", START_NS + 2501500},
                                    {"sleep:0", 0},
                                    {"mono", START_NS + 2501500},
                                    {"bad_sleep", EINVAL},
                                    {"mono", START_NS + 2501500}}));
}

// A refused message puts no bits on the bus, so its own time is zero, but a stall given for it
// still counts. Message 2 therefore adds 200 us and message 3, which has no stall, adds nothing.
TEST(spidev_sim_clock, MessagesAdvanceTimeByBusTimeFailingOnesByTheirStallOnly)
{
    ProbeResult run = run_probe({"SPI_SIM_CLOCK=virtual", "SPI_SIM_FAIL_MESSAGE=2,3", "SPI_SIM_STALL=2:200"},
                                {"open", "setup", "mono", "message", "mono", "message", "mono", "message",
                                 "mono"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, probe_lines({{"open", 0},
                                    {"setup", 0},
                                    {"mono", START_NS},
                                    {"message", 1016},
                                    {"mono", START_NS + PROGRAM_MESSAGE_NS},
                                    {"message", -EIO},
                                    {"mono", START_NS + PROGRAM_MESSAGE_NS + 200000},
                                    {"message", -EIO},
                                    {"mono", START_NS + PROGRAM_MESSAGE_NS + 200000}}));
}

// Two entries for the same message add up, so message 2 gets 500 + 1 = 501 us. Message 3 adds 7
// more, which makes the 508 us that stay in all later readings, message 4 adding none.
TEST(spidev_sim_clock, StallAddsToTheNamedMessagesOnly)
{
    ProbeResult run = run_probe({"SPI_SIM_CLOCK=virtual", "SPI_SIM_STALL=2:500,3:7,2:1"},
                                {"open", "setup", "message", "mono", "message", "mono", "message", "mono",
                                 "message", "mono"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, probe_lines({{"open", 0},
                                    {"setup", 0},
                                    {"message", 1016},
                                    {"mono", START_NS + PROGRAM_MESSAGE_NS},
                                    {"message", 1016},
                                    {"mono", START_NS + 2 * PROGRAM_MESSAGE_NS + 501000},
                                    {"message", 1016},
                                    {"mono", START_NS + 3 * PROGRAM_MESSAGE_NS + 508000},
                                    {"message", 1016},
                                    {"mono", START_NS + 4 * PROGRAM_MESSAGE_NS + 508000}}));
}

// The script leaves out "setup" on purpose, so the device still has the speed it had at open when
// the first transfer asks for 0.
TEST(spidev_sim_clock, TransferDefaultsToTheDeviceSpeed)
{
    // 16 bytes at the device's 1 MHz, then at 3 MHz (42,666.7 ns rounded up), plus the pause.
    ProbeResult run = run_probe({"SPI_SIM_CLOCK=virtual"},
                                {"open", "xfer:16:0:0", "mono", "xfer:16:3000000:5", "mono"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, probe_lines({{"open", 0},
                                    {"xfer:16:0:0", 16},
                                    {"mono", START_NS + 128000},
                                    {"xfer:16:3000000:5", 16},
                                    {"mono", START_NS + 128000 + 42667 + 5000}}));
}

// A reading of either clock moves both, which is why the crossed commands give 14 and not 7. The
// last command shows that a newly started thread is charged in the same way.
TEST(spidev_sim_clock, EveryReadingCostsTheConfiguredTimeOnBothClocks)
{
    ProbeResult run = run_probe({"SPI_SIM_CLOCK=virtual", "SPI_SIM_CLOCK_READ_NS=7"},
                                {"mono_step", "cpu_step", "mono_across_cpu", "cpu_across_mono",
                                 "mono_across_sleep", "cpu_across_sleep", "cpu_step_in_thread"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, probe_lines({{"mono_step", 7},
                                    {"cpu_step", 7},
                                    {"mono_across_cpu", 14},
                                    {"cpu_across_mono", 14},
                                    {"mono_across_sleep", 107},      // read cost and interval
                                    {"cpu_across_sleep", 7},         // sleeping is no CPU time
                                    {"cpu_step_in_thread", 7}}));
}

// The signal is raised once, at the given sleep: the third sleep completes and the handler count
// stays at 1. The same script runs on both clocks, since the count of sleeps must not depend on
// which one is used.
TEST(spidev_sim_clock, SigintAtTheNthSleepRunsTheHandlerAndReturnsEintr)
{
    const std::vector<std::string> script = {"handler", "sleep:1000", "hits", "sleep:1000", "hits",
                                             "sleep:1000", "hits"};
    const std::string expected =
        probe_lines({{"handler", 0}, {"sleep:1000", 0}, {"hits", 0}, {"sleep:1000", EINTR},
                     {"hits", 1}, {"sleep:1000", 0}, {"hits", 1}});
    for (const char *clock : {"SPI_SIM_CLOCK=virtual", "SPI_SIM_CLOCK=real"}) {
        SCOPED_TRACE(clock);
        ProbeResult run = run_probe({clock, "SPI_SIM_SIGINT_AT_SLEEP=2"}, script);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(run.out, expected);
    }
    // The interrupted sleep takes no simulated time; a relative one has all of it left.
    ProbeResult run = run_probe({"SPI_SIM_CLOCK=virtual", "SPI_SIM_SIGINT_AT_SLEEP=1"},
                                {"handler", "until:1000005000000", "mono"});
    EXPECT_EQ(run.out, probe_lines({{"handler", 0}, {"until:1000005000000", EINTR}, {"mono", START_NS}}));
    run = run_probe({"SPI_SIM_CLOCK=virtual", "SPI_SIM_SIGINT_AT_SLEEP=1"}, {"handler", "sleep_left:2500"});
    EXPECT_EQ(run.out, probe_lines({{"handler", 0}, {"sleep_left:2500", 2500}}));
    // An ignored signal does not end a sleep.
    run = run_probe({"SPI_SIM_CLOCK=virtual", "SPI_SIM_SIGINT_AT_SLEEP=1"}, {"ignore", "sleep:2500", "mono"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, probe_lines({{"ignore", 0}, {"sleep:2500", 0}, {"mono", START_NS + 2500}}));
}

// The final reading still shows the start value, so neither reading nor sleeping on the wall clock
// may move the simulated one.
TEST(spidev_sim_clock, OtherClocksKeepRealTime)
{
    ProbeResult run = run_probe({"SPI_SIM_CLOCK=virtual"},
                                {"realtime_is_wall_clock", "realtime_sleep", "mono"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, probe_lines({{"realtime_is_wall_clock", 1}, {"realtime_sleep", 0}, {"mono", START_NS}}));
}

// Simulated sleeps of different threads follow one another and do not overlap, so the total is 4 x
// 20,000 x 1,000 = 80,000,000 ns. An update lost between threads would leave the clock short of
// it.
TEST(spidev_sim_clock, ConcurrentSleepsAddUpExactly)
{
    ProbeResult run = run_probe({"SPI_SIM_CLOCK=virtual"}, {"threads:4:20000:1000", "mono"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, probe_lines({{"threads:4:20000:1000", 0}, {"mono", START_NS + 4ull * 20000 * 1000}}));
}

// These settings are read when the library is loaded, so the process ends before the probe runs a
// command and stdout stays empty. Settings of the node are checked later, at the open.
TEST(spidev_sim_clock, MalformedClockSettingEndsTheProcessAtLoad)
{
    const char *const cases[] = {"SPI_SIM_CLOCK=fast", "SPI_SIM_CLOCK_READ_NS=-1",
                                 "SPI_SIM_CLOCK_READ_NS=1e3", "SPI_SIM_SIGINT_AT_SLEEP=0"};
    for (const char *setting : cases) {
        SCOPED_TRACE(setting);
        ProbeResult run = run_probe({setting}, {"mono"});
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string("spidev_sim: bad ") + setting + "\n");
    }
}

} // namespace
