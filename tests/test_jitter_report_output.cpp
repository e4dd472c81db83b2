// The text and JSON of one trace (output/text_output, output/json_output) and text made safe for
// a terminal (output/text_format).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/trace_report.hpp"
#include "analysis/trace_summary.hpp"
#include "files.hpp"
#include "output/figure_table.hpp"
#include "output/flat_output.hpp"
#include "output/json_output.hpp"
#include "output/text_format.hpp"
#include "output/text_output.hpp"
#include "report_tool.hpp"
#include "trace_build.hpp"

namespace {

TEST(JitterReportHistogram, TextShowsTheNonEmptyStretchBetweenUnderflowAndOverflow)
{
    std::vector<TraceRecord> records = parse_ok(read_file(fixture("small.csv")));
    Histogram h;
    // Ten bins of 5 us around zero reach from -25 to 25 us, the bounds named in the underflow and
    // overflow rows. The seven empty bins outside -5 to 5 print no row, while the two end rows
    // print even at 0. A count of 2 gives 1 + 49 * 0.5 = 25.5, drawn as 26 marks, so lengths are
    // rounded and not cut.
    histogram_compute(records, 5, 10, &h);
    // Bars are 1 + 49 * log10(count) / log10(largest count) marks: 3 of 4 gives 1 + 38.8.
    EXPECT_EQ(report_histogram_text(h),
              "jitter histogram: 5 us bins, bars on a log scale of the count\n"
              "     from us     periods\n"
              "   underflow           0  (below -25 us)\n"
              "          -5           3  " + std::string(40, '#') + "\n"
              "           0           4  " + std::string(50, '#') + "\n"
              "           5           2  " + std::string(26, '#') + "\n"
              "    overflow           0  (at or above 25 us)\n");
}

TEST(JitterReportOutput, JsonOfTheSmallFixtureKeepsItsSchema)
{
    std::string text = read_file(fixture("small.csv"));
    TraceSummary s;
    std::vector<TraceRecord> records = parse_ok(text);
    // LimitsWanted holds pairs of a switch and a value: the jitter limit is on at 3 us and the
    // other three are off.
    summary_compute(records, TRACE_EXTREMES_FIRST_SAMPLE, LimitsWanted{true, 3, false, 0, false, 0, false, 0},
                    &s);
    Histogram h;
    histogram_compute(records, 1, 13, &h);
    // The comparison is byte for byte, so a change of key order, indentation or number format must
    // change small.json too.
    EXPECT_EQ(report_json("small.csv", s, h), read_file(fixture("small.json")));
}

// Every figure of the table, of every column, in every form that shows it and in the README's
// JSON schema: a new row is shown everywhere or this names where not.
TEST(JitterReportOutput, EveryFigureOfTheTableIsInEveryForm)
{
    TraceReport trace;
    trace.name = trace.label = "small.csv";
    trace.records = parse_ok(read_file(fixture("small.csv")), &trace.extremes_rule);
    trace_report_fill(&trace, LimitsWanted{}, 1, 10);
    const std::string text = report_summary_text(trace.name, trace.summary);
    const std::string json = report_json(trace.name, trace.summary, trace.histogram);
    const std::string flat = report_flat(trace.summary);
    // Comparing the trace with itself is enough, because only the headings and row labels are
    // looked for, not differences.
    const std::string compared = compare_summary_text({trace, trace}, true, RegressionLimits{});
    const std::string readme = read_file(report_document("README.md"));
    // The schema text runs from its heading to the end of the README. Without the heading, find
    // gives npos and substr throws, which fails the test.
    const std::string schema = readme.substr(readme.find("\n## JSON schema"));
    // The section ends at the next second-level heading. The search for it starts one past this
    // one, or it would find the same heading again; with none after it, the count is clamped to
    // the end of the text.
    const size_t flat_section = readme.find("\n## Flat form for scripts\n");
    const std::string flat_table =
        readme.substr(flat_section, readme.find("\n## ", flat_section + 1) - flat_section);
    // The README's flat table names each figure in a row whose second cell holds its unit.
    auto flat_row_unit = [&flat_table](const std::string &name) {
        for (const std::string &row : text_lines(flat_table)) {
            // For "| `a-b` | us | ..." the first " | " is at 7, so the unit starts at 10 and runs
            // to the next " |". A row without " | " wraps npos + 3 round to 2, and no name in a
            // row that starts with "| " lies before 2, so it never matches.
            const size_t unit = row.find(" | ") + 3;
            if (row.rfind("| ", 0) == 0 && row.find("`" + name + "`") < unit)
                return row.substr(unit, row.find(" |", unit) - unit);
        }
        return std::string("(no row)");
    };
    for (const FigureColumn &column : k_figure_columns) {
        const size_t object = json.find(std::string("\n  \"") + column.json_key + "\": {\n");
        ASSERT_NE(object, std::string::npos) << column.json_key;
        // Cut at the closing brace of the same indentation, so that a member of another column's
        // object cannot pass for this one's.
        const std::string members = json.substr(object, json.find("\n  }", object) - object);
        EXPECT_NE(text.find(std::string(column.words) + " us"), std::string::npos);
        EXPECT_NE(compared.find(std::string("\n") + column.words + " us\n"), std::string::npos);
        for (const ColumnFigure &figure : k_column_figures) {
            SCOPED_TRACE(std::string(column.flat_prefix) + " " + figure.name);
            // The number of samples is a count, not a time, so its key has no _us suffix.
            const std::string key =
                figure.kind == FIGURE_SAMPLES ? "samples" : std::string(figure.name) + "_us";
            EXPECT_NE(members.find("\"" + key + "\": "), std::string::npos) << members;
            EXPECT_NE(schema.find("`." + key + "`"), std::string::npos);
            const std::string flat_name = std::string(column.flat_prefix) + "-" + figure.name;
            EXPECT_NE(flat.find("\n" + flat_name + " "), std::string::npos);
            // The unit cell may say more than the unit, so it is enough that it contains it; a
            // figure with no row gives "(no row)" and fails.
            EXPECT_NE(flat_row_unit(flat_name).find(figure.unit), std::string::npos)
                << flat_row_unit(flat_name);
            EXPECT_NE(text.find(std::string("\n") + figure.label + " "), std::string::npos);
            EXPECT_NE(compared.find(std::string("\n") + figure.label + " "), std::string::npos);
            // Figures that point at a line of the trace need a second member and a second row for
            // that line.
            if (column_figure_has_line(figure)) {
                EXPECT_NE(members.find("\"" + std::string(figure.name) + "_line\": "),
                          std::string::npos);
                EXPECT_NE(schema.find("`." + std::string(figure.name) + "_line`"),
                          std::string::npos);
                EXPECT_NE(compared.find(std::string("\n") + figure.label + " line "),
                          std::string::npos);
            }
        }
    }
    for (const TraceFigure &figure : k_trace_figures) {
        SCOPED_TRACE(figure.name);
        const std::string value = std::to_string(figure.value_of(trace.summary));
        EXPECT_NE(flat.find(std::string(figure.name) + " " + value + " " + figure.unit + "\n"),
                  std::string::npos);
        EXPECT_EQ(flat_row_unit(figure.name), figure.unit);
        // "overruns.count": the member count of the object overruns, on the object's line.
        const std::string key = figure.json_key;
        const size_t dot = key.find('.');
        // Without a dot, npos + 1 wraps to 0 and the whole key is the member's name;
        // "overruns.count" has its dot at 8 and gives "count".
        const std::string member = "\"" + key.substr(dot + 1) + "\": " + value;
        if (dot == std::string::npos) {
            EXPECT_NE(json.find("\n  " + member + ",\n"), std::string::npos) << json;
            EXPECT_NE(schema.find("`" + key + "`"), std::string::npos);
        } else {
            const size_t object = json.find("\n  \"" + key.substr(0, dot) + "\": {");
            ASSERT_NE(object, std::string::npos) << json;
            // The match begins with a line feed, so the end of the object's line is sought from
            // one past it. A member that is missing gives npos, which is not less than that end.
            EXPECT_LT(json.find(member, object), json.find('\n', object + 1)) << json;
            EXPECT_NE(schema.find("`" + key), std::string::npos);
        }
    }
}

TEST(JitterReportOutput, JsonEscapesTheTraceNameAndWritesNullForMissingFigures)
{
    // The first three periods give no jitter sample, so a trace of one period has an execution
    // time but an empty jitter column, and its figures are null rather than 0.
    TraceSummary s = summarise(trace_text({{40, 0}}));
    Histogram h;
    histogram_compute(parse_ok(trace_text({{40, 0}})), 1, 2, &h);
    std::string json = report_json("a\"b\\c\n", s, h);
    EXPECT_NE(json.find("\"trace\": \"a\\\"b\\\\c\\u000a\""), std::string::npos);
    EXPECT_NE(json.find("\"jitter\": {\n    \"samples\": 0,\n    \"min_us\": null,"),
              std::string::npos);
    EXPECT_NE(json.find("\"max_jitter_us\": null"), std::string::npos);
}

TEST(JitterReportOutput, PrintableTextEscapesControlsBackslashesAndBytesThatAreNotUtf8)
{
    // Well-formed characters of two, three and four bytes pass unchanged. The control U+009B is
    // escaped although its two bytes are valid UTF-8, since a terminal may act on it. Overlong
    // forms, surrogates and cut sequences are escaped byte by byte. A backslash is doubled, so
    // that a name holding the characters \x1b cannot be mistaken for an escaped control.
    const std::pair<std::string, std::string> cases[] = {
        {"trace_jitter.csv", "trace_jitter.csv"},
        {"Messung \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80",
         "Messung \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\x1b[31mb\n", "a\\x1b[31mb\\x0a"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b", "csi\\xc2\\x9b"},
        {"latin1 \xe9", "latin1 \\xe9"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"back\\slash", "back\\\\slash"},
    };
    for (const auto &[text, wanted] : cases) {
        SCOPED_TRACE(wanted);
        EXPECT_EQ(text_printable(text), wanted);
    }
}

} // namespace
