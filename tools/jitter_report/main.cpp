#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/trace_compare.hpp"
#include "analysis/trace_report.hpp"
#include "analysis/trace_summary.hpp"
#include "output/compare_output.hpp"
#include "output/junit_report.hpp"
#include "output/plot/plot_compare.hpp"
#include "output/plot/plot_sheet.hpp"
#include "output/report_file.hpp"
#include "output/report_output.hpp"
#include "output/text_format.hpp"
#include "read/trace_csv.hpp"

#define TOOL_NAME "jitter_report"
#define EXIT_WITHIN_LIMITS 0
#define EXIT_ERROR 1
#define EXIT_LIMIT_EXCEEDED 2

#define HISTOGRAM_BINS_DEFAULT 100

// A trace named on the command line.
struct TraceArgument {
    std::string path;              // "-" for standard input
    std::string label;             // from --label, empty without it
};

struct ReportOptions {
    std::vector<TraceArgument> traces; // the baseline first when has_baseline
    bool has_baseline;
    RegressionLimits regression;
    bool want_json;
    bool want_histogram;
    int32_t bin_width_us;
    int32_t bin_count;
    LimitsWanted limits;
    std::string plot_path;         // empty: no plot
    std::string junit_path;        // empty: no JUnit XML
};

static const char k_usage[] =
    "Usage: " TOOL_NAME " [OPTION]... FILE...\n"
    "Summarise a jitter trace (trace_jitter.csv) and check it against limits;\n"
    "with several, summarise each in a column of one table and compare them.\n"
    "FILE is a trace, or - for standard input.\n"
    "\n"
    "  --histogram            add the jitter histogram to the text summary\n"
    "  --bin-width-us N       histogram bin width in us (default 1)\n"
    "  --bins N               number of histogram bins, centred on 0 us (default 100)\n"
    "  --json                 print the figures as JSON instead of text\n"
    "  --max-jitter-us N      limit: no period's jitter above N us\n"
    "  --max-exec-us N        limit: no period's execution time above N us, none negative\n"
    "  --min-periods N        limit: at least N periods in the trace\n"
    "  --plot FILE            draw the plots into FILE, PNG or SVG by its extension\n"
    "                         (needs gnuplot, Debian package gnuplot-nox)\n"
    "  --junit FILE           write each trace's checks (its rules, each limit) to FILE\n"
    "                         as JUnit XML, also when a trace breaks a rule\n"
    "  --label NAME           name the trace that follows (FILE or --baseline FILE)\n"
    "  --baseline FILE        compare every other trace with this one: quantiles with\n"
    "                         95 % intervals, differences and verdicts\n"
    "  --max-regression-us N  limit: no quantile significantly worse than the\n"
    "                         baseline's by more than N us\n"
    "  --max-regression-pct P limit: likewise by more than P percent\n"
    "  --help                 print this help and exit\n"
    "\n"
    "A period is late when its jitter is above --max-jitter-us, or above 0 without it.\n"
    "A limit with no samples to check it against is not met.\n"
    "Exit status: 0 the trace is within the limits, 1 an error (bad input or usage),\n"
    "2 the trace exceeds a limit.\n";

// Every error of the tool is one line on standard error, starting with the tool's name.
static void print_error(const std::string &message)
{
    fprintf(stderr, TOOL_NAME ": %s\n", message.c_str());
}

static int usage_error(const std::string &message)
{
    print_error(message + "; try '" TOOL_NAME " --help'");
    return EXIT_ERROR;
}

// The range an option's number may take, and why it ends there.
struct OptionRange {
    long long min;
    long long max;
    const char *reason;            // said in the error after the range; empty for none
};

// A whole decimal number within range; anything else is a usage error.
static int32_t parse_option_number(const char *option, const char *text, const OptionRange &range,
                                   long long *value)
{
    char *end = nullptr;
    errno = 0;
    long long number = strtoll(text, &end, 10);
    if (text[0] == '\0' || *end != '\0' || errno != 0 || number < range.min
        || number > range.max) {
        std::string reason = *range.reason == '\0' ? "" : std::string(" (") + range.reason + ")";
        usage_error(std::string("--") + option + " expects a whole number from "
                    + std::to_string(range.min) + " to " + std::to_string(range.max) + reason
                    + ", found '" + text_printable(text) + "'");
        return -1;
    }
    *value = number;
    return 0;
}

static const OptionRange k_bin_width_range = {1, INT32_MAX, ""};
static const OptionRange k_bins_range = {1, TRACE_CSV_LINES_MAX,
                                         "the most periods a trace can hold"};
static const OptionRange k_max_jitter_range = {-TRACE_PERIOD_US, INT32_MAX,
                                               "no period ends more than one period early"};
static const OptionRange k_max_exec_range = {0, INT32_MAX, ""};
static const OptionRange k_min_periods_range = {1, TRACE_CSV_LINES_MAX,
                                                "the most periods a trace can hold"};
static const OptionRange k_max_regression_range = {0, INT32_MAX, ""};

// getopt_long returns 1 for a FILE, so that each --label meets the trace after it.
enum {
    OPT_TRACE = 1,
    OPT_HISTOGRAM,
    OPT_BIN_WIDTH,
    OPT_BINS,
    OPT_JSON,
    OPT_MAX_JITTER,
    OPT_MAX_EXEC,
    OPT_MIN_PERIODS,
    OPT_PLOT,
    OPT_LABEL,
    OPT_BASELINE,
    OPT_MAX_REGRESSION_US,
    OPT_MAX_REGRESSION_PCT,
    OPT_JUNIT,
    OPT_HELP,
};

static const struct option k_long_options[] = {
    {"histogram", no_argument, nullptr, OPT_HISTOGRAM},
    {"bin-width-us", required_argument, nullptr, OPT_BIN_WIDTH},
    {"bins", required_argument, nullptr, OPT_BINS},
    {"json", no_argument, nullptr, OPT_JSON},
    {"max-jitter-us", required_argument, nullptr, OPT_MAX_JITTER},
    {"max-exec-us", required_argument, nullptr, OPT_MAX_EXEC},
    {"min-periods", required_argument, nullptr, OPT_MIN_PERIODS},
    {"plot", required_argument, nullptr, OPT_PLOT},
    {"label", required_argument, nullptr, OPT_LABEL},
    {"baseline", required_argument, nullptr, OPT_BASELINE},
    {"max-regression-us", required_argument, nullptr, OPT_MAX_REGRESSION_US},
    {"max-regression-pct", required_argument, nullptr, OPT_MAX_REGRESSION_PCT},
    {"junit", required_argument, nullptr, OPT_JUNIT},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

static const char *option_name(int value)
{
    for (const struct option *option = k_long_options; option->name != nullptr; option++) {
        if (option->val == value)
            return option->name;
    }
    return "?";
}

// Handles one option with its argument; returns 0, or -1 after a usage error.
static int32_t apply_option(int option, const char *argument, ReportOptions *options)
{
    long long number = 0;
    int32_t failed = 0;
    switch (option) {
    case OPT_HISTOGRAM:
        options->want_histogram = true;
        break;
    case OPT_BIN_WIDTH:
        failed = parse_option_number("bin-width-us", argument, k_bin_width_range, &number);
        options->bin_width_us = static_cast<int32_t>(number);
        break;
    case OPT_BINS:
        failed = parse_option_number("bins", argument, k_bins_range, &number);
        options->bin_count = static_cast<int32_t>(number);
        break;
    case OPT_JSON:
        options->want_json = true;
        break;
    case OPT_MAX_JITTER:
        options->limits.has_max_jitter = true;
        failed = parse_option_number("max-jitter-us", argument, k_max_jitter_range, &number);
        options->limits.max_jitter_us = static_cast<int32_t>(number);
        break;
    case OPT_MAX_EXEC:
        options->limits.has_max_exec = true;
        failed = parse_option_number("max-exec-us", argument, k_max_exec_range, &number);
        options->limits.max_exec_us = static_cast<int32_t>(number);
        break;
    case OPT_MIN_PERIODS:
        options->limits.has_min_periods = true;
        failed = parse_option_number("min-periods", argument, k_min_periods_range, &number);
        options->limits.min_periods = static_cast<size_t>(number);
        break;
    case OPT_MAX_REGRESSION_US:
        options->regression.has_max_us = true;
        failed = parse_option_number("max-regression-us", argument, k_max_regression_range,
                                     &number);
        options->regression.max_us = static_cast<int32_t>(number);
        break;
    case OPT_MAX_REGRESSION_PCT:
        options->regression.has_max_pct = true;
        failed = parse_option_number("max-regression-pct", argument, k_max_regression_range,
                                     &number);
        options->regression.max_pct = static_cast<int32_t>(number);
        break;
    case OPT_PLOT:
        options->plot_path = argument;
        if (plot_format_of(options->plot_path) == PLOT_FORMAT_NONE) {
            usage_error("--plot expects a file name ending in .png or .svg, found '"
                        + text_printable(options->plot_path) + "'");
            failed = -1;
        }
        break;
    case OPT_JUNIT:
        options->junit_path = argument;
        if (options->junit_path.empty()) {
            usage_error("--junit expects a file name");
            failed = -1;
        }
        break;
    default:
        break;
    }
    return failed;
}

// Whether both paths name one existing file, which writing the one would destroy as the other.
static bool same_file(const std::string &a, const std::string &b)
{
    struct stat a_stat;
    struct stat b_stat;
    return stat(a.c_str(), &a_stat) == 0 && stat(b.c_str(), &b_stat) == 0
           && a_stat.st_dev == b_stat.st_dev && a_stat.st_ino == b_stat.st_ino;
}

// Returns 0 to go on, or the exit status to leave with (after --help or a usage error).
// A --label waits for the trace that follows it; returns 0, or -1 after a usage error when a label
// was already waiting.
static int32_t take_label(const char *argument, std::string *label, bool *has_label)
{
    if (*has_label) {
        usage_error("--label '" + text_printable(*label)
                    + "' names no trace: a FILE or --baseline FILE must follow it");
        return -1;
    }
    if (*argument == '\0') {
        usage_error("--label expects a name, found an empty one");
        return -1;
    }
    *label = argument;
    *has_label = true;
    return 0;
}

// The checks that need the whole command line; returns 0, or -1 after a usage error.
static int32_t check_traces(const ReportOptions &options)
{
    const char *fault = nullptr;
    if (options.traces.empty())
        fault = "expected a trace file (or - for standard input)";
    else if (options.has_baseline && options.traces.size() == 1)
        fault = "--baseline expects at least one other trace to compare with it";
    else if (!options.has_baseline
             && (options.regression.has_max_us || options.regression.has_max_pct))
        fault = "--max-regression-us and --max-regression-pct need a --baseline";
    const size_t from_stdin = static_cast<size_t>(
        std::count_if(options.traces.begin(), options.traces.end(),
                      [](const TraceArgument &trace) { return trace.path == "-"; }));
    std::string stdin_fault = "expected standard input (-) as one trace at most, found it "
                              + std::to_string(from_stdin) + " times";
    if (fault == nullptr && from_stdin > 1)
        fault = stdin_fault.c_str();
    std::string junit_fault = "--junit " + text_printable(options.junit_path)
                              + " is a trace to be read";
    const bool junit_is_a_trace =
        !options.junit_path.empty()
        && std::any_of(options.traces.begin(), options.traces.end(),
                       [&options](const TraceArgument &trace) {
                           return same_file(options.junit_path, trace.path);
                       });
    if (fault == nullptr && junit_is_a_trace)
        fault = junit_fault.c_str();
    if (fault == nullptr)
        return 0;
    usage_error(fault);
    return -1;
}

// Returns 0 to go on, or the exit status to leave with (after --help or a usage error).
static int parse_options(int argc, char **argv, ReportOptions *options, bool *done)
{
    *options = ReportOptions{};
    options->bin_width_us = 1;
    options->bin_count = HISTOGRAM_BINS_DEFAULT;
    *done = false;
    // getopt's own messages would start with the executable's path and take two lines.
    opterr = 0;
    std::string label;
    bool has_label = false;
    int option = 0;
    while ((option = getopt_long(argc, argv, "-:", k_long_options, nullptr)) != -1) {
        if (option == OPT_HELP) {
            *done = true;
            // The help is all that was asked for: one that does not reach standard output fails.
            if (fputs(k_usage, stdout) < 0 || fflush(stdout) != 0) {
                print_error(std::string("cannot write the help: ") + strerror(errno));
                return EXIT_ERROR;
            }
            return EXIT_SUCCESS;
        }
        if (option == ':')
            return usage_error(std::string("--") + option_name(optopt) + " expects a value");
        if (option == '?')
            return usage_error("unknown option '" + text_printable(argv[optind - 1]) + "'");
        if (option == OPT_LABEL) {
            if (take_label(optarg, &label, &has_label) != 0)
                return EXIT_ERROR;
            continue;
        }
        if (option == OPT_TRACE || option == OPT_BASELINE) {
            if (option == OPT_BASELINE && options->has_baseline)
                return usage_error("expected one --baseline, found several");
            // The baseline takes the first column wherever it stands.
            auto at = option == OPT_BASELINE ? options->traces.begin() : options->traces.end();
            options->traces.insert(at, TraceArgument{optarg, has_label ? label : ""});
            options->has_baseline = options->has_baseline || option == OPT_BASELINE;
            has_label = false;
            continue;
        }
        if (apply_option(option, optarg, options) != 0)
            return EXIT_ERROR;
    }
    // Whatever follows "--" is a FILE too.
    for (int i = optind; i < argc; i++) {
        options->traces.push_back(TraceArgument{argv[i], has_label ? label : ""});
        has_label = false;
    }
    if (has_label)
        return usage_error("--label '" + text_printable(label)
                           + "' names no trace: a FILE or --baseline FILE must follow it");
    return check_traces(*options) == 0 ? EXIT_SUCCESS : EXIT_ERROR;
}

// Reads and checks the whole trace; returns 0, or -1 with the first fault in *fault.
static int32_t load_trace(const std::string &path, const std::string &name,
                          std::vector<TraceRecord> *records, TraceExtremesRule *rule,
                          std::string *fault)
{
    int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *fault = name + ": cannot open: " + strerror(errno);
        return -1;
    }
    std::string text;
    int32_t result = trace_csv_read(fd, &text);
    if (result != 0)
        *fault = name + ": cannot read: " + strerror(errno);
    if (fd != STDIN_FILENO)
        close(fd);
    TraceError error;
    if (result == 0 && trace_csv_validate(text, records, rule, &error) != 0) {
        *fault = name + ":" + std::to_string(error.line) + ": " + error.expected;
        result = -1;
    }
    return result;
}

// Reads, checks and summarises one trace named on the command line; returns 0, or -1 with why
// it could not in *fault.
static int32_t load_compared_trace(const TraceArgument &argument, const ReportOptions &options,
                                   TraceReport *trace, std::string *fault)
{
    trace->name = argument.path == "-" ? "<stdin>" : argument.path;
    trace->label = argument.label.empty() ? trace->name : argument.label;
    if (load_trace(argument.path, text_printable(trace->name), &trace->records,
                   &trace->extremes_rule, fault)
        != 0)
        return -1;
    trace_report_fill(trace, options.limits, options.bin_width_us,
                       static_cast<size_t>(options.bin_count));
    return 0;
}

// Writes the JUnit XML when it was asked for; returns 0, or -1 after printing why it could not.
static int32_t write_junit(const std::string &path, const std::vector<JunitSuite> &suites)
{
    std::string error;
    if (path.empty() || report_write_file(path, report_junit(suites), &error) == 0)
        return 0;
    print_error(text_printable(path) + ": " + error);
    return -1;
}

// The report of several traces: a column each and, with a baseline, their comparison.
static std::string compare_report(const std::vector<TraceReport> &traces,
                                  const ReportOptions &options)
{
    if (options.want_json)
        return compare_json(traces, options.has_baseline, options.regression);
    std::string out = compare_summary_text(traces, options.has_baseline, options.regression);
    if (options.want_histogram)
        out += compare_histogram_text(traces);
    return out;
}

int main(int argc, char **argv)
{
    ReportOptions options;
    bool done = false;
    int status = parse_options(argc, argv, &options, &done);
    if (status != EXIT_SUCCESS || done)
        return status;

    // A plotter that dies early must turn into an error from write(), not end this process.
    signal(SIGPIPE, SIG_IGN);

    std::vector<TraceReport> traces(options.traces.size());
    std::vector<JunitSuite> junit_suites;
    for (size_t i = 0; i < traces.size(); i++) {
        std::string fault;
        if (load_compared_trace(options.traces[i], options, &traces[i], &fault) != 0) {
            print_error(fault);
            junit_suites.push_back(
                junit_suite_of_unreadable_trace(traces[i].name, fault, options.limits));
            write_junit(options.junit_path, junit_suites);
            return EXIT_ERROR;
        }
        junit_suites.push_back(junit_suite_of_trace(traces[i].name, traces[i].summary));
    }
    if (write_junit(options.junit_path, junit_suites) != 0)
        return EXIT_ERROR;
    // One FILE without --baseline is the single report, as it always was.
    const bool is_single = traces.size() == 1;

    if (!options.plot_path.empty()) {
        std::string plot_error;
        int32_t plotted = is_single ? plot_render(traces[0].records, traces[0].summary,
                                                  options.bin_width_us, options.plot_path,
                                                  &plot_error)
                                    : plot_render_comparison(traces, options.bin_width_us,
                                                             options.plot_path, &plot_error);
        if (plotted != 0) {
            print_error(text_printable(options.plot_path) + ": " + plot_error);
            return EXIT_ERROR;
        }
    }

    std::string out;
    if (!is_single) {
        out = compare_report(traces, options);
    } else if (options.want_json) {
        out = report_json(traces[0].label, traces[0].summary, traces[0].histogram);
    } else {
        out = report_summary_text(traces[0].label, traces[0].summary);
        if (options.want_histogram)
            out += "\n" + report_histogram_text(traces[0].histogram);
    }
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
        print_error(std::string("cannot write the report: ") + strerror(errno));
        return EXIT_ERROR;
    }

    bool within_limits = true;
    for (const TraceReport &trace : traces) {
        for (const LimitFailure &failure : report_limit_failures(trace.summary)) {
            std::string where = failure.line == 0 ? "" : ":" + std::to_string(failure.line);
            print_error(text_printable(trace.name) + where + ": limit " + failure.text);
        }
        within_limits = within_limits && summary_within_limits(trace.summary);
    }
    if (options.has_baseline) {
        fputs(compare_regression_messages(traces, options.regression).c_str(), stderr);
        within_limits =
            within_limits && compare_within_regression_limits(traces, options.regression);
    }
    return within_limits ? EXIT_WITHIN_LIMITS : EXIT_LIMIT_EXCEEDED;
}
