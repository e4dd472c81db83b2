// The executable end to end, as a user or a script runs it: exit statuses, messages, standard
// input and closed descriptors, hostile file names, a full trace of the real program, and several
// traces compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "files.hpp"
#include "output/text_format.hpp"
#include "process.hpp"
#include "program_facts.hpp"
#include "program_run.hpp"
#include "read/kernel_trace.hpp"
#include "report_tool.hpp"
#include "trace_build.hpp"

namespace {

// Each test starts the built jitter_report as a child process and compares its exit status,
// standard output, standard error and written files with exact text. The statuses are 0 for a
// finished run whose limits are met, 2 for a limit that is not met and 1 for an error. Inputs are
// fixtures, or traces built by trace_text and written into a ScratchDir. Line numbers in messages
// count from 1, and the first three lines of a trace give no jitter sample, which is why 12
// periods give 9 samples.
TEST(JitterReportTool, SummarisesATraceAndExitsZeroWithoutLimits)
{
    ProcessResult run = run_tool({fixture("small.csv")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The expected report names the trace by its bare file name while the tool prints the path it
    // was given. The first occurrence is therefore swapped for the path, and all other bytes must
    // match as they stand.
    std::string wanted = read_file(fixture("small.txt"));
    wanted.replace(wanted.find("small.csv"), strlen("small.csv"), fixture("small.csv"));
    EXPECT_EQ(run.out, wanted);
}

TEST(JitterReportTool, ReadsStandardInput)
{
    // The second argument is the file the child gets as its standard input. The report then shows
    // <stdin> where a path would be.
    ProcessResult run = run_tool({"--json", "-"}, fixture("small.csv"));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("\"trace\": \"<stdin>\""), std::string::npos);
    EXPECT_NE(run.out.find("\"periods\": 12,"), std::string::npos);
}

// What err holds depends on the test: the end of the message after path and line, the words
// between the tool's name and the help hint, or the whole message with placeholders for paths.
struct ExitCase {
    std::vector<std::string> args;
    int exit_status;
    const char *err;
};

TEST(JitterReportTool, ExitStatusGatesOnLimits)
{
    const std::string small = fixture("small.csv");
    const ExitCase cases[] = {
        {{"--max-jitter-us", "7", "--max-exec-us", "3000", small}, 0, ""},
        {{"--max-jitter-us", "3", small},
         2,
         "limit --max-jitter-us 3 us: EXCEEDED in 3 of 9 periods, first at line 6, worst 7 us at "
         "line 9\n"},
        {{"--max-exec-us", "100", "--json", small},
         2,
         "limit --max-exec-us 100 us: EXCEEDED in 2 of 12 periods, first at line 6, worst 3000 us "
         "at line 6\n"},
    };
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ProcessResult run = run_tool(c.args);
        EXPECT_EQ(run.status, c.exit_status);
        std::string wanted_err = *c.err == '\0' ? "" : "jitter_report: " + small + ":6: " + c.err;
        EXPECT_EQ(run.err, wanted_err);
        // A limit that is not met still gives the report; the exit status alone tells a script
        // about the failure.
        EXPECT_FALSE(run.out.empty());
    }
}

// Each fixture breaks one rule of the format, and the message must name the line where it breaks
// and, where it helps, what was expected and what was found.
TEST(JitterReportTool, BadInputPrintsOneLineOnStandardErrorAndNothingOnStandardOutput)
{
    struct {
        const char *name;
        const char *message;
    } const cases[] = {
        {"empty.csv", "1: expected at least one line, found an empty file"},
        {"crlf.csv", "1: expected a line feed alone at the end of the line, found a carriage "
                     "return before it"},
        {"missing_final_newline.csv",
         "4: expected a line feed at the end of the last line, found the end of the file"},
        {"nul_byte.csv", "2: expected text, found a NUL byte"},
        {"inconsistent_exec_max.csv",
         "5: expected column 3 (execution time max) to be 55 (the largest so far), found 52"},
        {"timestamp_backwards.csv",
         "7: expected a timestamp of at least 1012503 (the previous line's), found 1012502"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = fixture(c.name);
        // A limit is passed along to show that a trace that cannot be read gives status 1, not the
        // 2 of a limit that is not met.
        ProcessResult run = run_tool({"--max-jitter-us", "1000", path});
        EXPECT_EQ(run.status, 1);
        // A script that reads the report must not receive part of one from a bad trace.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "jitter_report: " + path + ":" + c.message + "\n");
    }
}

// An option that asks for one answer (the help, the kernel events, the LAVA cases): a standard
// output that cannot take it is an error.
void expect_answer_lost_on_a_full_disk(const char *option, const std::string &what)
{
    SCOPED_TRACE(option);
    ChildLaunch to_full = tool_launch({option});
    // On Linux each write to /dev/full fails with "No space left on device". Buffered output may
    // meet that error only when it is flushed, so a tool that does not check the flush would exit
    // with 0 and lose its answer.
    to_full.out = stream_file("/dev/full");
    ProcessResult lost = run_process(to_full);
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.err, "jitter_report: cannot write " + what + ": No space left on device\n");
}

// Through the executable, a usage error is one line that starts with the tool's name (never the
// executable's path); every usage error's words are tested on the parser in process
// (test_jitter_report_options.cpp).
TEST(JitterReportTool, UsageErrorsAreOneLineAndHelpExitsZero)
{
    // Usage errors end with this hint. Errors about a file do not, as the missing trace below
    // shows.
    const std::string help = "; try 'jitter_report --help'\n";
    const ExitCase cases[] = {
        {{}, 1, "expected a trace file (or - for standard input)"},
        {{"--no-such-option", "a.csv"}, 1, "unknown option '--no-such-option'"},
        {{"a.csv", "--bins"}, 1, "--bins expects a value"},
    };
    for (const ExitCase &c : cases) {
        // The first case has no arguments at all, so args[0] may be read only after the check for
        // an empty list.
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " " + c.args.back());
        ProcessResult run = run_tool(c.args);
        EXPECT_EQ(run.status, c.exit_status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "jitter_report: " + std::string(c.err) + help);
    }
    std::string missing = fixture("no_such_file.csv");
    ProcessResult run = run_tool({missing});
    EXPECT_EQ(run.status, 1);
    // A missing trace is reported with the system's reason and without a line number, since
    // nothing was read.
    EXPECT_EQ(run.err, "jitter_report: " + missing + ": cannot open: No such file or directory\n");
    ProcessResult help_run = run_tool({"--help"});
    EXPECT_EQ(help_run.status, 0);
    // Only the start of the help is fixed here, so options can be added to it without a change to
    // this test.
    EXPECT_EQ(help_run.out.rfind("Usage: jitter_report [OPTION]... FILE...\n", 0), 0u);
    EXPECT_EQ(help_run.err, "");
    expect_answer_lost_on_a_full_disk("--help", "the help");
}

// What spi_jitter_record records: a distinct "system:event" line for every kind the reader
// decodes, in every build (with or without libtracecmd), and nothing else on the command line.
TEST(JitterReportTool, KernelEventsNamesEveryKindOnceAndExitsZero)
{
    // This test creates no file named ignored.csv: the option must give its answer and exit with 0
    // without needing the trace.
    ProcessResult run = run_tool({"--kernel-events", "ignored.csv"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Every kind but ftrace's own, which are not enabled by name, in the kinds' order.
    std::string expected;
    // The list is built from the kinds themselves, so a new kind is covered without a change here.
    // This relies on the kinds being numbered from 0 without gaps.
    for (int kind = 0; kind < KERNEL_EVENT_KINDS; kind++) {
        const KernelEventName &name = kernel_event_name(static_cast<KernelEventKind>(kind));
        // The name is turned into a std::string so that its characters are compared; comparing two
        // C strings with == would compare their addresses.
        if (std::string(name.system) != "ftrace")
            expected += std::string(name.system) + ":" + name.event + "\n";
    }
    EXPECT_EQ(run.out, expected);
    // One name is written out because the rest of the expected text is computed: if the loop
    // yielded nothing, an empty answer would pass the comparison above.
    EXPECT_NE(expected.find("sched:sched_switch\n"), std::string::npos);
    EXPECT_EQ(expected.find("ftrace:"), std::string::npos);
    expect_answer_lost_on_a_full_disk("--kernel-events", "the kernel events");
}

// The LAVA test's measurements, which the flat form's test checks against its figures.
TEST(JitterReportTool, LavaCasesAreAnAnswerLostOnAFullDisk)
{
    expect_answer_lost_on_a_full_disk("--lava-cases", "the LAVA cases");
}

// What the tool says on standard error when a limit is not met, and its exit status.
TEST(JitterReportTool, LimitsWithoutSamplesNegativeTimesAndTooFewPeriodsFailSayingWhy)
{
    ScratchDir scratch;
    // Writes a trace into the scratch directory and returns its path for the command line. The
    // stream is a temporary that closes at the end of its statement, so the file is complete
    // before the tool is started.
    auto trace_file = [&scratch](const std::string &name, const std::string &text) {
        std::string path = scratch.file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    // One line and three lines both stay below the fourth, where jitter starts, so a jitter limit
    // has nothing to be checked against. That counts as not met, however generous the limit.
    const std::string one = trace_file("one.csv", trace_text({{40, 0}}));
    const std::string three = trace_file("three.csv", trace_text({{40, 0}, {41, 0}, {42, 0}}));
    const std::string wrapped = trace_file(
        "wrapped.csv", trace_text({{50, 0}, {50, 0}, {50, 0}, {50, 2}, {-7, 1}, {3000, 0}}));
    // Without the 3000 the largest execution time is 50, which is within the limit, so the message
    // names no worst period, only the negative one.
    const std::string only_negative =
        trace_file("negative.csv", trace_text({{50, 0}, {50, 0}, {50, 0}, {50, 2}, {-7, 1}}));
    const std::string small = fixture("small.csv");
    const std::string negative_why =
        "1 negative from line 5 (an exchange of 2^31 us or more wraps to a negative 32-bit time)";
    // The paths are known only at run time, so the messages carry words in capitals that the loop
    // below replaces. The failures without a sample or with too few periods have no line number,
    // as no single line is at fault.
    const ExitCase cases[] = {
        {{"--max-jitter-us", "200", "--max-exec-us", "2000", one},
         2,
         "jitter_report: ONE: limit --max-jitter-us 200 us: NOT MET, no jitter sample to check it "
         "against in a trace of 1 lines\n"},
        {{"--json", "--max-jitter-us", "200", three},
         2,
         "jitter_report: THREE: limit --max-jitter-us 200 us: NOT MET, no jitter sample to check "
         "it against in a trace of 3 lines\n"},
        {{"--max-exec-us", "2000", wrapped},
         2,
         "jitter_report: WRAPPED:5: limit --max-exec-us 2000 us: EXCEEDED in 2 of 6 periods, "
         "first at line 5, worst 3000 us at line 6, NEGATIVE\n"},
        {{"--max-exec-us", "2000", only_negative},
         2,
         "jitter_report: ONLY_NEGATIVE:5: limit --max-exec-us 2000 us: EXCEEDED in 1 of 5 "
         "periods, first at line 5, NEGATIVE\n"},
        {{"--min-periods", "12", small}, 0, ""},
        {{"--min-periods", "13", small},
         2,
         "jitter_report: SMALL: limit --min-periods 13: NOT MET, periods in the trace: 12\n"},
    };
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(c.args.back());
        ProcessResult run = run_tool(c.args);
        EXPECT_EQ(run.status, c.exit_status);
        std::string wanted = c.err;
        for (const auto &[placeholder, value] :
             {std::pair{"ONE", one}, {"THREE", three}, {"WRAPPED", wrapped},
              {"ONLY_NEGATIVE", only_negative}, {"SMALL", small}, {"NEGATIVE", negative_why}}) {
            // Only the first occurrence of a word is replaced, and the order of the list matters.
            // ONLY_NEGATIVE must go before NEGATIVE, which is part of it; the other way round the
            // explanation would land in the place of the path.
            size_t at = wanted.find(placeholder);
            // A message uses only some of the words, and replace with npos as the position would
            // throw.
            if (at != std::string::npos)
                wanted.replace(at, strlen(placeholder), value);
        }
        EXPECT_EQ(run.err, wanted);
        // The JSON form has no result line, so its verdict is read from within_limits. Limits that
        // were not asked for appear there as null and do not affect the verdict.
        if (c.args[0] == "--json")
            EXPECT_NE(run.out.find("\"samples\": 0, \"met\": false},\n    \"max_exec_us\": null,\n"
                                   "    \"max_late_us\": null,\n    \"within_limits\": false,"),
                      std::string::npos)
                << run.out;
        else
            EXPECT_NE(run.out.find(c.exit_status == 0 ? "result: PASS\n" : "result: FAIL\n"),
                      std::string::npos);
    }
    // Without any limit the overruns are still reported, and the exit status does not depend on
    // them. The two are the -7 and the 3000. The period comes from the program's own constant, so
    // the expected text follows a change of it.
    ProcessResult summary = run_tool({wrapped});
    EXPECT_NE(summary.out.find("overruns (execution time > " + std::to_string(TEST_PERIOD_US)
                               + " us or negative): 2, first at line 5, 1 negative from line 5 (a wrapped 32-bit time)\n"),
              std::string::npos)
        << summary.out;
}

// The summary and the JSON name the rule of the running columns, and the report's own extremes
// come from the per-period columns: this trace's column 6 reads 0, its largest jitter is -2.
TEST(JitterReportTool, ReportsATraceWhoseExtremesStartAt0And1WithItsOwnExtremes)
{
    const std::string from_0_and_1 = fixture("extremes_from_0_and_1.csv");
    ProcessResult text = run_tool({from_0_and_1});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nrunning columns  extremes that start at 0 and 1\n"),
              std::string::npos)
        << text.out;
    const char *const extremes[] = {
        "\nmin                          1        1                  -6        6                   0        6\n",
        "\nmax                         45        4                  -2        5                   8        4\n",
    };
    for (const char *row : extremes)
        EXPECT_NE(text.out.find(row), std::string::npos) << text.out;
    ProcessResult json = run_tool({"--json", from_0_and_1});
    EXPECT_EQ(json.status, 0) << json.err;
    // The two rules have fixed names in the JSON, max0_min1 and first_sample; the run on small.csv
    // below shows the second.
    EXPECT_NE(json.out.find("\"running_extremes\": \"max0_min1\""), std::string::npos);
    EXPECT_NE(json.out.find("\"max_us\": -2,\n    \"max_line\": 5\n"), std::string::npos);
    ProcessResult small = run_tool({"--json", fixture("small.csv")});
    EXPECT_NE(small.out.find("\"running_extremes\": \"first_sample\""), std::string::npos);
}

TEST(JitterReportTool, ReadingStopsAtTheFirstByteThatCannotBelongToATrace)
{
    // /dev/zero never ends, so a tool that read its whole input before looking at it would not
    // come back. The NUL must be refused as soon as it is met.
    ProcessResult file = run_tool({"/dev/zero"});
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, "jitter_report: /dev/zero:1: expected text, found a NUL byte\n");
    // The same endless input through standard input, with the JSON form and a large number of
    // bins. No part of a JSON document may be written before the refusal.
    ProcessResult input = run_tool({"--json", "--bins", "104858", "-"}, "/dev/zero");
    EXPECT_EQ(input.status, 1);
    EXPECT_EQ(input.err, "jitter_report: <stdin>:1: expected text, found a NUL byte\n");
    EXPECT_EQ(input.out, "");
}

// Whether text is well-formed UTF-8 without raw control characters other than line feeds, as a
// JSON document must be.
bool is_clean_utf8(const std::string &text)
{
    // The loop head has no step because a character takes one or more bytes; the body moves on by
    // the length of the sequence it has just checked.
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8_sequence_length(text, i);
        // The byte is made unsigned before the comparison. Where char is signed, a byte from 0x80
        // up would be negative and would pass for a control character.
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A length of 0 marks bytes that form no UTF-8 sequence. The check also keeps the loop
        // from standing still, as i would not move by 0.
        if (length == 0 || (c < 0x20 && c != '\n'))
            return false;
        i += length;
    }
    return true;
}

TEST(JitterReportTool, FileNamesAreEscapedInMessagesAndTheSummaryAndValidInJson)
{
    ScratchDir scratch;
    const std::string small = read_file(fixture("small.csv"));
    // The name holds an escape sequence that clears a terminal and a line feed that would split
    // the message. Both must come out as \x1b and \x0a in the text.
    std::string controls = scratch.file("a\x1b[2J\nb.csv");
    std::ofstream(controls, std::ios::binary) << small;
    // This file is no trace, so its name, with a carriage return in it, must pass through an error
    // message rather than a report.
    std::string broken = scratch.file("broken\r.csv");
    std::ofstream(broken, std::ios::binary) << "x\n";
    std::string latin1 = scratch.file("Messung_\xfc.csv");
    std::ofstream(latin1, std::ios::binary) << small;
    // The directory goes through the tool's own escaping as well, so the expected texts hold
    // wherever the scratch directory is.
    const std::string dir = text_printable(scratch.file(""));

    ProcessResult text = run_tool({controls});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out.substr(0, text.out.find('\n') + 1),
              "trace            " + dir + "a\\x1b[2J\\x0ab.csv\n");
    ProcessResult bad = run_tool({"--max-jitter-us", "1", broken});
    EXPECT_EQ(bad.err, "jitter_report: " + dir
                           + "broken\\x0d.csv:1: expected 7 fields separated by \", \", found 1\n");
    // The third way a name reaches a message: an output that cannot be created, because its
    // directory does not exist. Only the start is compared; the system's reason comes after it.
    ProcessResult plot =
        run_tool({"--plot", scratch.file("no_dir/\x07.svg"), fixture("small.csv")});
    EXPECT_EQ(plot.err.rfind("jitter_report: " + dir + "no_dir/\\x07.svg: cannot create", 0), 0u)
        << plot.err;

    // JSON must stay valid for both names: the one with control characters and the one that is not
    // UTF-8.
    for (const std::string &name : {controls, latin1}) {
        ProcessResult json = run_tool({"--json", name});
        EXPECT_EQ(json.status, 0);
        EXPECT_TRUE(is_clean_utf8(json.out)) << json.out;
    }
    ProcessResult json = run_tool({"--json", latin1});
    EXPECT_NE(json.out.find("Messung_\\u00fc.csv\","), std::string::npos) << json.out;
}

// With a standard descriptor closed, the files the tool opens take its number: gnuplot must still
// write a whole image, and the report or the input then fails with one line.
TEST(JitterReportTool, ClosedStandardDescriptorsFailWithOneLineAndKeepTheImageWhole)
{
    ScratchDir scratch;
    std::string png = scratch.file("plot.png");
    ChildLaunch closed_out = tool_launch({"--plot", png, fixture("small.csv")});
    // A new file gets the lowest free descriptor, so with standard output closed an image may be
    // opened as number 1, where the report would be written too.
    closed_out.out = stream_closed();
    ProcessResult plot = run_process(closed_out);
    EXPECT_EQ(plot.status, 1);
    // The report is what fails, after the plot has been made, and the status is 1 although the
    // image is complete.
    EXPECT_EQ(plot.err, "jitter_report: cannot write the report: Bad file descriptor\n");
    std::string image = read_file(png);
    // A PNG ends with its IEND chunk of 12 bytes: 4 of length, 4 of type and 4 of checksum, with
    // no data. The type therefore starts 8 bytes before the end. The assertion comes first so that
    // size() - 8 cannot wrap round on a short file.
    ASSERT_GE(image.size(), 12u);
    EXPECT_EQ(image.substr(image.size() - 8, 4), "IEND");

    // The counterpart for input: "-" must report the closed descriptor and not pass for an empty
    // trace.
    ChildLaunch closed_in = tool_launch({"-"});
    closed_in.in = stream_closed();
    ProcessResult input = run_process(closed_in);
    EXPECT_EQ(input.status, 1);
    EXPECT_EQ(input.err, "jitter_report: <stdin>: cannot read: Bad file descriptor\n");
}

// A full trace written by the real program on the simulated device under its virtual clock, where
// a 300 us stall of message 1000 is the only disturbance: it makes period 1000 late by 300 us.
TEST(JitterReportTool, GatesAFullSimulatorTraceOnTheStalledPeriod)
{
    // The real program needs real-time priority. Where the process may not have it, the test is
    // skipped and does not fail.
    if (!real_time_allowed())
        GTEST_SKIP() << "this process may not use SCHED_FIFO priority 55";
    ScratchDir scratch;
    // The virtual clock makes the timing repeatable, so the figures below can be exact and do not
    // depend on the load of the machine.
    ProgramRun program = start_program(
        scratch.path(), with_env({"SPI_SIM_CLOCK=virtual", "SPI_SIM_STALL=1000:300"}));
    // The trace may be read only after the program has ended. If it failed, what it printed is
    // shown, since no check below would mean anything.
    ASSERT_EQ(wait_program(program), 0)
        << read_file(program.out_path) << read_file(program.err_path);
    std::string trace = scratch.file("trace_jitter.csv");
    std::string text = read_file(trace);
    // The number of periods is taken from the trace itself, as each line ends with one line feed,
    // so the test does not depend on how many lines fit.
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // The trace must come within 100 bytes of 2 MiB or go beyond. A run that stopped early would
    // be shorter and would not test a full trace.
    ASSERT_GT(text.size(), 2u * 1024 * 1024 - 100);

    ProcessResult pass = run_tool({"--json", "--max-jitter-us", "300", trace});
    EXPECT_EQ(pass.status, 0) << pass.err;
    EXPECT_NE(pass.out.find("\"periods\": " + std::to_string(lines) + ","), std::string::npos);
    EXPECT_NE(pass.out.find("\"max_us\": 300,\n    \"max_line\": 1000\n"), std::string::npos);

    // One microsecond less turns the same trace into a failure with a single period above the
    // limit. The total is lines - 3 because the first three lines give no sample.
    ProcessResult fail = run_tool({"--max-jitter-us", "299", trace});
    EXPECT_EQ(fail.status, 2);
    EXPECT_EQ(fail.err, "jitter_report: " + trace
                            + ":1000: limit --max-jitter-us 299 us: EXCEEDED in 1 of "
                            + std::to_string(lines - 3)
                            + " periods, first at line 1000, worst 300 us at line 1000\n");
}

// Inputs the fuzzer turned up (tests/fuzz/run_fuzz_test.sh), kept as fuzz_*.csv fixtures: each
// must end in a verdict, never in a crash.
TEST(JitterReportTool, FuzzFixturesEndInAnExitStatusNotACrash)
{
    ScratchDir scratch;
    size_t replayed = 0;
    // The fixtures are found by their prefix, so a new fuzz_*.csv file is replayed without a
    // change here.
    for (const auto &entry : std::filesystem::directory_iterator(fixture("."))) {
        std::string name = entry.path().filename().string();
        if (name.rfind("fuzz_", 0) != 0)
            continue;
        replayed++;
        // The three runs take different ways through the tool: text with a histogram and the
        // tightest limit, JSON with a bin width of its own, and a plot.
        const std::vector<std::string> runs[] = {
            {"--histogram", "--max-jitter-us", "0", entry.path().string()},
            {"--json", "--bin-width-us", "7", entry.path().string()},
            {"--plot", scratch.file(name + ".svg"), entry.path().string()},
        };
        for (const std::vector<std::string> &args : runs) {
            SCOPED_TRACE(name + " " + args[0]);
            ProcessResult run = run_tool(args);
            // Which of the three statuses a file gives is left open, since some inputs may be
            // valid traces and others not. What counts is that the run ends in one of them.
            EXPECT_GE(run.status, 0) << run.err;
            EXPECT_LE(run.status, 2) << run.err;
        }
    }
    // If the directory held no such file, the loop would check nothing and the test would pass;
    // this makes that a failure.
    EXPECT_GE(replayed, 1u);
}

// Three small traces: a baseline, an independent sample of its distribution, and the baseline
// with every sample above its 85th percentile 300 us longer (tests/test_jitter_report_compare.cpp
// checks their table and JSON in full).
std::vector<std::string> three_traces_args()
{
    // Each --label belongs to the trace that comes after it, and --baseline marks the trace the
    // others are measured against. Callers append their options at the end and leave this order
    // alone.
    return {"--label", "before", "--baseline", fixture("compare_before.csv"),
            "--label", "same",   fixture("compare_same.csv"),
            "--label", "stalled", fixture("compare_stalled.csv")};
}

TEST(JitterReportCompareTool, ThreeTracesGiveOneTableAndTheGateExitsTwoOnTheShiftedTrace)
{
    std::vector<std::string> args = three_traces_args();
    // The gate goes last on purpose: further down the test changes the limit through args.back()
    // and the option's name through the element before it.
    args.insert(args.end(), {"--max-regression-us", "299"});
    ProcessResult fail = run_tool(args);
    EXPECT_EQ(fail.status, 2);
    // The first line of the output must name the traces in the order of the command line.
    const std::string header = fail.out.substr(0, fail.out.find('\n'));
    EXPECT_LT(header.find("before"), header.find("same"));
    EXPECT_LT(header.find("same"), header.find("stalled"));
    // p90 and p99 of both columns moved by 300 us; p99.9 has too few of 400 samples. Every late
    // period delays the rest: lateness moved by far more.
    const std::string stalled = "jitter_report: " + fixture("compare_stalled.csv") + ": ";
    // The seven figures expected to fail, each with its value and its interval, in the order of
    // the messages. They are joined into one string, so a missing, additional or reordered figure
    // breaks the comparison.
    const char *const figures[] = {"execution time p90 1705.00 us [1701, 1708]",
                                   "execution time p99 1724.05 us [1718, 1758]",
                                   "jitter p90 311.00 us [307, 314]",
                                   "jitter p99 378.12 us [352, 418]",
                                   "lateness p50 10752.00 us [10697, 11612]",
                                   "lateness p90 17008.80 us [16737, 17053]",
                                   "lateness p99 18226.00 us [17917, 18229]"};
    std::string wanted_err;
    for (const char *figure : figures)
        wanted_err += stalled + figure;
    std::string err_without_details;
    // Keeps the part of each message before " is significantly" and drops the rest together with
    // the line feed. That is why wanted_err is joined without line breaks.
    for (size_t start = 0; start < fail.err.size();) {
        size_t end = fail.err.find('\n', start);
        err_without_details += fail.err.substr(start, fail.err.find(" is significantly", start)
                                                          - start);
        start = end + 1;
    }
    EXPECT_EQ(err_without_details, wanted_err) << fail.err;
    // The dropped part is checked once in full, for the p90 of jitter: 311.00 - 11.00 = 300.00 us,
    // and 300 / 11 gives +2727.3 %. At a limit of 299 us that is above.
    EXPECT_NE(fail.err.find("is significantly worse than the baseline's 11.00 us [7, 14] by "
                            "+300.00 us (+2727.3 %), above --max-regression-us 299 us\n"),
              std::string::npos)
        << fail.err;
    EXPECT_NE(fail.out.find("\nresult: FAIL\n"), std::string::npos);

    // A difference of exactly the limit is not above it: at 300 us the lateness figures alone
    // fail, above the largest lateness difference (+17067.96 us) nothing does; without a gate
    // verdicts alone pass.
    args.back() = "300";
    ProcessResult at_limit = run_tool(args);
    EXPECT_EQ(at_limit.status, 2);
    // Each failing figure takes one line, so three lines are the three lateness quantiles. The
    // differences of exactly 300 us have dropped out.
    EXPECT_EQ(std::count(at_limit.err.begin(), at_limit.err.end(), '\n'), 3) << at_limit.err;
    // The space in "jitter p" matters: the tool's own name starts each line with "jitter_", which
    // this search does not match.
    EXPECT_EQ(at_limit.err.find("jitter p"), std::string::npos) << at_limit.err;
    args.back() = "17068";
    ProcessResult pass = run_tool(args);
    EXPECT_EQ(pass.status, 0) << pass.err;
    EXPECT_EQ(pass.err, "");
    // The verdict "worse" is still in the report, but without a gate it does not change the exit
    // status.
    ProcessResult ungated = run_tool(three_traces_args());
    EXPECT_EQ(ungated.status, 0) << ungated.err;
    EXPECT_NE(ungated.out.find("worse"), std::string::npos);

    // In percent the seven changes are +21.4 %, +21.1 %, +2727.3 %, +384.0 %, and for lateness
    // +1201.7 %, +1391.0 % and +1473.9 %.
    args.end()[-2] = "--max-regression-pct";
    // 21 is just below the smallest change, +21.1 %, so all seven figures fail.
    args.back() = "21";
    ProcessResult pct = run_tool(args);
    EXPECT_EQ(pct.status, 2);
    EXPECT_EQ(std::count(pct.err.begin(), pct.err.end(), '\n'), 7) << pct.err;
    // 22 is above both execution time changes, +21.4 % and +21.1 %, which leaves the two of jitter
    // and the three of lateness.
    args.back() = "22";
    pct = run_tool(args);
    EXPECT_EQ(pct.status, 2);
    EXPECT_EQ(pct.err.find("execution time"), std::string::npos) << pct.err;
    EXPECT_EQ(std::count(pct.err.begin(), pct.err.end(), '\n'), 5) << pct.err;
    // Just above the largest change, +2727.3 %, no figure fails.
    args.back() = "2728";
    EXPECT_EQ(run_tool(args).status, 0);
}

TEST(JitterReportCompareTool, TraceLimitsApplyToEveryTraceAndCombineWithTheGate)
{
    std::vector<std::string> args = three_traces_args();
    // The two kinds of limit are set against each other. The regression limit of 20000 us is above
    // the largest difference and is met, while the execution limit of 1700 us is exceeded in the
    // stalled trace alone. One failure is enough for status 2.
    args.insert(args.end(), {"--max-exec-us", "1700", "--max-regression-us", "20000"});
    ProcessResult run = run_tool(args);
    EXPECT_EQ(run.status, 2);
    // Standard error is compared as a whole, so the two other traces must not be reported. The
    // line numbers belong to the trace named in front of them.
    EXPECT_EQ(run.err, "jitter_report: " + fixture("compare_stalled.csv")
                           + ":4: limit --max-exec-us 1700 us: EXCEEDED in 53 of 400 periods, "
                             "first at line 4, worst 1758 us at line 281\n");
    // The gate reports its own result as met although the run as a whole fails.
    EXPECT_NE(run.out.find("limit --max-regression-us 20000 us: met\n"), std::string::npos);
    EXPECT_NE(run.out.find("\nresult: FAIL\n"), std::string::npos);
}

TEST(JitterReportCompareTool, LabelsNameTheTraceThatFollowsAndFileNamesHeadTheRest)
{
    const std::string small = fixture("small.csv");
    // The same file is given three times: labelled "first", without a label, and labelled "base"
    // as the baseline. The options stand between and after the traces to show that their place is
    // free.
    ProcessResult run = run_tool({"--label", "first", small, small, "--label", "base", "--baseline",
                            small, "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> labels;
    // Collects the value of each "label" member in order of appearance. Searching on from at + 1
    // keeps the loop from finding the same one again.
    for (size_t at = run.out.find("\"label\": \""); at != std::string::npos;
         at = run.out.find("\"label\": \"", at + 1)) {
        size_t start = at + strlen("\"label\": \"");
        labels.push_back(run.out.substr(start, run.out.find('"', start) - start));
    }
    // The baseline moves to the front although it was given last; the others keep their order, and
    // the trace without a label goes by its path.
    EXPECT_EQ(labels, (std::vector<std::string>{"base", "first", small}));
    // Several traces give a JSON array of objects; the first five and the last four characters
    // show that it is opened and closed properly.
    EXPECT_EQ(run.out.substr(0, 5), "[\n  {");
    EXPECT_EQ(run.out.substr(run.out.size() - 4), "}\n]\n");
}

TEST(JitterReportCompareTool, OneTraceGivesTheSingleReportAndALabelNamesIt)
{
    // A label alone does not make a comparison: the output must be the report of small.txt, with
    // the label where the file name stands.
    ProcessResult run = run_tool({"--label", "board A", fixture("small.csv")});
    EXPECT_EQ(run.status, 0);
    std::string wanted = read_file(fixture("small.txt"));
    wanted.replace(wanted.find("small.csv"), strlen("small.csv"), "board A");
    EXPECT_EQ(run.out, wanted);
}

TEST(JitterReportCompareTool, PlotOfThreeTracesIsOneSheetWithEveryLabel)
{
    ScratchDir scratch;
    std::vector<std::string> args = three_traces_args();
    args.insert(args.end(), {"--plot", scratch.file("compare.svg")});
    ProcessResult run = run_tool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string svg = read_file(scratch.file("compare.svg"));
    EXPECT_NE(svg.find("width=\"1000\" height=\"1000\""), std::string::npos);
    // The labels are searched between > and <, so each must be the whole text of an element and
    // not part of a longer one.
    for (const char *text : {"Share of periods above x, |jitter| (log scale)",
                             "Share of periods above x, execution time (log scale)",
                             "Share of periods above x, lateness (log scale)",
                             "Jitter histograms overlaid (1 us bins, log scale)", ">before<",
                             ">same<", ">stalled<"})
        EXPECT_NE(svg.find(text), std::string::npos) << text;

    // The extension of the file name selects the format. The PNG must have the same 1000 by 1000
    // size as the SVG above.
    args.back() = scratch.file("compare.png");
    run = run_tool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_whole_png(read_file(scratch.file("compare.png")), 1000, 1000);
}

// A trace of n periods, every one taking exec_us, with the jitter of each given by jitter_of(i).
std::string uniform_trace(size_t n, int32_t exec_us, int32_t (*jitter_of)(size_t))
{
    // The jitter comes from a plain function pointer, so a lambda passed here must not capture
    // anything.
    std::vector<std::pair<int32_t, int32_t>> periods;
    for (size_t i = 0; i < n; i++)
        periods.emplace_back(exec_us, jitter_of(i));
    return trace_text(periods);
}

// A gate that was asked for and judged none of a trace's figures has not been met: a five-line
// baseline has no interval at any quantile, and the trace is far worse than it.
TEST(JitterReportCompareTool, GateThatJudgedNothingIsNotMetAndOneThatJudgedSomeNamesTheRest)
{
    ScratchDir scratch;
    const std::string five = scratch.file("five.csv"), twenty = scratch.file("twenty.csv");
    const std::string bad = scratch.file("bad.csv");
    // Five lines leave two jitter samples and twenty leave seventeen, so the two baselines differ
    // in what can be judged. The bad trace takes 2000 us instead of 1000 us in each period, and
    // its long run makes the baseline the side that is short of samples.
    write_text(five, uniform_trace(5, 1000, [](size_t) { return 0; }));
    write_text(twenty, uniform_trace(20, 1000, [](size_t) { return 0; }));
    write_text(bad, uniform_trace(8000, 2000, [](size_t i) { return i % 2 ? 500 : -500; }));

    // Both forms of the gate are tested, in microseconds and in percent. With a limit of 0 any
    // figure judged worse would exceed it, so the expected reason, that none could be judged,
    // cannot be mixed up with a difference that is too large.
    const struct {
        const char *option;
        const char *limit;
    } gates[] = {{"--max-regression-us", "--max-regression-us 0 us"},
                 {"--max-regression-pct", "--max-regression-pct 0 %"}};
    for (const auto &gate : gates) {
        SCOPED_TRACE(gate.option);
        ProcessResult run = run_tool({"--baseline", five, bad, gate.option, "0"});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.out.find(std::string("limit ") + gate.limit + ": NOT MET: no figure of "
                               + bad + " could be judged (too few samples)\n"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("\nresult: FAIL\n"), std::string::npos);
        EXPECT_EQ(run.err, "jitter_report: " + bad + ": limit " + gate.limit
                               + ": NOT MET: no figure could be judged against the baseline "
                                 "(too few samples)\n");
        ProcessResult json = run_tool({"--json", "--baseline", five, bad, gate.option, "0"});
        EXPECT_EQ(json.status, 2);
        EXPECT_NE(json.out.find("\"within_regression_limits\": false"), std::string::npos);
    }
    // Without a gate the verdicts alone decide nothing.
    EXPECT_EQ(run_tool({"--baseline", five, bad}).status, 0);

    // Twenty lines give intervals at the medians only; the gate judges those and names the rest.
    ProcessResult some = run_tool({"--baseline", twenty, bad, "--max-regression-us", "1000000"});
    // The limit is far above any difference here, so the gate is met on the medians it could
    // judge. Three columns with four quantiles make 12 figures; the three medians are judged and
    // the other 9 are listed.
    EXPECT_EQ(some.status, 0) << some.err;
    EXPECT_NE(some.out.find("limit --max-regression-us 1000000 us: met\n"
                            "not judged for too few samples: "
                            + bad + ": execution time p90, execution time p99, execution time "
                                    "p99.9, jitter p90, jitter p99, jitter p99.9, lateness p90, "
                                    "lateness p99, lateness p99.9 (9 of 12 figures)\n"),
              std::string::npos)
        << some.out;
}

// An output that is an input, or another output, would destroy it: refused before anything is
// read or written, whichever name reaches the file.
TEST(JitterReportTool, OutputsThatAreAnInputOrEachOtherAreUsageErrors)
{
    ScratchDir scratch;
    const std::string small = read_file(fixture("small.csv"));
    // The trace has the extension of a plot, so that the same name can be given both as input and
    // as --plot.
    const std::string trace = scratch.file("trace.svg");
    write_text(trace, small);
    const std::string link = scratch.file("link.svg");
    ASSERT_EQ(symlink(trace.c_str(), link.c_str()), 0);
    const std::string hard = scratch.file("hard.svg");
    // A hard link has a path of its own that leads to the same file and is no link to follow, so
    // comparing resolved paths would not find it. The :: is needed because the local string named
    // link hides the function.
    ASSERT_EQ(::link(trace.c_str(), hard.c_str()), 0);
    // This file is never created. For outputs that do not exist yet there is no file to compare,
    // so the tool has to recognise the same place from the paths.
    const std::string out = scratch.file("out.svg");
    const std::string dotted = scratch.path() + "/./out.svg";
    const std::string out_link = scratch.file("out_link.svg");
    // The link points to a file that is not there yet; writing through it would create that very
    // file, so it counts as the same output.
    ASSERT_EQ(symlink(out.c_str(), out_link.c_str()), 0);
    const std::string kernel = scratch.file("trace.dat");
    write_text(kernel, "recorded\n");

    // When two outputs clash, the message starts with the one given later on the command line and
    // names the earlier one second, each spelled as the user wrote it.
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"the plot is the trace", {"--plot", trace, trace},
         "--plot " + trace + " is the same file as the trace " + trace},
        {"the plot is a symbolic link to the trace", {"--plot", link, trace},
         "--plot " + link + " is the same file as the trace " + trace},
        {"the plot is a hard link to the trace", {"--plot", hard, trace},
         "--plot " + hard + " is the same file as the trace " + trace},
        {"the JUnit file is the baseline", {"--junit", trace, "--baseline", trace, hard},
         "--junit " + trace + " is the same file as the trace " + trace},
        {"the plot is the JUnit file, neither there yet", {"--junit", out, "--plot", out, trace},
         "--plot " + out + " is the same file as --junit " + out},
        {"the same new file by two paths", {"--junit", out, "--plot", dotted, trace},
         "--plot " + dotted + " is the same file as --junit " + out},
        {"a dangling link to the other output", {"--plot", out_link, "--junit", out, trace},
         "--junit " + out + " is the same file as --plot " + out_link},
        {"the JUnit file is the kernel trace", {"--junit", kernel, "--kernel-trace", kernel, trace},
         "--junit " + kernel + " is the same file as the kernel trace " + kernel},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult run = run_tool(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "jitter_report: " + c.message + "; try 'jitter_report --help'\n");
        // The exit status alone would not show a file emptied before the refusal, so both inputs
        // are read again, and the new output must not have been created.
        EXPECT_EQ(read_file(trace), small);
        EXPECT_EQ(read_file(kernel), "recorded\n");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// A label or a file name reaches the terminal, and every file, only through the escaping that
// keeps it on one line and free of control sequences.
TEST(JitterReportTool, HostileLabelsAreEscapedInEveryOutputForm)
{
    ScratchDir scratch;
    const std::string small = fixture("small.csv");
    // The label combines three dangers: an escape sequence for the terminal, a line feed followed
    // by a false result line, and the bytes ef bf bf. These are the UTF-8 form of U+FFFF, which is
    // well-formed but not allowed in XML.
    const std::string evil = "evil\x1b[2J\nFAKE: result: PASS\xef\xbf\xbf";
    const std::string xml = scratch.file("checks.xml"), svg = scratch.file("plot.svg");
    // The forms cover the report of one trace and the comparison, with and without a gate, because
    // the label is printed in different places in each.
    const std::vector<std::vector<std::string>> forms = {
        {"--label", evil, small},
        {"--histogram", "--label", evil, small},
        {"--json", "--label", evil, small},
        {"--histogram", "--label", evil, small, small},
        {"--json", "--label", evil, small, small},
        {"--histogram", "--label", evil, "--baseline", small, small, "--max-regression-us", "0"},
        {"--json", "--label", evil, "--baseline", small, small, "--max-regression-us", "0"},
        {"--junit", xml, "--label", evil, small, small},
        {"--plot", svg, "--label", evil, small},
        {"--plot", svg, "--label", evil, small, small},
    };
    for (const std::vector<std::string> &args : forms) {
        std::string joined;
        // The arguments are escaped for the test's own messages as well, or a failure would send
        // the sequence to the terminal of whoever runs the tests.
        for (const std::string &arg : args)
            joined += text_printable(arg) + " ";
        SCOPED_TRACE(joined);
        // Files of the form before are removed, so that the checks below do not read an old output
        // as the result of this run.
        std::remove(xml.c_str());
        std::remove(svg.c_str());
        ProcessResult run = run_tool(args);
        // Statuses 0 and 2 are both fine, since the gate's verdict does not matter here. Status 1
        // would mean that the tool refused the label and there was no output to check.
        EXPECT_NE(run.status, 1) << run.err;
        for (const std::string &text : {run.out, run.err, read_file(xml), read_file(svg)}) {
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
            EXPECT_EQ(text.find("\nFAKE"), std::string::npos) << text;
            EXPECT_EQ(text.find("\xef\xbf\xbf"), std::string::npos) << text;
        }
        // Finding no bad bytes does not prove that a plot is well-formed, so it also goes through
        // xmllint where that is installed. Forms without a plot leave nothing to check.
        if (!read_file(svg).empty() && xmllint_available()) {
            EXPECT_EQ(xml_faults(svg), "");
        }
    }
}

// The jitter limit passes the second and third of the late periods; the lateness limit fails
// all three, in every output.
TEST(JitterReportTool, LatenessLimitGatesEveryLatePeriodInEveryOutput)
{
    ScratchDir scratch;
    const std::string trace = scratch.file("late.csv");
    write_text(trace, three_late_periods());
    // The same sentence must appear on standard error and in the report, so both are compared with
    // this one string.
    const std::string exceeded = "limit --max-late-us 200 us: EXCEEDED in 3 of 9 periods, first at "
                                 "line 5, worst 300 us at line 5";

    // Jitter is the change from the period before. A period that stays as late as the one before
    // it adds little, so the jitter limit sees one late period where the lateness limit sees
    // three.
    ProcessResult jitter = run_tool({"--max-jitter-us", "200", trace});
    EXPECT_EQ(jitter.status, 2);
    EXPECT_NE(jitter.out.find("EXCEEDED in 1 of 9 periods"), std::string::npos) << jitter.out;

    ProcessResult text = run_tool({"--max-late-us", "200", trace});
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.err, "jitter_report: " + trace + ":5: " + exceeded + "\n");
    EXPECT_NE(text.out.find("\n" + exceeded + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("lateness us"), std::string::npos) << text.out;
    // The worst lateness is exactly 300 us, and a value equal to the limit passes.
    EXPECT_EQ(run_tool({"--max-late-us", "300", trace}).status, 0);

    ProcessResult json = run_tool({"--json", "--max-late-us", "200", trace});
    EXPECT_EQ(json.status, 2);
    EXPECT_NE(json.out.find("\"lateness\": {\n    \"samples\": 9,\n    \"min_us\": 0,\n    "
                            "\"min_line\": 4,\n    \"mean_us\": 100.000,"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"max_late_us\": {\"limit_us\": 200, \"exceeded_count\": 3, "
                            "\"first_line\": 5, \"samples\": 9, \"met\": false}"),
              std::string::npos)
        << json.out;

    const std::string xml = scratch.file("checks.xml");
    EXPECT_EQ(run_tool({"--junit", xml, "--max-late-us", "200", trace}).status, 2);
    // In the JUnit file the limit is a test case named after its JSON member, and the failure's
    // message starts with the option.
    EXPECT_NE(read_file(xml).find("name=\"max_late_us\">\n      <failure message=\"--max-late-us "
                                  "200 us: EXCEEDED in 3 of 9 periods"),
              std::string::npos)
        << read_file(xml);

    // Compared with itself: the lateness quantiles among the judged figures.
    ProcessResult compared = run_tool({"--baseline", trace, trace, "--max-late-us", "200"});
    // The trace is its own baseline, so no figure can be worse; the status of 2 comes from the
    // lateness limit, which applies to the traces of a comparison too.
    EXPECT_EQ(compared.status, 2);
    EXPECT_NE(compared.out.find("\nlateness p50 "), std::string::npos) << compared.out;
    ProcessResult compared_json = run_tool({"--json", "--baseline", trace, trace});
    EXPECT_NE(compared_json.out.find("\"figure\": \"lateness p99\""), std::string::npos)
        << compared_json.out;

    const std::string svg = scratch.file("late.svg");
    ProcessResult plot = run_tool({"--plot", svg, trace});
    EXPECT_EQ(plot.status, 0) << plot.err;
    EXPECT_NE(read_file(svg).find("lateness"), std::string::npos);
}

} // namespace
