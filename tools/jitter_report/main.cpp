#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>

#include "plot.hpp"
#include "report_output.hpp"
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
    "  --max-exec-us N        limit: no period's execution time above N us\n"
    "  --plot FILE            draw the plots into FILE, PNG or SVG by its extension\n"
    "                         (needs gnuplot, Debian package gnuplot-nox)\n"
    "  --help                 print this help and exit\n"
    "\n"
    "A period is late when its jitter is above --max-jitter-us, or above 0 without it.\n"
    "Exit status: 0 the trace is within the limits, 1 an error (bad input or usage),\n"
    "2 the trace exceeds a limit.\n";

static int usage_error(const std::string &message)
{
    fprintf(stderr, TOOL_NAME ": %s\nTry '" TOOL_NAME " --help' for more information.\n",
            message.c_str());
    return EXIT_ERROR;
}

// A whole decimal number from min to INT32_MAX; anything else is a usage error.
static int32_t parse_option_number(const char *option, const char *text, long min, int32_t *value)
{
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 10);
    if (text[0] == '\0' || *end != '\0' || errno != 0 || number < min || number > INT32_MAX) {
        usage_error(std::string("--") + option + " expects a whole number from "
                    + std::to_string(min) + " to " + std::to_string(INT32_MAX) + ", found '"
                    + text + "'");
        return -1;
    }
    *value = static_cast<int32_t>(number);
    return 0;
}

// Returns 0 to go on, or the exit status to leave with (after --help or a usage error).
static int parse_options(int argc, char **argv, ReportOptions *options, bool *done)
{
    enum { OPT_HISTOGRAM = 1, OPT_BIN_WIDTH, OPT_BINS, OPT_JSON, OPT_MAX_JITTER, OPT_MAX_EXEC,
           OPT_PLOT, OPT_HELP };
    static const struct option long_options[] = {
        {"histogram", no_argument, nullptr, OPT_HISTOGRAM},
        {"bin-width-us", required_argument, nullptr, OPT_BIN_WIDTH},
        {"bins", required_argument, nullptr, OPT_BINS},
        {"json", no_argument, nullptr, OPT_JSON},
        {"max-jitter-us", required_argument, nullptr, OPT_MAX_JITTER},
        {"max-exec-us", required_argument, nullptr, OPT_MAX_EXEC},
        {"plot", required_argument, nullptr, OPT_PLOT},
        {"help", no_argument, nullptr, OPT_HELP},
        {nullptr, 0, nullptr, 0},
    };
    *options = ReportOptions{};
    options->bin_width_us = 1;
    options->bin_count = HISTOGRAM_BINS_DEFAULT;
    *done = false;
    // getopt prints its own message for an unknown option or a missing argument.
    opterr = 1;
    int option;
    while ((option = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        int32_t failed = 0;
        switch (option) {
        case OPT_HISTOGRAM:
            options->want_histogram = true;
            break;
        case OPT_BIN_WIDTH:
            failed = parse_option_number("bin-width-us", optarg, 1, &options->bin_width_us);
            break;
        case OPT_BINS:
            failed = parse_option_number("bins", optarg, 1, &options->bin_count);
            break;
        case OPT_JSON:
            options->want_json = true;
            break;
        case OPT_MAX_JITTER:
            options->limits.has_max_jitter = true;
            failed = parse_option_number("max-jitter-us", optarg, INT32_MIN,
                                         &options->limits.max_jitter_us);
            break;
        case OPT_MAX_EXEC:
            options->limits.has_max_exec = true;
            failed = parse_option_number("max-exec-us", optarg, 0, &options->limits.max_exec_us);
            break;
        case OPT_PLOT:
            options->plot_path = optarg;
            if (plot_format_of(options->plot_path) == PLOT_FORMAT_NONE)
                return usage_error("--plot expects a file name ending in .png or .svg, found '"
                                   + options->plot_path + "'");
            break;
        case OPT_HELP:
            fputs(k_usage, stdout);
            *done = true;
            return EXIT_SUCCESS;
        default:
            fprintf(stderr, "Try '" TOOL_NAME " --help' for more information.\n");
            return EXIT_ERROR;
        }
        if (failed != 0)
            return EXIT_ERROR;
    }
    if (argc - optind != 1)
        return usage_error(argc - optind == 0 ? "expected a trace file (or - for standard input)"
                                              : "expected one trace file, found several");
    options->input_path = argv[optind];
    return EXIT_SUCCESS;
}

// Reads the whole input; returns 0, or -1 after printing why it could not.
static int32_t read_input(const std::string &path, const std::string &name, std::string *text)
{
    FILE *file = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fprintf(stderr, TOOL_NAME ": %s: cannot open: %s\n", name.c_str(), strerror(errno));
        return -1;
    }
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text->append(buffer, n);
    int32_t result = 0;
    if (ferror(file)) {
        fprintf(stderr, TOOL_NAME ": %s: cannot read: %s\n", name.c_str(), strerror(errno));
        result = -1;
    }
    if (file != stdin)
        fclose(file);
    return result;
}

static void report_limit_exceeded(const std::string &name, const char *option,
                                  const char *what, const LimitCheck &check,
                                  const SampleSummary &samples)
{
    if (check.exceeded_count == 0)
        return;
    fprintf(stderr,
            TOOL_NAME ": %s:%zu: %s above --%s %d us in %zu of %zu periods, worst %d us at line "
                      "%zu\n",
            name.c_str(), check.first_line, what, option, check.limit_us, check.exceeded_count,
            samples.count, samples.max_us, samples.max_line);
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
    std::string text;
    if (read_input(options.input_path, name, &text) != 0)
        return EXIT_ERROR;

    std::vector<TraceRecord> records;
    TraceError error;
    if (trace_csv_parse(text, &records, &error) != 0 || trace_csv_check(records, &error) != 0) {
        fprintf(stderr, TOOL_NAME ": %s:%zu: %s\n", name.c_str(), error.line,
                error.expected.c_str());
        return EXIT_ERROR;
    }

    TraceSummary summary;
    summary_compute(records, options.limits, &summary);
    Histogram histogram;
    histogram_compute(records, options.bin_width_us, static_cast<size_t>(options.bin_count),
                      &histogram);

    if (!options.plot_path.empty()) {
        std::string plot_error;
        if (plot_render(records, summary, options.bin_width_us, options.plot_path, &plot_error)
            != 0) {
            fprintf(stderr, TOOL_NAME ": %s: %s\n", options.plot_path.c_str(), plot_error.c_str());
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
        fprintf(stderr, TOOL_NAME ": cannot write the report: %s\n", strerror(errno));
        return EXIT_ERROR;
    }

    report_limit_exceeded(name, "max-jitter-us", "jitter", summary.jitter_limit, summary.jitter);
    report_limit_exceeded(name, "max-exec-us", "execution time", summary.exec_limit, summary.exec);
    return summary_within_limits(summary) ? EXIT_WITHIN_LIMITS : EXIT_LIMIT_EXCEEDED;
}
