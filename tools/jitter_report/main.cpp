// The flow of the tool: read the command line, then every trace into its report record, then
// write the JUnit file, the plot and the report, and leave with the limits' verdict.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "analysis/kernel_explain.hpp"
#include "analysis/kernel_floor.hpp"
#include "analysis/kernel_snapshot.hpp"
#include "analysis/soak_kernel.hpp"
#include "analysis/soak_pool.hpp"
#include "analysis/trace_compare.hpp"
#include "analysis/trace_report.hpp"
#include "analysis/trace_summary.hpp"
#include "options.hpp"
#include "output/flat_output.hpp"
#include "output/json_output.hpp"
#include "output/junit_output.hpp"
#include "output/plot/plot_compare.hpp"
#include "output/plot/plot_kernel.hpp"
#include "output/plot/plot_sheet.hpp"
#include "output/plot/plot_soak.hpp"
#include "output/report_file.hpp"
#include "output/report_words.hpp"
#include "output/soak_record_files.hpp"
#include "output/text_format.hpp"
#include "output/text_output.hpp"
#include "read/kernel_trace.hpp"
#include "read/soak_files.hpp"
#include "read/system_facts.hpp"
#include "read/trace_csv.hpp"
#include "tool.hpp"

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
static int32_t load_trace_report(const TraceArgument &argument, const ReportOptions &options,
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

// The facts of a trace's system: the --system file, else the system.txt beside a trace read from
// a file, where there is one. Returns 0, or -1 after printing why they could not be read.
static int32_t load_system(const ReportOptions &options, const TraceArgument &argument,
                           TraceReport *trace)
{
    std::string path = options.system_path;
    if (path.empty() && argument.path != "-") {
        std::string beside = argument.path;
        size_t slash = beside.rfind('/');
        beside = (slash == std::string::npos ? "" : beside.substr(0, slash + 1)) + SYSTEM_FACTS_FILE;
        if (access(beside.c_str(), F_OK) == 0)
            path = beside;
    }
    if (path.empty())
        return 0;
    std::string error;
    if (system_facts_read(path, &trace->system, &error) != 0) {
        tool_error(text_printable(path) + (error[0] >= '0' && error[0] <= '9' ? ":" : ": ")
                   + error);
        return -1;
    }
    trace->system_name = path;
    return 0;
}

// Writes the file an option asked for, the text that text_of gives; returns 0 (also when none
// was asked for), or -1 after printing why it could not.
static int32_t write_asked_file(const std::string &path, const std::function<std::string()> &text_of)
{
    std::string error;
    if (path.empty() || report_write_file(path, text_of(), &error) == 0)
        return 0;
    tool_error(text_printable(path) + ": " + error);
    return -1;
}

// Writes the JUnit XML when it was asked for; returns 0, or -1 after printing why it could not.
static int32_t write_junit(const std::string &path, const std::vector<JunitSuite> &suites)
{
    return write_asked_file(path, [&suites] { return report_junit(suites); });
}

// Writes the report to standard output; returns 0, or -1 after printing why it could not.
static int32_t write_report(const std::string &out)
{
    if (fwrite(out.data(), 1, out.size(), stdout) == out.size() && fflush(stdout) == 0)
        return 0;
    tool_error(std::string("cannot write the report: ") + strerror(errno));
    return -1;
}

// Before any trace is read: whether --kernel-trace can be done with these arguments. Returns 0,
// or -1 after printing why not.
static int32_t check_kernel_trace(const ReportOptions &options)
{
    if (options.kernel_trace_path.empty())
        return 0;
    if (!kernel_trace_supported()) {
        tool_error("--kernel-trace: " KERNEL_TRACE_UNSUPPORTED);
        // Scripts tell a build without it from a failed explanation by this check.
        if (options.want_flat)
            write_report("kernel-trace-support fail\n");
        return -1;
    }
    const std::string &csv = options.traces[0].path;
    if (csv != "-" && kernel_trace_is_trace_cmd_file(csv)) {
        tool_error(text_printable(csv) + " is a trace-cmd file, not the CSV: expected --kernel-trace "
                   "TRACE.DAT then TRACE_JITTER.CSV");
        return -1;
    }
    return 0;
}

// The periods a flight recorder's snapshot holds, explained; the kernel's worst value comes from
// the file the recorder writes beside it, where there is one.
static int32_t explain_snapshot(const ReportOptions &options, const KernelTrace &kernel,
                                const TraceReport &trace, const std::string &name,
                                KernelExplanation *explanation, KernelSnapshot *snapshot,
                                std::string *error)
{
    uint64_t worst_ns = 0;
    const int32_t has_worst = kernel_trace_read_worst_ns(options.kernel_trace_path, &worst_ns);
    if (has_worst < 0) {
        *error = name + KERNEL_WORST_NS_SUFFIX + ": expected the kernel's worst period in whole ns";
        return -1;
    }
    return kernel_snapshot_explain(kernel, trace.records, has_worst == 0, worst_ns,
                                   text_printable(trace.name), name, snapshot, explanation,
                                   error);
}

// Reads the kernel trace and explains the trace's worst periods by it, or the periods a snapshot
// holds (snapshot->kept_line then above 0); returns 0, or -1 after printing why it could not.
static int32_t explain_kernel_trace(const ReportOptions &options, const TraceReport &trace,
                                    KernelExplanation *explanation, KernelSnapshot *snapshot)
{
    const std::string name = text_printable(options.kernel_trace_path);
    KernelTrace kernel;
    std::string error;
    *snapshot = KernelSnapshot{};
    if (kernel_trace_read(options.kernel_trace_path, &kernel, &error) != 0
        || (kernel.is_snapshot
                ? explain_snapshot(options, kernel, trace, name, explanation, snapshot, &error)
                : kernel_explain(kernel, trace.records, options.explain_count,
                                 text_printable(trace.name), name, explanation, &error))
               != 0) {
        // The reader's errors leave the file's name to its caller; the explanation's name both.
        tool_error(error.rfind(name, 0) == 0 || error.rfind(text_printable(trace.name), 0) == 0
                       ? error
                       : name + ": " + error);
        return -1;
    }
    return 0;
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

// Writes the histogram file when it was asked for; returns 0, or -1 after printing why it could
// not.
static int32_t write_histogram_file(const std::string &path, const std::vector<RunBin> &bins)
{
    return write_asked_file(path, [&bins] { return soak_histogram_file(bins); });
}

// The whole of a soak: its runs pooled into one population, reported in the form asked for and
// checked against the limits as one trace would be.
static int soak_main(const ReportOptions &options)
{
    const std::string dir = text_printable(options.soak_dir);
    std::string soak_id;
    std::vector<SoakRun> runs;
    std::string error;
    SoakPopulation population;
    if (soak_read(options.soak_dir, &soak_id, &runs, &error) != 0
        || soak_pool(soak_id, std::move(runs), options.limits, &population, &error) != 0) {
        // read/ names the files as given; the pooling names the run folders alone.
        tool_error(error.rfind(options.soak_dir, 0) == 0 ? text_printable(error)
                                                         : dir + "/" + text_printable(error));
        if (options.want_flat)
            write_report(report_flat_unreadable());
        write_junit(options.junit_path, {junit_suite_of_unreadable_trace(
                                            options.soak_dir, error, options.limits)});
        return EXIT_ERROR;
    }
    const TraceSummary &summary = population.summary;
    Histogram histogram;
    soak_histogram(population.bins, options.bin_width_us, static_cast<size_t>(options.bin_count),
                   &histogram);
    if (write_junit(options.junit_path, {junit_suite_of_trace(options.soak_dir, summary)}) != 0
        || write_histogram_file(options.histogram_file_path, population.bins) != 0)
        return EXIT_ERROR;
    if (!options.plot_path.empty()) {
        std::string plot_error;
        if (plot_render_soak(population, options.plot_path, &plot_error) != 0) {
            tool_error(text_printable(options.plot_path) + ": " + plot_error);
            return EXIT_ERROR;
        }
    }
    // The kept runs' flight recorder snapshots, where the soak recorded them.
    SoakKernel kernel;
    const bool has_kernel = soak_kernel_explain(options.soak_dir, population, &kernel);
    std::string out;
    if (options.want_flat) {
        out = report_flat(summary) + soak_flat(population);
        if (has_kernel)
            out += soak_kernel_flat(population, kernel);
    } else if (options.want_json) {
        std::vector<std::string> members = {
            report_json_members(options.soak_dir, summary, histogram),
            soak_json_member(population)};
        if (has_kernel)
            members.push_back(soak_kernel_json_member(population, kernel));
        out = report_json_object(members);
    } else {
        out = report_summary_text(options.soak_dir, summary);
        if (options.want_histogram)
            out += "\n" + report_histogram_text(histogram);
        out += soak_summary_text(population);
        if (has_kernel)
            out += soak_kernel_text(population, kernel);
    }
    if (write_report(out) != 0)
        return EXIT_ERROR;
    for (const std::string &failure : soak_limit_failures(population)) {
        std::string message = dir;
        message += "/";
        message += failure;
        tool_error(message);
    }
    return summary_within_limits(summary) ? EXIT_WITHIN_LIMITS : EXIT_LIMIT_EXCEEDED;
}

int main(int argc, char **argv)
{
    ReportOptions options;
    bool done = false;
    int status = options_parse(argc, argv, &options, &done);
    if (status != EXIT_SUCCESS || done)
        return status;

    if (check_kernel_trace(options) != 0)
        return EXIT_ERROR;
    // A plotter that dies early must turn into an error from write(), not end this process.
    signal(SIGPIPE, SIG_IGN);
    if (!options.soak_dir.empty())
        return soak_main(options);

    std::vector<TraceReport> traces(options.traces.size());
    std::vector<JunitSuite> junit_suites;
    for (size_t i = 0; i < traces.size(); i++) {
        std::string fault;
        if (load_trace_report(options.traces[i], options, &traces[i], &fault) != 0) {
            tool_error(fault);
            // Scripts read the failed check from the flat form too, as the JUnit file holds it.
            if (options.want_flat)
                write_report(report_flat_unreadable());
            junit_suites.push_back(
                junit_suite_of_unreadable_trace(traces[i].name, fault, options.limits));
            write_junit(options.junit_path, junit_suites);
            return EXIT_ERROR;
        }
        if (load_system(options, options.traces[i], &traces[i]) != 0)
            return EXIT_ERROR;
        junit_suites.push_back(junit_suite_of_trace(traces[i].name, traces[i].summary));
        junit_suites.back().properties = traces[i].system;
    }
    if (options.want_run_summary || !options.histogram_file_path.empty()) {
        RunSummary run;
        run_summary_of(traces[0].records, traces[0].extremes_rule, &run);
        // The summary keeps the running sums; the histograms show lateness as the report does.
        RunSummary from_floor = run;
        run_summary_from_floor(&from_floor);
        if (write_histogram_file(options.histogram_file_path, from_floor.bins) != 0)
            return EXIT_ERROR;
        if (options.want_run_summary)
            return write_report(run_summary_text(run)) == 0 ? EXIT_WITHIN_LIMITS : EXIT_ERROR;
    }
    // A kernel trace that cannot explain the run leaves every file as it was.
    KernelExplanation explanation;
    KernelSnapshot snapshot{};
    const bool has_kernel_trace = !options.kernel_trace_path.empty();
    if (has_kernel_trace && explain_kernel_trace(options, traces[0], &explanation, &snapshot) != 0)
        return EXIT_ERROR;
    if (write_junit(options.junit_path, junit_suites) != 0)
        return EXIT_ERROR;
    // One FILE without --baseline is the single report, as it always was.
    const bool is_single = traces.size() == 1;

    if (!options.plot_path.empty()) {
        std::string plot_error;
        // --kernel-trace adds the stages of the explained periods below the sheet.
        int32_t plotted = is_single ? plot_render_with_row(
                                          traces[0].records, traces[0].summary,
                                          options.bin_width_us,
                                          has_kernel_trace ? plot_kernel_stages_row(explanation)
                                                           : "",
                                          options.plot_path, &plot_error)
                                    : plot_render_comparison(traces, options.bin_width_us,
                                                             options.plot_path, &plot_error);
        if (plotted != 0) {
            tool_error(text_printable(options.plot_path) + ": " + plot_error);
            return EXIT_ERROR;
        }
    }

    std::string out;
    if (!is_single) {
        out = compare_report(traces, options);
    } else if (options.want_flat) {
        out = report_flat(traces[0].summary) + system_flat(traces[0]);
        if (has_kernel_trace)
            out += kernel_explanation_flat(explanation);
        if (snapshot.kept_line > 0)
            out += kernel_snapshot_flat(snapshot);
    } else if (options.want_json) {
        std::vector<std::string> members{
            report_json_members(traces[0].label, traces[0].summary, traces[0].histogram)};
        if (has_kernel_trace)
            members.push_back(
                kernel_explanation_json_member(options.kernel_trace_path, explanation));
        if (snapshot.kept_line > 0)
            members.push_back(kernel_snapshot_json_member(snapshot));
        if (!traces[0].system_name.empty())
            members.push_back(system_json_member(traces[0]));
        out = report_json_object(members);
    } else {
        out = report_summary_text(traces[0].label, traces[0].summary);
        if (options.want_histogram)
            out += "\n" + report_histogram_text(traces[0].histogram);
        out += system_text(traces[0]);
        if (snapshot.kept_line > 0)
            out += kernel_snapshot_text(text_printable(options.kernel_trace_path), snapshot);
        if (has_kernel_trace)
            out += kernel_explanation_text(text_printable(options.kernel_trace_path),
                                           explanation,
                                           kernel_lateness_floor(explanation, traces[0].records));
    }
    if (write_report(out) != 0)
        return EXIT_ERROR;

    bool within_limits = true;
    for (const TraceReport &trace : traces) {
        for (const LimitFailure &failure : report_limit_failures(trace.summary)) {
            std::string where = failure.line == 0 ? "" : ":" + std::to_string(failure.line);
            tool_error(text_printable(trace.name) + where + ": limit " + failure.text);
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
