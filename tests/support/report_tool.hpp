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
