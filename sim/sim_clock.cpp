#include "sim_clock.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>

#include "sim_libc.hpp"

namespace {

constexpr uint64_t NS_PER_S = 1000000000ull;

SimClockConfig g_config;                          // set once, before main
std::atomic<uint64_t> g_now_ns{SIM_CLOCK_START_NS}; // simulated CLOCK_MONOTONIC, ns
std::atomic<uint64_t> g_sleep_count{0};           // CLOCK_MONOTONIC sleeps so far
thread_local uint64_t t_cpu_ns = 0;               // simulated CPU time of this thread, ns

// Saturates instead of wrapping, so a far-future deadline stays far in the future.
uint64_t timespec_to_ns(const struct timespec &ts)
{
    uint64_t sec = static_cast<uint64_t>(ts.tv_sec);
    if (sec >= UINT64_MAX / NS_PER_S)
        return UINT64_MAX;
    return sec * NS_PER_S + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t real_monotonic_ns(void)
{
    struct timespec ts{};
    sim_libc().clock_gettime(CLOCK_MONOTONIC, &ts);
    return timespec_to_ns(ts);
}

// Sends SIGINT to the calling thread; its handler runs before pthread_kill()
// returns. Tells whether a real sleep would have ended with EINTR: only when a
// handler is installed and the signal is not blocked (ignored or blocked
// signals do not end a sleep, the default action ends the process).
bool interrupt_with_sigint(void)
{
    struct sigaction action{};
    sigaction(SIGINT, nullptr, &action);
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    bool has_handler = (action.sa_flags & SA_SIGINFO)
                           ? action.sa_sigaction != nullptr
                           : (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    bool interrupts = has_handler && !sigismember(&blocked, SIGINT);
    pthread_kill(pthread_self(), SIGINT);
    return interrupts;
}

void advance_to(uint64_t deadline_ns)
{
    uint64_t now = g_now_ns.load();
    while (now < deadline_ns && !g_now_ns.compare_exchange_weak(now, deadline_ns)) {
    }
}

} // namespace

void sim_clock_init(const SimClockConfig *pConfig)
{
    g_config = *pConfig;
    g_now_ns.store(pConfig->start_s == 0 ? SIM_CLOCK_START_NS : pConfig->start_s * NS_PER_S);
    g_sleep_count.store(0);
    t_cpu_ns = 0;
}

bool sim_clock_handles(clockid_t clock)
{
    return g_config.is_virtual && (clock == CLOCK_MONOTONIC || clock == CLOCK_THREAD_CPUTIME_ID);
}

uint64_t sim_clock_read_ns(clockid_t clock)
{
    const uint64_t cost = g_config.read_cost_ns;
    uint64_t value = 0;
    if (clock == CLOCK_THREAD_CPUTIME_ID) {
        value = t_cpu_ns;
        g_now_ns.fetch_add(cost);
    } else {
        value = g_now_ns.fetch_add(cost);
    }
    t_cpu_ns += cost;
    return value;
}

struct timespec sim_clock_timespec(uint64_t ns)
{
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / NS_PER_S);
    ts.tv_nsec = static_cast<long>(ns % NS_PER_S);
    return ts;
}

int sim_clock_sleep(int flags, const struct timespec *request, struct timespec *remain)
{
    if (request == nullptr)
        return EFAULT;
    if (request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec >= static_cast<long>(NS_PER_S))
        return EINVAL;

    const bool is_absolute = (flags & TIMER_ABSTIME) != 0;
    uint64_t number = g_sleep_count.fetch_add(1) + 1;
    if (number == g_config.sigint_at_sleep && interrupt_with_sigint()) {
        // Interrupted before any time passed: a relative sleep has all of it left.
        if (!is_absolute && remain != nullptr)
            *remain = *request;
        return EINTR;
    }

    if (!g_config.is_virtual)
        return sim_libc().clock_nanosleep(CLOCK_MONOTONIC, flags, request, remain);

    uint64_t request_ns = timespec_to_ns(*request);
    if (is_absolute)
        advance_to(request_ns);
    else
        g_now_ns.fetch_add(request_ns);
    return 0;
}

bool sim_clock_wait_bus(uint64_t duration_ns)
{
    uint64_t end_ns = 0;
    if (g_config.is_virtual) {
        uint64_t now = g_now_ns.load();
        do {
            if (__builtin_add_overflow(now, duration_ns, &end_ns))
                return false;
        } while (!g_now_ns.compare_exchange_weak(now, end_ns));
        return true;
    }
    if (__builtin_add_overflow(real_monotonic_ns(), duration_ns, &end_ns))
        return false;
    // ppoll, not a sleep call: tests tell the program's own sleep from the bus
    // wait by the system call a thread is blocked in. A transfer in the kernel
    // is not cut short by signals, so the wait resumes until its end.
    for (;;) {
        uint64_t now_ns = real_monotonic_ns();
        if (now_ns >= end_ns)
            return true;
        struct timespec left = sim_clock_timespec(end_ns - now_ns);
        ppoll(nullptr, 0, &left, nullptr);
    }
}
