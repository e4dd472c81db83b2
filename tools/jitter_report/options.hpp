#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/trace_compare.hpp"
#include "analysis/trace_summary.hpp"

#define HISTOGRAM_BINS_DEFAULT 100

// A trace named on the command line.
struct TraceArgument {
    std::string path;              // "-" for standard input
    std::string label;             // from --label, empty without it
};

// A file an option writes, as named on the command line.
struct OutputArgument {
    const char *option;            // the option without its "--"
    std::string path;
};

struct ReportOptions {
    std::vector<TraceArgument> traces; // the baseline first when has_baseline
    bool has_baseline;
    RegressionLimits regression;
    bool want_json;
    bool want_flat;
    bool want_histogram;
    int32_t bin_width_us;
    int32_t bin_count;
    LimitsWanted limits;
    std::string plot_path;         // empty: no plot
    std::string junit_path;        // empty: no JUnit XML
    std::vector<OutputArgument> outputs; // every file written, each option at its last place
    std::string kernel_trace_path; // trace-cmd file to explain the worst periods by; empty: none
    std::string system_path;       // --system: the facts of the one trace's system; empty:
                                   // system.txt beside each trace, where there is one
    bool has_explain;              // --explain given
    size_t explain_count;          // worst periods by jitter and by execution time to explain
    std::string soak_dir;          // --soak: the soak folder to pool; empty: traces
    bool want_run_summary;         // --run-summary: print the trace's run summary
    std::string histogram_file_path; // --histogram-file; empty: none
};

// The range an option's number may take, and why it ends there.
struct OptionRange {
    long long min;
    long long max;
    const char *reason;            // said in the error after the range; empty for none
};

// The command line read so far: the options, and a --label waiting for the trace after it.
struct OptionParse {
    ReportOptions *options;
    std::string label;
    bool has_label;
    bool done;                     // --help was answered: nothing is left to do
};

// One option: everything the parser, the usage text and the tests know of it.
struct OptionRow {
    const char *name;              // the long option without its "--"
    const char *argument;          // the argument's name in the usage, nullptr for none
    const char *help;              // the usage's words, lines parted by '\n'
    const OptionRange *range;      // for a whole-number argument, nullptr for any other
    // Takes the option, with its argument read as a number within range when there is one;
    // returns 0, or -1 after printing a usage error.
    int32_t (*set)(OptionParse *parse, const char *argument, long long number);
};

// Every option, in the order the usage lists them.
extern const OptionRow k_option_rows[];
extern const size_t k_option_count;

// The --help text, generated from k_option_rows.
std::string options_usage();

// Reads the whole command line into *options, printing the usage for --help and one line on
// standard error for a usage error. Returns 0 to go on, or the exit status to leave with; *done
// is true after --help. May be called again, on another command line.
int options_parse(int argc, char **argv, ReportOptions *options, bool *done);
