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
#include <unistd.h>

#include "plot.hpp"
#include "report_output.hpp"
#include "text_format.hpp"
#include "trace_csv.hpp"
#include "trace_summary.hpp"

#define TOOL_NAME "jitter_report"
#define EXIT_WITHIN_LIMITS 0
#define EXIT_ERROR 1
#define EXIT_LIMIT_EXCEEDED 2

#define HISTOGRAM_BINS_DEFAULT 100

struct ReportOptions {
    std::string input_path;        // "-" for standard input
    bool want_json;
    bool want_histogram;
    int32_t bin_width_us;
    int32_t bin_count;
    LimitsWanted limits;
    std::string plot_path;         // empty: no plot
};

static const char k_usage[] =
    "Usage: " TOOL_NAME " [OPTION]... FILE\n"
    "Summarise a jitter trace (trace_jitter.csv) and check it against limits.\n"
    "FILE is the trace, or - for standard input.\n"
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

enum {
    OPT_HISTOGRAM = 1,
    OPT_BIN_WIDTH,
    OPT_BINS,
    OPT_JSON,
    OPT_MAX_JITTER,
    OPT_MAX_EXEC,
    OPT_MIN_PERIODS,
    OPT_PLOT,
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
    case OPT_PLOT:
        options->plot_path = argument;
        if (plot_format_of(options->plot_path) == PLOT_FORMAT_NONE) {
            usage_error("--plot expects a file name ending in .png or .svg, found '"
                        + text_printable(options->plot_path) + "'");
            failed = -1;
        }
        break;
    default:
        break;
    }
    return failed;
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
    int option = 0;
    while ((option = getopt_long(argc, argv, ":", k_long_options, nullptr)) != -1) {
        if (option == OPT_HELP) {
            fputs(k_usage, stdout);
            *done = true;
            return EXIT_SUCCESS;
        }
        if (option == ':')
            return usage_error(std::string("--") + option_name(optopt) + " expects a value");
        if (option == '?')
            return usage_error("unknown option '" + text_printable(argv[optind - 1]) + "'");
        if (apply_option(option, optarg, options) != 0)
            return EXIT_ERROR;
    }
    if (argc - optind != 1)
        return usage_error(argc - optind == 0 ? "expected a trace file (or - for standard input)"
                                              : "expected one trace file, found several");
    options->input_path = argv[optind];
    return EXIT_SUCCESS;
}

// Reads and checks the whole trace; returns 0, or -1 after printing the first fault.
static int32_t load_trace(const std::string &path, const std::string &name,
                          std::vector<TraceRecord> *records, TraceExtremesRule *rule)
{
    int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        print_error(name + ": cannot open: " + strerror(errno));
        return -1;
    }
    std::string text;
    int32_t result = trace_csv_read(fd, &text);
    if (result != 0)
        print_error(name + ": cannot read: " + strerror(errno));
    if (fd != STDIN_FILENO)
        close(fd);
    TraceError error;
    if (result == 0 && trace_csv_validate(text, records, rule, &error) != 0) {
        print_error(name + ":" + std::to_string(error.line) + ": " + error.expected);
        result = -1;
    }
    return result;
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

    std::string name = options.input_path == "-" ? "<stdin>" : options.input_path;
    std::string printed_name = text_printable(name);
    std::vector<TraceRecord> records;
    TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
    if (load_trace(options.input_path, printed_name, &records, &rule) != 0)
        return EXIT_ERROR;

    TraceSummary summary;
    summary_compute(records, rule, options.limits, &summary);
    Histogram histogram;
    histogram_compute(records, options.bin_width_us, static_cast<size_t>(options.bin_count),
                      &histogram);

    if (!options.plot_path.empty()) {
        std::string plot_error;
        if (plot_render(records, summary, options.bin_width_us, options.plot_path, &plot_error)
            != 0) {
            print_error(text_printable(options.plot_path) + ": " + plot_error);
            return EXIT_ERROR;
        }
    }

    std::string out;
    if (options.want_json) {
        out = report_json(name, summary, histogram);
    } else {
        out = report_summary_text(name, summary);
        if (options.want_histogram)
            out += "\n" + report_histogram_text(histogram);
    }
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
        print_error(std::string("cannot write the report: ") + strerror(errno));
        return EXIT_ERROR;
    }

    for (const LimitFailure &failure : report_limit_failures(summary)) {
        std::string where = failure.line == 0 ? "" : ":" + std::to_string(failure.line);
        print_error(printed_name + where + ": limit " + failure.text);
    }
    return summary_within_limits(summary) ? EXIT_WITHIN_LIMITS : EXIT_LIMIT_EXCEEDED;
}
