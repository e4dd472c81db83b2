/*
 * Runs command lines through options_parse and checks the status, the done flag, the options
 * filled in and the exact text on both streams. The parsing tests go through parse(), which builds
 * a real argv and captures the output, and many compare traces as "path=label" strings. The last
 * two tests parse nothing: they walk k_option_rows and check that the usage text, the man page and
 * the README table agree with it. A new or changed option row must therefore be matched in those
 * documents too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.hpp"
#include "options.hpp"
#include "report_tool.hpp"

namespace {

// What one command line gave: the status, *done, the options and what reached both streams.
struct Parsed {
    // 0 when the command line is accepted and also for --help, 1 for a usage error.
    int status;
    // True for --help, where the usage has been printed. Status 0 with false here means there are
    // traces to go on with.
    bool done;
    ReportOptions options;
    std::string out;
    std::string err;
};

// Takes the arguments without the program name, by value, because it adds that name and hands out
// writable pointers into the strings.
Parsed parse(std::vector<std::string> args)
{
    // This has to come before the pointers are gathered: inserting moves the strings, and a
    // pointer taken earlier could be left dangling.
    args.insert(args.begin(), "jitter_report");
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    // The closing null is what a real argv has at argv[argc]. The count passed below comes from
    // args, so it leaves the null out.
    argv.push_back(nullptr);
    // The braces zero the status and the flag, so neither is read uninitialised if the parser
    // leaves it unwritten.
    Parsed parsed{};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parsed.status = options_parse(static_cast<int>(args.size()), argv.data(), &parsed.options,
                                  &parsed.done);
    // Both captures must be ended before returning, since googletest allows one capture per stream
    // at a time and the next call starts new ones.
    parsed.out = testing::internal::GetCapturedStdout();
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

// Flattens the traces to "path=label" in their stored order, so one comparison covers paths,
// labels and order. A trace without a label ends in a bare "=", as in "a.csv=".
std::vector<std::string> paths_and_labels(const ReportOptions &options)
{
    std::vector<std::string> out;
    for (const TraceArgument &trace : options.traces)
        out.push_back(trace.path + "=" + trace.label);
    return out;
}

TEST(JitterReportOptions, DefaultsAndEveryOptionsField)
{
    Parsed plain = parse({"a.csv"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(plain.done);
    EXPECT_EQ(plain.out + plain.err, "");
    EXPECT_EQ(paths_and_labels(plain.options), std::vector<std::string>{"a.csv="});
    EXPECT_EQ(plain.options.bin_width_us, 1);
    EXPECT_EQ(plain.options.bin_count, HISTOGRAM_BINS_DEFAULT);
    EXPECT_FALSE(plain.options.want_json || plain.options.want_histogram
                 || plain.options.has_baseline);
    EXPECT_FALSE(plain.options.limits.has_max_jitter || plain.options.limits.has_max_exec
                 || plain.options.limits.has_min_periods);
    EXPECT_TRUE(plain.options.plot_path.empty() && plain.options.junit_path.empty());

    // Mixes both ways to give a value, "--bins=7" and "--bin-width-us 3". Several values sit
    // exactly on a bound that must still be accepted: -2500, 0, 104858 and 2147483647. "-2500" is
    // taken as a value despite its dash, and "p.SVG" shows that the case of the ending does not
    // matter.
    Parsed all = parse({"--histogram", "--json", "--bin-width-us", "3", "--bins=7",
                        "--max-jitter-us", "-2500", "--max-exec-us", "0", "--min-periods",
                        "104858", "--plot", "p.SVG", "--junit", "j.xml", "--baseline", "b.csv",
                        "--max-regression-us", "2147483647", "--max-regression-pct", "12",
                        "c.csv"});
    ASSERT_EQ(all.status, 0) << all.err;
    const ReportOptions &o = all.options;
    EXPECT_TRUE(o.want_histogram && o.want_json && o.has_baseline);
    EXPECT_EQ(o.bin_width_us, 3);
    EXPECT_EQ(o.bin_count, 7);
    EXPECT_TRUE(o.limits.has_max_jitter && o.limits.has_max_exec && o.limits.has_min_periods);
    EXPECT_EQ(o.limits.max_jitter_us, -2500);
    EXPECT_EQ(o.limits.max_exec_us, 0);
    EXPECT_EQ(o.limits.min_periods, 104858u);
    EXPECT_EQ(o.plot_path, "p.SVG");
    EXPECT_EQ(o.junit_path, "j.xml");
    EXPECT_TRUE(o.regression.has_max_us && o.regression.has_max_pct);
    EXPECT_EQ(o.regression.max_us, 2147483647);
    EXPECT_EQ(o.regression.max_pct, 12);
    // The outer parentheses keep the commas inside the braces from being read as separators of the
    // macro's arguments.
    EXPECT_EQ(paths_and_labels(o), (std::vector<std::string>{"b.csv=", "c.csv="}));
}

TEST(JitterReportOptions, LabelsNameTheTraceAfterThemAndTheBaselineComesFirst)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> traces; // path=label, in column order
    };
    // A label waits for the next trace, whether a plain FILE or a --baseline FILE: in the second
    // case B goes to b.csv, which then moves ahead of a.csv. After "--" even "--label" is a file
    // name, yet a label given before "--" still applies to the first file after it.
    const Case cases[] = {
        {{"--label", "A", "a.csv", "b.csv"}, {"a.csv=A", "b.csv="}},
        {{"a.csv", "--label", "B", "--baseline", "b.csv"}, {"b.csv=B", "a.csv="}},
        {{"a.csv", "--baseline", "b.csv", "--label", "C", "c.csv"},
         {"b.csv=", "a.csv=", "c.csv=C"}},
        {{"--json", "--", "--label", "-"}, {"--label=", "-="}},
        {{"--label", "L", "--", "x.csv"}, {"x.csv=L"}},
        {{"-"}, {"-="}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Parsed parsed = parse(c.args);
        // Stops the whole test at the first refused command line, as the options mean nothing
        // after an error.
        ASSERT_EQ(parsed.status, 0) << parsed.err;
        EXPECT_EQ(paths_and_labels(parsed.options), c.traces);
    }
}

// Every number is bounded to what makes sense, the bound and its reason in the message, and
// every argument is quoted with what the terminal should not take as it is escaped.
TEST(JitterReportOptions, UsageErrorsAreOneLineNamingTheFaultAndExitOne)
{
    struct Case {
        std::vector<std::string> args;
        std::string error;         // the line after "jitter_report: ", before "; try ..."
    };
    // Ends in a comma and a space so that each case can append its own "found '...'" part.
    const std::string bins_range =
        "--bins expects a whole number from 1 to 104858 (the most periods a trace can hold), ";
    const std::string max_jitter_range = "--max-jitter-us expects a whole number from -2500 to "
                                         "2147483647 (no period ends more than one period early), ";
    const std::string label_alone = " names no trace: a FILE or --baseline FILE must follow it";
    // The faults are found from left to right, so "--bins 0 --help" is an error and not a request
    // for help. Numbers must match in full: " 5", "+5" and "12us" are refused, though strtol would
    // read a number from each. 2147483648 is one above the largest 32-bit int, and the twenty
    // nines exceed even 64 bits, so a parser that wraps would fail here. With two labels in a row,
    // the error names the first, 'x', which is left without a trace.
    const Case cases[] = {
        {{}, "expected a trace file (or - for standard input)"},
        {{"--bins"}, "--bins expects a value"},
        {{"a.csv", "--max-regression-pct"}, "--max-regression-pct expects a value"},
        {{"--bins", "0", "a.csv"}, bins_range + "found '0'"},
        {{"--bins", "2147483647", "a.csv"}, bins_range + "found '2147483647'"},
        {{"--bins", "100000000", "--json", "a.csv"}, bins_range + "found '100000000'"},
        {{"--bins", "1\x1b[2J", "a.csv"}, bins_range + "found '1\\x1b[2J'"},
        {{"--bins", " 5", "a.csv"}, bins_range + "found ' 5'"},
        {{"--bins", "+5", "a.csv"}, bins_range + "found '+5'"},
        {{"--max-jitter-us", "- 5", "a.csv"}, max_jitter_range + "found '- 5'"},
        {{"--bins", "0", "--help"}, bins_range + "found '0'"},
        {{"--bin-width-us", "0", "a.csv"},
         "--bin-width-us expects a whole number from 1 to 2147483647, found '0'"},
        {{"--bin-width-us", "2147483648", "a.csv"},
         "--bin-width-us expects a whole number from 1 to 2147483647, found '2147483648'"},
        {{"--max-jitter-us", "-2501", "a.csv"}, max_jitter_range + "found '-2501'"},
        {{"--max-jitter-us", "12us", "a.csv"}, max_jitter_range + "found '12us'"},
        {{"--max-exec-us", "1x", "a.csv"},
         "--max-exec-us expects a whole number from 0 to 2147483647, found '1x'"},
        {{"--max-exec-us", "99999999999999999999", "a.csv"},
         "--max-exec-us expects a whole number from 0 to 2147483647, found '99999999999999999999'"},
        {{"--min-periods", "0", "a.csv"},
         "--min-periods expects a whole number from 1 to 104858 (the most periods a trace can "
         "hold), found '0'"},
        {{"--min-periods=", "a.csv"},
         "--min-periods expects a whole number from 1 to 104858 (the most periods a trace can "
         "hold), found ''"},
        {{"--max-regression-pct", "-1", "--baseline", "a.csv", "b.csv"},
         "--max-regression-pct expects a whole number from 0 to 2147483647, found '-1'"},
        {{"--nope", "a.csv"}, "unknown option '--nope'"},
        {{"-x", "a.csv"}, "unknown option '-x'"},
        {{"--plot", "p.jpg", "a.csv"},
         "--plot expects a file name ending in .png or .svg, found 'p.jpg'"},
        {{"--plot", "out.gif", "a.csv"},
         "--plot expects a file name ending in .png or .svg, found 'out.gif'"},
        {{"--junit=", "a.csv"}, "--junit expects a file name"},
        {{"--label=", "a.csv"}, "--label expects a name, found an empty one"},
        {{"--label", "", "a.csv"}, "--label expects a name, found an empty one"},
        {{"--label", "x", "--label", "y", "a.csv"}, "--label 'x'" + label_alone},
        {{"a.csv", "--label", "late"}, "--label 'late'" + label_alone},
        {{"a.csv", "--label", "\x1b"}, "--label '\\x1b'" + label_alone},
        {{"--baseline", "a.csv"}, "--baseline expects at least one other trace to compare with it"},
        {{"--baseline", "a.csv", "--baseline", "b.csv"}, "expected one --baseline, found several"},
        {{"--baseline", "a.csv", "--baseline", "b.csv", "c.csv"},
         "expected one --baseline, found several"},
        {{"--max-regression-us", "3", "a.csv"},
         "--max-regression-us and --max-regression-pct need a --baseline"},
        {{"--max-regression-us", "5", "a.csv", "b.csv"},
         "--max-regression-us and --max-regression-pct need a --baseline"},
        {{"-", "a.csv", "-"}, "expected standard input (-) as one trace at most, found it 2 times"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.status, 1);
        EXPECT_FALSE(parsed.done);
        EXPECT_EQ(parsed.out, "");
        // Compares the whole stream, so a second message or an extra line fails as well.
        EXPECT_EQ(parsed.err, "jitter_report: " + c.error + "; try 'jitter_report --help'\n");
    }
}

TEST(JitterReportOptions, JunitFileThatIsATraceIsAUsageError)
{
    ScratchDir dir;
    std::string trace = dir.file("t.csv");
    FILE *file = fopen(trace.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    // The two paths differ as text because of the "/./" but lead to one file, so comparing the
    // strings would not catch it. The message repeats both as they were typed.
    Parsed parsed = parse({"--junit", dir.path() + "/./t.csv", trace});
    EXPECT_EQ(parsed.status, 1);
    EXPECT_EQ(parsed.err, "jitter_report: --junit " + dir.path()
                              + "/./t.csv is the same file as the trace " + trace
                              + "; try 'jitter_report --help'\n");
}

TEST(JitterReportOptions, HelpPrintsTheUsageAloneWhateverFollows)
{
    // The list's element type is deduced from the first entry, which is why that one spells out
    // its type and the second can be bare braces. In the second, "--bins 0" goes unreported
    // because parsing stops at --help.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"--json", "--help", "--bins", "0"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        Parsed parsed = parse(args);
        EXPECT_EQ(parsed.status, 0);
        EXPECT_TRUE(parsed.done);
        EXPECT_EQ(parsed.err, "");
        EXPECT_EQ(parsed.out, options_usage());
    }
}

// "--name ARG", as the usage and the README write an option.
std::string synopsis_of(const OptionRow &row)
{
    std::string synopsis = std::string("--") + row.name;
    // A null argument marks an option that takes no value.
    return row.argument == nullptr ? synopsis : synopsis + " " + row.argument;
}

// Every row is one entry of the usage: "  --name ARG", its help from one column shared by all
// entries, and each further line of its help starting in that column too.
TEST(JitterReportOptions, UsageListsEveryRowWithItsHelpInOneColumn)
{
    const std::string usage = options_usage();
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(usage.rfind("Usage: jitter_report [OPTION]... FILE...\n", 0), 0u);
    // 0 means not measured yet: the first row sets the column and the later rows must match it.
    size_t column = 0;
    for (size_t i = 0; i < k_option_count; i++) {
        const OptionRow &row = k_option_rows[i];
        SCOPED_TRACE(row.name);
        // The newline and two spaces tie the match to the start of an entry, and the final space
        // keeps a longer name or argument from matching.
        std::string synopsis = "\n  " + synopsis_of(row) + " ";
        size_t at = usage.find(synopsis);
        ASSERT_NE(at, std::string::npos);
        size_t help_at = usage.find_first_not_of(' ', at + synopsis.size());
        if (column == 0)
            column = help_at - at - 1;
        // at is the index of the newline, so the line itself begins at at + 1. With at 100 and
        // help_at 125, the column is 24.
        EXPECT_EQ(help_at - at - 1, column);
        std::string help = row.help;
        std::string indented;
        for (char c : help)
            indented += c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, c);
        // The added newline makes the comparison fail if the entry goes on after the row's help
        // text.
        EXPECT_EQ(usage.compare(help_at, indented.size() + 1, indented + "\n"), 0);
    }
    EXPECT_NE(usage.find("\nExit status: 0 the trace is within the limits"), std::string::npos);
}

// "--max-exec-us" as the man page writes it, with its minus signs escaped.
std::string man_escaped(const std::string &text)
{
    std::string out;
    // Turns "--max-exec-us" into "\-\-max\-exec\-us", since roff may set a plain "-" as a hyphen.
    for (char c : text)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

TEST(JitterReportOptions, EveryOptionIsInTheManPageAndTheReadmeTableWithItsRange)
{
    const std::vector<std::string> man = read_lines(report_document("jitter_report.1"));
    const std::vector<std::string> readme = read_lines(report_document("README.md"));
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(readme.empty());
    for (size_t i = 0; i < k_option_count; i++) {
        const OptionRow &row = k_option_rows[i];
        SCOPED_TRACE(row.name);
        const std::string option = std::string("--") + row.name;
        // An option's entry under .TP: ".B \-\-json", or ".BI \-\-bins " N"".
        std::string man_entry = row.argument == nullptr
                                    ? ".B " + man_escaped(option)
                                    : ".BI " + man_escaped(option) + " \" " + row.argument + "\"";
        size_t man_at = 0;
        // Needs the whole line to be equal, and ends at man.size() when no line is.
        while (man_at < man.size() && man[man_at] != man_entry)
            man_at++;
        ASSERT_LT(man_at, man.size()) << "no line '" << man_entry << "' in jitter_report.1";
        EXPECT_EQ(man[man_at - 1], ".TP");

        std::string readme_entry = "| `" + synopsis_of(row) + "` |";
        // Points into readme, which stays unchanged while the pointer is in use. Null after the
        // loop means no row was found.
        const std::string *table_row = nullptr;
        for (const std::string &line : readme) {
            if (line.rfind(readme_entry, 0) == 0)
                table_row = &line;
        }
        ASSERT_NE(table_row, nullptr) << "no row '" << readme_entry << "' in README.md";
        // The last column gives the range as "min, max", each with its reason if any.
        if (row.range != nullptr) {
            // The row ends in a bar, so the search starts just before it and finds the bar that
            // opens the last cell. "| a | 1, 9 |" has 12 characters: searching back from 10 finds
            // the bar at 4 and leaves "| 1, 9 |".
            std::string last = table_row->substr(table_row->rfind('|', table_row->size() - 2));
            EXPECT_NE(last.find(" " + std::to_string(row.range->min)), std::string::npos) << last;
            EXPECT_NE(last.find(", " + std::to_string(row.range->max)), std::string::npos) << last;
        }
    }
}

} // namespace
