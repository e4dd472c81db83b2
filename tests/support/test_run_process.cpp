// The children every test starts: descriptors, environment, working directory, exit status and
// the emulator of a cross build, checked on a small built child (child_probe).

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "files.hpp"
#include "process.hpp"
#include "text.hpp"

namespace {

// Puts the steps behind the probe's own path in argv and returns the launch unstarted, so that a
// test can still change its streams, environment or directory before handing it to run_process.
ChildLaunch probe(std::vector<std::string> steps)
{
    ChildLaunch launch;
    launch.argv = {CHILD_PROBE};
    launch.argv.insert(launch.argv.end(), steps.begin(), steps.end());
    return launch;
}

TEST(RunProcess, FeedsStandardInputAndCollectsBothOutputs)
{
    std::string text(200000, 'x');   // more than a pipe holds: feeding and reading interleave
    ProcessResult run = run_process({CHILD_PROBE, "cat", "err", "done"}, {}, text);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, text);
    EXPECT_EQ(run.err, "done\n");
}

TEST(RunProcess, ClosesOrRedirectsEachStandardDescriptor)
{
    struct Case {
        const char *what;
        int fd;
        const char *out;
        const char *err;
    };
    // The fds step lists the standard descriptors it finds open, so the closed one is absent from
    // the list. With descriptor 1 closed the list arrives on standard error instead, hence the
    // middle case's empty out.
    const Case cases[] = {
        {"0<&-", 0, "fds 1 2\n", ""},
        {">&-", 1, "", "fds 0 2\n"},
        {"2>&-", 2, "fds 0 1\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChildLaunch launch = probe({"fds"});
        ChildStream *streams[] = {&launch.in, &launch.out, &launch.err};
        *streams[c.fd] = stream_closed();
        ProcessResult run = run_process(launch);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }

    ScratchDir scratch;
    std::ofstream(scratch.file("in.txt")) << "from a file\n";
    ChildLaunch launch = probe({"cat", "err", "to a file"});
    launch.in = stream_file(scratch.file("in.txt"));
    launch.out = stream_file(scratch.file("out.txt"));
    launch.err = stream_file(scratch.file("err.txt"));
    ProcessResult run = run_process(launch);
    EXPECT_EQ(run.status, 0);
    // Streams sent to files bypass the collected strings, so both stay empty and the text must be
    // looked for in the files.
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(read_file(scratch.file("out.txt")), "from a file\n");
    EXPECT_EQ(read_file(scratch.file("err.txt")), "to a file\n");
}

TEST(RunProcess, ReportsTheExitStatusOrTheSignalThatEndedTheChild)
{
    EXPECT_EQ(run_process({CHILD_PROBE, "exit", "3"}).status, 3);
    // An end by signal is folded into the same integer as an exit status, as a shell does it:
    // SIGTERM is 15 on Linux, so the status is 143.
    EXPECT_EQ(run_process({CHILD_PROBE, "kill", std::to_string(SIGTERM)}).status, 128 + SIGTERM);
    EXPECT_EQ(run_process({CHILD_PROBE, "no-such-step"}).status, 2);
}

TEST(RunProcess, SetsReplacesAndDropsVariables)
{
    setenv("RUN_PROCESS_KEPT", "kept", 1);
    setenv("RUN_PROCESS_DROPPED", "dropped", 1);
    setenv("RUN_PROCESS_REPLACED", "old", 1);
    ChildLaunch launch = probe({"env", "RUN_PROCESS_KEPT", "env", "RUN_PROCESS_DROPPED", "env",
                              "RUN_PROCESS_REPLACED", "env", "RUN_PROCESS_ONLY_HERE"});
    launch.env = {"RUN_PROCESS_REPLACED=new"};
    launch.executable_env = {"RUN_PROCESS_ONLY_HERE=yes"};
    // An entry works as a prefix: RUN_PROCESS_DROP is no variable's full name here, yet it makes
    // RUN_PROCESS_DROPPED unset in the child.
    launch.env_dropped = {"RUN_PROCESS_DROP"};
    ProcessResult run = run_process(launch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "RUN_PROCESS_KEPT=kept\n"
                       "RUN_PROCESS_DROPPED unset\n"
                       "RUN_PROCESS_REPLACED=new\n"
                       "RUN_PROCESS_ONLY_HERE=yes\n");

    // Without inheritance the kept variable is gone as well, while the entries of env and
    // executable_env still reach the child.
    launch.inherits_env = false;
    run = run_process(launch);
    EXPECT_EQ(run.out, "RUN_PROCESS_KEPT unset\n"
                       "RUN_PROCESS_DROPPED unset\n"
                       "RUN_PROCESS_REPLACED=new\n"
                       "RUN_PROCESS_ONLY_HERE=yes\n");
    // setenv changed this test process itself, so the variables are taken back before other tests
    // start children that would inherit them.
    unsetenv("RUN_PROCESS_KEPT");
    unsetenv("RUN_PROCESS_DROPPED");
    unsetenv("RUN_PROCESS_REPLACED");
}

TEST(RunProcess, RunsInTheGivenDirectory)
{
    ScratchDir scratch;
    ChildLaunch launch = probe({"cwd"});
    launch.work_dir = scratch.path();
    ProcessResult run = run_process(launch);
    EXPECT_EQ(run.status, 0);
    // The child reports a directory with symbolic links resolved, so the expected path is resolved
    // too; a temporary directory reached through a link would differ otherwise.
    EXPECT_EQ(run.out, std::filesystem::canonical(scratch.path()).string() + "\n");
}

TEST(RunProcess, PutsTheEmulatorOfACrossBuildInFront)
{
    std::vector<std::string> command = emulated_command({CHILD_PROBE, "fds"});
    // Fatal, because size() - 2 below would wrap around for a shorter command.
    ASSERT_GE(command.size(), 2u);
    EXPECT_EQ(command[command.size() - 2], CHILD_PROBE);
    EXPECT_EQ(command.size() > 2, runs_under_emulator());
}

TEST(RunInChild, ReturnsTheBodysStatusAndOutputAndLeavesThisProcessAlone)
{
    int touched = 0;
    // The body runs in a child with its own copy of memory: its write to touched is lost to this
    // process, and what comes back is the return value as status and the two captured streams.
    ProcessResult run = run_in_child([&] {
        touched = 1;
        std::printf("out\n");
        std::fprintf(stderr, "err\n");
        return 7;
    });
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.out, "out\n");
    EXPECT_EQ(run.err, "err\n");
    EXPECT_EQ(touched, 0);
}

TEST(ScratchDir, IsRemovedWithEverythingInIt)
{
    // Declared outside the block so that the path outlives the ScratchDir, whose destructor at the
    // closing brace must remove the nested directories and the file.
    std::string path;
    {
        ScratchDir scratch(ScratchAccess::EVERYONE);
        path = scratch.path();
        ASSERT_TRUE(std::filesystem::is_directory(path));
        EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::all);
        std::filesystem::create_directories(scratch.file("a/b"));
        std::ofstream(scratch.file("a/b/c.txt")) << "c\n";
        EXPECT_EQ(read_lines(scratch.file("a/b/c.txt")), std::vector<std::string>{"c"});
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace

// Two consoles of a whole run, 100,000 lines each, that differ in one line: the failure names that
// line and the counts in a few lines, where a line diff would need memory for the product of the
// counts.
TEST(SameText, NamesTheFirstDifferingLineAndTheCountsOfLongTexts)
{
    std::string expected;
    for (int i = 0; i < 100000; i++)
        expected += "[ERROR] output test FAIL!\n";
    std::string actual = expected;
    actual.insert(50000 * 26, "[WARN] sig = 2\n");
    struct Case {
        const char *name;
        std::string actual;
        const char *message;   // empty: the texts are the same
    };
    const Case cases[] = {
        {"same", expected, ""},
        {"a line inserted",
         actual,
         "texts differ at line 50001 (byte 1300001):\n"
         "  actual:   \"[WARN] sig = 2\\n\"\n"
         "  expected: \"[ERROR] output test FAIL!\\n\"\n"
         "  lines: 100001 actual, 100000 expected; bytes: 2600015 actual, 2600000 expected"},
        {"cut short",
         expected.substr(0, 26),
         "texts differ at line 2 (byte 26):\n"
         "  actual:   (none)\n"
         "  expected: \"[ERROR] output test FAIL!\\n\"\n"
         "  lines: 1 actual, 100000 expected; bytes: 26 actual, 2600000 expected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::AssertionResult result = same_text(c.actual, expected);
        EXPECT_EQ(static_cast<bool>(result), *c.message == '\0');
        if (!result) {
            EXPECT_EQ(std::string(result.message()), c.message);
        }
    }
}

// A child that never started (a fork that failed on a loaded machine) or that has been waited for
// has pid -1, and kill(-1, sig) would reach every process this one may signal. Signal 0 here, which
// only asks, so that even a regression sends nothing.
TEST(SignalChild, FailsTheTestInsteadOfSignallingEveryProcess)
{
    Process not_running;
    // The macro catches the failure that signal_child is expected to record and fails this test if
    // there is none or its text differs.
    EXPECT_NONFATAL_FAILURE(signal_child(not_running, 0), "no child to send signal 0 to");
    Process waited_for = start_process([] {
        ChildLaunch launch;
        launch.argv = {CHILD_PROBE, "exit", "0"};
        return launch;
    }());
    // Waiting reaps the child, after which the kernel may give its pid to another process; the
    // Process must stop naming it.
    finish_process(waited_for);
    EXPECT_NONFATAL_FAILURE(signal_child(waited_for, 0), "no child to send signal 0 to");
}
