#pragma once

#include <string>
#include <vector>

#include "analysis/trace_summary.hpp"
#include "read/system_facts.hpp"

// One test case of a JUnit suite.
struct JunitCase {
    std::string name;
    std::string figures;           // what was measured, for <system-out>; empty for none
    std::string failure;           // why it failed; empty when it passed
    std::string skipped;           // why it was not checked; empty when it was
};

// The checks of one trace.
struct JunitSuite {
    std::string trace_name;        // the file name as given, <stdin> for standard input
    std::vector<JunitCase> cases;
    std::vector<SystemFact> properties; // the facts of its system, as <properties>
};

// The checks of a trace that was read: the case "trace_rules" (the trace is well formed and keeps
// the program's rules), then one case per limit given, named by its key under "limits" in the
// JSON ("max_jitter_us", "max_exec_us", "min_periods"), with its figures, and a failed one with
// its sentence of the summary as its failure.
JunitSuite junit_suite_of_trace(const std::string &trace_name, const TraceSummary &summary);

// The same checks of a trace that could not be read or breaks a rule: "trace_rules" fails with
// the fault (as jitter_report prints it on standard error), and the limits, which cannot be
// checked then, are skipped.
JunitSuite junit_suite_of_unreadable_trace(const std::string &trace_name, const std::string &fault,
                                           const LimitsWanted &limits);

// JUnit XML, the format most CI servers read: one <testsuite> per trace in <testsuites>. The
// schema is described in this tool's README.
std::string report_junit(const std::vector<JunitSuite> &suites);
