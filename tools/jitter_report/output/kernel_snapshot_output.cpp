/*
 * Writes one KernelSnapshot in three forms: prose, a JSON member and flat name-value lines. The
 * three functions only format: worst values, line numbers and the agreement flag are taken from
 * the struct as they are, so the forms cannot differ on the verdict. Times arrive in nanoseconds
 * and leave in microseconds, through one helper for the prose and a finer one shared by the JSON
 * and flat forms.
 */
#include "output/kernel_snapshot_output.hpp"

#include <cstdio>

#include "output/text_format.hpp"

// One decimal, rounded, for reading: 307949 ns gives "307.9". The argument is signed, so a
// negative lateness keeps its minus sign, -1500 ns giving "-1.5".
static std::string us_text(int64_t ns)
{
    // Even the longest int64_t value takes 16 digits before the point, so sign, decimals and
    // terminator fit in 32 bytes.
    char text[32];
    snprintf(text, sizeof text, "%.1f", static_cast<double>(ns) / 1000.0);
    return text;
}

// Three decimals keep the single nanoseconds that us_text rounds away: 307949 ns gives "307.949".
// The result goes into JSON unquoted, which relies on a numeric locale whose decimal separator is
// a point.
static std::string json_us(int64_t ns)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1000.0);
    return text;
}

std::string kernel_snapshot_text(const std::string &trace_name, const KernelSnapshot &snapshot)
{
    std::string out;
    append_format(&out,
                  "\nkernel snapshot  %s is the kernel's snapshot of one period, not a recording "
                  "of the run: line %zu of %zu kept, %s us by the kernel's measure of it",
                  trace_name.c_str(), snapshot.kept_line, snapshot.lines,
                  us_text(static_cast<int64_t>(snapshot.kept_lat_ns)).c_str());
    // Skipped when both numbers are equal, as the kept line then stands alone. The wording fits
    // only a first_line exactly one below kept_line, such as 6 and 7.
    if (snapshot.first_line < snapshot.kept_line)
        append_format(&out, "; line %zu, the one before it, explained with it",
                      snapshot.first_line);
    // The line feed comes here, so a further clause of this sentence has to be appended before it.
    append_format(&out,
                  "; the typical period is that of the %zu it holds whole; the run's other lines "
                  "are not in it\n",
                  snapshot.whole_periods);
    const std::string kernel_worst =
        us_text(static_cast<int64_t>(snapshot.run_worst_ns)) + " us";
    // Built once because both branches below end with it.
    const std::string csv_worst = "the CSV's latest line is line "
                                  + std::to_string(snapshot.csv_worst_line) + ", "
                                  + us_text(snapshot.csv_worst_lateness_ns)
                                  + " us from its deadline to the line";
    if (snapshot.agree) {
        append_format(&out, "worst period     the kernel and the CSV agree: the kernel's worst, "
                            "%s, is the kept period, and %s\n",
                      kernel_worst.c_str(), csv_worst.c_str());
    } else {
        // Disagreement also prints the kept period by both measures, the kernel's and the lateness
        // at its line, so that each can be held against its rival.
        append_format(&out, "worst period     the kernel and the CSV do not agree: the kernel's "
                            "worst of the run %s, the kept period %s us (line %zu, %s us to the "
                            "line); %s\n",
                      kernel_worst.c_str(),
                      us_text(static_cast<int64_t>(snapshot.kept_lat_ns)).c_str(),
                      snapshot.kept_line, us_text(snapshot.kept_lateness_ns).c_str(),
                      csv_worst.c_str());
    }
    return out;
}

std::string kernel_snapshot_json_member(const KernelSnapshot &snapshot)
{
    std::string out = "  \"kernel_snapshot\": {\n";
    append_format(&out, "    \"kept_line\": %zu,\n    \"first_line\": %zu,\n", snapshot.kept_line,
                  snapshot.first_line);
    append_format(&out, "    \"whole_periods\": %zu,\n", snapshot.whole_periods);
    append_format(&out, "    \"kept_us\": %s,\n",
                  json_us(static_cast<int64_t>(snapshot.kept_lat_ns)).c_str());
    // has_run_worst changes only the named source; the number is run_worst_ns either way.
    append_format(&out, "    \"kernel_worst_us\": %s,\n    \"kernel_worst_from\": \"%s\",\n",
                  json_us(static_cast<int64_t>(snapshot.run_worst_ns)).c_str(),
                  snapshot.has_run_worst ? "worst_ns_file" : "kept_period");
    append_format(&out, "    \"kept_lateness_us\": %s,\n",
                  json_us(snapshot.kept_lateness_ns).c_str());
    append_format(&out, "    \"csv_worst_line\": %zu,\n    \"csv_worst_lateness_us\": %s,\n",
                  snapshot.csv_worst_line,
                  json_us(snapshot.csv_worst_lateness_ns).c_str());
    // The last member carries no comma, so one added after it must bring its own. The comma after
    // the closing brace is left to the caller.
    append_format(&out, "    \"agree\": %s\n  }", snapshot.agree ? "true" : "false");
    return out;
}

// Unlike the JSON, this form leaves out kept_lateness_ns and the source of the kernel's worst.
std::string kernel_snapshot_flat(const KernelSnapshot &snapshot)
{
    std::string out;
    append_format(&out, "kernel-snapshot-kept-line %zu line\n", snapshot.kept_line);
    append_format(&out, "kernel-snapshot-first-line %zu line\n", snapshot.first_line);
    append_format(&out, "kernel-snapshot-whole-periods %zu periods\n", snapshot.whole_periods);
    append_format(&out, "kernel-snapshot-kept %s us\n",
                  json_us(static_cast<int64_t>(snapshot.kept_lat_ns)).c_str());
    append_format(&out, "kernel-snapshot-kernel-worst %s us\n",
                  json_us(static_cast<int64_t>(snapshot.run_worst_ns)).c_str());
    append_format(&out, "kernel-snapshot-csv-worst-line %zu line\n", snapshot.csv_worst_line);
    append_format(&out, "kernel-snapshot-csv-worst-lateness %s us\n",
                  json_us(snapshot.csv_worst_lateness_ns).c_str());
    // The one line with a word in place of a number and unit.
    append_format(&out, "kernel-snapshot-agree %s\n", snapshot.agree ? "pass" : "fail");
    return out;
}
