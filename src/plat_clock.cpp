/*
 * Reads the monotonic and per-thread CPU clocks as single 64-bit counts, and sleeps on the
 * monotonic clock. Readings pass from a timespec through a unit conversion; sleeps split a count
 * back into seconds and nanoseconds for one shared call.
 */
#include "plat_clock.hpp"

#include <ctime>

static constexpr uint64_t CLK_NS_PER_US = 1000;
static constexpr uint64_t CLK_US_PER_S = 1000000;
static constexpr uint64_t CLK_NS_PER_S = 1000000000;

static timespec clk_read(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts;
}

static uint64_t clk_to_us(const timespec &ts)
{
    // The cast comes before the multiplication so that the product is 64-bit: 2 s and 1999 ns give
    // 2000001.
    return static_cast<uint64_t>(ts.tv_sec) * CLK_US_PER_S
           + static_cast<uint64_t>(ts.tv_nsec) / CLK_NS_PER_US;
}

static uint64_t clk_to_ns(const timespec &ts)
{
    return static_cast<uint64_t>(ts.tv_sec) * CLK_NS_PER_S + static_cast<uint64_t>(ts.tv_nsec);
}

static int32_t clk_sleep(int flags, uint64_t sec, uint64_t nsec)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(nsec);
    // With no remainder requested, an interrupted relative sleep cannot be resumed where it
    // stopped; an absolute one can simply be repeated.
    return clock_nanosleep(CLOCK_MONOTONIC, flags, &ts, nullptr);
}

uint64_t clk_now_us(void)
{
    return clk_to_us(clk_read(CLOCK_MONOTONIC));
}

uint64_t clk_now_thread_us(void)
{
    return clk_to_us(clk_read(CLOCK_THREAD_CPUTIME_ID));
}

uint64_t clk_now_ns(void)
{
    return clk_to_ns(clk_read(CLOCK_MONOTONIC));
}

uint64_t clk_now_thread_ns(void)
{
    return clk_to_ns(clk_read(CLOCK_THREAD_CPUTIME_ID));
}

int32_t clk_sleep_until_us(uint64_t timestamp_us_dest)
{
    // The remainder keeps nanoseconds below one second, as clock_nanosleep requires: 2500000
    // becomes 2 s and 500000000 ns.
    return clk_sleep(TIMER_ABSTIME, timestamp_us_dest / CLK_US_PER_S,
                     (timestamp_us_dest % CLK_US_PER_S) * CLK_NS_PER_US);
}

int32_t clk_sleep_until_ns(uint64_t timestamp_ns_dest)
{
    return clk_sleep(TIMER_ABSTIME, timestamp_ns_dest / CLK_NS_PER_S,
                     timestamp_ns_dest % CLK_NS_PER_S);
}

int32_t clk_sleep_ns(uint64_t timestamp_ns_interval)
{
    return clk_sleep(0, timestamp_ns_interval / CLK_NS_PER_S,
                     timestamp_ns_interval % CLK_NS_PER_S);
}
