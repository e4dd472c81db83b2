#include "analysis/kernel_snapshot.hpp"

#include <algorithm>
#include <cstdio>

#include "analysis/kernel_explain_matching.hpp"
#include "analysis/kernel_explain_verdict.hpp"

static int64_t line_ns(const TraceRecord &record)
{
    return static_cast<int64_t>(record.timestamp_us) * 1000;
}

// The kept period's line: the first written after its deadline, which is the kernel's measure
// before the time it measured it. The program writes a period's line once its exchange has
// returned, well within the period, and the kernel measures the period at its end or at the
// thread's next sleep, after the line. Returns records.size() when there is none.
static size_t line_of_kept(const std::vector<TraceRecord> &records,
                           const KernelFlightPeriod &kept)
{
    const uint64_t deadline_ns = kept.ts_ns - std::min(kept.lat_ns, kept.ts_ns);
    // A line's clock reading is truncated to the microsecond: it was taken up to 999 ns later.
    auto after = std::lower_bound(records.begin(), records.end(), deadline_ns,
                                  [](const TraceRecord &record, uint64_t ns) {
                                      return static_cast<uint64_t>(line_ns(record)) + 999 < ns;
                                  });
    if (after == records.end()
        || static_cast<uint64_t>(line_ns(*after)) >= deadline_ns + KERNEL_PERIOD_NS)
        return records.size();
    return static_cast<size_t>(after - records.begin());
}

// Where the snapshot holds every CPU's events: each CPU's buffer keeps its latest events, so the
// busiest one, whose oldest event is the latest, bounds them all.
static uint64_t complete_from_ns(const KernelTrace &trace)
{
    std::vector<uint64_t> first_ns(static_cast<size_t>(std::max(trace.cpus, 1)), 0);
    for (const KernelEvent &event : trace.events) {
        if (event.cpu >= first_ns.size())
            first_ns.resize(event.cpu + 1U, 0);
        if (first_ns[event.cpu] == 0)
            first_ns[event.cpu] = event.ts_ns;
    }
    return std::max(*std::max_element(first_ns.begin(), first_ns.end()), trace.first_ns);
}

// Where the snapshot holds every period of the thread's since its last hole. Each new worst swaps
// the kernel's buffer with its snapshot, and the buffer swapped back in still holds the events
// of two swaps before: a snapshot can hold an old stretch of the run, then a hole (no events, no
// loss counted), then the stretch before the kept period. The kernel measures each period once,
// so between two of its measures the CSV has one line, and more across a hole.
static uint64_t after_hole_ns(const KernelTrace &trace, const std::vector<TraceRecord> &records)
{
    const std::vector<KernelFlightPeriod> &periods = trace.flight_periods;
    auto lines_before = [&](uint64_t ns) {
        return std::lower_bound(records.begin(), records.end(), ns,
                                [](const TraceRecord &record, uint64_t at) {
                                    return static_cast<uint64_t>(line_ns(record)) < at;
                                })
               - records.begin();
    };
    for (size_t i = periods.size(); i-- > 1;)
        if (lines_before(periods[i].ts_ns) - lines_before(periods[i - 1].ts_ns) > 1)
            return periods[i].ts_ns;
    return 0;
}

// A period is whole in the snapshot when the snapshot holds every CPU from the line before it
// (after which the thread set the deadline it sleeps to) to end_ns, where the period ends.
static bool period_whole(uint64_t from_ns, const std::vector<TraceRecord> &records, size_t i,
                         uint64_t end_ns, const KernelTrace &trace)
{
    const int64_t before_ns = i > 0 ? line_ns(records[i - 1])
                                    : line_ns(records[i]) - static_cast<int64_t>(KERNEL_PERIOD_NS);
    return before_ns >= static_cast<int64_t>(from_ns) && end_ns <= trace.last_ns;
}

static std::string seconds_text(uint64_t ns)
{
    char text[32];
    snprintf(text, sizeof text, "%.6f", static_cast<double>(ns) / 1e9);
    return text;
}

// The CSV's latest line: its lines' lateness from the grid of deadlines the kept period's deadline
// (its hrtimer_start's) fixes, one period apart as the program sleeps to them; the earliest of
// equals, but the kept line before any.
static void find_csv_worst(const std::vector<TraceRecord> &records, size_t kept,
                           int64_t kept_deadline_ns, KernelSnapshot *out)
{
    const int64_t period_ns = static_cast<int64_t>(KERNEL_PERIOD_NS);
    for (size_t i = 0; i < records.size(); i++) {
        const int64_t deadline_ns =
            kept_deadline_ns + (static_cast<int64_t>(i) - static_cast<int64_t>(kept)) * period_ns;
        const int64_t lateness_ns = line_ns(records[i]) - deadline_ns;
        if (i == kept)
            out->kept_lateness_ns = lateness_ns;
        // Lines are whole microseconds: among equals, the kept one is the latest.
        if (i == 0 || lateness_ns > out->csv_worst_lateness_ns
            || (i == kept && lateness_ns == out->csv_worst_lateness_ns)) {
            out->csv_worst_line = i + 1;
            out->csv_worst_lateness_ns = lateness_ns;
        }
    }
}

// The explained periods: the kept one (index kept in the held periods), then the one before it
// where first is below it, not ranked among the run's worst (the kept one is the kernel's choice),
// each judged against the typical of all the held periods.
static void explain_kept(const std::vector<TraceRecord> &held, size_t kept, size_t first,
                         KernelExplanation *out)
{
    // The explanation's own typical, again for its medians by cause, which it keeps to itself.
    Typical typical;
    out->typical.clear();
    kernel_compute_typical(out->periods, out, &typical);
    out->explained.clear();
    out->explained_causes.clear();
    for (size_t i = kept + 1; i-- > first;) {
        const KernelPeriod &period = out->periods[i];
        KernelExplained item{};
        item.period = i;
        item.jitter_us = held[i].jitter_now_us;
        item.exec_us = held[i].exec_now_us;
        item.explained = kernel_can_explain(period);
        if (item.explained) {
            item.verdict = kernel_find_verdict(period, typical, out->causes, out->program.prio);
            kernel_add_totals(&out->explained_causes, period, &item.verdict, out->causes, false);
        }
        out->explained.push_back(item);
    }
    std::sort(out->explained_causes.begin(), out->explained_causes.end(),
              [](const KernelCauseTotal &a, const KernelCauseTotal &b) {
                  return a.ns != b.ns ? a.ns > b.ns : a.cause < b.cause;
              });
}

int32_t kernel_snapshot_explain(const KernelTrace &trace, const std::vector<TraceRecord> &records,
                                bool has_run_worst, uint64_t run_worst_ns,
                                const std::string &csv_name, const std::string &trace_name,
                                KernelSnapshot *snapshot, KernelExplanation *explanation,
                                std::string *error)
{
    KernelSnapshot &out = *snapshot;
    out = KernelSnapshot{};
    out.lines = records.size();
    if (records.empty()) {
        *error = csv_name + ": holds no period to explain";
        return -1;
    }
    if (trace.flight_periods.empty()) {
        *error = trace_name + ": a snapshot that holds no whole period of the program's (its "
                 "buffer too small: record with a larger --buffer-kib)";
        return -1;
    }
    const KernelFlightPeriod &kept = trace.flight_periods.back();
    const size_t k = line_of_kept(records, kept);
    if (k == records.size()) {
        *error = csv_name + " has no line at the end of the period " + trace_name
                 + " kept (" + seconds_text(kept.ts_ns) + " s of CLOCK_MONOTONIC): a CSV of "
                 "another run";
        return -1;
    }
    // The kernel took the snapshot when it measured the kept period: at its end, sys_exit_ioctl,
    // before its line, or at the thread's next sleep, after it.
    const uint64_t from_ns = std::max(complete_from_ns(trace), after_hole_ns(trace, records));
    const uint64_t kept_end_ns = std::min(kept.ts_ns, static_cast<uint64_t>(line_ns(records[k])));
    if (!period_whole(from_ns, records, k, kept_end_ns, trace)) {
        *error = trace_name + ": a snapshot that holds no whole period of the program's (its "
                 "buffer too small: record with a larger --buffer-kib)";
        return -1;
    }
    // The typical period is that of every period the snapshot holds whole; the explained ones are
    // the kept period and the one before it.
    size_t whole = k;
    while (whole > 0
           && period_whole(from_ns, records, whole - 1,
                           static_cast<uint64_t>(line_ns(records[whole - 1])), trace))
        whole--;
    const size_t first = whole < k ? k - 1 : k;
    out.kept_line = k + 1;
    out.whole_periods = k + 1 - whole;
    out.first_line = first + 1;
    out.kept_lat_ns = kept.lat_ns;
    out.has_run_worst = has_run_worst;
    out.run_worst_ns = has_run_worst ? run_worst_ns : kept.lat_ns;

    const std::vector<TraceRecord> held(records.begin() + static_cast<std::ptrdiff_t>(whole),
                                        records.begin() + static_cast<std::ptrdiff_t>(k + 1));
    // For the explanation the snapshot spans the periods it holds whole, to the kept period's
    // line; a snapshot taken at sys_exit_ioctl holds no event of its last stage (to the line).
    // The events a CPU's buffer overwrote before the snapshot's window are no hole in it.
    KernelTrace held_trace = trace;
    held_trace.first_ns = from_ns;
    held_trace.losses.erase(std::remove_if(held_trace.losses.begin(), held_trace.losses.end(),
                                           [&](const KernelLoss &loss) {
                                               return loss.before_ns <= from_ns;
                                           }),
                            held_trace.losses.end());
    held_trace.last_ns = std::max(trace.last_ns, static_cast<uint64_t>(line_ns(records[k])));
    if (kernel_explain(held_trace, held, 1, csv_name, trace_name, explanation, error) != 0)
        return -1;
    explain_kept(held, k - whole, first - whole, explanation);
    // Lines are the CSV's own.
    for (KernelPeriod &period : explanation->periods)
        period.line += whole;
    find_csv_worst(records, k, static_cast<int64_t>(explanation->periods.back().deadline_ns),
                   &out);
    out.agree = out.run_worst_ns == out.kept_lat_ns && out.csv_worst_line == out.kept_line;
    return 0;
}
