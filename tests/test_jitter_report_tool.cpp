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

#include "files.hpp"
#include "output/text_format.hpp"
#include "process.hpp"
#include "program_run.hpp"
#include "report_tool.hpp"
#include "trace_build.hpp"

namespace {

TEST(jitter_report_tool, SummarisesATraceAndExitsZeroWithoutLimits)
{
    ProcessResult run = run_tool({fixture("small.csv")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string wanted = read_file(fixture("small.txt"));
    wanted.replace(wanted.find("small.csv"), strlen("small.csv"), fixture("small.csv"));
    EXPECT_EQ(run.out, wanted);
}

TEST(jitter_report_tool, ReadsStandardInput)
{
    ProcessResult run = run_tool({"--json", "-"}, fixture("small.csv"));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("\"trace\": \"<stdin>\""), std::string::npos);
    EXPECT_NE(run.out.find("\"periods\": 12,"), std::string::npos);
}

struct ExitCase {
    std::vector<std::string> args;
    int exit_status;
    const char *err;
};

TEST(jitter_report_tool, ExitStatusGatesOnLimits)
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
        EXPECT_FALSE(run.out.empty());
    }
}

TEST(jitter_report_tool, BadInputPrintsOneLineOnStandardErrorAndNothingOnStandardOutput)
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
        ProcessResult run = run_tool({"--max-jitter-us", "1000", path});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "jitter_report: " + path + ":" + c.message + "\n");
    }
}

// Through the executable, a usage error is one line that starts with the tool's name (never the
// executable's path); every usage error's words are tested on the parser in process
// (test_jitter_report_options.cpp).
TEST(jitter_report_tool, UsageErrorsAreOneLineAndHelpExitsZero)
{
    const std::string help = "; try 'jitter_report --help'\n";
    const ExitCase cases[] = {
        {{}, 1, "expected a trace file (or - for standard input)"},
        {{"--no-such-option", "a.csv"}, 1, "unknown option '--no-such-option'"},
        {{"a.csv", "--bins"}, 1, "--bins expects a value"},
    };
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " " + c.args.back());
        ProcessResult run = run_tool(c.args);
        EXPECT_EQ(run.status, c.exit_status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "jitter_report: " + std::string(c.err) + help);
    }
    std::string missing = fixture("no_such_file.csv");
    ProcessResult run = run_tool({missing});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "jitter_report: " + missing + ": cannot open: No such file or directory\n");
    ProcessResult help_run = run_tool({"--help"});
    EXPECT_EQ(help_run.status, 0);
    EXPECT_EQ(help_run.out.rfind("Usage: jitter_report [OPTION]... FILE...\n", 0), 0u);
    EXPECT_EQ(help_run.err, "");
    // The help is all that was asked for: a standard output that cannot take it is an error.
    ChildLaunch help_to_full = tool_launch({"--help"});
    help_to_full.out = stream_file("/dev/full");
    ProcessResult lost_help = run_process(help_to_full);
    EXPECT_EQ(lost_help.status, 1);
    EXPECT_EQ(lost_help.err, "jitter_report: cannot write the help: No space left on device\n");
}

// What the tool says on standard error when a limit is not met, and its exit status.
TEST(jitter_report_tool, LimitsWithoutSamplesNegativeTimesAndTooFewPeriodsFailSayingWhy)
{
    ScratchDir scratch;
    auto trace_file = [&scratch](const std::string &name, const std::string &text) {
        std::string path = scratch.file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    const std::string one = trace_file("one.csv", trace_text({{40, 0}}));
    const std::string three = trace_file("three.csv", trace_text({{40, 0}, {41, 0}, {42, 0}}));
    const std::string wrapped = trace_file(
        "wrapped.csv", trace_text({{50, 0}, {50, 0}, {50, 0}, {50, 2}, {-7, 1}, {3000, 0}}));
    const std::string only_negative =
        trace_file("negative.csv", trace_text({{50, 0}, {50, 0}, {50, 0}, {50, 2}, {-7, 1}}));
    const std::string small = fixture("small.csv");
    const std::string negative_why =
        "1 negative from line 5 (an exchange of 2^31 us or more wraps to a negative 32-bit time)";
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
            size_t at = wanted.find(placeholder);
            if (at != std::string::npos)
                wanted.replace(at, strlen(placeholder), value);
        }
        EXPECT_EQ(run.err, wanted);
        if (c.args[0] == "--json")
            EXPECT_NE(run.out.find("\"samples\": 0, \"met\": false},\n    \"max_exec_us\": null,\n"
                                   "    \"within_limits\": false,"),
                      std::string::npos)
                << run.out;
        else
            EXPECT_NE(run.out.find(c.exit_status == 0 ? "result: PASS\n" : "result: FAIL\n"),
                      std::string::npos);
    }
    ProcessResult summary = run_tool({wrapped});
    EXPECT_NE(summary.out.find("overruns (execution time > 2500 us or negative): 2, first at line "
                               "5, 1 negative from line 5 (a wrapped 32-bit time)\n"),
              std::string::npos)
        << summary.out;
}

// The summary and the JSON name the rule of the running columns, and the report's own extremes
// come from the per-period columns: this trace's column 6 reads 0, its largest jitter is -2.
TEST(jitter_report_tool, ReportsATraceWhoseExtremesStartAt0And1WithItsOwnExtremes)
{
    const std::string from_0_and_1 = fixture("extremes_from_0_and_1.csv");
    ProcessResult text = run_tool({from_0_and_1});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nrunning columns  extremes that start at 0 and 1\n"),
              std::string::npos)
        << text.out;
    const char *const extremes[] = {
        "\nmin                          1        1                  -6        6\n",
        "\nmax                         45        4                  -2        5\n",
    };
    for (const char *row : extremes)
        EXPECT_NE(text.out.find(row), std::string::npos) << text.out;
    ProcessResult json = run_tool({"--json", from_0_and_1});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"running_extremes\": \"max0_min1\""), std::string::npos);
    EXPECT_NE(json.out.find("\"max_us\": -2,\n    \"max_line\": 5\n"), std::string::npos);
    ProcessResult small = run_tool({"--json", fixture("small.csv")});
    EXPECT_NE(small.out.find("\"running_extremes\": \"first_sample\""), std::string::npos);
}

TEST(jitter_report_tool, ReadingStopsAtTheFirstByteThatCannotBelongToATrace)
{
    ProcessResult file = run_tool({"/dev/zero"});
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, "jitter_report: /dev/zero:1: expected text, found a NUL byte\n");
    ProcessResult input = run_tool({"--json", "--bins", "104864", "-"}, "/dev/zero");
    EXPECT_EQ(input.status, 1);
    EXPECT_EQ(input.err, "jitter_report: <stdin>:1: expected text, found a NUL byte\n");
    EXPECT_EQ(input.out, "");
}

// Whether text is well-formed UTF-8 without raw control characters other than line feeds, as a
// JSON document must be.
bool is_clean_utf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8_sequence_length(text, i);
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (length == 0 || (c < 0x20 && c != '\n'))
            return false;
        i += length;
    }
    return true;
}

TEST(jitter_report_tool, FileNamesAreEscapedInMessagesAndTheSummaryAndValidInJson)
{
    ScratchDir scratch;
    const std::string small = read_file(fixture("small.csv"));
    std::string controls = scratch.file("a\x1b[2J\nb.csv");
    std::ofstream(controls, std::ios::binary) << small;
    std::string broken = scratch.file("broken\r.csv");
    std::ofstream(broken, std::ios::binary) << "x\n";
    std::string latin1 = scratch.file("Messung_\xfc.csv");
    std::ofstream(latin1, std::ios::binary) << small;
    const std::string dir = text_printable(scratch.file(""));

    ProcessResult text = run_tool({controls});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out.substr(0, text.out.find('\n') + 1),
              "trace            " + dir + "a\\x1b[2J\\x0ab.csv\n");
    ProcessResult bad = run_tool({"--max-jitter-us", "1", broken});
    EXPECT_EQ(bad.err, "jitter_report: " + dir
                           + "broken\\x0d.csv:1: expected 7 fields separated by \", \", found 1\n");
    ProcessResult plot =
        run_tool({"--plot", scratch.file("no_dir/\x07.svg"), fixture("small.csv")});
    EXPECT_EQ(plot.err.rfind("jitter_report: " + dir + "no_dir/\\x07.svg: cannot create", 0), 0u)
        << plot.err;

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
TEST(jitter_report_tool, ClosedStandardDescriptorsFailWithOneLineAndKeepTheImageWhole)
{
    ScratchDir scratch;
    std::string png = scratch.file("plot.png");
    ChildLaunch closed_out = tool_launch({"--plot", png, fixture("small.csv")});
    closed_out.out = stream_closed();
    ProcessResult plot = run_process(closed_out);
    EXPECT_EQ(plot.status, 1);
    EXPECT_EQ(plot.err, "jitter_report: cannot write the report: Bad file descriptor\n");
    std::string image = read_file(png);
    ASSERT_GE(image.size(), 12u);
    EXPECT_EQ(image.substr(image.size() - 8, 4), "IEND");

    ChildLaunch closed_in = tool_launch({"-"});
    closed_in.in = stream_closed();
    ProcessResult input = run_process(closed_in);
    EXPECT_EQ(input.status, 1);
    EXPECT_EQ(input.err, "jitter_report: <stdin>: cannot read: Bad file descriptor\n");
}

// A full trace written by the real program on the simulated device under its virtual clock, where
// a 300 us stall of message 1000 is the only disturbance: it makes period 1000 late by 300 us.
TEST(jitter_report_tool, GatesAFullSimulatorTraceOnTheStalledPeriod)
{
    if (!real_time_allowed())
        GTEST_SKIP() << "this process may not use SCHED_FIFO priority 55";
    ScratchDir scratch;
    ProgramRun program = start_program(
        scratch.path(), with_env({"SPI_SIM_CLOCK=virtual", "SPI_SIM_STALL=1000:300"}));
    ASSERT_EQ(wait_program(program), 0)
        << read_file(program.out_path) << read_file(program.err_path);
    std::string trace = scratch.file("trace_jitter.csv");
    std::string text = read_file(trace);
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    ASSERT_GT(text.size(), 2u * 1024 * 1024 - 100);

    ProcessResult pass = run_tool({"--json", "--max-jitter-us", "300", trace});
    EXPECT_EQ(pass.status, 0) << pass.err;
    EXPECT_NE(pass.out.find("\"periods\": " + std::to_string(lines) + ","), std::string::npos);
    EXPECT_NE(pass.out.find("\"max_us\": 300,\n    \"max_line\": 1000\n"), std::string::npos);

    ProcessResult fail = run_tool({"--max-jitter-us", "299", trace});
    EXPECT_EQ(fail.status, 2);
    EXPECT_EQ(fail.err, "jitter_report: " + trace
                            + ":1000: limit --max-jitter-us 299 us: EXCEEDED in 1 of "
                            + std::to_string(lines - 3)
                            + " periods, first at line 1000, worst 300 us at line 1000\n");
}

// Inputs the fuzzer turned up (tests/fuzz_jitter_report.sh), kept as fuzz_*.csv fixtures: each
// must end in a verdict, never in a crash.
TEST(jitter_report_tool, FuzzFixturesEndInAnExitStatusNotACrash)
{
    ScratchDir scratch;
    size_t replayed = 0;
    for (const auto &entry : std::filesystem::directory_iterator(fixture("."))) {
        std::string name = entry.path().filename().string();
        if (name.rfind("fuzz_", 0) != 0)
            continue;
        replayed++;
        const std::vector<std::string> runs[] = {
            {"--histogram", "--max-jitter-us", "0", entry.path().string()},
            {"--json", "--bin-width-us", "7", entry.path().string()},
            {"--plot", scratch.file(name + ".svg"), entry.path().string()},
        };
        for (const std::vector<std::string> &args : runs) {
            SCOPED_TRACE(name + " " + args[0]);
            ProcessResult run = run_tool(args);
            EXPECT_GE(run.status, 0) << run.err;
            EXPECT_LE(run.status, 2) << run.err;
        }
    }
    EXPECT_GE(replayed, 1u);
}

// Three small traces: a baseline, an independent sample of its distribution, and the baseline
// with every sample above its 85th percentile 300 us longer (tests/test_jitter_report_compare.cpp
// checks their table and JSON in full).
std::vector<std::string> three_traces_args()
{
    return {"--label", "before", "--baseline", fixture("compare_before.csv"),
            "--label", "same",   fixture("compare_same.csv"),
            "--label", "stalled", fixture("compare_stalled.csv")};
}

TEST(jitter_report_compare_tool, ThreeTracesGiveOneTableAndTheGateExitsTwoOnTheShiftedTrace)
{
    std::vector<std::string> args = three_traces_args();
    args.insert(args.end(), {"--max-regression-us", "299"});
    ProcessResult fail = run_tool(args);
    EXPECT_EQ(fail.status, 2);
    const std::string header = fail.out.substr(0, fail.out.find('\n'));
    EXPECT_LT(header.find("before"), header.find("same"));
    EXPECT_LT(header.find("same"), header.find("stalled"));
    // p90 and p99 of both columns moved by 300 us; p99.9 has too few of 400 samples.
    const std::string stalled = "jitter_report: " + fixture("compare_stalled.csv") + ": ";
    const char *const figures[] = {"execution time p90 1705.00 us [1701, 1708]",
                                   "execution time p99 1724.05 us [1718, 1758]",
                                   "jitter p90 311.00 us [307, 314]",
                                   "jitter p99 378.12 us [352, 418]"};
    std::string wanted_err;
    for (const char *figure : figures)
        wanted_err += stalled + figure;
    std::string err_without_details;
    for (size_t start = 0; start < fail.err.size();) {
        size_t end = fail.err.find('\n', start);
        err_without_details += fail.err.substr(start, fail.err.find(" is significantly", start)
                                                          - start);
        start = end + 1;
    }
    EXPECT_EQ(err_without_details, wanted_err) << fail.err;
    EXPECT_NE(fail.err.find("is significantly worse than the baseline's 11.00 us [7, 14] by "
                            "+300.00 us (+2727.3 %), above --max-regression-us 299 us\n"),
              std::string::npos)
        << fail.err;
    EXPECT_NE(fail.out.find("\nresult: FAIL\n"), std::string::npos);

    // A difference of exactly the limit is not above it; without a gate verdicts alone pass.
    args.back() = "300";
    ProcessResult pass = run_tool(args);
    EXPECT_EQ(pass.status, 0) << pass.err;
    EXPECT_EQ(pass.err, "");
    ProcessResult ungated = run_tool(three_traces_args());
    EXPECT_EQ(ungated.status, 0) << ungated.err;
    EXPECT_NE(ungated.out.find("worse"), std::string::npos);

    // In percent the four changes are +21.4 %, +21.1 %, +2727.3 % and +384.0 %.
    args.end()[-2] = "--max-regression-pct";
    args.back() = "21";
    ProcessResult pct = run_tool(args);
    EXPECT_EQ(pct.status, 2);
    EXPECT_EQ(std::count(pct.err.begin(), pct.err.end(), '\n'), 4) << pct.err;
    args.back() = "22";
    pct = run_tool(args);
    EXPECT_EQ(pct.status, 2);
    EXPECT_EQ(pct.err.find("execution time"), std::string::npos) << pct.err;
    EXPECT_EQ(std::count(pct.err.begin(), pct.err.end(), '\n'), 2) << pct.err;
    args.back() = "2728";
    EXPECT_EQ(run_tool(args).status, 0);
}

TEST(jitter_report_compare_tool, TraceLimitsApplyToEveryTraceAndCombineWithTheGate)
{
    std::vector<std::string> args = three_traces_args();
    args.insert(args.end(), {"--max-exec-us", "1700", "--max-regression-us", "1000"});
    ProcessResult run = run_tool(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "jitter_report: " + fixture("compare_stalled.csv")
                           + ":4: limit --max-exec-us 1700 us: EXCEEDED in 53 of 400 periods, "
                             "first at line 4, worst 1758 us at line 281\n");
    EXPECT_NE(run.out.find("limit --max-regression-us 1000 us: met\n"), std::string::npos);
    EXPECT_NE(run.out.find("\nresult: FAIL\n"), std::string::npos);
}

TEST(jitter_report_compare_tool, LabelsNameTheTraceThatFollowsAndFileNamesHeadTheRest)
{
    const std::string small = fixture("small.csv");
    ProcessResult run = run_tool({"--label", "first", small, small, "--label", "base", "--baseline",
                            small, "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> labels;
    for (size_t at = run.out.find("\"label\": \""); at != std::string::npos;
         at = run.out.find("\"label\": \"", at + 1)) {
        size_t start = at + strlen("\"label\": \"");
        labels.push_back(run.out.substr(start, run.out.find('"', start) - start));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"base", "first", small}));
    EXPECT_EQ(run.out.substr(0, 5), "[\n  {");
    EXPECT_EQ(run.out.substr(run.out.size() - 4), "}\n]\n");
}

TEST(jitter_report_compare_tool, OneTraceGivesTheSingleReportAndALabelNamesIt)
{
    ProcessResult run = run_tool({"--label", "board A", fixture("small.csv")});
    EXPECT_EQ(run.status, 0);
    std::string wanted = read_file(fixture("small.txt"));
    wanted.replace(wanted.find("small.csv"), strlen("small.csv"), "board A");
    EXPECT_EQ(run.out, wanted);
}

TEST(jitter_report_compare_tool, PlotOfThreeTracesIsOneSheetWithEveryLabel)
{
    ScratchDir scratch;
    std::vector<std::string> args = three_traces_args();
    args.insert(args.end(), {"--plot", scratch.file("compare.svg")});
    ProcessResult run = run_tool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string svg = read_file(scratch.file("compare.svg"));
    EXPECT_NE(svg.find("width=\"1000\" height=\"1000\""), std::string::npos);
    for (const char *text : {"Share of periods above x, |jitter| (log scale)",
                             "Share of periods above x, execution time (log scale)",
                             "Jitter histograms overlaid (1 us bins, log scale)", ">before<",
                             ">same<", ">stalled<"})
        EXPECT_NE(svg.find(text), std::string::npos) << text;

    args.back() = scratch.file("compare.png");
    run = run_tool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_whole_png(read_file(scratch.file("compare.png")), 1000, 1000);
}

} // namespace
