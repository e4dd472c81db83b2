/*
 * Renders one KernelExplanation in three forms: a readable report, a member for a JSON object, and
 * flat lines that start with a name. The renderers only read the explanation and append to a
 * string. An explained item points to its period by index into explanation.periods, its verdict
 * points to a stage of that period, and causes are indexes into explanation.causes, so these
 * vectors must stay consistent with one another. The verdict sentence is built once, unescaped,
 * and each form that prints it escapes it in its own way. Times are held in ns and written in us,
 * with one decimal in the text and three in the JSON and flat forms.
 */
#include "output/kernel_output.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "output/json_output.hpp"
#include "output/kernel_labels.hpp"
#include "output/text_format.hpp"

static double us_of(int64_t ns)
{
    // The division is done in double so that the fraction survives: 307875 ns gives 307.875, where
    // an integer division would give 307.
    return static_cast<double>(ns) / 1000.0;
}

// Finds the typical stage by a linear search on kind and transfer together, since several
// transfers of a period share one kind. The pointer goes into explanation.typical, so it holds
// only while that vector is unchanged.
static const KernelTypicalStage *typical_of(const KernelExplanation &explanation,
                                            const KernelStageTime &stage)
{
    auto found = std::find_if(explanation.typical.begin(), explanation.typical.end(),
                              [&](const KernelTypicalStage &typical) {
                                  return typical.kind == stage.kind
                                         && typical.transfer == stage.transfer;
                              });
    return found != explanation.typical.end() ? &*found : nullptr;
}

// The stage's own time beyond the typical one: what no event accounts for.
static int64_t unaccounted_ns(const KernelExplanation &explanation, const KernelStageTime &stage)
{
    const KernelTypicalStage *typical = typical_of(explanation, stage);
    // A stage with no typical counterpart is compared with 0, so all of its own time counts as
    // excess. With a typical 9500 ns, an own time of 12000 ns leaves 2500.
    int64_t excess = stage.own_ns - (typical != nullptr ? typical->own_ns : 0);
    // A stage quicker than the typical one gives 0, not a negative time, and callers use "greater
    // than 0" to decide whether to mention it.
    return excess > 0 ? excess : 0;
}

// A task names itself with any bytes, and an interrupt's name comes from its driver: in the text
// they are escaped as every label is (the JSON escapes them through json_string).
static std::string cause_text(const KernelCause &cause)
{
    return text_printable(kernel_cause_label(cause));
}

static std::string loss_words(const KernelExplanation &explanation)
{
    // The number of gaps decides, not the number of events, because a gap can be uncounted and
    // then says nothing through lost_events.
    if (explanation.loss_gaps == 0)
        return "no events lost";
    // With 4618 events, 3 gaps and 1 uncounted gap this reads "4618 events lost in 3 gaps (1 of
    // them uncounted)".
    std::string words = std::to_string(explanation.lost_events) + " events lost in "
                        + std::to_string(explanation.loss_gaps) + " gaps";
    if (explanation.uncounted_loss_gaps > 0)
        words += " (" + std::to_string(explanation.uncounted_loss_gaps) + " of them uncounted)";
    return words;
}

// Writes the head of the report: where the events came from, which thread was followed, and how
// well the trace lines could be paired with the SPI messages. It starts with a line break to stand
// apart from whatever text precedes it.
static void append_matching_text(std::string *out, const std::string &trace_name,
                                 const KernelExplanation &explanation)
{
    const KernelMatching &matching = explanation.matching;
    append_format(out, "\nkernel trace     %s (%zu events read, %s)\n", trace_name.c_str(),
                  explanation.events, loss_words(explanation).c_str());
    append_format(out, "program thread   %s, the one submitting the SPI messages\n",
                  cause_text(explanation.program).c_str());
    append_format(out, "matching         %zu of %zu lines matched one SPI message each",
                  matching.matched, matching.lines);
    if (matching.lost > 0)
        append_format(out, ", %zu not where events were lost", matching.lost);
    append_format(out, "\ndeadlines        %s",
                  matching.deadlines_estimated
                      ? "estimated from the grid of the wake-ups (no hrtimer_start recorded)"
                      : "from the thread's hrtimer_start");
    // The count of odd steps is given only when the deadlines came from hrtimer_start; estimated
    // ones come from a grid, and the line ends after saying so.
    if (!matching.deadlines_estimated)
        append_format(out, ", %zu steps other than %llu ns", matching.deadline_steps_off,
                      static_cast<unsigned long long>(KERNEL_PERIOD_NS));
    // The leading line break ends the deadlines line, which was left open so that the count of odd
    // steps could still be added to it.
    append_format(out,
                  "\nline after done  %.1f / %.1f / %.1f us (min / median / max of trace line "
                  "minus spi_message_done)\n",
                  us_of(matching.line_after_done_min_ns),
                  us_of(matching.line_after_done_median_ns),
                  us_of(matching.line_after_done_max_ns));
    append_format(out, "jitter check     jitter = lateness - previous lateness within %.1f us\n",
                  us_of(matching.jitter_lateness_max_ns));
}

// Formats a time for use inside a sentence, as a string to concatenate: 307875 ns becomes "307.9".
static std::string us_text(int64_t ns)
{
    // The largest int64_t in us has 16 digits before the point, so with a sign, the point, one
    // decimal and the terminator it stays well within 32 bytes.
    char text[32];
    snprintf(text, sizeof text, "%.1f", us_of(ns));
    return text;
}

// "waited 315.2 us in transfer 2 for irq/187-3083000:151 [RT 50] on CPU 3, held off by
// hog:512 [RT 52] for 300.1 us", or, where nothing held the waker off, when and by what it was
// woken itself.
static std::string wait_text(const KernelExplanation &explanation, const KernelWait &wait,
                             const std::string &stage_label)
{
    // The labels go in unescaped here, because the finished sentence is escaped as a whole by
    // whoever prints it; escaping here as well would do it twice.
    std::string text = "waited " + us_text(static_cast<int64_t>(wait.ns)) + " us in "
                       + stage_label + " for " + kernel_cause_label(explanation.causes[wait.waker])
                       + " on CPU " + std::to_string(wait.waker_cpu);
    // Being held off takes precedence: when it is known, the sentence ends with the holder, and
    // the waker's own wake-up is not mentioned. The holder's index is read only under this flag.
    if (wait.held_off)
        return text + ", held off by " + kernel_cause_label(explanation.causes[wait.holder])
               + " for " + us_text(static_cast<int64_t>(wait.held_ns)) + " us";
    if (!wait.waker_woken)
        return text;
    // The time counts from the start of the wait, so in a wait of 315.2 us a figure of 300.0 means
    // the waker was woken late in it.
    text += ", itself woken " + us_text(static_cast<int64_t>(wait.waker_woken_after_ns))
            + " us into the wait";
    // That the waker was woken can be known without knowing by whom, so this index and CPU have a
    // flag of their own.
    if (wait.waker_woken_by_known)
        text += " by " + kernel_cause_label(explanation.causes[wait.waker_woken_by]) + " on CPU "
                + std::to_string(wait.waker_woken_cpu);
    return text;
}

// "1 kernel message printed", "12 kernel messages printed".
static std::string console_words(size_t messages)
{
    return std::to_string(messages) + (messages == 1 ? " kernel message" : " kernel messages")
           + " printed";
}

// "moved from CPU 0 to CPU 1", "moved to CPU 1" when the trace does not show where it ran.
static std::string migration_words(const KernelMigration &migration)
{
    // A negative from_cpu means unknown, while CPU 0 is a real CPU, hence the test for 0 or more.
    return std::string("moved ")
           + (migration.from_cpu >= 0 ? "from CPU " + std::to_string(migration.from_cpu) + " "
                                      : "")
           + "to CPU " + std::to_string(migration.to_cpu);
}

// Builds the core of the verdict sentence. The kinds that name no cause return early, and the rest
// share a cause label and a time phrase that the switch at the end puts into words.
static std::string verdict_words(const KernelExplanation &explanation, const KernelExplained &item)
{
    const KernelVerdict &verdict = item.verdict;
    // This comes before the stage is looked up, so verdict.stage is not used when there is nothing
    // to report.
    if (verdict.kind == VERDICT_NOTHING)
        return "nothing beyond the typical period";
    const KernelStageTime &stage = explanation.periods[item.period].stages[verdict.stage];
    const std::string stage_label = kernel_stage_label(stage.kind, stage.transfer);
    // This kind and the next two return before verdict.cause is used as an index. A new kind
    // without a cause has to be handled here too, above the lookup in explanation.causes.
    if (verdict.kind == VERDICT_UNACCOUNTED)
        return us_text(verdict.ns) + " us beyond the typical " + stage_label
               + " that no event accounts for";
    if (verdict.kind == VERDICT_CONSOLE)
        return "a console flood: " + console_words(item.console_messages) + ", "
               + us_text(verdict.ns) + " us beyond the typical " + stage_label;
    if (verdict.kind == VERDICT_MIGRATED)
        return migration_words(item.migration) + ", " + us_text(verdict.ns)
               + " us beyond the typical " + stage_label;
    const KernelCause &cause = explanation.causes[verdict.cause];
    const std::string label = kernel_cause_label(cause);
    // The phrase tells whether the time fell in a single stage: "307.9 us during ..." when it did,
    // "307.9 us, mostly during ..." when the stage named holds only part of it.
    std::string time = us_text(verdict.ns)
                       + (verdict.in_one_stage ? " us during " : " us, mostly during ")
                       + stage_label;
    // The first thread opens the bracket and the last one closes it, so one thread works as well
    // as several and none adds nothing. Two threads give " (threads a:1 200.0 us, b:2 107.9 us)".
    for (size_t i = 0; i < verdict.threads.size(); i++)
        time += (i == 0 ? " (threads " : ", ")
                + kernel_task_name(explanation.causes[verdict.threads[i].cause]) + " "
                + us_text(static_cast<int64_t>(verdict.threads[i].ns))
                + (i + 1 == verdict.threads.size() ? " us)" : " us");
    switch (verdict.kind) {
    case VERDICT_IRQS_OFF:
        return "interrupts were off in " + label + " for " + time;
    case VERDICT_PREEMPTED:
        return "preempted by " + label + " for " + time;
    case VERDICT_HELD_IN_KERNEL:
        return label + " held the CPU in the kernel for " + time;
    case VERDICT_EQUAL_PRIORITY:
        return label + " ran first at equal priority for " + time;
    case VERDICT_WORK:
        // Work is told by its worker thread and the function it ran, so the name and priority are
        // put together here and the ready label, which is one string, is not used.
        return kernel_task_name(cause) + " " + kernel_priority_label(cause.prio) + " ran "
               + cause.function + " for " + time;
    case VERDICT_WAITED:
        // A wait takes its times from item.wait, not from the phrase built above, so the threads
        // and the "during" wording do not appear in it.
        return wait_text(explanation, item.wait, stage_label);
    default:
        return label + " for " + time;
    }
}

// The verdict, then where in the kernel its task was: ", in zap_pte_range <- unmap_page_range",
// and the kernel's printing to its consoles in the period, when the verdict is not that itself.
std::string kernel_verdict_text(const KernelExplanation &explanation, const KernelExplained &item)
{
    // The additions follow in a fixed order: console flood, move to another CPU, kernel stack. The
    // result is unescaped and may hold any bytes a task put in its name, so a caller must escape
    // it for its own form.
    std::string text = verdict_words(explanation, item);
    // The console flood is added only as a circumstance: a verdict that is the flood itself has
    // already given the count, and a period with nothing to report stays a plain statement.
    if (item.console_messages > 0 && item.verdict.kind != VERDICT_CONSOLE
        && item.verdict.kind != VERDICT_NOTHING)
        text += ", during a console flood (" + console_words(item.console_messages) + ")";
    if (item.migrated && item.verdict.kind != VERDICT_MIGRATED
        && item.verdict.kind != VERDICT_NOTHING)
        text += ", the thread " + migration_words(item.migration);
    // The frames are joined in the order they are stored, the first after ", in " and each later
    // one after " <- "; an empty stack adds nothing.
    for (size_t i = 0; i < item.stack.size(); i++)
        text += (i == 0 ? ", in " : " <- ") + item.stack[i];
    return text;
}

std::string kernel_unexplained_text(const KernelPeriod &period)
{
    // A negative count stands for a loss the kernel gave no number for, so it must not be printed
    // as a number.
    return period.lost_events < 0
               ? "not explained: events lost (the kernel did not count them)"
               : "not explained: " + std::to_string(period.lost_events) + " events lost";
}

// Lists the medians that the periods' tables are compared with. The times are whole stage times,
// others' share included, and not the own time that the unaccounted figure is based on.
static void append_typical_text(std::string *out, const KernelExplanation &explanation)
{
    append_format(out, "\ntypical period (medians of the matched periods): lateness %.1f us\n",
                  us_of(explanation.typical_lateness_ns));
    for (const KernelTypicalStage &stage : explanation.typical)
        append_format(out, "  %-24s %9.1f us\n",
                      kernel_stage_label(stage.kind, stage.transfer).c_str(), us_of(stage.ns));
}

static std::string ranked_words(const KernelExplained &item)
{
    // A snapshot's periods are the kernel's choice, not ranked among the run's.
    if (!item.by_jitter && !item.by_exec)
        return "held in the kernel's snapshot";
    // Both flags are tested together first; after this line exactly one of them is set, so the
    // last line needs to look at by_jitter alone.
    if (item.by_jitter && item.by_exec)
        return "among the worst by jitter and by execution time";
    return item.by_jitter ? "among the worst by jitter" : "among the worst by execution time";
}

// Writes one period: a heading, then either the reason it is not explained or its lateness, its
// verdict and a table with a row for each stage.
static void append_period_text(std::string *out, const KernelExplanation &explanation,
                               const KernelExplained &item)
{
    const KernelPeriod &period = explanation.periods[item.period];
    append_format(out, "\nline %zu: jitter %d us, execution time %d us, %s\n", period.line,
                  item.jitter_us, item.exec_us, ranked_words(item).c_str());
    // Without an explanation only the reason is given, and neither the verdict nor the stages are
    // touched.
    if (!item.explained) {
        append_format(out, "  %s\n", text_printable(kernel_unexplained_text(period)).c_str());
        return;
    }
    append_format(out, "  lateness %.1f us (deadline -> trace line; typical %.1f us)%s\n",
                  us_of(period.lateness_ns), us_of(explanation.typical_lateness_ns),
                  period.deadline_estimated ? ", deadline estimated" : "");
    append_format(out, "  verdict: %s\n",
                  text_printable(kernel_verdict_text(explanation, item)).c_str());
    // Once events come from several CPUs each stage says where its closing event ran.
    const bool cpus = explanation.cpus_with_events > 1;
    // The widths here must match the rows below: 24 for the label, 4 for the optional CPU column
    // (" cpu" against a space and three characters) and 9 for each figure.
    append_format(out, "  %-24s%s %9s %9s %9s  %s\n", "stage", cpus ? " cpu" : "", "this us",
                  "typical", "diff", "who else had the CPU (us)");
    for (const KernelStageTime &stage : period.stages) {
        std::string label = kernel_stage_label(stage.kind, stage.transfer);
        // The padding to 24 is done on the string itself so that the CPU column can be appended
        // behind it. Taking the larger of the two sizes keeps a longer label whole, as resize to
        // 24 alone would cut it.
        label.resize(std::max<size_t>(label.size(), 24), ' ');
        if (cpus)
            append_format(&label, " %3s", stage.seen ? std::to_string(stage.cpu).c_str() : "-");
        // A stage that was not seen has no times to compare, so its row ends after a dash in the
        // first figure column.
        if (!stage.seen) {
            append_format(out, "  %s %9s\n", label.c_str(), "-");
            continue;
        }
        const KernelTypicalStage *typical = typical_of(explanation, stage);
        // With no typical stage to compare with, the typical column shows 0.0 and the difference
        // is the stage's whole time.
        int64_t typical_ns = typical != nullptr ? typical->ns : 0;
        // The last column is gathered from up to three sources: the other causes, the time no
        // event accounts for, and the time asleep. Each part adds its comma only if something is
        // already there, so any of them can come first.
        std::string others;
        for (const KernelShare &share : stage.others)
            append_format(&others, "%s%s %.1f", others.empty() ? "" : ", ",
                          cause_text(explanation.causes[share.cause]).c_str(),
                          us_of(static_cast<int64_t>(share.ns)));
        // This compares own time with own time, whereas the diff column compares whole stage
        // times. A stage delayed by another task can therefore show a large difference and still
        // have nothing unaccounted for.
        int64_t unaccounted = unaccounted_ns(explanation, stage);
        if (unaccounted > 0)
            append_format(&others, "%sno event accounts for %.1f", others.empty() ? "" : ", ",
                          us_of(unaccounted));
        if (stage.blocked_ns > 0)
            append_format(&others, "%s(thread asleep %.1f)", others.empty() ? "" : ", ",
                          us_of(static_cast<int64_t>(stage.blocked_ns)));
        // The plus flag gives the difference a sign in both directions: 320.0 against a typical
        // 12.1 prints +307.9.
        append_format(out, "  %s %9.1f %9.1f %+9.1f  %s\n", label.c_str(), us_of(stage.ns),
                      us_of(typical_ns), us_of(stage.ns - typical_ns), others.c_str());
    }
}

// Writes one ranked list of causes in the order given. The flag picks the last figure: how often a
// task was switched in, for the list over the whole run, or how many verdicts named the cause, for
// the explained periods.
static void append_totals_text(std::string *out, const KernelExplanation &explanation,
                               const std::vector<KernelCauseTotal> &totals, bool with_switches)
{
    for (const KernelCauseTotal &total : totals) {
        append_format(out, "  %-40s %6zu periods %10.1f us",
                      cause_text(explanation.causes[total.cause]).c_str(),
                      total.periods_hit, us_of(static_cast<int64_t>(total.ns)));
        if (with_switches)
            append_format(out, "   switched in %zu times", total.switch_ins);
        else
            append_format(out, "   %zu verdicts", total.verdicts);
        out->push_back('\n');
        // A process's threads under it, their times in the same column.
        for (const KernelShare &thread : total.threads)
            append_format(out, "    %-38s %6s %7s %10.1f us\n",
                          cause_text(explanation.causes[thread.cause]).c_str(), "", "",
                          us_of(static_cast<int64_t>(thread.ns)));
    }
}

// Puts the report together from top to bottom: matching, lateness floor, typical period, the
// periods themselves, and the two lists of causes.
std::string kernel_explanation_text(const std::string &trace_name,
                                    const KernelExplanation &explanation,
                                    const LatenessFloor &floor)
{
    std::string out;
    append_matching_text(&out, trace_name, explanation);
    // The floor is optional, and its line is left out altogether when it is not known.
    if (floor.known)
        append_format(&out, "lateness floor   %.1f us from the deadline, the summary's lateness "
                            "beyond it\n", us_of(floor.deadline_ns));
    append_typical_text(&out, explanation);
    // The count is taken while the periods are written because the heading of the causes needs it
    // afterwards; explanation.explained also holds periods that could not be explained.
    size_t explained = 0;
    for (const KernelExplained &item : explanation.explained) {
        append_period_text(&out, explanation, item);
        explained += item.explained ? 1 : 0;
    }
    append_format(&out, "\ncauses over the %zu explained periods (periods hit, time, verdicts):\n",
                  explained);
    append_totals_text(&out, explanation, explanation.explained_causes, false);
    if (explanation.explained_causes.empty())
        out += "  none\n";
    // This list covers all matched periods, not just the explained ones, so its counts and times
    // are not comparable one to one with those above.
    append_format(&out, "\nother tasks over all %zu matched periods (periods hit, time while the "
                        "thread wanted the CPU):\n",
                  explanation.matching.matched);
    append_totals_text(&out, explanation, explanation.run_tasks, true);
    if (explanation.run_tasks.empty())
        out += "  none\n";
    return out;
}

// Three decimals of a us are whole ns, so 307875 ns is written as 307.875 without loss for times
// of ordinary size. The result goes into the JSON without quotes, as a number, and serves the flat
// form too.
static std::string json_us(int64_t ns)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", us_of(ns));
    return text;
}

static const char *cause_kind_key(KernelCauseKind kind)
{
    // There is no default case, which lets a compiler that checks switches over enums point out a
    // kind added without a key. The keys are part of both the JSON and the flat output, so
    // renaming one changes what their readers see.
    switch (kind) {
    case CAUSE_TASK:
        return "task";
    case CAUSE_WORK:
        return "work";
    case CAUSE_IRQ:
        return "irq";
    case CAUSE_SOFTIRQ:
        return "softirq";
    case CAUSE_IPI:
        return "ipi";
    case CAUSE_PROGRAM:
        return "program";
    case CAUSE_IDLE:
        return "idle";
    case CAUSE_UNKNOWN:
        return "unknown";
    case CAUSE_PROCESS:
        return "process";
    }
    return "?";
}

// A task's scheduling class and priority as chrt gives it; the events carry no policy, so FIFO
// and RR are both "rt".
static void append_json_priority(std::string *out, int32_t prio)
{
    // Kernel priorities run the other way from chrt's: 39 becomes rt priority 60 (99 - 39), 120
    // becomes nice 0 and 100 becomes nice -20. Negative values are the deadline class, which has
    // no number to give.
    if (prio < 0)
        *out += ", \"class\": \"deadline\"";
    else if (prio < 100)
        append_format(out, ", \"class\": \"rt\", \"priority\": %d", 99 - prio);
    else
        append_format(out, ", \"class\": \"normal\", \"nice\": %d", prio - 120);
}

// Writes a cause as a complete object. Every kind has "kind" and "label"; the further members
// depend on the kind, so a reader must look at "kind" before expecting a pid or a number.
static std::string cause_json(const KernelCause &cause)
{
    std::string out = std::string("{\"kind\": \"") + cause_kind_key(cause.kind) + "\"";
    out += ", \"label\": " + json_string(kernel_cause_label(cause));
    switch (cause.kind) {
    case CAUSE_TASK:
    case CAUSE_PROGRAM:
    case CAUSE_WORK:
    case CAUSE_PROCESS:
        out += ", \"name\": " + json_string(cause.name);
        append_format(&out, ", \"pid\": %d", cause.pid);
        append_json_priority(&out, cause.prio);
        if (cause.kind == CAUSE_WORK)
            out += ", \"function\": " + json_string(cause.function);
        // The highest priority inheritance gave it, as chrt would give that one.
        if (cause.boost_prio < cause.prio) {
            // A lower number is a higher priority, so a boost is shown only if it raised the task:
            // 47 boosted to 44 is rt 52 boosted to 55. The helper starts its text with a comma and
            // a space, and substr(2) drops them because here the members open a new object.
            std::string boost;
            append_json_priority(&boost, cause.boost_prio);
            out += ", \"boosted\": {" + boost.substr(2) + "}";
        }
        break;
    case CAUSE_IRQ:
    case CAUSE_SOFTIRQ:
        append_format(&out, ", \"number\": %" PRId64 ", \"name\": %s", cause.number,
                      json_string(cause.name).c_str());
        break;
    case CAUSE_IPI:
        out += ", \"name\": " + json_string(cause.name);
        break;
    // The remaining kinds, idle and unknown among them, have nothing beyond their label.
    default:
        break;
    }
    return out + "}";
}

// The frames become an array of strings in stored order, and an empty stack becomes [] rather than
// null.
static std::string stack_json(const KernelExplained &item)
{
    std::string out = "[";
    for (size_t i = 0; i < item.stack.size(); i++)
        out += (i == 0 ? "" : ", ") + json_string(item.stack[i]);
    return out + "]";
}

// The thread's first move to another CPU in the period; null when it stayed on one. from_cpu is
// null when the trace does not show where it ran before.
static std::string migration_json(const KernelExplained &item)
{
    if (!item.migrated)
        return "null";
    const KernelMigration &migration = item.migration;
    // The time of the move is the trace's timestamp in whole ns, not in us like the durations
    // around it.
    return "{\"ns\": " + std::to_string(migration.ts_ns) + ", \"from_cpu\": "
           + (migration.from_cpu >= 0 ? std::to_string(migration.from_cpu) : "null")
           + ", \"to_cpu\": " + std::to_string(migration.to_cpu) + "}";
}

// The wait a VERDICT_WAITED verdict followed; null for the others.
static std::string wait_json(const KernelExplanation &explanation, const KernelExplained &item)
{
    // item.wait is filled for this kind of verdict only as far as the output is concerned; its
    // indexes into the causes are not used for any other.
    if (item.verdict.kind != VERDICT_WAITED)
        return "null";
    const KernelWait &wait = item.wait;
    std::string out = "{\"us\": " + json_us(static_cast<int64_t>(wait.ns));
    out += ", \"waker\": " + cause_json(explanation.causes[wait.waker]);
    append_format(&out, ", \"waker_cpu\": %u", static_cast<unsigned>(wait.waker_cpu));
    // Each piece of the chain that is not known is written as null, so the object has the same
    // members for every wait.
    out += ", \"waker_woken_after_us\": "
           + (wait.waker_woken ? json_us(static_cast<int64_t>(wait.waker_woken_after_ns))
                               : std::string("null"));
    out += ", \"waker_woken_by\": "
           + (wait.waker_woken_by_known ? cause_json(explanation.causes[wait.waker_woken_by])
                                        : std::string("null"));
    if (wait.waker_woken_by_known)
        append_format(&out, ", \"waker_woken_cpu\": %u",
                      static_cast<unsigned>(wait.waker_woken_cpu));
    else
        out += ", \"waker_woken_cpu\": null";
    out += ", \"held_off_by\": "
           + (wait.held_off ? cause_json(explanation.causes[wait.holder]) : std::string("null"));
    // Unlike the other members this one is 0 and not null when nothing held the waker off;
    // held_off_by tells the two apart.
    out += ", \"held_us\": " + json_us(static_cast<int64_t>(wait.held_off ? wait.held_ns : 0));
    return out + "}";
}

// ", \"threads\": [...]" of a process's cause: each thread as a cause, with its time.
static std::string json_threads(const KernelExplanation &explanation,
                                const std::vector<KernelShare> &threads)
{
    // No threads means no member at all, not an empty array. The text begins with its own comma,
    // so it can only follow another member of an object.
    if (threads.empty())
        return "";
    std::string out = ", \"threads\": [";
    for (size_t i = 0; i < threads.size(); i++)
        append_format(&out, "%s{\"cause\": %s, \"us\": %s}", i == 0 ? "" : ", ",
                      cause_json(explanation.causes[threads[i].cause]).c_str(),
                      json_us(static_cast<int64_t>(threads[i].ns)).c_str());
    return out + "]";
}

// Writes a named array of totals without a comma or line break after it, which leaves the
// separator to the caller. The flag chooses between "switch_ins" and "verdicts" as in the text
// form.
static void append_json_totals(std::string *out, const char *key,
                               const KernelExplanation &explanation,
                               const std::vector<KernelCauseTotal> &totals, bool with_switches)
{
    append_format(out, "    \"%s\": [", key);
    for (size_t i = 0; i < totals.size(); i++) {
        const KernelCauseTotal &total = totals[i];
        append_format(out, "%s\n      {\"cause\": %s, \"periods_hit\": %zu, \"us\": %s",
                      i == 0 ? "" : ",", cause_json(explanation.causes[total.cause]).c_str(),
                      total.periods_hit, json_us(static_cast<int64_t>(total.ns)).c_str());
        if (with_switches)
            append_format(out, ", \"switch_ins\": %zu", total.switch_ins);
        else
            append_format(out, ", \"verdicts\": %zu", total.verdicts);
        *out += json_threads(explanation, total.threads) + "}";
    }
    *out += totals.empty() ? "]" : "\n    ]";
}

// Writes a stage on one line. A stage that was not seen is written with all its members too, so a
// reader has to check "seen" before using the figures.
static void append_json_stage(std::string *out, const KernelExplanation &explanation,
                              const KernelStageTime &stage, bool last)
{
    const KernelTypicalStage *typical = typical_of(explanation, stage);
    int64_t typical_ns = typical != nullptr ? typical->ns : 0;
    append_format(out, "          {\"stage\": \"%s\", \"seen\": %s, \"cpu\": %u, \"us\": %s, ",
                  kernel_stage_key(stage.kind, stage.transfer).c_str(),
                  stage.seen ? "true" : "false", stage.cpu, json_us(stage.ns).c_str());
    append_format(out, "\"typical_us\": %s, \"diff_us\": %s, \"own_us\": %s, ",
                  json_us(typical_ns).c_str(), json_us(stage.ns - typical_ns).c_str(),
                  json_us(stage.own_ns).c_str());
    append_format(out, "\"unaccounted_us\": %s, \"asleep_us\": %s, \"others\": [",
                  json_us(unaccounted_ns(explanation, stage)).c_str(),
                  json_us(static_cast<int64_t>(stage.blocked_ns)).c_str());
    for (size_t i = 0; i < stage.others.size(); i++)
        append_format(out, "%s{\"cause\": %s, \"us\": %s}", i == 0 ? "" : ", ",
                      cause_json(explanation.causes[stage.others[i].cause]).c_str(),
                      json_us(static_cast<int64_t>(stage.others[i].ns)).c_str());
    // JSON allows no comma after the last element, so the caller says which stage is the last.
    append_format(out, "]}%s\n", last ? "" : ",");
}

// Writes one period with the same top-level members whether it is explained or not; what is
// missing is null or an empty array.
static void append_json_period(std::string *out, const KernelExplanation &explanation,
                               const KernelExplained &item, bool last)
{
    const KernelPeriod &period = explanation.periods[item.period];
    append_format(out, "      {\n        \"line\": %zu,\n        \"worst_by_jitter\": %s,\n",
                  period.line, item.by_jitter ? "true" : "false");
    append_format(out, "        \"worst_by_execution_time\": %s,\n",
                  item.by_exec ? "true" : "false");
    append_format(out, "        \"jitter_us\": %d,\n        \"execution_time_us\": %d,\n",
                  item.jitter_us, item.exec_us);
    // Exactly one of the two carries the answer: either "explained" is true and the reason is
    // null, or it is false and the reason is a string. The temporary string lives until the call
    // has returned, so its c_str() is valid throughout.
    append_format(out, "        \"explained\": %s,\n        \"not_explained\": %s,\n",
                  item.explained ? "true" : "false",
                  item.explained ? "null" : json_string(kernel_unexplained_text(period)).c_str());
    // A loss without a count is null here, which keeps it distinct from 0, a period that lost
    // nothing.
    if (period.lost_events < 0)
        *out += "        \"lost_events\": null,\n";
    else
        append_format(out, "        \"lost_events\": %" PRId64 ",\n", period.lost_events);
    append_format(out, "        \"deadline_ns\": %llu,\n        \"deadline_estimated\": %s,\n",
                  static_cast<unsigned long long>(period.deadline_ns),
                  period.deadline_estimated ? "true" : "false");
    append_format(out, "        \"lateness_us\": %s,\n", json_us(period.lateness_ns).c_str());
    if (!item.explained) {
        *out += "        \"verdict\": null,\n        \"stages\": []\n";
    } else {
        const KernelVerdict &verdict = item.verdict;
        // The stage is looked up for every explained period, even one with nothing beyond the
        // typical, so verdict.stage must be a valid index there as well.
        const KernelStageTime &stage = period.stages[verdict.stage];
        // A verdict with no time has no stage worth naming, so the key is replaced by null;
        // otherwise the quotes are added here, since the format below inserts the value as it
        // stands.
        std::string stage_key = verdict.ns > 0
                                    ? "\"" + kernel_stage_key(stage.kind, stage.transfer) + "\""
                                    : "null";
        std::string cause = verdict.has_cause ? cause_json(explanation.causes[verdict.cause])
                                              : "null";
        // The threads are inserted straight after "us" with no comma in the format, because that
        // text brings its own or is empty.
        append_format(out,
                      "        \"verdict\": {\"text\": %s, \"cause\": %s, \"stage\": %s, "
                      "\"us\": %s%s, \"wait\": %s, \"stack\": %s, \"console_messages\": %zu, "
                      "\"migration\": %s},\n",
                      json_string(kernel_verdict_text(explanation, item)).c_str(), cause.c_str(),
                      stage_key.c_str(), json_us(verdict.ns).c_str(),
                      json_threads(explanation, verdict.threads).c_str(),
                      wait_json(explanation, item).c_str(), stack_json(item).c_str(),
                      item.console_messages, migration_json(item).c_str());
        *out += "        \"stages\": [\n";
        for (size_t s = 0; s < period.stages.size(); s++)
            append_json_stage(out, explanation, period.stages[s], s + 1 == period.stages.size());
        *out += "        ]\n";
    }
    append_format(out, "      }%s\n", last ? "" : ",");
}

// Returns the member with its key but with no comma or line break after it, indented to sit at the
// first level of an object that the caller opens and closes.
std::string kernel_explanation_json_member(const std::string &trace_name,
                                           const KernelExplanation &explanation)
{
    const KernelMatching &matching = explanation.matching;
    std::string out = "  \"kernel_trace\": {\n";
    out += "    \"file\": " + json_string(trace_name) + ",\n";
    append_format(&out, "    \"events\": %zu,\n", explanation.events);
    append_format(&out,
                  "    \"lost\": {\"gaps\": %zu, \"events\": %" PRId64
                  ", \"uncounted_gaps\": %zu},\n",
                  explanation.loss_gaps, explanation.lost_events, explanation.uncounted_loss_gaps);
    out += "    \"program\": " + cause_json(explanation.program) + ",\n";
    append_format(&out,
                  "    \"matching\": {\"lines\": %zu, \"matched\": %zu, \"not_matched_lost\": %zu, "
                  "\"messages\": %zu, \"deadlines\": \"%s\", \"deadline_steps_off\": %zu, ",
                  matching.lines, matching.matched, matching.lost, matching.messages,
                  matching.deadlines_estimated ? "estimated" : "hrtimer_start",
                  matching.deadline_steps_off);
    // These values are already formatted as numbers by json_us, so they are inserted as strings
    // without quotes.
    append_format(&out,
                  "\"line_after_done_us\": {\"min\": %s, \"median\": %s, \"max\": %s}, "
                  "\"jitter_vs_lateness_max_us\": %s},\n",
                  json_us(matching.line_after_done_min_ns).c_str(),
                  json_us(matching.line_after_done_median_ns).c_str(),
                  json_us(matching.line_after_done_max_ns).c_str(),
                  json_us(matching.jitter_lateness_max_ns).c_str());
    append_format(&out, "    \"typical\": {\"lateness_us\": %s, \"stages\": [",
                  json_us(explanation.typical_lateness_ns).c_str());
    for (size_t i = 0; i < explanation.typical.size(); i++) {
        const KernelTypicalStage &stage = explanation.typical[i];
        append_format(&out, "%s{\"stage\": \"%s\", \"us\": %s, \"own_us\": %s}", i == 0 ? "" : ", ",
                      kernel_stage_key(stage.kind, stage.transfer).c_str(),
                      json_us(stage.ns).c_str(), json_us(stage.own_ns).c_str());
    }
    out += "]},\n    \"periods\": [\n";
    for (size_t i = 0; i < explanation.explained.size(); i++)
        append_json_period(&out, explanation, explanation.explained[i],
                           i + 1 == explanation.explained.size());
    out += "    ],\n";
    append_json_totals(&out, "causes", explanation, explanation.explained_causes, false);
    // The first array ends without a separator, so the comma between the two is written here; the
    // second is the last member and gets none.
    out += ",\n";
    append_json_totals(&out, "run_tasks", explanation, explanation.run_tasks, true);
    out += "\n  }";
    return out;
}

// "NAME KIND LABEL": a cause as one flat line that `read -r name kind label` splits.
static void append_flat_cause(std::string *out, const std::string &name, const KernelCause &cause)
{
    // The label comes last because it may contain spaces, and read leaves the rest of the line to
    // its last variable: "kernel-cause-1 task rt_hog:295 [RT 60]" splits into name, kind and the
    // whole label. Escaping it keeps a name with odd bytes on its one line.
    append_format(out, "%s %s %s\n", name.c_str(), cause_kind_key(cause.kind),
                  cause_text(cause).c_str());
}

// A cause's line, or "NAME none" when there is none.
static void append_flat_cause_or_none(std::string *out, const std::string &name,
                                      const KernelExplanation &explanation, bool known,
                                      uint32_t cause)
{
    // The index is used only when the caller says it is known, so callers may pass whatever the
    // field holds.
    if (known)
        append_flat_cause(out, name, explanation.causes[cause]);
    else
        append_format(out, "%s none\n", name.c_str());
}

// A figure's line, or "NAME - UNIT" when there is none.
static void append_flat_figure(std::string *out, const std::string &name, bool known,
                               const std::string &value, const char *unit)
{
    // The caller formats the value before knowing whether it will be used; when it is not known
    // the text is simply dropped and the unit stays, so the line keeps its three fields.
    append_format(out, "%s %s %s\n", name.c_str(), known ? value.c_str() : "-", unit);
}

// The wait the verdict followed, the stack, the console messages and the thread's move to
// another CPU: the same names for every period, "-" or none where a period has no such thing.
static void append_flat_chain(std::string *out, const KernelExplanation &explanation,
                              const KernelExplained &item, const std::string &name)
{
    // All the wait's lines hang on this flag. The further flags of the wait are combined with it
    // below, because they mean something only if the verdict was a wait.
    const bool waited = item.explained && item.verdict.kind == VERDICT_WAITED;
    const KernelWait &wait = item.wait;
    append_flat_figure(out, name + "-wait", waited, json_us(static_cast<int64_t>(wait.ns)), "us");
    append_flat_cause_or_none(out, name + "-waker", explanation, waited, wait.waker);
    append_flat_figure(out, name + "-waker-cpu", waited, std::to_string(wait.waker_cpu), "cpu");
    append_flat_figure(out, name + "-waker-woken-after", waited && wait.waker_woken,
                       json_us(static_cast<int64_t>(wait.waker_woken_after_ns)), "us");
    append_flat_cause_or_none(out, name + "-waker-woken-by", explanation,
                              waited && wait.waker_woken_by_known, wait.waker_woken_by);
    append_flat_figure(out, name + "-waker-woken-cpu", waited && wait.waker_woken_by_known,
                       std::to_string(wait.waker_woken_cpu), "cpu");
    append_flat_cause_or_none(out, name + "-held-off-by", explanation, waited && wait.held_off,
                              wait.holder);
    append_flat_figure(out, name + "-held", waited && wait.held_off,
                       json_us(static_cast<int64_t>(wait.held_ns)), "us");
    std::string stack;
    // The frames are separated by one space, without the arrows of the text form, and each is
    // escaped on its own.
    for (size_t i = 0; i < item.stack.size(); i++)
        stack += (i == 0 ? "" : " ") + text_printable(item.stack[i]);
    append_format(out, "%s-stack %s\n", name.c_str(), stack.empty() ? "-" : stack.c_str());
    // An explained period without console messages gives 0, while the dash is kept for a period
    // that is not explained.
    append_flat_figure(out, name + "-console-messages", item.explained,
                       std::to_string(item.console_messages), "messages");
    const bool moved = item.explained && item.migrated;
    // The two ends of a move are known separately: when the trace does not show where the thread
    // ran before, this line has a dash and the next still names the CPU it moved to.
    append_flat_figure(out, name + "-moved-from-cpu", moved && item.migration.from_cpu >= 0,
                       std::to_string(item.migration.from_cpu), "cpu");
    append_flat_figure(out, name + "-moved-to-cpu", moved, std::to_string(item.migration.to_cpu),
                       "cpu");
}

// Writes a period as a group of lines with a common numbered prefix, so the second period's jitter
// of 320 us reads "kernel-period-2-jitter 320 us".
static void append_flat_period(std::string *out, const KernelExplanation &explanation,
                               const KernelExplained &item, size_t number)
{
    const KernelPeriod &period = explanation.periods[item.period];
    const std::string name = "kernel-period-" + std::to_string(number);
    append_format(out, "%s-line %zu line\n", name.c_str(), period.line);
    append_format(out, "%s-jitter %d us\n", name.c_str(), item.jitter_us);
    append_format(out, "%s-exec %d us\n", name.c_str(), item.exec_us);
    append_format(out, "%s-explained %s\n", name.c_str(), item.explained ? "pass" : "fail");
    // The same names are written as for an explained period, with dashes for the values, so a
    // reader finds each line either way. The cause is "-" here, whereas an explained period
    // without a cause has "none".
    if (!item.explained) {
        for (const char *figure : {"lateness", "cause-time"})
            append_format(out, "%s-%s - us\n", name.c_str(), figure);
        append_format(out, "%s-stage -\n%s-cause -\n", name.c_str(), name.c_str());
        append_flat_chain(out, explanation, item, name);
        return;
    }
    const KernelVerdict &verdict = item.verdict;
    const KernelStageTime &stage = period.stages[verdict.stage];
    append_format(out, "%s-lateness %s us\n", name.c_str(), json_us(period.lateness_ns).c_str());
    append_format(out, "%s-cause-time %s us\n", name.c_str(), json_us(verdict.ns).c_str());
    // As in the JSON, a verdict with no time names no stage and gets a dash.
    append_format(out, "%s-stage %s\n", name.c_str(),
                  verdict.ns > 0 ? kernel_stage_key(stage.kind, stage.transfer).c_str() : "-");
    append_flat_cause_or_none(out, name + "-cause", explanation, verdict.has_cause, verdict.cause);
    append_flat_chain(out, explanation, item, name);
}

// Writes the flat form: the figures of the whole trace, then the periods, then the causes. The
// typical stages and the list of tasks over the whole run are not part of it.
std::string kernel_explanation_flat(const KernelExplanation &explanation)
{
    std::string out = "kernel-trace-support pass\n";
    append_format(&out, "kernel-events %zu events\n", explanation.events);
    append_format(&out, "kernel-lost-events %" PRId64 " events\n", explanation.lost_events);
    append_format(&out, "kernel-lost-gaps %zu gaps\n", explanation.loss_gaps);
    append_format(&out, "kernel-lost-uncounted-gaps %zu gaps\n", explanation.uncounted_loss_gaps);
    append_format(&out, "kernel-matched %zu lines\n", explanation.matching.matched);
    append_format(&out, "kernel-typical-lateness %s us\n",
                  json_us(explanation.typical_lateness_ns).c_str());
    // The count comes before the numbered groups, so a reader knows how far to go; the numbers
    // start at 1 and follow the order of the vector.
    append_format(&out, "kernel-periods %zu periods\n", explanation.explained.size());
    for (size_t i = 0; i < explanation.explained.size(); i++)
        append_flat_period(&out, explanation, explanation.explained[i], i + 1);
    append_format(&out, "kernel-causes %zu causes\n", explanation.explained_causes.size());
    for (size_t i = 0; i < explanation.explained_causes.size(); i++) {
        const KernelCauseTotal &total = explanation.explained_causes[i];
        const std::string name = "kernel-cause-" + std::to_string(i + 1);
        // The bare numbered name carries the cause itself, and its figures follow under the same
        // name with a suffix. The times of a process's single threads are left to the other two
        // forms.
        append_flat_cause(&out, name, explanation.causes[total.cause]);
        append_format(&out, "%s-time %s us\n", name.c_str(),
                      json_us(static_cast<int64_t>(total.ns)).c_str());
        append_format(&out, "%s-periods %zu periods\n", name.c_str(), total.periods_hit);
        append_format(&out, "%s-verdicts %zu verdicts\n", name.c_str(), total.verdicts);
    }
    return out;
}
