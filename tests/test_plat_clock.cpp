/*
 * Tests the clk_ functions first against scripted clock values, then against the running system
 * clock. The test binary defines clock_gettime and clock_nanosleep itself; both consult one global
 * record, g_fake, which supplies the answers and keeps the arguments for the assertions. A fixture
 * resets and arms that record before each of its tests and disarms it afterwards. While it is
 * disarmed, the same two definitions forward to the real functions, which the plain TEST cases at
 * the end rely on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>

#include <dlfcn.h>
#include <pthread.h>

#include "plat_clock.hpp"

// While a test sets g_fake.active, the clock calls of the module under test land here instead of
// in libc, so that conversions and the split of sleep targets are checked exactly.
namespace {
struct FakeClock {
    bool active;
    timespec now;                  // what clock_gettime reports
    clockid_t read_clock;          // clock of the last clock_gettime
    clockid_t sleep_clock;         // arguments of the last clock_nanosleep
    int sleep_flags;
    timespec sleep_ts;
    int sleep_result;              // what clock_nanosleep returns
};
// Static storage starts out zeroed, so active is false and calls made before the first SetUp reach
// the real clock.
FakeClock g_fake;
} // namespace

extern "C" int clock_gettime(clockid_t clock, timespec *ts)
{
    if (!g_fake.active) {
        using Fn = int (*)(clockid_t, timespec *);
        // RTLD_NEXT skips this definition and finds the next one in the search order, so the call
        // does not recurse. The lookup happens once, on the first forwarded call.
        static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
        return real(clock, ts);
    }
    g_fake.read_clock = clock;
    *ts = g_fake.now;
    return 0;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec *ts, timespec *rem)
{
    if (!g_fake.active) {
        using Fn = int (*)(clockid_t, int, const timespec *, timespec *);
        static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
        return real(clock, flags, ts, rem);
    }
    g_fake.sleep_clock = clock;
    g_fake.sleep_flags = flags;
    // Copied by value, since the caller's timespec may be gone by the time a test looks at it.
    g_fake.sleep_ts = *ts;
    return g_fake.sleep_result;
}

namespace {

struct FakeClockTest : testing::Test {
    void SetUp() override
    {
        g_fake = FakeClock{};
        g_fake.read_clock = g_fake.sleep_clock = -1;
        // 0 is a valid expectation here, a relative sleep, so a zeroed field would match even if
        // no sleep call came; -1 does not.
        g_fake.sleep_flags = -1;
        g_fake.active = true;
    }
    void TearDown() override { g_fake.active = false; }
};

using ClockReadings = FakeClockTest;

TEST_F(ClockReadings, ConvertWithTruncatingUnsignedArithmetic)
{
    struct Case {
        timespec now;
        uint64_t us, ns;
    };
    // In the third row 999'999'999 ns / 1000 truncates to 999'999 us, giving 1'999'999; rounding
    // would give 2'000'000. The 4295 s row is 4'295'000'000 us, just above 2^32 (4'294'967'296).
    const Case cases[] = {
        {{0, 0}, 0, 0},
        {{0, 999}, 0, 999},
        {{1, 999'999'999}, 1'999'999, 1'999'999'999},
        {{4295, 1'000}, 4'295'000'001, 4'295'000'001'000},
        // Past 2^32 us and past 2^32 s: 64-bit arithmetic throughout.
        {{5'000'000'000, 123'456'789}, 5'000'000'000'123'456, 5'000'000'000'123'456'789},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.now.tv_sec);
        g_fake.now = c.now;
        EXPECT_EQ(clk_now_us(), c.us);
        EXPECT_EQ(g_fake.read_clock, CLOCK_MONOTONIC);
        EXPECT_EQ(clk_now_ns(), c.ns);
        EXPECT_EQ(g_fake.read_clock, CLOCK_MONOTONIC);
        EXPECT_EQ(clk_now_thread_us(), c.us);
        EXPECT_EQ(g_fake.read_clock, CLOCK_THREAD_CPUTIME_ID);
        EXPECT_EQ(clk_now_thread_ns(), c.ns);
        EXPECT_EQ(g_fake.read_clock, CLOCK_THREAD_CPUTIME_ID);
    }
}

using ClockSleeps = FakeClockTest;

TEST_F(ClockSleeps, SplitTheTargetIntoSecondsAndNanoseconds)
{
    struct Case {
        const char *name;
        int32_t (*sleep)(uint64_t);
        uint64_t arg;
        int flags;
        timespec expected;
    };
    // First row: 7'000'002'500 us is 7000 whole seconds and 2'500 us, which become 2'500'000 ns.
    // Flags of 0 mark the relative sleeps.
    const Case cases[] = {
        {"until us", clk_sleep_until_us, 7'000'002'500, TIMER_ABSTIME, {7000, 2'500'000}},
        {"until us, whole second", clk_sleep_until_us, 3'000'000, TIMER_ABSTIME, {3, 0}},
        {"until us, last us of a second", clk_sleep_until_us, 999'999, TIMER_ABSTIME,
         {0, 999'999'000}},
        {"until ns", clk_sleep_until_ns, 12'000'000'007, TIMER_ABSTIME, {12, 7}},
        {"for ns", clk_sleep_ns, 2'500'000, 0, {0, 2'500'000}},
        {"for ns, over a second", clk_sleep_ns, 1'000'000'001, 0, {1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.sleep(c.arg), 0);
        EXPECT_EQ(g_fake.sleep_clock, CLOCK_MONOTONIC);
        EXPECT_EQ(g_fake.sleep_flags, c.flags);
        EXPECT_EQ(g_fake.sleep_ts.tv_sec, c.expected.tv_sec);
        EXPECT_EQ(g_fake.sleep_ts.tv_nsec, c.expected.tv_nsec);
    }
}

// clock_nanosleep returns its error number directly instead of -1 with errno, and the wrappers
// must hand on that same value.
TEST_F(ClockSleeps, PassOnTheErrorNumberItself)
{
    for (int error : {EINTR, EINVAL, ENOTSUP}) {
        SCOPED_TRACE(error);
        g_fake.sleep_result = error;
        EXPECT_EQ(clk_sleep_until_us(1), error);
        EXPECT_EQ(clk_sleep_until_ns(1), error);
        EXPECT_EQ(clk_sleep_ns(1), error);
    }
}

// The real clock from here on.

TEST(RealClock, MicrosecondsAgreeWithNanoseconds)
{
    uint64_t before_ns = clk_now_ns();
    uint64_t now_us = clk_now_us();
    uint64_t after_ns = clk_now_ns();
    // Dividing the nanoseconds truncates as the microsecond reading does. With both readings at
    // 1'999 ns, 1 <= 1 holds, while 1'999 <= 1 * 1000 would not.
    EXPECT_LE(before_ns / 1000, now_us);
    EXPECT_LE(now_us, after_ns / 1000);
}

TEST(RealClock, PassedDeadlineReturnsZero)
{
    EXPECT_EQ(clk_sleep_until_us(0), 0);
    EXPECT_EQ(clk_sleep_until_ns(clk_now_ns() - 1), 0);
}

TEST(RealClock, SleepUntilNeverReturnsBeforeTheDeadline)
{
    uint64_t deadline_us = clk_now_us() + 2000;
    EXPECT_EQ(clk_sleep_until_us(deadline_us), 0);
    EXPECT_GE(clk_now_us(), deadline_us);
}

// The empty body is enough: SIGUSR1's default action would end the process, and an ignored signal
// would not interrupt the sleep.
void count_signal(int) {}

TEST(RealClock, SignalHandlerInterruptsASleepWithEintr)
{
    struct sigaction action{};
    action.sa_handler = count_signal;   // no SA_RESTART; sleeps are not restarted anyway
    struct sigaction old{};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    // Taken here because pthread_self inside the waker would name the waker.
    pthread_t sleeper = pthread_self();
    for (int32_t (*sleep)(uint64_t) : {clk_sleep_ns, clk_sleep_until_ns}) {
        std::atomic<bool> woken{false};
        std::thread waker([&] {
            // Repeated because a signal that arrives before the sleep has begun is handled without
            // interrupting anything.
            while (!woken) {
                pthread_kill(sleeper, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // One function takes a duration, the other a deadline, so the same 60 s is expressed both
        // ways.
        uint64_t arg = sleep == clk_sleep_ns ? 60'000'000'000ull : clk_now_ns() + 60'000'000'000ull;
        EXPECT_EQ(sleep(arg), EINTR);
        // Must precede join, or the waker would loop forever.
        woken = true;
        waker.join();
    }
    // Restored only after the waker has been joined; a later SIGUSR1 would meet the old action.
    sigaction(SIGUSR1, &old, nullptr);
}

} // namespace
