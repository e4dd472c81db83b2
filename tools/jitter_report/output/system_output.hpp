#pragma once

#include <string>
#include <vector>

#include "analysis/trace_report.hpp"

// The facts of the trace's system as text, after the summary: a heading naming their file, a
// line per fact. Nothing for a trace without them.
std::string system_text(const TraceReport &trace);

// The facts as the JSON member "system" (its key, the object, no line feed after it): "file" and
// "facts", an object of each fact's value by its name, in the file's order.
std::string system_json_member(const TraceReport &trace);

// The facts in the flat form: a "system-NAME VALUE" line each, the value being the rest of it.
std::string system_flat(const TraceReport &trace);

// Where the systems of several traces differ: each fact whose value is not the same in all of
// them (a trace without it counts as "-"), with each trace's value by its label. Nothing when no
// trace has facts.
std::string system_compare_text(const std::vector<TraceReport> &traces);
