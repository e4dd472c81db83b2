// The facts of a run's system (read/system_facts, the output's forms): system.txt as
// spi_jitter_system writes it, read beside the trace or named by --system, in every form of the
// report and in the comparison.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.hpp"
#include "read/system_facts.hpp"
#include "report_tool.hpp"

namespace {

// The reader tests call system_facts_read in process and look at its status, its facts and its
// error text; the tool tests run jitter_report as a child and search what it prints or writes.
// Inputs live in a ScratchDir, because the tool looks for system.txt next to the trace it is
// given. This list is the input most tests share. Its five lines, their order and their values are
// spelled out again in the expected fragments and in the "5 facts" count, so a change here has to
// be carried through to those.
const char k_facts[] = "kernel-release 6.1.0-28-arm64\n"
                       "kernel-version #1 SMP PREEMPT_RT Debian 6.1.119-1\n"
                       "preempt-rt yes\n"
                       "dt-model NXP i.MX8MPlus EVK board\n"
                       "cpus 4\n";

TEST(JitterReportSystem, ReadsEachLineAsANameAndTheRestAsItsValue)
{
    ScratchDir scratch;
    // Two edge cases follow the five shared lines. A name with one space and nothing after it is a
    // fact with an empty value, facts[5]. The last line has no line feed and still counts, and
    // just its first space separates, so facts[6] is "x y".
    write_text(scratch.file("system.txt"), std::string(k_facts) + "kernel-cmdline \nlast x y");
    std::vector<SystemFact> facts;
    std::string error;
    ASSERT_EQ(system_facts_read(scratch.file("system.txt"), &facts, &error), 0) << error;
    // This has to stop the test on failure, because the lines below index as far as facts[6].
    ASSERT_EQ(facts.size(), 7u);
    EXPECT_EQ(facts[1].name, "kernel-version");
    EXPECT_EQ(facts[1].value, "#1 SMP PREEMPT_RT Debian 6.1.119-1");
    EXPECT_EQ(facts[5].value, "");
    EXPECT_EQ(facts[6].value, "x y");
}

TEST(JitterReportSystem, RefusesWhatIsNoNameValueLineWithItsLine)
{
    // Each error starts with the number of the offending line, except for the size, which concerns
    // the whole file. The NUL case passes its length, 8, because a std::string built from the bare
    // literal would end before the NUL. The last case is one byte over the maximum.
    const struct {
        const char *what;
        std::string text;
        std::string error;
    } cases[] = {
        {"no value", "cpus 4\nclocksource\n", "2: expected 'name value'"},
        {"an upper-case name", "Cpus 4\n", "1: expected 'name value'"},
        {"an empty line", "cpus 4\n\n", "2: expected 'name value'"},
        {"a NUL byte", std::string("cpus 4\0\n", 8), "1: expected 'name value'"},
        {"too large", std::string(SYSTEM_FACTS_SIZE_MAX + 1, 'a'), "expected at most 65536 bytes"},
    };
    ScratchDir scratch;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_text(scratch.file("system.txt"), c.text);
        std::vector<SystemFact> facts;
        std::string error;
        EXPECT_EQ(system_facts_read(scratch.file("system.txt"), &facts, &error), -1);
        // rfind from position 0 can match at the very start alone, so this is a prefix test. The
        // full wording of the message is compared in the tool test of a bad line.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// The system.txt beside the trace is in the text, the JSON, the flat form and the JUnit file.
TEST(JitterReportSystemTool, CarriesTheFactsBesideTheTraceInEveryForm)
{
    ScratchDir scratch;
    const std::string trace = scratch.file("trace_jitter.csv");
    const std::string system = scratch.file("system.txt");
    // The trace is copied so that a system.txt can stand beside it without touching the fixtures.
    write_text(trace, read_file(fixture("small.csv")));
    write_text(system, k_facts);
    // The fragments also fix where the facts stand. The JSON one runs to the closing brace of the
    // document, so "system" is its last member, and the flat one starts at the trace-rules line
    // that comes before the facts. Values stay text in JSON: the number of CPUs is "4", in quotes.
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"text", {trace},
         "\nsystem           " + system + "\n  kernel-release   6.1.0-28-arm64\n"
         "  kernel-version   #1 SMP PREEMPT_RT Debian 6.1.119-1\n  preempt-rt       yes\n"},
        {"JSON", {"--json", trace},
         "  \"system\": {\"file\": \"" + system + "\", \"facts\": {\"kernel-release\": "
         "\"6.1.0-28-arm64\", \"kernel-version\": \"#1 SMP PREEMPT_RT Debian 6.1.119-1\", "
         "\"preempt-rt\": \"yes\", \"dt-model\": \"NXP i.MX8MPlus EVK board\", \"cpus\": \"4\"}}\n}\n"},
        {"flat", {"--flat", trace},
         "trace-rules pass\nsystem-kernel-release 6.1.0-28-arm64\n"
         "system-kernel-version #1 SMP PREEMPT_RT Debian 6.1.119-1\nsystem-preempt-rt yes\n"
         "system-dt-model NXP i.MX8MPlus EVK board\nsystem-cpus 4\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessResult run = run_tool(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
    }
    // JUnit has its own run because its result goes to a file. The fragment starts at the end of
    // an opening tag, so the properties must be the first thing inside that element.
    ProcessResult junit = run_tool({"--junit", scratch.file("checks.xml"), trace});
    EXPECT_EQ(junit.status, 0) << junit.err;
    EXPECT_NE(read_file(scratch.file("checks.xml"))
                  .find("skipped=\"0\">\n    <properties>\n      <property name=\"kernel-release\" "
                        "value=\"6.1.0-28-arm64\"/>\n"),
              std::string::npos);
    // Without the file there is no system, as before.
    unlink(system.c_str());
    // Both traces hold the same bytes under different paths, so their flat forms can be equal only
    // if neither carries a system or the path of its trace.
    EXPECT_EQ(run_tool({"--flat", trace}).out, run_tool({"--flat", fixture("small.csv")}).out);
}

// --system names the file, in place of the one beside the trace; a file that is no list of
// facts is an error before anything is written.
TEST(JitterReportSystemTool, ReadsTheFileSystemNamesAndRefusesABadOne)
{
    ScratchDir scratch;
    write_text(scratch.file("other.txt"), "cpus 2\n");
    write_text(scratch.file("bad.txt"), "cpus 2\nnot one\x01\n\n");
    ProcessResult named = run_tool({"--flat", "--system", scratch.file("other.txt"),
                                    fixture("small.csv")});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.out.find("trace-rules pass\nsystem-cpus 2\n"), std::string::npos);

    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"a bad line", {"--system", scratch.file("bad.txt"), fixture("small.csv")},
         "jitter_report: " + scratch.file("bad.txt")
             + ":3: expected 'name value', the name of a-z, 0-9 and '-', one space, the value\n"},
        {"no such file", {"--system", scratch.file("none.txt"), fixture("small.csv")},
         "jitter_report: " + scratch.file("none.txt") + ": cannot open: No such file or directory\n"},
        {"several traces", {"--system", scratch.file("other.txt"), fixture("small.csv"),
                            fixture("small.csv")},
         "jitter_report: --system names the system of one trace; several read the system.txt "
         "beside each; try 'jitter_report --help'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // JUnit output is asked for in each case, so that the check at the end of the loop can
        // tell that a refused run left no report behind.
        std::vector<std::string> args = {"--junit", scratch.file("checks.xml")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult run = run_tool(args);
        // Status 1 stands for an error; a limit that is not met gives 2.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(read_file(scratch.file("checks.xml")), "");
    }
}

// A comparison names each fact that is not the same in every trace, with each trace's value.
TEST(JitterReportSystemTool, ComparisonShowsWhereTheSystemsDiffer)
{
    // The facts file has one fixed name, so two traces can have different systems only in two
    // directories.
    ScratchDir before_dir;
    ScratchDir after_dir;
    const std::string before = before_dir.file("trace_jitter.csv");
    const std::string after = after_dir.file("trace_jitter.csv");
    write_text(before, read_file(fixture("small.csv")));
    write_text(after, read_file(fixture("small.csv")));
    write_text(before_dir.file("system.txt"), k_facts);
    // Against the other list this one keeps kernel-release, changes cpus from 4 to 2 and leaves
    // out three names. A name that one trace lacks is shown with "-" as its value.
    write_text(after_dir.file("system.txt"), "kernel-release 6.1.0-28-arm64\ncpus 2\n");
    ProcessResult run = run_tool({"--label", "before", before, "--label", "after", after});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\nsystem: differs between the traces in\n"
                           "  kernel-version\n    before: #1 SMP PREEMPT_RT Debian 6.1.119-1\n"
                           "    after: -\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  cpus\n    before: 4\n    after: 2\n"), std::string::npos);
    // A fact with equal values must stay out of the list of differences.
    EXPECT_EQ(run.out.find("  kernel-release\n"), std::string::npos);

    // With equal lists the comparison shrinks to one line that counts the facts.
    write_text(after_dir.file("system.txt"), k_facts);
    run = run_tool({before, after});
    EXPECT_NE(run.out.find("\nsystem: the same in every trace (5 facts)\n"), std::string::npos)
        << run.out;
    ProcessResult json = run_tool({"--json", before, after});
    EXPECT_NE(json.out.find("\"system\": {\"file\": \"" + after_dir.file("system.txt")),
              std::string::npos);
}

} // namespace
