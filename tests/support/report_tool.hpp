#pragma once

// What jitter_report's tests share: its fixtures and documents, its executable as a user's shell
// starts it, and a trace's text turned into records and a summary by its own library.

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/trace_summary.hpp"
#include "process.hpp"
#include "read/trace_csv.hpp"

// The path of tests/fixtures/jitter_report/NAME.
std::string fixture(const std::string &name);

// The path of tools/jitter_report/NAME: README.md, jitter_report.1.
std::string report_document(const std::string &name);

// The launch of the built executable with these arguments, to adjust before run_process.
ChildLaunch tool_launch(const std::vector<std::string> &args);

// Runs the executable with standard input from stdin_path, as a user's shell would; a non-empty
// path_env replaces PATH, which is how the tests hide gnuplot.
ProcessResult run_tool(const std::vector<std::string> &args,
                       const std::string &stdin_path = "/dev/null",
                       const std::string &path_env = "");

// A whole PNG image (signature, header chunk first, IEND chunk last) of width x height pixels;
// anything else fails the current test.
void expect_whole_png(const std::string &image, uint32_t width, uint32_t height);

// The records of a trace that must pass every check, and the rule it follows in *rule; a fault
// fails the current test.
std::vector<TraceRecord> parse_ok(const std::string &text, TraceExtremesRule *rule = nullptr);

// The summary of such a trace against limits.
TraceSummary summarise(const std::string &text, const LimitsWanted &limits = LimitsWanted{});

// Whether xmllint (Debian package libxml2-utils) is on PATH.
bool xmllint_available();

// xmllint's verdict on the file: empty when it is well-formed XML 1.0 and, with a schema, valid
// against it; else what xmllint said.
std::string xml_faults(const std::string &path, const std::string &schema = "");

// Writes text as the whole file at path.
void write_text(const std::string &path, const std::string &text);

// Three periods 300 us late in a row: jitter reads 300, 0, 0 and then -300 as the run is back on
// its grid, lateness 300, 300, 300 and 0 (lines 5 to 8 of 12).
std::string three_late_periods();
