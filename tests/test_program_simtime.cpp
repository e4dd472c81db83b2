// The unchanged spi_jitter executable on the simulated device with the simulator's deterministic
// clock: time moves only when the program sleeps and when a message is on the bus, so every
// timestamp, execution time and jitter of a run is known exactly and checked against a model of
// the cycle written here independently of the program.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/syscall.h>

#include "program_facts.hpp"
#include "program_run.hpp"
#include "reference.hpp"
#include "text.hpp"
#include "trace_build.hpp"
#include "trace_check.hpp"

namespace {

constexpr uint64_t START_NS = 1000ull * 1000000000ull;   // where the simulated clock starts
constexpr uint64_t PERIOD_US = TEST_PERIOD_US;
constexpr uint64_t SPEED_HZ = 6000000;
constexpr uint64_t PAUSE_NS = 10000;                      // delay_usecs of each transfer

// Bits at the clock rate, rounded up to whole ns per transfer, plus the pause after each.
constexpr uint64_t transfer_ns(uint64_t bytes)
{
    return (bytes * 8 * 1000000000ull + SPEED_HZ - 1) / SPEED_HZ + PAUSE_NS;
}
constexpr uint64_t BUS_NS = transfer_ns(SPI_HEADER_BYTES) + transfer_ns(SPI_OUTPUT_TEST_BYTES);

// What the trace of `periods` periods must hold, given extra bus time (us) for some messages.
std::vector<TraceRecord> model_trace(size_t periods, const std::map<size_t, uint64_t> &stall_us)
{
    std::vector<TraceRecord> lines;
    uint64_t now_ns = START_NS;
    uint64_t base_us = now_ns / 1000;
    uint64_t deadline_us = base_us + PERIOD_US;
    uint64_t last_end_us = base_us;
    for (size_t k = 1; k <= periods; k++) {
        now_ns = std::max(now_ns, deadline_us * 1000);   // a passed deadline does not wait
        deadline_us += PERIOD_US;
        uint64_t begin_us = now_ns / 1000;
        auto stall = stall_us.find(k);
        now_ns += BUS_NS + (stall == stall_us.end() ? 0 : stall->second * 1000);
        uint64_t end_us = now_ns / 1000;
        TraceRecord l{};
        l.exec_now_us = static_cast<int32_t>(end_us - begin_us);
        if (k > 3)
            l.jitter_now_us = static_cast<int32_t>(end_us - PERIOD_US - last_end_us);
        last_end_us = end_us;
        l.timestamp_us = now_ns / 1000;
        lines.push_back(l);
    }
    trace_keep_running_extremes(&lines);
    return lines;
}

void expect_trace_equals(const std::vector<TraceRecord> &actual,
                         const std::vector<TraceRecord> &expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); i++) {
        SCOPED_TRACE("trace line " + std::to_string(i + 1));
        const TraceRecord &a = actual[i], &e = expected[i];
        ASSERT_EQ(a.timestamp_us, e.timestamp_us);
        ASSERT_EQ(a.exec_now_us, e.exec_now_us);
        ASSERT_EQ(a.exec_max_us, e.exec_max_us);
        ASSERT_EQ(a.exec_min_us, e.exec_min_us);
        ASSERT_EQ(a.jitter_now_us, e.jitter_now_us);
        ASSERT_EQ(a.jitter_max_us, e.jitter_max_us);
        ASSERT_EQ(a.jitter_min_us, e.jitter_min_us);
    }
}

std::string stall_setting(const std::map<size_t, uint64_t> &stall_us)
{
    std::string value;
    for (const auto &[message, us] : stall_us)
        value += (value.empty() ? "" : ",") + std::to_string(message) + ":" + std::to_string(us);
    return "SPI_SIM_STALL=" + value;
}

struct SimTimeTest : ProgramFixture {
    // Runs the program to its end with the simulated clock and the given settings.
    ProgramRun run_to_end(std::vector<std::string> env, int *exit_status)
    {
        env.push_back("SPI_SIM_CLOCK=virtual");
        ProgramRun run = start_program(scratch, with_env(env));
        *exit_status = wait_program(run);
        return run;
    }
    std::string trace_path() const { return scratch + "/trace_jitter.csv"; }
};

TEST_F(SimTimeTest, FullTraceEndsByItselfWithEveryPeriodOnTheGrid)
{
    int status = -1;
    ProgramRun run = run_to_end({}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(run.out_path),
              console_text({CONSOLE_START, CONSOLE_INIT, CONSOLE_TRACE_FULL, CONSOLE_DEINIT,
                            CONSOLE_EXIT}));
    std::string text = read_file(trace_path());
    EXPECT_GE(text.size(), 2097152u);
    EXPECT_LT(text.size(), 2097152u + 100);
    std::vector<TraceRecord> trace = read_trace(trace_path());
    // The line that crossed the limit is saved whole, and it is the one that crossed it.
    size_t last_line_start = text.rfind('\n', text.size() - 2) + 1;
    EXPECT_LT(last_line_start, 2097152u);
    EXPECT_EQ(text.back(), '\n');
    std::vector<TraceRecord> expected = model_trace(trace.size(), {});
    expect_trace_equals(trace, expected);
    for (const TraceRecord &l : trace)
        ASSERT_EQ(static_cast<uint64_t>(l.exec_now_us), BUS_NS / 1000);
    EXPECT_EQ(count_lines_starting(run.record_path, "message "), trace.size());
}

TEST_F(SimTimeTest, StalledPeriodIsCaughtUpWithoutDroppingOrAddingOne)
{
    // Message 10 stays on the bus 3,000 us longer, beyond a whole period.
    const std::map<size_t, uint64_t> stall = {{10, 3000}};
    int status = -1;
    ProgramRun run = run_to_end({stall_setting(stall), "SPI_SIM_SIGINT_AT_SLEEP=31"}, &status);
    EXPECT_EQ(status, 0);
    std::vector<TraceRecord> trace = read_trace(trace_path());
    ASSERT_EQ(trace.size(), 30u) << "thirty completed sleeps, thirty periods";
    expect_trace_equals(trace, model_trace(30, stall));

    // The values the model gives, spelled out: the late period, two whose sleeps return at once
    // (their starts are off the grid), one that sleeps less than usual, and the grid again.
    const uint64_t base_us = START_NS / 1000;
    const uint64_t deadline_10_us = base_us + 10 * PERIOD_US;
    const int32_t exec[] = {4374, 1375, 1375, 1374};
    const int32_t jitter[] = {3000, -1125, -1125, -750};
    const uint64_t end_us[] = {4374, 5749, 7124, 8874};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE("period " + std::to_string(10 + i));
        EXPECT_EQ(trace[9 + i].exec_now_us, exec[i]);
        EXPECT_EQ(trace[9 + i].jitter_now_us, jitter[i]);
        EXPECT_EQ(trace[9 + i].timestamp_us, deadline_10_us + end_us[i]);
    }
    for (size_t k = 14; k <= 30; k++) {
        EXPECT_EQ(trace[k - 1].timestamp_us, base_us + PERIOD_US * k + 1374) << "period " << k;
        EXPECT_EQ(trace[k - 1].jitter_now_us, 0) << "period " << k;
    }
    EXPECT_EQ(trace.back().jitter_max_us, 3000);
    EXPECT_EQ(trace.back().jitter_min_us, -1125);
}

// The example the README and the man page give of column 5: jitter compares each period's end with
// the previous one's, so three periods that each end 300 us off the grid read 300, 0, 0, and the
// return to the grid -300.
TEST_F(SimTimeTest, JitterComparesEachPeriodWithThePreviousOneAsDocumented)
{
    const std::map<size_t, uint64_t> stall = {{10, 300}, {11, 300}, {12, 300}};
    int status = -1;
    run_to_end({stall_setting(stall), "SPI_SIM_SIGINT_AT_SLEEP=16"}, &status);
    EXPECT_EQ(status, 0);
    std::vector<TraceRecord> trace = read_trace(trace_path());
    ASSERT_EQ(trace.size(), 15u);
    const int32_t jitter[] = {0, 300, 0, 0, -300, 0};
    for (size_t k = 9; k <= 14; k++) {
        SCOPED_TRACE("period " + std::to_string(k));
        EXPECT_EQ(trace[k - 1].jitter_now_us, jitter[k - 9]);
        // Each of the three ends 300 us after its point on the grid, the others on it.
        uint64_t off_grid_us = (k >= 10 && k <= 12) ? 300 : 0;
        EXPECT_EQ(trace[k - 1].timestamp_us,
                  START_NS / 1000 + PERIOD_US * k + BUS_NS / 1000 + off_grid_us);
    }
}

TEST_F(SimTimeTest, SigintAtTheFirstSleepRunsNoPeriodAndSavesAnEmptyTrace)
{
    int status = -1;
    ProgramRun run = run_to_end({"SPI_SIM_SIGINT_AT_SLEEP=1"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(run.out_path), console_of_stopped_run(SIGINT));
    EXPECT_EQ(read_file(trace_path()), "");
    EXPECT_EQ(count_lines_starting(run.record_path, "message "), 0u);
}

TEST_F(SimTimeTest, SigintAtALaterSleepEndsTheRunWithoutAnotherPeriod)
{
    int status = -1;
    ProgramRun run = run_to_end({"SPI_SIM_SIGINT_AT_SLEEP=8"}, &status);
    EXPECT_EQ(status, 0);
    std::vector<TraceRecord> trace = read_trace(trace_path());
    expect_trace_equals(trace, model_trace(7, {}));
    EXPECT_EQ(count_lines_starting(run.record_path, "message "), 7u);
}

TEST_F(SimTimeTest, RunningExtremesFollowAScriptOfStalls)
{
    // Small and large stalls, some in the skipped first periods, one of exactly 1 us of jitter,
    // and a run of catch-up periods.
    const std::map<size_t, uint64_t> stall = {{2, 900}, {5, 1}, {6, 40}, {9, 700},
                                              {14, 2600}, {15, 5100}, {22, 1}, {30, 300}};
    int status = -1;
    run_to_end({stall_setting(stall), "SPI_SIM_SIGINT_AT_SLEEP=41"}, &status);
    EXPECT_EQ(status, 0);
    std::vector<TraceRecord> trace = read_trace(trace_path());
    expect_trace_equals(trace, model_trace(40, stall));
    expect_consistent_trace(trace);
}

TEST_F(SimTimeTest, DeviceAbsentStillFillsTheTraceAndEndsNormally)
{
    int status = -1;
    ProgramRun run = run_to_end({"SPI_SIM_ABSENT=1"}, &status);
    EXPECT_EQ(status, 3) << "a run without the device is not a pass";
    std::vector<TraceRecord> trace = read_trace(trace_path());
    EXPECT_EQ(count_lines_starting(run.out_path, CONSOLE_PERIOD_FAILED), trace.size());
    EXPECT_EQ(count_lines_starting(run.out_path, CONSOLE_TRACE_FULL), 1u);
    std::vector<std::string> console = read_lines(run.out_path);
    ASSERT_GE(console.size(), 3u);
    std::string periods = std::to_string(trace.size());
    EXPECT_EQ(console[console.size() - 3],
              "[ERROR] device not set up, " + periods + " of " + periods + " periods failed");
    for (size_t k = 1; k <= trace.size(); k++) {
        ASSERT_EQ(trace[k - 1].exec_now_us, 0);
        ASSERT_EQ(trace[k - 1].timestamp_us, START_NS / 1000 + PERIOD_US * k);
    }
}

TEST_F(SimTimeTest, FailedExchangesAreCountedAfterTheRunAndGiveExitStatusThree)
{
    int status = -1;
    ProgramRun run = run_to_end({"SPI_SIM_FAIL_MESSAGE=3,7", "SPI_SIM_SIGINT_AT_SLEEP=11"}, &status);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(read_file(run.out_path),
              console_text({CONSOLE_START, CONSOLE_INIT, CONSOLE_MESSAGE_FAILED,
                            CONSOLE_PERIOD_FAILED, CONSOLE_MESSAGE_FAILED, CONSOLE_PERIOD_FAILED,
                            console_signal(SIGINT), "[ERROR] 2 of 10 periods failed",
                            CONSOLE_DEINIT, CONSOLE_EXIT}));
    // The failed periods are timed and traced as every other: a refused message takes no bus time.
    std::vector<TraceRecord> trace = read_trace(trace_path());
    ASSERT_EQ(trace.size(), 10u);
    for (size_t k = 1; k <= trace.size(); k++) {
        SCOPED_TRACE("period " + std::to_string(k));
        EXPECT_EQ(static_cast<uint64_t>(trace[k - 1].exec_now_us), k == 3 || k == 7 ? 0 : BUS_NS / 1000);
    }
    expect_consistent_trace(trace);
}

TEST_F(SimTimeTest, FileSizeLimitFailsTheSaveWithItsReasonAndOutweighsFailedExchanges)
{
    // The program inherits the runner's disposition of SIGXFSZ; an ignored one would hide the fault.
    struct sigaction xfsz{};
    ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &xfsz), 0);
    ASSERT_EQ(xfsz.sa_handler, SIG_DFL);
    // Only the trace may reach the limit: without the device the record holds one line, and the
    // console goes to a pipe.
    RunOptions options = with_env({"SPI_SIM_CLOCK=virtual", "SPI_SIM_ABSENT=1"});
    options.prefix = {"prlimit", "--fsize=" + std::to_string(1024 * 1024), "--"};
    options.pipe_stdout = true;
    ProgramRun run = start_program(scratch, options);
    ProcessResult result = finish_process(run.process);
    EXPECT_EQ(result.status, 1) << "a lost trace outweighs the failed exchanges";
    const std::string &console = result.out;

    const std::string failed_exchange = console_text({CONSOLE_MESSAGE_FAILED, CONSOLE_PERIOD_FAILED});
    size_t periods = 0;
    for (size_t at = console.find(failed_exchange); at != std::string::npos;
         at = console.find(failed_exchange, at + failed_exchange.size()))
        periods++;
    EXPECT_GT(periods, 1024u * 1024 / 100) << "the trace is larger than the limit";
    std::string expected = console_text({CONSOLE_START, "[ERROR] open(spi)"});
    for (size_t k = 0; k < periods; k++)
        expected += failed_exchange;
    expected += console_text({CONSOLE_TRACE_FULL,
                              "[ERROR] cannot save trace_jitter.csv: File too large",
                              "[ERROR] device not set up, " + std::to_string(periods) + " of "
                                  + std::to_string(periods) + " periods failed",
                              CONSOLE_DEINIT, CONSOLE_EXIT});
    EXPECT_TRUE(same_text(console, expected));
    for (const auto &entry : std::filesystem::directory_iterator(scratch))
        EXPECT_NE(entry.path().filename().string().rfind("trace_jitter.csv", 0), 0u)
            << "left behind: " << entry.path();
}

TEST_F(SimTimeTest, StalledConsoleHoldsUpNeitherTheStopNorTheSave)
{
    if (runs_under_emulator())
        GTEST_SKIP() << "an emulator's threads and system calls are not the program's own";
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(console_signal(signal_number));
        // Without the device every period prints two lines, into a pipe nobody reads, as a serial
        // line under XOFF or a stalled ssh session would take them: the test thread ends up waiting
        // in its console write.
        RunOptions options = with_env({"SPI_SIM_CLOCK=virtual", "SPI_SIM_ABSENT=1"});
        options.pipe_stdout = true;
        ProgramRun run = start_program(scratch, options);
        ASSERT_TRUE(wait_until([&] { return has_thread_blocked_in(run.process.pid, SYS_write); }))
            << "the console never filled";
        signal_child(run.process, signal_number);
        int status = wait_program_exit(run);
        std::string console = finish_process(run.process).out;
        ASSERT_NE(status, -1) << "the run did not end";
        EXPECT_EQ(status, 3) << "the exit status of a run without the device";
        EXPECT_EQ(console.rfind(console_text({CONSOLE_START, "[ERROR] open(spi)"}), 0), 0u);

        // Every period up to the stop is in the trace, on its grid point.
        std::vector<TraceRecord> trace = read_trace(trace_path());
        EXPECT_GT(trace.size() * console_text({CONSOLE_MESSAGE_FAILED, CONSOLE_PERIOD_FAILED}).size(),
                  console.size() / 2)
            << "the trace stops short of the console";
        for (size_t k = 1; k <= trace.size(); k++) {
            ASSERT_EQ(trace[k - 1].timestamp_us, START_NS / 1000 + PERIOD_US * k) << "period " << k;
            ASSERT_EQ(trace[k - 1].exec_now_us, 0) << "period " << k;
        }
        for (const auto &entry : std::filesystem::directory_iterator(scratch))
            EXPECT_EQ(entry.path().filename().string().rfind("trace_jitter.csv.", 0),
                      std::string::npos)
                << "left behind: " << entry.path();
        remove(trace_path().c_str());
    }
}

TEST_F(SimTimeTest, AnswerOfOneLevelFromTheMcuIsWarnedAfterTheRun)
{
    struct Case {
        const char *name;
        std::vector<std::string> env;
        int status;
        std::vector<std::string> console_after_the_stop;
    };
    const std::string stop = console_signal(SIGINT);
    const Case cases[] = {
        {"the MCU answers", {}, 0, {stop}},
        {"MISO open: every byte 0xFF", {"SPI_SIM_MISO=255"}, 0,
         {stop, "[WARN] no answer from the MCU: the last exchange received only 0xFF (MISO line "
                "open or shorted?)"}},
        {"MISO shorted to ground: every byte 0x00", {"SPI_SIM_MISO=0"}, 0,
         {stop, "[WARN] no answer from the MCU: the last exchange received only 0x00 (MISO line "
                "open or shorted?)"}},
        {"another single level is not what a broken line gives", {"SPI_SIM_MISO=85"}, 0, {stop}},
        {"the last exchange failed: nothing was received in it",
         {"SPI_SIM_MISO=255", "SPI_SIM_FAIL_MESSAGE=5"}, 3,
         {CONSOLE_MESSAGE_FAILED, CONSOLE_PERIOD_FAILED, stop, "[ERROR] 1 of 5 periods failed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = c.env;
        env.push_back("SPI_SIM_SIGINT_AT_SLEEP=6");
        int status = -1;
        ProgramRun run = run_to_end(env, &status);
        EXPECT_EQ(status, c.status);
        std::vector<std::string> lines = {CONSOLE_START, CONSOLE_INIT};
        lines.insert(lines.end(), c.console_after_the_stop.begin(), c.console_after_the_stop.end());
        lines.insert(lines.end(), {CONSOLE_DEINIT, CONSOLE_EXIT});
        EXPECT_TRUE(same_text(read_file(run.out_path), console_text(lines)));
        EXPECT_EQ(read_trace(trace_path()).size(), 5u);
        remove(trace_path().c_str());
    }
}

TEST_F(SimTimeTest, JitterThatWrapsToTheMostNegativeValueIsTracedAndKeptAsSuch)
{
    // Message 5 stays 2^31 us longer on the bus: its jitter wraps, as every 32-bit field does, to
    // INT32_MIN, which becomes the minimum. The statistics built on it must stay defined; under the
    // sanitizer build anything undefined ends the program.
    const std::map<size_t, uint64_t> stall = {{5, uint64_t{1} << 31}};
    int status = -1;
    run_to_end({stall_setting(stall), "SPI_SIM_SIGINT_AT_SLEEP=11"}, &status);
    EXPECT_EQ(status, 0);
    std::vector<TraceRecord> trace = read_trace(trace_path());
    expect_trace_equals(trace, model_trace(10, stall));
    ASSERT_EQ(trace.size(), 10u);
    EXPECT_EQ(trace[4].jitter_now_us, INT32_MIN);
    EXPECT_EQ(trace.back().jitter_min_us, INT32_MIN);
}

} // namespace
