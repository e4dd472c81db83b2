// The kernel's parts of the text: the explanation, a snapshot's coverage, a soak's verdicts.
#include "output/text_output.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "output/kernel_labels.hpp"
#include "output/text_format.hpp"

// Turns kernel trace results that are already worked out into report text. Each of the three
// public functions builds one string and returns it; the static helpers append to the string of
// kernel_explanation_text, so the order of its calls is the order of the report. Times arrive in
// nanoseconds and are converted only as they are printed. Periods and causes are named by index
// into the KernelExplanation, so an item or total has to be printed with the explanation it
// belongs to.
static std::string loss_words(const KernelExplanation &explanation)
{
    // The gaps decide, not the event count, because a gap can be uncounted: 0 lost events with 1
    // uncounted gap still reads "0 events lost in 1 gaps (1 of them uncounted)".
    if (explanation.loss_gaps == 0)
        return "no events lost";
    std::string words = std::to_string(explanation.lost_events) + " events lost in "
                        + std::to_string(explanation.loss_gaps) + " gaps";
    if (explanation.uncounted_loss_gaps > 0)
        words += " (" + std::to_string(explanation.uncounted_loss_gaps) + " of them uncounted)";
    return words;
}

// Appends the head of the report. Several of its lines are built in pieces: a call leaves the line
// open for an optional clause and the next call starts with the newline that ends it, so a clause
// added here must not end with one.
static void append_matching_text(std::string *out, const std::string &trace_name,
                                 const KernelExplanation &explanation)
{
    const KernelMatching &matching = explanation.matching;
    // The strings returned by the helpers are temporaries; their c_str() stays valid because they
    // live until the whole call has finished.
    append_format(out, "\nkernel trace     %s (%zu events read, %s)\n", trace_name.c_str(),
                  explanation.events, loss_words(explanation).c_str());
    append_format(out, "program thread   %s, the one submitting the SPI messages\n",
                  kernel_cause_text(explanation.program).c_str());
    append_format(out, "matching         %zu of %zu lines matched one SPI message each",
                  matching.matched, matching.lines);
    if (matching.lost > 0)
        append_format(out, ", %zu not where events were lost", matching.lost);
    append_format(out, "\ndeadlines        %s",
                  matching.deadlines_estimated
                      ? "estimated from the grid of the wake-ups (no hrtimer_start recorded)"
                      : "from the thread's hrtimer_start");
    // Counted steps are mentioned only for recorded deadlines, not for estimated ones. The cast
    // makes the argument fit %llu whatever integer type the constant has.
    if (!matching.deadlines_estimated)
        append_format(out, ", %zu steps other than %llu ns", matching.deadline_steps_off,
                      static_cast<unsigned long long>(KERNEL_PERIOD_NS));
    append_format(out,
                  "\nline after done  %.1f / %.1f / %.1f us (min / median / max of trace line "
                  "minus spi_message_done)\n",
                  kernel_us_of(matching.line_after_done_min_ns),
                  kernel_us_of(matching.line_after_done_median_ns),
                  kernel_us_of(matching.line_after_done_max_ns));
    append_format(out, "jitter check     jitter = lateness - previous lateness within %.1f us\n",
                  kernel_us_of(matching.jitter_lateness_max_ns));
}

// Lists the typical stages in their stored order. The label is padded to 24, the same width the
// per-period table uses, and a longer one is not cut.
static void append_typical_text(std::string *out, const KernelExplanation &explanation)
{
    append_format(out, "\ntypical period (medians of the matched periods): lateness %.1f us\n",
                  kernel_us_of(explanation.typical_lateness_ns));
    for (const KernelTypicalStage &stage : explanation.typical)
        append_format(out, "  %-24s %9.1f us\n",
                      kernel_stage_label(stage.kind, stage.transfer).c_str(),
                      kernel_us_of(stage.ns));
}

static std::string ranked_words(const KernelExplained &item)
{
    // A snapshot's periods are the kernel's choice, not ranked among the run's.
    if (!item.by_jitter && !item.by_exec)
        return "held in the kernel's snapshot";
    // With "neither" already handled and "both" handled here, exactly one flag is left set, so the
    // last return needs to test only by_jitter.
    if (item.by_jitter && item.by_exec)
        return "among the worst by jitter and by execution time";
    return item.by_jitter ? "among the worst by jitter" : "among the worst by execution time";
}

// Appends one period: a heading, then either the reason it is unexplained or its lateness, verdict
// and a table with a row per stage. item.period must be a valid index into explanation.periods; it
// is not checked here.
static void append_period_text(std::string *out, const KernelExplanation &explanation,
                               const KernelExplained &item)
{
    const KernelPeriod &period = explanation.periods[item.period];
    append_format(out, "\nline %zu: jitter %d us, execution time %d us, %s\n", period.line,
                  item.jitter_us, item.exec_us, ranked_words(item).c_str());
    // An unexplained period ends here, so its lateness and stages are never printed.
    if (!item.explained) {
        append_format(out, "  %s\n", text_printable(kernel_unexplained_text(period)).c_str());
        return;
    }
    append_format(out, "  lateness %.1f us (deadline -> trace line; typical %.1f us)%s\n",
                  kernel_us_of(period.lateness_ns), kernel_us_of(explanation.typical_lateness_ns),
                  period.deadline_estimated ? ", deadline estimated" : "");
    append_format(out, "  verdict: %s\n",
                  text_printable(kernel_verdict_text(explanation, item)).c_str());
    // Once events come from several CPUs each stage says where its closing event ran.
    const bool cpus = explanation.cpus_with_events > 1;
    // The widths have to match the rows below: 24 for the label, four characters for " cpu"
    // against " %3s", and 9 for each figure. Changing one means changing the other.
    append_format(out, "  %-24s%s %9s %9s %9s  %s\n", "stage", cpus ? " cpu" : "", "this us",
                  "typical", "diff", "who else had the CPU (us)");
    for (const KernelStageTime &stage : period.stages) {
        std::string label = kernel_stage_label(stage.kind, stage.transfer);
        // Pads without ever cutting: a 10-character label gets 14 spaces, while one of 30 stays
        // whole and pushes its row to the right. The explicit size_t is needed because std::max
        // cannot deduce one type from a size and an int literal.
        label.resize(std::max<size_t>(label.size(), 24), ' ');
        if (cpus)
            append_format(&label, " %3s", stage.seen ? std::to_string(stage.cpu).c_str() : "-");
        // A stage that was not seen has no time to compare, so its row holds a dash in the first
        // figure column and stops there.
        if (!stage.seen) {
            append_format(out, "  %s %9s\n", label.c_str(), "-");
            continue;
        }
        const KernelTypicalStage *typical = kernel_typical_of(explanation, stage);
        // Without a typical stage to compare with, the typical time counts as 0, so a stage of
        // 12.5 us prints 12.5, 0.0 and +12.5.
        int64_t typical_ns = typical != nullptr ? typical->ns : 0;
        std::string others;
        // The list grows from three sources: shares, unaccounted time and sleep. Each part tests
        // whether the list is still empty before adding a comma, so any of them can come first.
        for (const KernelShare &share : stage.others)
            append_format(&others, "%s%s %.1f", others.empty() ? "" : ", ",
                          kernel_cause_text(explanation.causes[share.cause]).c_str(),
                          kernel_us_of(static_cast<int64_t>(share.ns)));
        // Signed, so that zero or a negative remainder adds nothing to the row.
        int64_t unaccounted = kernel_unaccounted_ns(explanation, stage);
        if (unaccounted > 0)
            append_format(&others, "%sno event accounts for %.1f", others.empty() ? "" : ", ",
                          kernel_us_of(unaccounted));
        // The brackets set sleep apart from the entries before it, as it is no other task's CPU
        // time.
        if (stage.blocked_ns > 0)
            append_format(&others, "%s(thread asleep %.1f)", others.empty() ? "" : ", ",
                          kernel_us_of(static_cast<int64_t>(stage.blocked_ns)));
        // The difference is taken in nanoseconds before rounding, so it can disagree with the
        // printed columns by a tenth: 1260 ns against 1140 ns prints 1.3, 1.1 and +0.1. A plus
        // sign means longer than typical.
        append_format(out, "  %s %9.1f %9.1f %+9.1f  %s\n", label.c_str(), kernel_us_of(stage.ns),
                      kernel_us_of(typical_ns), kernel_us_of(stage.ns - typical_ns),
                      others.c_str());
    }
}

// Serves both lists of totals. with_switches picks the last column: how often the task was
// switched in, or how many verdicts the cause got. The totals are printed in the order given.
static void append_totals_text(std::string *out, const KernelExplanation &explanation,
                               const std::vector<KernelCauseTotal> &totals, bool with_switches)
{
    for (const KernelCauseTotal &total : totals) {
        // The time ends at column 68 here (2+40+1+6+9+10) and in the thread rows below
        // (4+38+1+6+1+7+1+10), where empty strings fill the period columns. Both formats have to
        // change together.
        append_format(out, "  %-40s %6zu periods %10.1f us",
                      kernel_cause_text(explanation.causes[total.cause]).c_str(),
                      total.periods_hit, kernel_us_of(static_cast<int64_t>(total.ns)));
        if (with_switches)
            append_format(out, "   switched in %zu times", total.switch_ins);
        else
            append_format(out, "   %zu verdicts", total.verdicts);
        out->push_back('\n');
        // A process's threads under it, their times in the same column.
        for (const KernelShare &thread : total.threads)
            append_format(out, "    %-38s %6s %7s %10.1f us\n",
                          kernel_cause_text(explanation.causes[thread.cause]).c_str(), "", "",
                          kernel_us_of(static_cast<int64_t>(thread.ns)));
    }
}

// Puts the whole explanation together. The floor line appears only when the floor is known, and an
// empty list of totals is written as "none" so that its heading does not stand alone.
std::string kernel_explanation_text(const std::string &trace_name,
                                    const KernelExplanation &explanation,
                                    const LatenessFloor &floor)
{
    std::string out;
    append_matching_text(&out, trace_name, explanation);
    if (floor.known)
        append_format(&out, "lateness floor   %.1f us from the deadline, the summary's lateness "
                            "beyond it\n", kernel_us_of(floor.deadline_ns));
    append_typical_text(&out, explanation);
    size_t explained = 0;
    for (const KernelExplained &item : explanation.explained) {
        append_period_text(&out, explanation, item);
        // Counts only the items with an explanation, since the unexplained ones are printed too
        // but have no part in the heading below. The count is complete only after this loop.
        explained += item.explained ? 1 : 0;
    }
    append_format(&out, "\ncauses over the %zu explained periods (periods hit, time, verdicts):\n",
                  explained);
    append_totals_text(&out, explanation, explanation.explained_causes, false);
    if (explanation.explained_causes.empty())
        out += "  none\n";
    // This list covers every matched period, unlike the one above, so the figures of the two lists
    // are not over the same periods.
    append_format(&out, "\nother tasks over all %zu matched periods (periods hit, time while the "
                        "thread wanted the CPU):\n",
                  explanation.matching.matched);
    append_totals_text(&out, explanation, explanation.run_tasks, true);
    if (explanation.run_tasks.empty())
        out += "  none\n";
    return out;
}

// Describes a snapshot in two lines: what it holds, then whether the kernel and the CSV name the
// same worst period.
std::string kernel_snapshot_text(const std::string &trace_name, const KernelSnapshot &snapshot)
{
    std::string out;
    append_format(&out,
                  "\nkernel snapshot  %s is the kernel's snapshot of one period, not a recording "
                  "of the run: line %zu of %zu kept, %s us by the kernel's measure of it",
                  trace_name.c_str(), snapshot.kept_line, snapshot.lines,
                  kernel_us_text(static_cast<int64_t>(snapshot.kept_lat_ns)).c_str());
    // Equal numbers mean no earlier line was explained. The wording calls first_line the one
    // before the kept line, so it fits only when they are neighbours, such as 41 and 42.
    if (snapshot.first_line < snapshot.kept_line)
        append_format(&out, "; line %zu, the one before it, explained with it",
                      snapshot.first_line);
    append_format(&out,
                  "; the typical period is that of the %zu it holds whole; the run's other lines "
                  "are not in it\n",
                  snapshot.whole_periods);
    const std::string kernel_worst =
        kernel_us_text(static_cast<int64_t>(snapshot.run_worst_ns)) + " us";
    // Built once because both branches below end with it.
    const std::string csv_worst = "the CSV's latest line is line "
                                  + std::to_string(snapshot.csv_worst_line) + ", "
                                  + kernel_us_text(snapshot.csv_worst_lateness_ns)
                                  + " us from its deadline to the line";
    // The decision was made before this call; only the wording is chosen here. On disagreement the
    // kept period is given by both measures, the kernel's own and the time to the trace line, so
    // that each can be held against its source.
    if (snapshot.agree) {
        append_format(&out, "worst period     the kernel and the CSV agree: the kernel's worst, "
                            "%s, is the kept period, and %s\n",
                      kernel_worst.c_str(), csv_worst.c_str());
    } else {
        append_format(&out, "worst period     the kernel and the CSV do not agree: the kernel's "
                            "worst of the run %s, the kept period %s us (line %zu, %s us to the "
                            "line); %s\n",
                      kernel_worst.c_str(),
                      kernel_us_text(static_cast<int64_t>(snapshot.kept_lat_ns)).c_str(),
                      snapshot.kept_line, kernel_us_text(snapshot.kept_lateness_ns).c_str(),
                      csv_worst.c_str());
    }
    return out;
}

// Writes one line per period in kernel.periods, in stored order. The heading counts runs, so it
// need not equal the number of lines; population is used only to name each period's run.
std::string soak_kernel_text(const SoakPopulation &population, const SoakKernel &kernel)
{
    std::string out;
    append_format(&out, "\nkernel verdicts  from the flight recorder's snapshots of %zu kept runs\n",
                  kernel.runs.size());
    for (const SoakKernelPeriod &period : kernel.periods) {
        // Large enough for the longest scope: "hour " and the 20 digits of the largest uint64_t
        // with the terminating null take 26 bytes.
        char scope[32];
        if (period.whole_soak)
            snprintf(scope, sizeof scope, "soak worst");
        else
            snprintf(scope, sizeof scope, "hour %" PRIu64, period.hour);
        append_format(&out, "  %-14s %s line %zu, lateness %" PRId64 " us: %s\n", scope,
                      soak_kernel_run_name(population, period).c_str(), period.period.period.line,
                      period.period.period.value_us,
                      soak_kernel_verdict_text(kernel, period).c_str());
    }
    return out;
}
