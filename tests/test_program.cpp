// The unchanged spi_jitter executable, end to end on the simulated device in real time. Timing
// here is checked by structure only (counts, order, running columns); exact values come from the
// simulator's deterministic clock in test_program_simtime.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "program_run.hpp"
#include "reference.hpp"
#include "text.hpp"
#include "trace_check.hpp"

namespace {

using ProgramTest = ProgramFixture;

// The child runs in real time, so the number of exchanges varies from run to run; the checks
// compare the trace, the console and the simulator's record with each other instead of with a
// fixed count.
TEST_F(ProgramTest, CleanRunStoppedBySigint)
{
    ProgramRun run = start_program(scratch, {});
    // Twenty exchanges before the signal give the trace a known minimum, which the size check
    // below relies on.
    ASSERT_TRUE(wait_for_messages(run, 20));
    signal_child(run.process, SIGINT);
    EXPECT_EQ(wait_program(run), 0);
    EXPECT_EQ(read_file(run.out_path), console_of_stopped_run(SIGINT));
    EXPECT_EQ(read_file(run.err_path), "");

    // Read after wait_program has returned, because the trace is complete once the program has
    // ended.
    std::vector<TraceRecord> trace = read_trace(run.work_dir + "/trace_jitter.csv");
    EXPECT_GE(trace.size(), 20u);
    EXPECT_EQ(trace.size(), messages_carried(run)) << "one trace line per exchange";
    expect_consistent_trace(trace);

    // Set-up in order, every exchange the same 1,016 bytes, the device closed at the end.
    std::vector<std::string> record = read_lines(run.record_path);
    // Six is the open, four set-up requests and the close. The assertion also guards the indexed
    // reads below, which would run past the end of a shorter record.
    ASSERT_GE(record.size(), 6u);
    // Takes the text after the last space, so "open /dev/spidev1.0 = 5" gives "5". The descriptor
    // number is the program's own matter; what counts is that the close at the end names the same
    // one.
    std::string fd = record[0].substr(record[0].rfind(' ') + 1);
    EXPECT_EQ(record[0], "open /dev/spidev1.0 = " + fd);
    EXPECT_EQ(record[1], "ioctl SPI_IOC_WR_MODE 3 = 0");
    EXPECT_EQ(record[2], "ioctl SPI_IOC_WR_BITS_PER_WORD 32 = 0");
    EXPECT_EQ(record[3], "ioctl SPI_IOC_WR_MAX_SPEED_HZ 6000000 = 0");
    EXPECT_EQ(record[4], "ioctl SPI_IOC_WR_LSB_FIRST 0 = 0");
    EXPECT_EQ(record.back(), "close " + fd);
    // Three record lines belong to each exchange: 20 trace lines need 6 + 3 * 20 = 66 record
    // lines. A stray request or a second open would break the sum.
    EXPECT_EQ(record.size(), 6 + 3 * trace.size());
}

TEST_F(ProgramTest, SigtermAndHangUpStopLikeSigint)
{
    for (int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(console_signal(signal_number));
        ProgramRun run = start_program(scratch, {});
        ASSERT_TRUE(wait_for_messages(run, 5));
        signal_child(run.process, signal_number);
        EXPECT_EQ(wait_program(run), 0);
        EXPECT_EQ(read_file(run.out_path), console_of_stopped_run(signal_number));
        std::vector<TraceRecord> trace = read_trace(run.work_dir + "/trace_jitter.csv");
        EXPECT_EQ(trace.size(), messages_carried(run));
        expect_consistent_trace(trace);
        // Takes this run's trace away, so that a later pass that saved nothing could not succeed
        // by reading an old file.
        remove((run.work_dir + "/trace_jitter.csv").c_str());
    }
}

TEST_F(ProgramTest, StopSignalsBlockedAtStartStillStopTheRun)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(console_signal(signal_number));
        RunOptions options;
        // The signal mask is inherited across fork and exec, and a blocked signal merely stays
        // pending. The program has to deal with the mask it was given, or the run would go on
        // after the signal.
        options.blocked_signals = {SIGINT, SIGTERM, SIGHUP};
        ProgramRun run = start_program(scratch, options);
        ASSERT_TRUE(wait_for_messages(run, 5));
        signal_child(run.process, signal_number);
        int status = wait_program_exit(run);
        // Comes before the assertion because a failed ASSERT returns from the test at once, which
        // would skip any cleanup placed after it.
        finish_process(run.process);
        ASSERT_NE(status, -1) << "the run did not end";
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(same_text(read_file(run.out_path), console_of_stopped_run(signal_number)));
        EXPECT_EQ(read_trace(run.work_dir + "/trace_jitter.csv").size(), messages_carried(run));
        remove((run.work_dir + "/trace_jitter.csv").c_str());
    }
}

TEST_F(ProgramTest, SecondRunOnTheDeviceRefusesBeforeItsRunAndLeavesTheFirstAlone)
{
    // Both processes share one simulated node, as every process on a board shares its device.
    const std::string lock = "SPI_SIM_LOCK=" + scratch + "/spidev1.0.lock";
    // The second run gets its own folder for console and record, so its few lines can be checked
    // apart from those of the first.
    ScratchDir second_scratch(ScratchAccess::EVERYONE);
    ProgramRun first = start_program(scratch, with_env({lock}));
    // The first run must already be exchanging messages, and so hold the device, before the second
    // starts; otherwise either of them could win the lock.
    ASSERT_TRUE(wait_for_messages(first, 5));

    RunOptions options = with_env({lock});
    // Both runs work in the same folder on purpose: a trace file made or removed by the refused
    // run would then show up next to the first run's.
    options.work_dir = first.work_dir;
    ProgramRun second = start_program(second_scratch.path(), options);
    // No signal is sent to the second run; it has to end by itself with status 1.
    int second_status = wait_program_exit(second);
    finish_process(second.process);
    EXPECT_EQ(second_status, 1);
    EXPECT_TRUE(same_text(read_file(second.out_path),
                          console_text({CONSOLE_START,
                                        "[ERROR] flock(spi): device in use by another process"})));
    // The second run opened the device and closed it again without a request.
    std::vector<std::string> record = read_lines(second.record_path);
    EXPECT_EQ(record.size(), 2u);
    // A plain check instead of an assertion, so that a wrong record does not end the test while
    // the first run still has to be stopped and examined.
    if (record.size() == 2) {
        // rfind with position 0 can match at the start of the string alone, which makes it a
        // "starts with" test.
        EXPECT_EQ(record[0].rfind("open /dev/spidev1.0 = ", 0), 0u) << record[0];
        EXPECT_EQ(record[1].rfind("close ", 0), 0u) << record[1];
    }
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(first.work_dir))
        files.push_back(entry.path().filename().string());
    // Matches the name with any suffix, so temporaries count too. Two would mean that the second
    // run made its own, none that it removed the first run's.
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string &name) {
                                return name.rfind("trace_jitter.csv", 0) == 0;
                            }),
              1)
        << "only the first run's temporary is there";

    signal_child(first.process, SIGINT);
    EXPECT_EQ(wait_program(first), 0);
    EXPECT_TRUE(same_text(read_file(first.out_path), console_of_stopped_run(SIGINT)));
    std::vector<TraceRecord> trace = read_trace(first.work_dir + "/trace_jitter.csv");
    EXPECT_EQ(trace.size(), messages_carried(first));
    expect_consistent_trace(trace);
}

TEST_F(ProgramTest, SigintToTheSleepingTestThread)
{
    if (runs_under_emulator())
        GTEST_SKIP() << "an emulator's threads and system calls are not the program's own";
    ProgramRun run = start_program(scratch, {});
    ASSERT_TRUE(wait_for_messages(run, 5));
    // Looked up after some exchanges have been made, when the thread that does them is sure to
    // exist.
    pid_t tid = other_thread_of(run.process.pid);
    ASSERT_GT(tid, 0);
    // The simulated bus waits in ppoll, so clock_nanosleep is the cycle's own sleep. A sanitizer
    // build on a slow or loaded machine can run behind its grid for a while and not sleep at all:
    // hence the long wait.
    ASSERT_TRUE(wait_until(
        [&] { return blocked_syscall(run.process.pid, tid) == SYS_clock_nanosleep; }, 150000));
    // tgkill delivers to this one thread, whereas a signal sent to the process may be taken by any
    // thread that does not block it. The thread may have woken since the wait above; the checks
    // below hold in either case.
    syscall(SYS_tgkill, run.process.pid, tid, SIGINT);
    EXPECT_EQ(wait_program(run), 0);
    EXPECT_EQ(read_file(run.out_path), console_of_stopped_run(SIGINT));
    std::vector<TraceRecord> trace = read_trace(run.work_dir + "/trace_jitter.csv");
    EXPECT_EQ(trace.size(), messages_carried(run));
    expect_consistent_trace(trace);
}

// A supervisor may signal the process's main thread alone (tgkill), which waits for the test
// thread to end with the stop signals blocked.
TEST_F(ProgramTest, StopSignalToTheMainThreadStopsTheRun)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(console_signal(signal_number));
        ProgramRun run = start_program(scratch, {});
        ASSERT_TRUE(wait_for_messages(run, 5));
        // On Linux the main thread's id equals the process id, hence the same value twice.
        syscall(SYS_tgkill, run.process.pid, run.process.pid, signal_number);
        int status = wait_program_exit(run);
        finish_process(run.process);
        ASSERT_NE(status, -1) << "the run did not end";
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(run.out_path), console_of_stopped_run(signal_number));
        EXPECT_EQ(read_trace(run.work_dir + "/trace_jitter.csv").size(), messages_carried(run));
        remove((run.work_dir + "/trace_jitter.csv").c_str());
    }
}

TEST_F(ProgramTest, DeviceAbsentFailsEveryPeriodAndStillTraces)
{
    ProgramRun run = start_program(scratch, with_env({"SPI_SIM_ABSENT=1"}));
    // No exchange succeeds without a device, so progress is measured by the failure lines on the
    // console instead of by messages carried.
    ASSERT_TRUE(wait_until(
        [&] { return count_lines_starting(run.out_path, CONSOLE_PERIOD_FAILED) >= 5; }));
    signal_child(run.process, SIGINT);
    // Status 3 is expected although the stop itself was orderly: the periods failed.
    EXPECT_EQ(wait_program(run), 3);

    // The signal reaches the main thread at any point of a period, so its line may fall between
    // the two lines of a failed exchange; everything else is in a fixed order.
    std::vector<std::string> console = read_lines(run.out_path);
    auto sig = std::find(console.begin(), console.end(), console_signal(SIGINT));
    ASSERT_NE(sig, console.end());
    // With the signal's line taken out, the rest has fixed positions: two opening lines, two lines
    // per failed period, three closing lines.
    console.erase(sig);
    // At least five periods were seen, so 2 + 2 * 5 + 3 = 15 lines. This also keeps the unsigned
    // subtraction below from wrapping around on a short console.
    ASSERT_GE(console.size(), 2u + 2 * 5 + 3);
    EXPECT_EQ(console[0], CONSOLE_START);
    EXPECT_EQ(console[1], "[ERROR] open(spi)");
    // 15 lines give (15 - 5) / 2 = 5 periods. A stray sixteenth line also gives 5 because the
    // division rounds down, and the size check after the loop then catches it.
    size_t periods = (console.size() - 5) / 2;
    for (size_t i = 0; i < periods; i++) {
        SCOPED_TRACE("period " + std::to_string(i + 1));
        EXPECT_EQ(console[2 + 2 * i], CONSOLE_MESSAGE_FAILED);
        EXPECT_EQ(console[3 + 2 * i], CONSOLE_PERIOD_FAILED);
    }
    EXPECT_EQ(console.size(), 2 + 2 * periods + 3) << "a line out of place";
    // The total and the failed count are the same number here, since every period of this run
    // failed.
    EXPECT_EQ(console[console.size() - 3], "[ERROR] device not set up, " + std::to_string(periods)
                                               + " of " + std::to_string(periods) + " periods failed");
    EXPECT_EQ(console[console.size() - 2], CONSOLE_DEINIT);
    EXPECT_EQ(console[console.size() - 1], CONSOLE_EXIT);

    std::vector<TraceRecord> trace = read_trace(run.work_dir + "/trace_jitter.csv");
    // A failed period still leaves its line in the trace, so the trace is as long as the count
    // taken from the console.
    EXPECT_EQ(trace.size(), periods);
    expect_consistent_trace(trace);
}

TEST_F(ProgramTest, RefusedSetupRequestClosesTheDeviceAndTheRunGoesOn)
{
    struct Case {
        const char *request;
        const char *request_record;     // the refused request as the simulator records it
    };
    // The requests stand in the order the program makes them. Each case thus stops the set-up one
    // step later, with the earlier requests accepted.
    const Case cases[] = {
        {"SPI_IOC_WR_MODE", "ioctl SPI_IOC_WR_MODE 3 = -1 EINVAL"},
        {"SPI_IOC_WR_BITS_PER_WORD", "ioctl SPI_IOC_WR_BITS_PER_WORD 32 = -1 EINVAL"},
        {"SPI_IOC_WR_MAX_SPEED_HZ", "ioctl SPI_IOC_WR_MAX_SPEED_HZ 6000000 = -1 EINVAL"},
        {"SPI_IOC_WR_LSB_FIRST", "ioctl SPI_IOC_WR_LSB_FIRST 0 = -1 EINVAL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        ProgramRun run = start_program(scratch, with_env({std::string("SPI_SIM_REFUSE=") + c.request}));
        ASSERT_TRUE(wait_until(
            [&] { return count_lines_starting(run.out_path, CONSOLE_PERIOD_FAILED) >= 3; }));
        signal_child(run.process, SIGINT);
        EXPECT_EQ(wait_program(run), 3);

        std::vector<std::string> console = read_lines(run.out_path);
        ASSERT_GE(console.size(), 4u);
        EXPECT_EQ(console[1], std::string("[ERROR] ioctl(") + c.request + ")");
        // The signal was sent after three failed periods had been printed, so its line cannot have
        // slipped in this early.
        EXPECT_EQ(console[2], CONSOLE_MESSAGE_FAILED);
        EXPECT_EQ(console.back(), CONSOLE_EXIT);

        // The device is closed right after the refusal and never asked for a message.
        std::vector<std::string> record = read_lines(run.record_path);
        // The shortest record belongs to the first case: open, refused request, close. Later cases
        // have the accepted requests in between, which is why the checks count from the end.
        ASSERT_GE(record.size(), 3u);
        EXPECT_EQ(record[record.size() - 2], c.request_record);
        EXPECT_EQ(record.back().compare(0, 6, "close "), 0) << record.back();
        EXPECT_EQ(messages_carried(run), 0u);
        remove((run.work_dir + "/trace_jitter.csv").c_str());
    }
}

TEST_F(ProgramTest, NoRightToRealTimeSchedulingEndsBeforeTheRun)
{
    // Switching to another user id needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the program as an unprivileged user";
    RunOptions options;
    // Changing the user is not enough by itself: the inheritable and bounding capability sets are
    // emptied as well, so that the program cannot regain the right to real-time scheduling when it
    // is executed.
    options.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      "--inh-caps=-all", "--bounding-set=-all", "--"};
    ProgramRun run = start_program(scratch, options);
    EXPECT_EQ(wait_program(run), 1);
    EXPECT_EQ(read_file(run.out_path), console_text({CONSOLE_START, CONSOLE_INIT}));
    // pthread_create reports EPERM when the caller may not use the scheduling policy asked for in
    // the attributes. The run ends there, without the closing console lines.
    EXPECT_EQ(read_file(run.err_path), "pthread_create: Operation not permitted\n");
    struct stat st{};
    // stat returning non-zero means that the file does not exist; the contents of st are of no
    // interest.
    EXPECT_NE(stat((run.work_dir + "/trace_jitter.csv").c_str(), &st), 0) << "no trace expected";
}

TEST_F(ProgramTest, TraceThatCannotBeSavedGivesExitStatusOne)
{
    RunOptions options;
    // The program works in a folder of its own, which can be deleted while the console file, read
    // at the end, survives.
    options.work_subdir = "gone";
    ProgramRun run = start_program(scratch, options);
    ASSERT_TRUE(wait_for_messages(run, 5));
    // Linux lets a process go on in a deleted working directory, but creating or renaming a file
    // there fails with ENOENT, the error the console is expected to show.
    std::filesystem::remove_all(run.work_dir);   // the folder goes, with the trace's temporary
    ASSERT_FALSE(std::filesystem::exists(run.work_dir));
    signal_child(run.process, SIGINT);
    EXPECT_EQ(wait_program(run), 1);
    // The failed save changes the exit status but does not cut the shutdown short: the two closing
    // lines still follow the error.
    EXPECT_EQ(read_file(run.out_path),
              console_text({CONSOLE_START, CONSOLE_INIT, console_signal(SIGINT),
                            "[ERROR] cannot save trace_jitter.csv: No such file or directory",
                            CONSOLE_DEINIT, CONSOLE_EXIT}));
}

TEST_F(ProgramTest, ClosedConsolePipeDoesNotStopTheRunBeforeTheTraceIsSaved)
{
    RunOptions options;
    options.pipe_stdout = true;
    ProgramRun run = start_program(scratch, options);
    std::string seen;
    char buffer[256];
    const std::string first_lines = console_text({CONSOLE_START, CONSOLE_INIT});
    // A read from a pipe may return part of a line or several lines, so the pieces are collected
    // until both opening lines are complete.
    while (seen.find(first_lines) == std::string::npos) {
        ssize_t n = read(run.process.stdout_pipe, buffer, sizeof buffer);
        // Zero is the end of the stream and a negative value an error; without this check either
        // would keep the loop going for ever.
        ASSERT_GT(n, 0) << "console closed early: " << seen;
        seen.append(buffer, static_cast<size_t>(n));
    }
    // Nothing beyond the two opening lines may have arrived, as a healthy run prints no more until
    // it is stopped.
    EXPECT_EQ(seen, first_lines);
    close(run.process.stdout_pipe);   // the reader goes away, as tee does on Ctrl-C
    // The number may be reused for another file after the close, so the stale value must not
    // remain in the process record.
    run.process.stdout_pipe = -1;
    ASSERT_TRUE(wait_for_messages(run, 5));
    signal_child(run.process, SIGINT);
    // The lines printed during shutdown now meet a pipe without a reader, which means SIGPIPE or a
    // failed write. Neither may end the program before the trace is saved or change its status.
    EXPECT_EQ(wait_program(run), 0);
    std::vector<TraceRecord> trace = read_trace(run.work_dir + "/trace_jitter.csv");
    EXPECT_EQ(trace.size(), messages_carried(run));
}

TEST_F(ProgramTest, TraceBufferThatCannotBeAllocatedStopsBeforeTheRun)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The skip returns from the test here; the code below is still compiled in such a build but
    // not run.
    GTEST_SKIP() << "a sanitizer's allocator cannot be stood in for";
#endif
    RunOptions options;
    // The library is loaded ahead of the others in the child alone, so the test's own allocations
    // are unaffected.
    options.preload = {FAIL_TRACE_ALLOC_LIB};
    ProgramRun run = start_program(scratch, options);
    EXPECT_EQ(wait_program(run), 1);
    EXPECT_EQ(read_file(run.out_path),
              console_text({CONSOLE_START, CONSOLE_INIT,
                            "[ERROR] trace_init(): cannot allocate the trace buffer"}));
    // The allocation failure has to be noticed before the first exchange, not once the run is
    // under way.
    EXPECT_EQ(messages_carried(run), 0u);
    struct stat st{};
    EXPECT_NE(stat((run.work_dir + "/trace_jitter.csv").c_str(), &st), 0) << "no trace expected";
}

// The descriptor the device was opened on, from the first line of the record, or -1.
int device_descriptor(const ProgramRun &run)
{
    std::vector<std::string> record = read_lines(run.record_path);
    const std::string opened = "open /dev/spidev1.0 = ";
    // The empty check must come first, since record[0] does not exist in an empty record.
    if (record.empty() || record[0].compare(0, opened.size(), opened) != 0)
        return -1;
    // stoi stops at the first character that is not part of the number: "5" gives 5, and a failure
    // written as "-1" and an error name gives -1.
    return std::stoi(record[0].substr(opened.size()));
}

TEST_F(ProgramTest, ClosedStandardDescriptorNeverBecomesTheDevice)
{
    // open returns the lowest free descriptor. With descriptor 1 closed, a careless program would
    // get the device as 1, and its console lines would then go to the SPI bus.
    for (int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        RunOptions options;
        options.closed_fds = {closed};
        ProgramRun run = start_program(scratch, options);
        // Waits for the first record line, not for messages, because the descriptor is to be
        // checked before anything else is expected of the run.
        ASSERT_TRUE(wait_until([&] { return !read_lines(run.record_path).empty(); }));
        int device_fd = device_descriptor(run);
        EXPECT_GT(device_fd, STDERR_FILENO) << "the device took a standard descriptor";
        // The expectation above has already recorded the failure. The child is killed and waited
        // for, and the loop goes on, so the other descriptors are still tested. A result of -1
        // takes this path too.
        if (device_fd <= STDERR_FILENO) {
            signal_child(run.process, SIGKILL);
            wait_program(run);
            continue;
        }
        ASSERT_TRUE(wait_for_messages(run, 5));
        // The simulated node is a memory file: whatever is written to it, a console line on a
        // real spidev node, makes it grow.
        struct stat device{};
        // The /proc link leads to the file the program has open, even if that file has no name of
        // its own. It exists only while the process runs, so this must come before the SIGINT.
        ASSERT_EQ(stat(("/proc/" + std::to_string(run.process.pid) + "/fd/"
                        + std::to_string(device_fd)).c_str(),
                       &device),
                  0);
        EXPECT_EQ(device.st_size, 0) << "bytes written to the device";
        signal_child(run.process, SIGINT);
        EXPECT_EQ(wait_program(run), 0);

        // A stream that was closed at the start has no output to compare, so its check is left
        // out.
        if (closed != STDOUT_FILENO) {
            EXPECT_EQ(read_file(run.out_path), console_of_stopped_run(SIGINT));
        }
        if (closed != STDERR_FILENO) {
            EXPECT_EQ(read_file(run.err_path), "");
        }
        std::vector<TraceRecord> trace = read_trace(run.work_dir + "/trace_jitter.csv");
        EXPECT_EQ(trace.size(), messages_carried(run));
        expect_consistent_trace(trace);
        // Set-up, three lines per message, the close: nothing else reached the device.
        std::vector<std::string> record = read_lines(run.record_path);
        EXPECT_EQ(record.size(), 6 + 3 * trace.size());
        EXPECT_EQ(record.back(), "close " + std::to_string(device_fd));
        remove((run.work_dir + "/trace_jitter.csv").c_str());
    }
}

TEST_F(ProgramTest, HangUpIgnoredAtStartStaysIgnored)
{
    RunOptions options;
    // nohup sets SIGHUP to ignored, and that setting survives exec. A program that installed its
    // own handler regardless would stop at the hang-up.
    options.prefix = {"nohup"};
    ProgramRun run = start_program(scratch, options);
    ASSERT_TRUE(wait_for_messages(run, 5));
    signal_child(run.process, SIGHUP);
    // Counted after the signal was sent, so the five further exchanges awaited next show that the
    // run outlived it.
    size_t after_hang_up = messages_carried(run);
    ASSERT_TRUE(wait_for_messages(run, after_hang_up + 5));
    signal_child(run.process, SIGINT);
    EXPECT_EQ(wait_program(run), 0);
    // The expected console names SIGINT alone; a line about the hang-up would make the texts
    // differ.
    EXPECT_EQ(read_file(run.out_path), console_of_stopped_run(SIGINT));
    EXPECT_EQ(read_trace(run.work_dir + "/trace_jitter.csv").size(), messages_carried(run));
}

TEST_F(ProgramTest, ArgumentsAreAnsweredWithoutTouchingTheDeviceOrTheTrace)
{
    const std::string usage = "Usage: spi_jitter [--help | --version]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        bool is_help;          // the help text on standard output
        std::string out;       // otherwise this on standard output
        std::string err;
    };
    // One exact option is accepted and everything else refused: a short form, an empty argument,
    // an option with a value, a second argument and a very long one. A refusal prints the usage
    // line on standard error and nothing on standard output.
    const Case cases[] = {
        {{"--help"}, 0, true, "", ""},
        {{"--version"}, 0, false, "spi_jitter " SPI_JITTER_VERSION "\n", ""},
        {{"-h"}, 2, false, "", usage},
        {{"--bogus"}, 2, false, "", usage},
        {{""}, 2, false, "", usage},
        {{"--help=all"}, 2, false, "", usage},
        {{"--help", "--version"}, 2, false, "", usage},
        {{"--version", "trace_jitter.csv"}, 2, false, "", usage},
        {{std::string(100000, 'x')}, 2, false, "", usage},
    };
    for (const Case &c : cases) {
        // Cut to 20 characters so that the argument of 100,000 does not flood a failure message.
        SCOPED_TRACE(c.args[0].substr(0, 20) + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // Under the simulated clock a run that starts by mistake ends within a second.
        RunOptions options = with_env({"SPI_SIM_CLOCK=virtual"});
        options.args = c.args;
        ProgramRun run = start_program(scratch, options);
        EXPECT_EQ(wait_program(run), c.status);
        std::string out = read_file(run.out_path);
        if (c.is_help) {
            // Only the start and one later phrase of the help are compared, so its other wording
            // can change without breaking this test.
            EXPECT_EQ(out.compare(0, usage.size(), usage), 0) << out;
            EXPECT_NE(out.find("Exit status: 0 a complete run"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, c.out);
        }
        EXPECT_EQ(read_file(run.err_path), c.err);
        struct stat st{};
        // The simulator's record begins with the open, so a missing record file shows that the
        // device was left alone.
        EXPECT_NE(stat(run.record_path.c_str(), &st), 0) << "the device was opened";
        EXPECT_NE(stat((run.work_dir + "/trace_jitter.csv").c_str(), &st), 0) << "a trace was written";
        // Normally there is nothing to remove; after a failure it keeps one case's trace from
        // failing the cases that follow.
        remove((run.work_dir + "/trace_jitter.csv").c_str());
    }
}

// A wait for exchanges gives up as soon as the program has ended, and leaves its exit status to
// be read.
TEST_F(ProgramTest, WaitForExchangesEndsWithTheProgramAndKeepsItsStatus)
{
    RunOptions options;
    options.args = {"--bogus"};
    ProgramRun run = start_program(scratch, options);
    // The bad argument ends the program before any exchange, so the five messages cannot come and
    // the wait must return false.
    EXPECT_FALSE(wait_for_messages(run, 5));
    // A child's exit status can be collected from the system just once. If the wait above used it
    // up without keeping it, this call could not report 2.
    EXPECT_EQ(wait_program(run), 2);
}

// The text is all that was asked for: a standard output that cannot take it fails the call.
TEST(ProgramArguments, TextThatCannotBeWrittenFailsWithOneLine)
{
    for (const char *arg : {"--help", "--version"}) {
        SCOPED_TRACE(arg);
        ChildLaunch launch;
        launch.argv = {spi_jitter_path(), arg};
        // Every write to /dev/full fails with ENOSPC. Output through a buffer may seem to succeed
        // until it is flushed, so the program has to check the flush as well to end with status 1.
        launch.out = stream_file("/dev/full");
        ProcessResult result = run_process(launch);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "spi_jitter: cannot write to standard output: No space left on "
                              "device\n");
    }
}

} // namespace
