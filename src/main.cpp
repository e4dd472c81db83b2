#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat_clock.hpp"
#include "program_facts.hpp"
#include "spi_mcu.hpp"
#include "trace.hpp"

// Stack of the test thread, bytes. Locking memory locks a thread's whole stack mapping, and the
// default 8 MiB alone would fill an unprivileged user's default memory-lock limit; the cycle and
// the save need a few KiB.
#define TEST_STACK_SIZE (size_t{256} * 1024)
// Stack below the cycle's frame that is touched before the first period, bytes.
#define TEST_STACK_TOUCH_SIZE (size_t{64} * 1024)
// The sanitizers reserve terabytes of shadow memory, which locking would try to make resident; their
// builds run unlocked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TEST_LOCK_MEMORY 0
#else
#define TEST_LOCK_MEMORY 1
#endif
// Exit statuses beside 0 (a complete run) and 1 (the thread set-up, the trace buffer or the save
// failed, or the device is in use).
#define TEST_EXIT_USAGE 2            // an argument other than --help or --version
#define TEST_EXIT_EXCHANGE_FAILED 3  // the device was not set up, or a period's exchange failed

#define TEST_USAGE "Usage: spi_jitter [--help | --version]\n"
static const char TEST_HELP[] =
    TEST_USAGE
    "Exchanges a 16-byte header and 1,000 bytes with the MCU over " SPI_DEVICE " every\n"
    "2,500 us from a SCHED_FIFO thread at priority 55 and writes the execution time and\n"
    "jitter (the time between the ends of this and the previous exchange, less 2,500 us)\n"
    "of every period to " TRACE_FILE_NAME " in the current directory. The run ends\n"
    "on SIGINT (Ctrl-C), SIGTERM or SIGHUP, or when the 2 MiB trace is full.\n"
    "\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Exit status: 0 a complete run; 1 the real-time thread, the trace buffer or the save\n"
    "failed, or another process has the device; 2 bad usage; 3 the device was not set up\n"
    "or a period's exchange failed.\n"
    "See spi_jitter(1).\n";

// 1 = keep running, 0 = stop. Cleared by the signal handler and by the cycle on a full trace.
std::atomic<int8_t> run_flag;
static_assert(std::atomic<int8_t>::is_always_lock_free, "run_flag is stored from a signal handler");

static TraceHandle g_trace;
static TraceJitter g_t_jitter;
// Result of the test thread's trace_jitter_save; read by main after the join.
static int32_t g_save_result;
// Whether the cycle started: a trace that cannot be made ready stops the program before it. Set by
// the test thread, read by main after the join.
static bool g_is_run_started;
// Periods run, and those whose exchange failed; counted by the test thread, read by main after the
// join.
static uint32_t g_period_count;
static uint32_t g_failed_period_count;
// Result of the last period's exchange, -1 when none ran; set by the test thread after the loop.
static int32_t g_last_exchange_result = -1;

// The main thread, and the test thread, to which a stop signal that reaches main is passed on from
// the thread's creation until it has saved the trace (g_is_passing_on_signals). Both are set before
// main unblocks the stop signals.
static pthread_t g_main_thread;
static pthread_t g_test_thread;
static std::atomic<bool> g_is_passing_on_signals;

// Status flags of standard output as found, and those it takes once a stop is asked for (with
// O_NONBLOCK), or -1 where a write never waits (a regular file, /dev/null).
static int g_console_flags;
static int g_console_stop_flags = -1;
// Whether standard output's open file description is shared with other processes, so that the
// flags set at the stop are put back before the end.
static bool g_is_console_shared;

// Runs on whichever thread the signal reaches, possibly inside that thread's stdio call, so the
// line is formatted by hand and goes out in one write().
static void signal_handle(int sig)
{
    int saved_errno = errno;
    // Only on the test thread does the signal cut short the sleep or a console write that waits; one
    // sent to main (tgkill, as some supervisors do) goes on to it, which stops the run and writes the
    // line.
    if (g_is_passing_on_signals && pthread_equal(pthread_self(), g_main_thread) != 0
        && pthread_kill(g_test_thread, sig) == 0) {
        errno = saved_errno;
        return;
    }
    // The stop first, then the console. A console that takes nothing (a pipe nobody reads, a serial
    // line held by XOFF) must hold up neither this handler nor the run's end: from now on what it
    // cannot take at once is dropped, and a write already waiting in it returns, as this signal
    // restarts it.
    run_flag = 0;
    if (g_console_stop_flags >= 0)
        fcntl(STDOUT_FILENO, F_SETFL, g_console_stop_flags);
    char line[32] = "[WARN] sig = ";
    size_t len = sizeof "[WARN] sig = " - 1;
    char digits[12];
    size_t n_digits = 0;
    unsigned value = static_cast<unsigned>(sig);
    do {
        digits[n_digits++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n_digits > 0)
        line[len++] = digits[--n_digits];
    line[len++] = '\n';
    ssize_t ignored = write(STDOUT_FILENO, line, len);
    (void)ignored;
    errno = saved_errno;
}

// The signals that end a run.
static const int TEST_STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Blocks (SIG_BLOCK) or unblocks (SIG_UNBLOCK) the stop signals in the calling thread.
static void mask_stop_signals(int how)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : TEST_STOP_SIGNALS)
        sigaddset(&signals, sig);
    pthread_sigmask(how, &signals, nullptr);
}

// Readies standard output for the stop's switch to non-blocking writes. Only pipes, sockets and
// terminals can make a write wait. A pipe or a terminal is opened anew, so that the switch lands
// on a description of this process's own and not on the one the shell and other programs share;
// a socket cannot be, and its shared description is switched and put back at the end.
static void console_prepare(void)
{
    struct stat st{};
    bool is_terminal = isatty(STDOUT_FILENO) != 0;
    if (fstat(STDOUT_FILENO, &st) != 0
        || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || is_terminal))
        return;
    // O_NONBLOCK keeps the open from waiting for a reader or a carrier; it is cleared below.
    int fd = -1;
    if (!S_ISSOCK(st.st_mode))
        fd = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    g_is_console_shared = fd < 0 || dup2(fd, STDOUT_FILENO) < 0;
    if (fd >= 0)
        close(fd);
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0)
        return;
    g_console_flags = g_is_console_shared ? flags : flags & ~O_NONBLOCK;
    if (!g_is_console_shared)
        fcntl(STDOUT_FILENO, F_SETFL, g_console_flags);
    g_console_stop_flags = g_console_flags | O_NONBLOCK;
}

// Writes a zero into every page of [p, p + size), which must hold zeros, so that none of them
// faults in a measured period. A read would not do: on a fresh anonymous page it maps the shared
// zero page, and the first write still faults.
static void touch_pages(uint8_t *p, size_t size)
{
    size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t offset = 0; offset < size; offset += page_size)
        *static_cast<volatile uint8_t *>(p + offset) = 0;
}

// Not inlined, so that the touched pages lie below the cycle's own frame, where its calls run.
[[gnu::noinline]] static void touch_stack(void)
{
    uint8_t below[TEST_STACK_TOUCH_SIZE];
    touch_pages(below, sizeof below);
}

static void *spi_mcu_test(void *arg)
{
    (void)arg;
    // main blocks the stop signals while this thread runs, so that they reach it here, where they
    // cut short the sleep and a console write that waits.
    mask_stop_signals(SIG_UNBLOCK);
    // Here rather than in main, so that a thread that cannot be created leaves no file behind; and
    // before the first period, so that a directory the trace cannot be saved in ends the program
    // before the run instead of losing the run at its end.
    if (trace_jitter_prepare(&g_trace) != 0) {
        g_save_result = -1;
        g_is_passing_on_signals = false;
        return nullptr;
    }
    g_is_run_started = true;
    // Before the first period, so that no page fault lands in a measured one: locking makes every
    // page resident now and every later mapping (the save's) at once. It is done here rather than in
    // main so that a failed thread set-up keeps its console lines. Without the right to lock, the
    // touched pages are still resident for the run unless the system runs short of memory.
    if (TEST_LOCK_MEMORY && mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        fputs("[WARN] mlockall(): memory not locked, periods may take page faults\n", stdout);
    touch_stack();
    touch_pages(g_trace.p, TRACE_MEM_SIZE);

    uint64_t time_base = clk_now_us();
    uint64_t time_next_wake = time_base + TEST_PERIOD_US;
    g_t_jitter.timestamp_us_last = time_base;

    // Outside the loop, so that the last period's result is known after it.
    int32_t exchange_result = -1;
    while (run_flag != 0) {
        int32_t ret = clk_sleep_until_us(time_next_wake);
        if (ret == EINTR)
            continue;
        // One period per completed sleep keeps the deadlines on the grid time_base + k * period:
        // after an overrun the passed deadlines return at once until the cycle has caught up.
        time_next_wake += TEST_PERIOD_US;
        t_jitter_begin(&g_t_jitter, clk_now_us());
        exchange_result = spi_mcu_output_test();
        uint64_t time_now = clk_now_us();
        t_jitter_end(&g_t_jitter, time_now);
        t_jitter_stat(&g_t_jitter, time_now, TEST_PERIOD_US);
        if (trace_jitter_flush(&g_trace, &g_t_jitter) != 0) {
            run_flag = 0;
            fputs("[WARN] too long trace_jitter.csv! exit...\n", stdout);
        }
        // Counted outside the measured stretch; the console line about them comes after the run.
        g_period_count++;
        if (exchange_result < 0)
            g_failed_period_count++;
    }
    g_last_exchange_result = exchange_result;
    g_save_result = trace_jitter_save(&g_trace, &g_t_jitter);
    // From here a signal is main's to handle, and its line comes after the run.
    g_is_passing_on_signals = false;
    return nullptr;
}

// pthread calls return the error number instead of setting errno, which perror reads.
static void thread_setup_failed(const char *call, int err, pthread_attr_t *attr)
{
    errno = err;
    perror(call);
    if (attr != nullptr)
        pthread_attr_destroy(attr);
    exit(1);
}

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed, so that no later open
// lands on one of them: the device on descriptor 1 would take every console line as a transfer.
// Returns 0, or -1 when one cannot be opened.
static int32_t open_standard_descriptors(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free descriptor, and the ones below fd are open by now.
        if (open("/dev/null", O_RDWR) != fd)
            return -1;
    }
    return 0;
}

// The text is all that was asked for: one that does not reach standard output fails the call.
static int answered_with_text(void)
{
    if (fflush(stdout) == 0 && ferror(stdout) == 0)
        return 0;
    fprintf(stderr, "spi_jitter: cannot write to standard output: %s\n", strerror(errno));
    return 1;
}

// Returns -1 when the run is to start (no argument), or the exit status to leave with at once.
static int answer_arguments(int argc, char **argv)
{
    if (argc <= 1)
        return -1;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(TEST_HELP, stdout);
        return answered_with_text();
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("spi_jitter %s\n", SPI_JITTER_VERSION);
        return answered_with_text();
    }
    fputs(TEST_USAGE, stderr);
    return TEST_EXIT_USAGE;
}

// Says after the run how many periods failed when the device was not set up or an exchange
// failed, and returns the exit status that tells it (0 when neither happened).
static int report_failed_periods(bool is_device_set_up)
{
    if (is_device_set_up && g_failed_period_count == 0)
        return 0;
    if (is_device_set_up)
        printf("[ERROR] %" PRIu32 " of %" PRIu32 " periods failed\n", g_failed_period_count,
               g_period_count);
    else
        printf("[ERROR] device not set up, %" PRIu32 " of %" PRIu32 " periods failed\n",
               g_failed_period_count, g_period_count);
    return TEST_EXIT_EXCHANGE_FAILED;
}

// The run cannot tell what the MCU did with the data; what an absent MCU or a broken MISO line gives
// back, every byte one level, it can tell from the last exchange that the buffers still hold.
static void report_stuck_answer(void)
{
    if (g_last_exchange_result <= 0)
        return;
    int32_t stuck = spi_mcu_stuck_rx_byte();
    if (stuck >= 0)
        printf("[WARN] no answer from the MCU: the last exchange received only 0x%02X (MISO line "
               "open or shorted?)\n",
               static_cast<unsigned>(stuck));
}

int main(int argc, char **argv)
{
    // First of all: every later open, the device's included, may rely on getting a descriptor
    // above 2.
    if (open_standard_descriptors() != 0) {
        fputs("[ERROR] open(/dev/null)\n", stdout);
        exit(1);
    }
    int answered = answer_arguments(argc, argv);
    if (answered >= 0)
        return answered;

    pthread_t thread{};
    pthread_attr_t attr;
    sched_param param{};

    run_flag = 1;
    // Lines reach a pipe (spi_jitter | tee run.log) as they are written, in order with the signal
    // handler's direct writes; and a reader that goes away must not kill the run before the trace
    // is saved.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    console_prepare();
    signal(SIGPIPE, SIG_IGN);
    // Beyond the file-size limit (ulimit -f) a write then fails with EFBIG, which the save reports,
    // instead of the signal ending the process in the middle of the save.
    signal(SIGXFSZ, SIG_IGN);
    fputs("[INFO] Start\n", stdout);

    int32_t spi_result = spi_mcu_init();
    // Another run has the device: this one may neither disturb it nor touch its files.
    if (spi_result == SPI_MCU_INIT_LOCK_FAILED)
        exit(1);
    bool is_device_set_up = spi_result == 0;
    signal(SIGINT, signal_handle);
    signal(SIGTERM, signal_handle);
    // A hang-up (the ssh session to the board drops) ends the run as Ctrl-C does, unless the run
    // was started to outlive it (nohup), which leaves the signal ignored.
    struct sigaction hangup{};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
        signal(SIGHUP, signal_handle);
    // Whatever mask the program was started with (a supervisor may block them), the test thread
    // unblocks the stop signals, and main unblocks them once the thread is created and passes on to
    // it what reaches main; one that comes before the thread runs waits for it.
    mask_stop_signals(SIG_BLOCK);

    if (trace_init(&g_trace) != 0) {
        fputs("[ERROR] trace_init(): cannot allocate the trace buffer\n", stdout);
        exit(1);
    }
    t_jitter_init(&g_t_jitter);

    pthread_attr_init(&attr);
    int err = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    if (err != 0)
        thread_setup_failed("pthread_attr_setschedpolicy", err, &attr);
    err = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (err != 0)
        thread_setup_failed("pthread_attr_setinheritsched", err, &attr);
    param.sched_priority = TEST_PRIO;
    err = pthread_attr_setschedparam(&attr, &param);
    if (err != 0)
        thread_setup_failed("pthread_attr_setschedparam", err, &attr);
    err = pthread_attr_setstacksize(&attr, TEST_STACK_SIZE);
    // cppcheck-suppress knownConditionTrueFalse ; it takes the call for one that cannot fail
    if (err != 0)
        thread_setup_failed("pthread_attr_setstacksize", err, &attr);
    // Before the thread runs, which reads them in its handler and clears the flag at its end.
    g_main_thread = pthread_self();
    g_is_passing_on_signals = true;
    err = pthread_create(&thread, &attr, spi_mcu_test, nullptr);
    if (err != 0)
        thread_setup_failed("pthread_create", err, &attr);
    pthread_attr_destroy(&attr);
    g_test_thread = thread;
    mask_stop_signals(SIG_UNBLOCK);

    err = pthread_join(thread, nullptr);
    if (err != 0)
        thread_setup_failed("pthread_join", err, nullptr);
    // A run that never started has no periods to tell of; the save's error said why.
    int exit_status = g_is_run_started ? report_failed_periods(is_device_set_up) : 1;
    report_stuck_answer();

    spi_mcu_deinit();
    t_jitter_deinit(&g_t_jitter);
    trace_deinit(&g_trace);
    fputs("[INFO] Exit\n", stdout);
    // The other users of a shared console get it back as it was.
    if (g_is_console_shared && g_console_stop_flags >= 0) {
        fflush(stdout);
        fcntl(STDOUT_FILENO, F_SETFL, g_console_flags);
    }
    // A lost trace outweighs failed exchanges: both have been reported, but there is nothing left to
    // analyse.
    return g_save_result < 0 ? 1 : exit_status;
}
