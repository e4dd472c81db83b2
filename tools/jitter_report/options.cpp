/*
 * Turns the command line into a ReportOptions, with one table of option rows feeding both the
 * parser and the help. options_parse builds getopt_long's array from the table and hands each
 * result to take_option, which checks a number against its row's range before it calls the row's
 * setter. The setters share an OptionParse: the options being filled, a label waiting for its
 * trace, and whether an option has already answered by itself. Once the line is read, check_traces
 * refuses options that do not go together, then outputs that would overwrite an input or one
 * another. The first error is printed where it is found and travels up as -1, which options_parse
 * turns into EXIT_ERROR.
 */
#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/kernel_explain.hpp"
#include "output/flat_output.hpp"
#include "output/plot/plot_run.hpp"
#include "output/text_format.hpp"
#include "read/kernel_trace.hpp"
#include "read/trace_csv.hpp"
#include "tool.hpp"

static const char k_usage_head[] =
    "Usage: " TOOL_NAME " [OPTION]... FILE...\n"
    "  or:  " TOOL_NAME " [OPTION]... --soak DIR\n"
    "Summarise a jitter trace (trace_jitter.csv) and check it against limits;\n"
    "with several, summarise each in a column of one table and compare them;\n"
    "with --soak, every run of a soak (spi_jitter_soak) as one population.\n"
    "FILE is a trace, or - for standard input.\n"
    "\n";

// The exit numbers are spelled out here as text, so they have to be kept in step with the EXIT_
// values that main returns.
static const char k_usage_tail[] =
    "\n"
    "A period is late when its jitter is above --max-jitter-us, or above 0 without it.\n"
    "A limit with no samples to check it against is not met.\n"
    "Exit status: 0 the trace is within the limits, 1 an error (bad input or usage),\n"
    "2 the trace exceeds a limit.\n";

// Returns -1 so that a caller can print the error and fail in one return statement.
static int32_t usage_error(const std::string &message)
{
    tool_error(message + "; try '" TOOL_NAME " --help'");
    return -1;
}

// The upper bounds of INT32_MAX are what lets the setters narrow the parsed long long to int32_t
// without losing a value. An empty reason leaves the bracketed explanation out of the error.
static const OptionRange k_bin_width_range = {1, INT32_MAX, ""};
static const OptionRange k_bins_range = {1, TRACE_CSV_LINES_MAX,
                                         "the most periods a trace can hold"};
// The one range that reaches below 0: jitter is signed, and a period that ends early has a
// negative one, so a negative limit is a real request.
static const OptionRange k_max_jitter_range = {-TRACE_PERIOD_US, INT32_MAX,
                                               "no period ends more than one period early"};
static const OptionRange k_max_exec_range = {0, INT32_MAX, ""};
// Starts at 1 because a minimum of 0 periods would check nothing.
static const OptionRange k_min_periods_range = {1, TRACE_CSV_LINES_MAX,
                                                "the most periods a trace can hold"};
static const OptionRange k_max_regression_range = {0, INT32_MAX, ""};
static const OptionRange k_max_late_range = {0, INT32_MAX, ""};
static const OptionRange k_explain_range = {1, TRACE_CSV_LINES_MAX,
                                            "the most periods a trace can hold"};

// A whole decimal number within range; anything else is a usage error.
static int32_t parse_option_number(const char *option, const char *text, const OptionRange &range,
                                   long long *value)
{
    // strtoll leaves errno alone when it succeeds, so it has to be cleared first for the test
    // below to see this call's overflow and not an older error.
    char *end = nullptr;
    errno = 0;
    long long number = strtoll(text, &end, 10);
    // strtoll also skips leading white space and takes a plus sign, neither of which a whole
    // decimal number has.
    bool is_decimal = isdigit(static_cast<unsigned char>(text[0])) != 0
                      || (text[0] == '-' && isdigit(static_cast<unsigned char>(text[1])) != 0);
    // The end pointer catches trailing text, as in "12x", and errno a number too large for long
    // long, which strtoll would otherwise hand back as its largest value. An empty text already
    // fails is_decimal, as its first character is no digit. *value is left untouched on failure.
    if (!is_decimal || *end != '\0' || errno != 0 || number < range.min || number > range.max) {
        std::string reason = *range.reason == '\0' ? "" : std::string(" (") + range.reason + ")";
        return usage_error(std::string("--") + option + " expects a whole number from "
                           + std::to_string(range.min) + " to " + std::to_string(range.max)
                           + reason + ", found '" + text_printable(text) + "'");
    }
    *value = number;
    return 0;
}

// Shared by the two places where a label can be left over: a second --label while one still waits,
// and the end of the command line.
static std::string label_without_trace(const std::string &label)
{
    return "--label '" + text_printable(label)
           + "' names no trace: a FILE or --baseline FILE must follow it";
}

// A FILE, or the --baseline, which takes the first column wherever it stands; either takes the
// --label waiting before it.
static int32_t add_trace(OptionParse *parse, const char *path, bool is_baseline)
{
    ReportOptions *options = parse->options;
    // Checked before the insertion, so that a refused second baseline cannot push the first one
    // from the front, where the comparison expects it.
    if (is_baseline && options->has_baseline)
        return usage_error("expected one --baseline, found several");
    auto at = is_baseline ? options->traces.begin() : options->traces.end();
    // "a.csv --baseline b.csv c.csv" gives the order b, a, c: the baseline goes in at the front
    // and the FILEs keep their own order behind it. An empty label stands for none, and the report
    // then falls back on the trace's name.
    options->traces.insert(at, TraceArgument{path, parse->has_label ? parse->label : ""});
    options->has_baseline = options->has_baseline || is_baseline;
    // The label is used up here, so it cannot name the next trace as well.
    parse->has_label = false;
    return 0;
}

// A --label waits for the trace that follows it.
static int32_t set_label(OptionParse *parse, const char *argument, long long)
{
    if (parse->has_label)
        return usage_error(label_without_trace(parse->label));
    // An empty label would be indistinguishable from no label once it is stored with its trace.
    if (*argument == '\0')
        return usage_error("--label expects a name, found an empty one");
    parse->label = argument;
    parse->has_label = true;
    return 0;
}

// Answers an option that asks only for `text` (`what` in the error): text that does not reach
// standard output fails.
static int32_t print_answer(OptionParse *parse, const std::string &text, const char *what)
{
    // Set before the write, so that parsing stops whether or not the text got out; the return
    // value alone tells the two apart. Options further along the line are not looked at: "--help
    // --bogus" prints the help, while "--bogus --help" is an error.
    parse->done = true;
    // stdout is buffered, so a full disk or a closed descriptor may show up only at the flush.
    if (fputs(text.c_str(), stdout) < 0 || fflush(stdout) != 0) {
        tool_error(std::string("cannot write ") + what + ": " + strerror(errno));
        return -1;
    }
    return 0;
}

static int32_t set_help(OptionParse *parse, const char *, long long)
{
    return print_answer(parse, options_usage(), "the help");
}

// An output option given again replaces its earlier file, here as in the option's own field.
static void add_output(ReportOptions *options, const char *option, const char *path)
{
    std::vector<OutputArgument> &outputs = options->outputs;
    // Dropping the earlier entry keeps output_clash from objecting to a file that will not be
    // written: "--plot a.svg --junit a.svg --plot b.svg" is accepted, as a.svg is then the JUnit
    // file alone. The option is compared by its text, so the name passed in must be the same
    // string for each use of that option.
    outputs.erase(std::remove_if(outputs.begin(), outputs.end(),
                                 [option](const OutputArgument &output) {
                                     return strcmp(output.option, option) == 0;
                                 }),
                  outputs.end());
    outputs.push_back(OutputArgument{option, path});
}

static int32_t set_plot(OptionParse *parse, const char *argument, long long)
{
    parse->options->plot_path = argument;
    add_output(parse->options, "plot", argument);
    // The format is taken from the file name, so a wrong extension is refused now and not after
    // the traces have been read.
    if (plot_format_of(parse->options->plot_path) == PLOT_FORMAT_NONE)
        return usage_error("--plot expects a file name ending in .png or .svg, found '"
                           + text_printable(parse->options->plot_path) + "'");
    return 0;
}

static int32_t set_junit(OptionParse *parse, const char *argument, long long)
{
    parse->options->junit_path = argument;
    add_output(parse->options, "junit", argument);
    if (parse->options->junit_path.empty())
        return usage_error("--junit expects a file name");
    return 0;
}

// The numbers below arrive checked against the row's range, which fits each field.
constexpr OptionRow k_option_rows[] = {
    {"histogram", nullptr, "add the jitter histogram to the text summary", nullptr,
     [](OptionParse *parse, const char *, long long) -> int32_t {
         parse->options->want_histogram = true;
         return 0;
     }},
    {"bin-width-us", "N", "histogram bin width in us (default 1)", &k_bin_width_range,
     [](OptionParse *parse, const char *, long long number) -> int32_t {
         parse->options->bin_width_us = static_cast<int32_t>(number);
         return 0;
     }},
    {"bins", "N", "number of histogram bins, centred on 0 us (default 100)", &k_bins_range,
     [](OptionParse *parse, const char *, long long number) -> int32_t {
         parse->options->bin_count = static_cast<int32_t>(number);
         return 0;
     }},
    {"json", nullptr, "print the figures as JSON instead of text", nullptr,
     [](OptionParse *parse, const char *, long long) -> int32_t {
         parse->options->want_json = true;
         return 0;
     }},
    {"flat", nullptr,
     "print one 'name value unit' line per figure and one\n"
     "'name pass|fail' line per check, for scripts (one trace)",
     nullptr,
     [](OptionParse *parse, const char *, long long) -> int32_t {
         parse->options->want_flat = true;
         return 0;
     }},
    {"max-jitter-us", "N", "limit: no period's jitter above N us", &k_max_jitter_range,
     [](OptionParse *parse, const char *, long long number) -> int32_t {
         // The flag is kept apart from the number because 0 and negative values are limits in
         // their own right and cannot stand for "not given".
         parse->options->limits.has_max_jitter = true;
         parse->options->limits.max_jitter_us = static_cast<int32_t>(number);
         return 0;
     }},
    {"max-exec-us", "N", "limit: no period's execution time above N us, none negative",
     &k_max_exec_range,
     [](OptionParse *parse, const char *, long long number) -> int32_t {
         parse->options->limits.has_max_exec = true;
         parse->options->limits.max_exec_us = static_cast<int32_t>(number);
         return 0;
     }},
    {"max-late-us", "N",
     "limit: no period later than N us against the grid, counted\n"
     "from the third period (the running sum of the jitter)",
     &k_max_late_range,
     [](OptionParse *parse, const char *, long long number) -> int32_t {
         parse->options->limits.has_max_late = true;
         parse->options->limits.max_late_us = static_cast<int32_t>(number);
         return 0;
     }},
    {"min-periods", "N", "limit: at least N periods in the trace", &k_min_periods_range,
     [](OptionParse *parse, const char *, long long number) -> int32_t {
         parse->options->limits.has_min_periods = true;
         parse->options->limits.min_periods = static_cast<size_t>(number);
         return 0;
     }},
    {"plot", "FILE",
     "draw the plots into FILE, PNG or SVG by its extension\n"
     "(needs gnuplot, Debian package gnuplot-nox)",
     nullptr, set_plot},
    {"junit", "FILE",
     "write each trace's checks (its rules, each limit) to FILE\n"
     "as JUnit XML, also when a trace breaks a rule",
     nullptr, set_junit},
    {"label", "NAME", "name the trace that follows (FILE or --baseline FILE)", nullptr, set_label},
    {"baseline", "FILE",
     "compare every other trace with this one: quantiles with\n"
     "95 % intervals, differences and verdicts",
     nullptr,
     [](OptionParse *parse, const char *argument, long long) -> int32_t {
         return add_trace(parse, argument, true);
     }},
    {"max-regression-us", "N",
     "limit: no quantile significantly worse than the\n"
     "baseline's by more than N us",
     &k_max_regression_range,
     [](OptionParse *parse, const char *, long long number) -> int32_t {
         parse->options->regression.has_max_us = true;
         parse->options->regression.max_us = static_cast<int32_t>(number);
         return 0;
     }},
    {"max-regression-pct", "P", "limit: likewise by more than P percent",
     &k_max_regression_range,
     [](OptionParse *parse, const char *, long long number) -> int32_t {
         parse->options->regression.has_max_pct = true;
         parse->options->regression.max_pct = static_cast<int32_t>(number);
         return 0;
     }},
    {"kernel-trace", "FILE",
     "explain the worst periods of the trace by the kernel's\n"
     "events in FILE, a trace.dat that trace-cmd recorded with\n"
     "-C mono during the run",
     nullptr,
     [](OptionParse *parse, const char *argument, long long) -> int32_t {
         // main takes an empty path to mean that the option was not given, so an empty value, as
         // from an unset shell variable, would silently drop the request. --system and --soak
         // refuse it for the same reason.
         if (*argument == '\0')
             return usage_error("--kernel-trace expects a file name");
         parse->options->kernel_trace_path = argument;
         return 0;
     }},
    {"system", "FILE",
     "the facts of the system the trace ran on ('name value'\n"
     "lines, as spi_jitter_system prints them); default:\n"
     "system.txt beside each trace, where there is one",
     nullptr,
     [](OptionParse *parse, const char *argument, long long) -> int32_t {
         if (*argument == '\0')
             return usage_error("--system expects a file name");
         parse->options->system_path = argument;
         return 0;
     }},
    {"explain", "N",
     "with --kernel-trace, the N worst periods by jitter and by\n"
     "execution time (default 5)",
     &k_explain_range,
     [](OptionParse *parse, const char *, long long number) -> int32_t {
         // explain_count holds a default from the start, so it cannot show whether the option was
         // given; check_traces needs this flag to refuse --explain without --kernel-trace.
         parse->options->has_explain = true;
         parse->options->explain_count = static_cast<size_t>(number);
         return 0;
     }},
    {"soak", "DIR",
     "report the soak in DIR (spi_jitter_soak) as one population\n"
     "of every run's periods, in place of FILE",
     nullptr,
     [](OptionParse *parse, const char *argument, long long) -> int32_t {
         if (*argument == '\0')
             return usage_error("--soak expects a folder");
         parse->options->soak_dir = argument;
         return 0;
     }},
    {"run-summary", nullptr,
     "print the trace's run summary, the form a soak keeps of\n"
     "each run (summary.txt), in place of the report",
     nullptr,
     [](OptionParse *parse, const char *, long long) -> int32_t {
         parse->options->want_run_summary = true;
         return 0;
     }},
    {"histogram-file", "FILE",
     "write the histograms to FILE: a line per microsecond, its\n"
     "value and the periods of execution time, jitter, lateness",
     nullptr,
     [](OptionParse *parse, const char *argument, long long) -> int32_t {
         parse->options->histogram_file_path = argument;
         add_output(parse->options, "histogram-file", argument);
         if (*argument == '\0')
             return usage_error("--histogram-file expects a file name");
         return 0;
     }},
    {"kernel-events", nullptr,
     "print the kernel events --kernel-trace reads, one\n"
     "'system:event' a line, and exit (spi_jitter_record\n"
     "records these)",
     nullptr,
     [](OptionParse *parse, const char *, long long) -> int32_t {
         // Answered during parsing, so no FILE is needed: options_parse returns before
         // check_traces could ask for one. --lava-cases and --help work the same way.
         return print_answer(parse, kernel_events_list(), "the kernel events");
     }},
    {"lava-cases", nullptr,
     "print the figures the LAVA test reports as measurements,\n"
     "one 'name unit' a line in the order of --flat, and exit",
     nullptr,
     [](OptionParse *parse, const char *, long long) -> int32_t {
         return print_answer(parse, report_flat_lava_cases(), "the LAVA cases");
     }},
    {"help", nullptr, "print this help and exit", nullptr, set_help},
};
// The help, getopt_long's array and option_row are all bounded by this count, so a row added to
// the table is parsed and listed without being registered elsewhere.
const size_t k_option_count = sizeof k_option_rows / sizeof k_option_rows[0];

// getopt_long returns 1 for a FILE, so that each --label meets the trace after it; the rows'
// values start above every character getopt_long can return.
#define OPTION_FILE 1
#define OPTION_FIRST_ROW 256

// "--bins N" for a row with a value, "--json" for one without. The help calls it once to measure
// and once to print, so the column width fits what is printed.
static std::string option_synopsis(const OptionRow &row)
{
    std::string synopsis = std::string("--") + row.name;
    return row.argument == nullptr ? synopsis : synopsis + " " + row.argument;
}

std::string options_usage()
{
    // The help texts share one column, set by the longest synopsis. That is "--max-regression-pct
    // P" with 22 characters, so the texts start after 2 + 22 + 1 = 25 characters.
    size_t width = 0;
    for (size_t i = 0; i < k_option_count; i++)
        width = std::max(width, option_synopsis(k_option_rows[i]).size());
    std::string out = k_usage_head;
    for (size_t i = 0; i < k_option_count; i++) {
        std::string synopsis = option_synopsis(k_option_rows[i]);
        // The extra 1 keeps a space after even the longest synopsis; with a width of 22, "--help"
        // is padded with 22 + 1 - 6 = 17 spaces. width is the maximum over the same rows, so the
        // subtraction cannot wrap below 0.
        out += "  " + synopsis + std::string(width + 1 - synopsis.size(), ' ');
        // Each further line of the help starts under the first one.
        for (const char *c = k_option_rows[i].help; *c != '\0'; c++) {
            out += *c;
            if (*c == '\n')
                out += std::string(2 + width + 1, ' ');
        }
        out += "\n";
    }
    return out + k_usage_tail;
}

// The path a file would be written at: symbolic links followed, dangling ones too, and the
// rest made absolute and lexically normal.
static std::filesystem::path written_path(const std::string &path)
{
    std::filesystem::path at = path;
    std::error_code error;
    // As many links as the kernel follows before it gives up with ELOOP.
    for (int links = 0; links < 40 && std::filesystem::is_symlink(at, error); links++) {
        // Links are followed by hand because a dangling one has to lead to the file that writing
        // through it would create, which has no inode to compare yet.
        std::filesystem::path target = std::filesystem::read_symlink(at, error);
        if (error)
            break;
        // A relative target counts from the folder that holds the link, not from the working
        // directory: out/p.svg pointing to ../a.svg becomes out/../a.svg.
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    std::filesystem::path resolved = std::filesystem::weakly_canonical(at, error);
    // When the file system cannot resolve the path, the text of the path is the best there is to
    // compare, with "." and ".." folded away.
    return error ? std::filesystem::absolute(at, error).lexically_normal() : resolved;
}

// Whether both paths name one file, which writing the one would destroy as the other: the same
// device and inode when both exist, else the same path once links are followed.
static bool same_file(const std::string &a, const std::string &b)
{
    struct stat a_stat;
    struct stat b_stat;
    // stat follows symbolic links, so a link and its target compare as one file, and a dangling
    // link counts as a file that does not exist.
    const bool a_exists = stat(a.c_str(), &a_stat) == 0;
    const bool b_exists = stat(b.c_str(), &b_stat) == 0;
    // Comparing inodes also catches hard links, whose paths have nothing in common.
    if (a_exists && b_exists)
        return a_stat.st_dev == b_stat.st_dev && a_stat.st_ino == b_stat.st_ino;
    // A file that exists and one that does not cannot be the same, so the paths are compared only
    // when neither is there yet, as for two outputs that would both be created.
    return !a_exists && !b_exists && written_path(a) == written_path(b);
}

// Whether path names the existing file standard input is open on (- < trace.csv).
static bool is_standard_input(const std::string &path)
{
    struct stat path_stat;
    struct stat input_stat;
    // A path that stat cannot find is a file still to be created, which standard input cannot be
    // open on.
    return stat(path.c_str(), &path_stat) == 0 && fstat(STDIN_FILENO, &input_stat) == 0
           && path_stat.st_dev == input_stat.st_dev && path_stat.st_ino == input_stat.st_ino;
}

// An output that is a trace, or an earlier output, would overwrite it: the first such, as a
// usage error, or an empty string.
static std::string output_clash(const ReportOptions &options)
{
    // Outputs are compared in the order the options were given, so the message names the later
    // option first: "--plot a.svg --junit a.svg" reports that --junit a.svg is the same file as
    // --plot a.svg.
    for (size_t o = 0; o < options.outputs.size(); o++) {
        const OutputArgument &output = options.outputs[o];
        const std::string named = "--" + std::string(output.option) + " "
                                  + text_printable(output.path) + " is the same file as ";
        // The baseline is covered too, as it is an element of traces like the FILEs. For "-" there
        // is no path to compare, so the open descriptor is looked at instead.
        auto trace = std::find_if(options.traces.begin(), options.traces.end(),
                                  [&output](const TraceArgument &argument) {
                                      return argument.path == "-"
                                                 ? is_standard_input(output.path)
                                                 : same_file(output.path, argument.path);
                                  });
        if (trace != options.traces.end())
            return named + "the trace "
                   + (trace->path == "-" ? "<stdin>" : text_printable(trace->path));
        // The empty test comes first because an empty path here means the option was not given,
        // not a file.
        if (!options.kernel_trace_path.empty() && same_file(output.path, options.kernel_trace_path))
            return named + "the kernel trace " + text_printable(options.kernel_trace_path);
        if (!options.system_path.empty() && same_file(output.path, options.system_path))
            return named + "the system's facts " + text_printable(options.system_path);
        // Looking at the earlier outputs alone compares each pair once and keeps an output from
        // clashing with itself.
        for (size_t earlier = 0; earlier < o; earlier++) {
            const OutputArgument &other = options.outputs[earlier];
            if (same_file(output.path, other.path))
                return named + "--" + other.option + " " + text_printable(other.path);
        }
    }
    return "";
}

// The checks that need the whole command line; returns 0, or -1 after a usage error.
static int32_t check_traces(const ReportOptions &options)
{
    // main relies on what passes here: it reads traces[0] without a test whenever no soak was
    // asked for, and check_kernel_trace does so whenever a kernel trace was. The chain stops at
    // its first match, so the order of the tests decides which message is shown when several
    // apply. fault points either at a literal or into one of the two strings below.
    const char *fault = nullptr;
    // Some options are refused with a soak by tests further down: --max-regression-us because a
    // soak cannot have the baseline it needs, --explain because it cannot have a kernel trace.
    const bool is_soak = !options.soak_dir.empty();
    if (is_soak && !options.traces.empty())
        fault = "--soak reports the soak's runs: expected no FILE with it";
    else if (is_soak && (options.has_baseline || !options.kernel_trace_path.empty()
                         || options.want_run_summary))
        fault = "--soak goes with neither --baseline, --kernel-trace nor --run-summary";
    else if (options.want_run_summary
             && (options.traces.size() > 1 || options.want_json || options.want_flat))
        fault = "--run-summary prints one trace's run summary, without --json or --flat";
    else if (!options.histogram_file_path.empty() && options.traces.size() > 1)
        fault = "--histogram-file writes the histograms of one trace or one soak, found several";
    else if (options.traces.empty() && !is_soak)
        fault = "expected a trace file (or - for standard input)";
    else if (options.has_baseline && options.traces.size() == 1)
        fault = "--baseline expects at least one other trace to compare with it";
    else if (!options.has_baseline
             && (options.regression.has_max_us || options.regression.has_max_pct))
        fault = "--max-regression-us and --max-regression-pct need a --baseline";
    else if (options.want_flat && options.want_json)
        fault = "--flat and --json are two forms of the report: expected one of them";
    else if (options.want_flat && options.traces.size() > 1)
        fault = "--flat reports one trace, found several";
    else if (!options.system_path.empty() && options.traces.size() > 1)
        fault = "--system names the system of one trace; several read the system.txt beside each";
    else if (options.has_explain && options.kernel_trace_path.empty())
        fault = "--explain needs a --kernel-trace";
    else if (!options.kernel_trace_path.empty()
             && (options.traces.size() > 1 || options.has_baseline))
        fault = "--kernel-trace explains one trace, the run it recorded, found several";
    // Standard input can be read to its end once, so a second "-" would find nothing left.
    // "--baseline - -" counts 2 and is refused.
    const size_t from_stdin = static_cast<size_t>(
        std::count_if(options.traces.begin(), options.traces.end(),
                      [](const TraceArgument &trace) { return trace.path == "-"; }));
    // A named variable, not a temporary, because fault may point into it until the error is
    // printed at the end; the same holds for clash.
    std::string stdin_fault = "expected standard input (-) as one trace at most, found it "
                              + std::to_string(from_stdin) + " times";
    if (fault == nullptr && from_stdin > 1)
        fault = stdin_fault.c_str();
    // This check touches the file system, so it is left until the options themselves are known to
    // fit together.
    const std::string clash = fault == nullptr ? output_clash(options) : "";
    if (!clash.empty())
        fault = clash.c_str();
    if (fault == nullptr)
        return 0;
    return usage_error(fault);
}

// The row of a value getopt_long returned, or nullptr.
static const OptionRow *option_row(int value)
{
    // With 256 as the first row's value, 256 is row 0 (--histogram) and 257 row 1
    // (--bin-width-us). For a smaller value, such as '?' or ':', the subtraction goes negative and
    // the cast wraps it to a huge index; the test of value below keeps it from being used.
    size_t index = static_cast<size_t>(value - OPTION_FIRST_ROW);
    return value >= OPTION_FIRST_ROW && index < k_option_count ? &k_option_rows[index] : nullptr;
}

// One getopt_long result; returns 0, or -1 after a usage error.
static int32_t take_option(int option, char **argv, OptionParse *parse)
{
    const OptionRow *row = option_row(option);
    // getopt_long reports a missing value as ':' and leaves the option's own value in optopt,
    // which leads back to the row and its name.
    if (option == ':') {
        const OptionRow *missing = option_row(optopt);
        return usage_error(std::string("--") + (missing == nullptr ? "?" : missing->name)
                           + " expects a value");
    }
    if (option == '?')
        return usage_error("unknown option '" + text_printable(argv[optind - 1]) + "'");
    // A FILE has no row; getopt_long passes its text in optarg, as it does an option's value.
    if (row == nullptr)
        return option == OPTION_FILE ? add_trace(parse, optarg, false) : 0;
    long long number = 0;
    // A row with a range must also name an argument: that is what makes getopt_long demand a
    // value, and without one optarg would be null here.
    if (row->range != nullptr && parse_option_number(row->name, optarg, *row->range, &number) != 0)
        return -1;
    // optarg is null for a row without an argument, so the setters of such rows must leave that
    // parameter alone. number stays 0 for a row without a range.
    return row->set(parse, optarg, number);
}

int options_parse(int argc, char **argv, ReportOptions *options, bool *done)
{
    *options = ReportOptions{};
    // The rows' help texts repeat these defaults in words, so a change here needs one there too.
    options->bin_width_us = 1;
    options->bin_count = HISTOGRAM_BINS_DEFAULT;
    options->explain_count = KERNEL_EXPLAIN_DEFAULT;
    *done = false;
    // With the flag pointer left null, getopt_long returns the last field, from which option_row
    // finds the row again. It also accepts a shortened name as long as it is unambiguous, so a new
    // row can make an abbreviation that used to work ambiguous; a full name still wins, as
    // --histogram does over --histogram-file.
    std::vector<struct option> long_options;
    for (size_t i = 0; i < k_option_count; i++)
        long_options.push_back({k_option_rows[i].name,
                                k_option_rows[i].argument == nullptr ? no_argument
                                                                     : required_argument,
                                nullptr, OPTION_FIRST_ROW + static_cast<int>(i)});
    // getopt_long finds the end of the array by this entry of zeros.
    long_options.push_back({nullptr, 0, nullptr, 0});
    // getopt's own messages would start with the executable's path and take two lines. An optind
    // of 0 starts getopt_long afresh on this command line.
    opterr = 0;
    optind = 0;
    OptionParse parse{options, "", false, false};
    int option = 0;
    // The '-' makes FILEs arrive in their place among the options, and the ':' tells a missing
    // value from an unknown option. No letters follow, so there are no short options; a lone "-"
    // is not an option to getopt_long and arrives as a FILE.
    while ((option = getopt_long(argc, argv, "-:", long_options.data(), nullptr)) != -1) {
        int32_t taken = take_option(option, argv, &parse);
        if (parse.done || taken != 0) {
            *done = parse.done;
            // An answer that could not be written leaves with both done and EXIT_ERROR; main ends
            // on either.
            return taken == 0 ? EXIT_SUCCESS : EXIT_ERROR;
        }
    }
    // Whatever follows "--" is a FILE too.
    for (int i = optind; i < argc; i++)
        add_trace(&parse, argv[i], false);
    // Tested after the loop above, since a FILE behind "--" may still take the waiting label:
    // "--label A -- a.csv" is valid, "a.csv --label A" is not.
    if (parse.has_label) {
        usage_error(label_without_trace(parse.label));
        return EXIT_ERROR;
    }
    return check_traces(*options) == 0 ? EXIT_SUCCESS : EXIT_ERROR;
}
