// A known disturber for the explanation's side by side on the emulated board: THREADS threads of
// one process, each in SCHED_FIFO at PRIORITY (0: the normal policy), busy for BUSY_US from each
// wake-up on absolute deadlines PERIOD_US apart of CLOCK_MONOTONIC, all on the same deadlines
// (so that many threads run one after the other, as one process's burst). Runs until SIGINT or
// SIGTERM, then prints its process id, "process PID", and its bursts, "burst TID BEGIN_NS END_NS"
// a line (the clock of the kernel trace): what the bench checks each tool's verdict against.
//
// Usage: explain_disturber PRIORITY BUSY_US PERIOD_US [THREADS]
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

static const size_t DISTURBER_MAX_THREADS = 16;
static const size_t DISTURBER_LOG_BURSTS = 2048;  // per thread: 20 s at the shortest period used

struct DisturberBurst {
    uint64_t begin_ns;
    uint64_t end_ns;
};

struct DisturberThread {
    pthread_t thread;
    long tid;
    size_t bursts;
    DisturberBurst log[DISTURBER_LOG_BURSTS];
};

static DisturberThread g_threads[DISTURBER_MAX_THREADS];
static std::atomic<int> g_run{1};
static uint64_t g_busy_ns;
static uint64_t g_period_ns;
static uint64_t g_first_deadline_ns;

static void disturber_stop(int) { g_run = 0; }

static uint64_t disturber_now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

static void* disturber_run(void* arg)
{
    DisturberThread* self = static_cast<DisturberThread*>(arg);
    self->tid = syscall(SYS_gettid);
    uint64_t deadline_ns = g_first_deadline_ns;
    while (g_run) {
        timespec wake{};
        wake.tv_sec = static_cast<time_t>(deadline_ns / 1000000000u);
        wake.tv_nsec = static_cast<long>(deadline_ns % 1000000000u);
        int err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
        if (err == EINTR)
            continue;
        if (err != 0) {
            fprintf(stderr, "explain_disturber: clock_nanosleep: %s\n", strerror(err));
            exit(1);
        }
        uint64_t begin_ns = disturber_now_ns();
        uint64_t end_ns = begin_ns;
        while (end_ns < begin_ns + g_busy_ns)
            end_ns = disturber_now_ns();
        if (self->bursts < DISTURBER_LOG_BURSTS)
            self->log[self->bursts] = DisturberBurst{begin_ns, end_ns};
        self->bursts++;
        deadline_ns += g_period_ns;
    }
    return nullptr;
}

// A whole number from FROM to TO, else exit status 2.
static long disturber_number(const char* text, long from, long to)
{
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < from || value > to) {
        fprintf(stderr, "explain_disturber: expected a number from %ld to %ld, not '%s'\n", from, to,
            text);
        exit(2);
    }
    return value;
}

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: explain_disturber PRIORITY BUSY_US PERIOD_US [THREADS]\n");
        return 2;
    }
    int priority = static_cast<int>(disturber_number(argv[1], 0, 99));
    g_period_ns = static_cast<uint64_t>(disturber_number(argv[3], 1000, 10000000)) * 1000u;
    g_busy_ns = static_cast<uint64_t>(disturber_number(argv[2], 1, static_cast<long>(g_period_ns / 2000))) * 1000u;
    size_t threads = argc == 5 ? static_cast<size_t>(disturber_number(argv[4], 1, DISTURBER_MAX_THREADS)) : 1;

    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        perror("explain_disturber: mlockall");
        return 1;
    }
    signal(SIGINT, disturber_stop);
    signal(SIGTERM, disturber_stop);
    // The stop signals stay blocked in the busy threads (they inherit this mask), so that the main
    // thread takes them, and in the main thread but while it waits in sigsuspend, so that one
    // cannot come between its test of g_run and its wait.
    sigset_t stop_signals;
    sigset_t waiting_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &waiting_mask);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    if (priority > 0) {
        sched_param param{};
        param.sched_priority = priority;
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &param);
    }
    g_first_deadline_ns = disturber_now_ns() + g_period_ns;
    for (size_t i = 0; i < threads; i++) {
        int err = pthread_create(&g_threads[i].thread, &attr, disturber_run, &g_threads[i]);
        if (err != 0) {
            fprintf(stderr, "explain_disturber: pthread_create: %s\n", strerror(err));
            return 1;
        }
    }
    // The threads see the stop on their next wake-up.
    while (g_run)
        sigsuspend(&waiting_mask);
    for (size_t i = 0; i < threads; i++)
        pthread_join(g_threads[i].thread, nullptr);
    printf("process %ld\n", static_cast<long>(getpid()));
    for (size_t i = 0; i < threads; i++)
        for (size_t b = 0; b < g_threads[i].bursts && b < DISTURBER_LOG_BURSTS; b++)
            printf("burst %ld %llu %llu\n", g_threads[i].tid,
                static_cast<unsigned long long>(g_threads[i].log[b].begin_ns),
                static_cast<unsigned long long>(g_threads[i].log[b].end_ns));
    // A record cut short would read as bursts that never came.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("explain_disturber: writing its record");
        return 1;
    }
    return 0;
}
