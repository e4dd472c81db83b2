// A known disturbance for spi_jitter on the emulated board: at SCHED_FIFO 60, above the program's
// 55 (or at the priority given as its one argument, such as 52, between the program and the SPI
// controller's interrupt thread at 50 on PREEMPT_RT), it keeps the CPU busy for 300 us every
// 50.17 ms on absolute deadlines of CLOCK_MONOTONIC.
// 50.17 ms is no multiple of the program's 2.5 ms, so the burst's phase walks across its period
// (by 170 us a burst) and in turn delays the wake-up, the transfers and the end of the exchange.
// Each burst lasts 300 us from the wake-up, however late that came. Runs until SIGINT or SIGTERM,
// then prints the number of bursts and, one line each, when the first HOG_LOG_BURSTS began and
// ended (CLOCK_MONOTONIC ns, the clock of the kernel trace): what the host checks the kernel
// trace's explanation against.
#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

static const int HOG_PRIO_DEFAULT = 60;
static const uint64_t HOG_PERIOD_NS = 50170000;
static const uint64_t HOG_BUSY_NS = 300000;

static const size_t HOG_LOG_BURSTS = 8192;  // 410 s of bursts

struct HogBurst {
    uint64_t begin_ns;  // the wake-up, as the burst's first clock reading
    uint64_t end_ns;    // the last clock reading, at or past begin_ns + HOG_BUSY_NS
};

static HogBurst g_bursts[HOG_LOG_BURSTS];
static std::atomic<int> g_run{1};

static void hog_stop(int) { g_run = 0; }

static uint64_t hog_now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

int main(int argc, char **argv)
{
    int prio = HOG_PRIO_DEFAULT;
    if (argc > 2 || (argc == 2 && (sscanf(argv[1], "%d", &prio) != 1 || prio < 1 || prio > 99))) {
        fprintf(stderr, "usage: rt_hog [SCHED_FIFO PRIORITY 1-99]\n");
        return 2;
    }
    sched_param param{};
    param.sched_priority = prio;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        perror("rt_hog: sched_setscheduler");
        return 1;
    }
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        perror("rt_hog: mlockall");
        return 1;
    }
    signal(SIGINT, hog_stop);
    signal(SIGTERM, hog_stop);

    uint64_t bursts = 0;
    uint64_t deadline_ns = hog_now_ns() + HOG_PERIOD_NS;
    while (g_run) {
        timespec wake{};
        wake.tv_sec = static_cast<time_t>(deadline_ns / 1000000000u);
        wake.tv_nsec = static_cast<long>(deadline_ns % 1000000000u);
        int err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
        if (err == EINTR)
            continue;
        if (err != 0) {
            fprintf(stderr, "rt_hog: clock_nanosleep: %s\n", strerror(err));
            return 1;
        }
        uint64_t begin_ns = hog_now_ns();
        uint64_t end_ns = begin_ns;
        while (end_ns < begin_ns + HOG_BUSY_NS)
            end_ns = hog_now_ns();
        if (bursts < HOG_LOG_BURSTS)
            g_bursts[bursts] = HogBurst{begin_ns, end_ns};
        bursts++;
        deadline_ns += HOG_PERIOD_NS;
    }
    printf("rt_hog: %llu bursts of %llu us every %llu us\n", static_cast<unsigned long long>(bursts),
        static_cast<unsigned long long>(HOG_BUSY_NS / 1000),
        static_cast<unsigned long long>(HOG_PERIOD_NS / 1000));
    for (uint64_t i = 0; i < bursts && i < HOG_LOG_BURSTS; i++)
        printf("burst %llu %llu\n", static_cast<unsigned long long>(g_bursts[i].begin_ns),
            static_cast<unsigned long long>(g_bursts[i].end_ns));
    return 0;
}
