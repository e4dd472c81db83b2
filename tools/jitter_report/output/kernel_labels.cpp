/*
 * Puts the stages, priorities, causes and verdicts of a kernel explanation into words. Small label
 * functions form the base, verdict_words picks a sentence by the kind of verdict, and
 * kernel_verdict_text adds what else happened in the period. The soak functions first find the
 * period a snapshot kept and then use the same sentences. Causes, periods and stages are referred
 * to by index, so an item only makes sense with the explanation it belongs to.
 */
#include "output/kernel_labels.hpp"

#include <algorithm>
#include <cstdio>

#include "output/text_format.hpp"
#include "read/soak_files.hpp"

// The two transfer stages carry the number in their key, so transfer 2 gives to_transfer_2 and
// transfer_2; the other stages ignore it.
std::string kernel_stage_key(KernelStageKind kind, uint8_t transfer)
{
    const std::string n = std::to_string(transfer);
    switch (kind) {
    case STAGE_TIMER_EXPIRY:
        return "timer_expiry";
    case STAGE_WAKE_UP:
        return "wake_up";
    case STAGE_TO_IOCTL:
        return "to_ioctl";
    case STAGE_TO_SUBMIT:
        return "to_submit";
    case STAGE_TO_START:
        return "to_start";
    case STAGE_TO_TRANSFER:
        return "to_transfer_" + n;
    case STAGE_TRANSFER:
        return "transfer_" + n;
    case STAGE_TO_DONE:
        return "to_done";
    case STAGE_TO_RETURN:
        return "to_return";
    case STAGE_TO_LINE:
        return "to_line";
    }
    // With no default in the switch, a compiler that warns about unhandled enum values can point
    // out a stage added later. This line serves values outside the cases.
    return "?";
}

// The wording for readers, mostly naming the two events a stage lies between. It must cover the
// same kinds as kernel_stage_key.
std::string kernel_stage_label(KernelStageKind kind, uint8_t transfer)
{
    const std::string n = std::to_string(transfer);
    switch (kind) {
    case STAGE_TIMER_EXPIRY:
        return "timer expiry";
    case STAGE_WAKE_UP:
        return "wake-up";
    case STAGE_TO_IOCTL:
        return "running -> ioctl";
    case STAGE_TO_SUBMIT:
        return "ioctl -> submit";
    case STAGE_TO_START:
        return "submit -> start";
    case STAGE_TO_TRANSFER:
        // The first transfer follows the start, and a later one follows another transfer: 1 gives
        // "start -> transfer 1", 2 gives "gap before transfer 2".
        return transfer == 1 ? "start -> transfer 1" : "gap before transfer " + n;
    case STAGE_TRANSFER:
        return "transfer " + n;
    case STAGE_TO_DONE:
        return "last transfer -> done";
    case STAGE_TO_RETURN:
        return "done -> return";
    case STAGE_TO_LINE:
        return "return -> trace line";
    }
    return "?";
}

// "RT 60", "nice 0", "DL" from a kernel priority.
static std::string priority_words(int32_t prio)
{
    // Linux counts downwards in urgency: deadline tasks lie below 0, real-time ones from 0 to 99,
    // and the others from 100 with nice 0 at 120. So 39 gives "RT 60" and 100 gives "nice -20".
    // The order of the tests matters, since a negative number would also pass the next one.
    if (prio < 0)
        return "DL";
    if (prio < 100)
        return "RT " + std::to_string(99 - prio);
    return "nice " + std::to_string(prio - 120);
}

std::string kernel_priority_label(int32_t prio)
{
    return "[" + priority_words(prio) + "]";
}

// A task's own priority, and the highest that priority inheritance gave it: "[RT 52, boosted to
// 55]", "[nice 0, boosted to RT 55]".
static std::string boosted_priority_label(const KernelCause &cause)
{
    // A lower number is a higher priority, so a boost that is not below the task's own number
    // raised nothing and is not mentioned.
    if (cause.boost_prio >= cause.prio)
        return kernel_priority_label(cause.prio);
    // "RT" is said once when both priorities are real-time: 47 boosted to 44 gives "[RT 52,
    // boosted to 55]". The boost needs no upper test, being below cause.prio here, but a negative
    // one is a deadline priority and needs its own word.
    const bool both_rt = cause.prio >= 0 && cause.prio < 100 && cause.boost_prio >= 0;
    return "[" + priority_words(cause.prio) + ", boosted to "
           + (both_rt ? std::to_string(99 - cause.boost_prio) : priority_words(cause.boost_prio))
           + "]";
}

// The pid tells apart tasks that share a name.
std::string kernel_task_name(const KernelCause &cause)
{
    return cause.name + ":" + std::to_string(cause.pid);
}

std::string kernel_cause_label(const KernelCause &cause)
{
    switch (cause.kind) {
    case CAUSE_TASK:
    case CAUSE_PROGRAM:
        return kernel_task_name(cause) + " " + boosted_priority_label(cause);
    case CAUSE_PROCESS:
        return "process " + kernel_task_name(cause) + " " + boosted_priority_label(cause);
    // A work item is shown by the task that ran it and the function it ran, with the plain
    // priority and no mention of a boost.
    case CAUSE_WORK:
        return kernel_task_name(cause) + " " + kernel_priority_label(cause.prio) + " "
               + cause.function;
    case CAUSE_IRQ:
        return "irq " + std::to_string(cause.number) + " " + cause.name;
    case CAUSE_SOFTIRQ:
        return "softirq " + cause.name;
    case CAUSE_IPI:
        return "IPI " + cause.name;
    case CAUSE_IDLE:
        return "idle";
    case CAUSE_UNKNOWN:
        return "unknown";
    }
    return "?";
}

// The conversion to double comes before the division, so the fraction is kept: 1500 ns gives 1.5.
double kernel_us_of(int64_t ns)
{
    return static_cast<double>(ns) / 1000.0;
}

std::string kernel_us_text(int64_t ns)
{
    // The buffer is large enough for any int64_t: the longest value has 16 digits before the
    // point, plus a sign and the decimals.
    char text[32];
    snprintf(text, sizeof text, "%.1f", kernel_us_of(ns));
    return text;
}

// Three decimals keep single nanoseconds, where kernel_us_text rounds to a tenth: 1234 ns gives
// 1.234 here and 1.2 there.
std::string kernel_us_value(int64_t ns)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", kernel_us_of(ns));
    return text;
}

const char *kernel_cause_kind_key(KernelCauseKind kind)
{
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

// A task names itself with any bytes, and an interrupt's name comes from its driver: in the text
// they are escaped as every label is (the JSON escapes them through json_string).
std::string kernel_cause_text(const KernelCause &cause)
{
    return text_printable(kernel_cause_label(cause));
}

// A stage is matched by kind and transfer number together, because one period can hold several
// transfers. The pointer leads into explanation.typical and is valid only while that vector is
// unchanged; without a match it is null.
const KernelTypicalStage *kernel_typical_of(const KernelExplanation &explanation,
                                             const KernelStageTime &stage)
{
    auto found = std::find_if(explanation.typical.begin(), explanation.typical.end(),
                              [&](const KernelTypicalStage &typical) {
                                  return typical.kind == stage.kind
                                         && typical.transfer == stage.transfer;
                              });
    return found != explanation.typical.end() ? &*found : nullptr;
}

int64_t kernel_unaccounted_ns(const KernelExplanation &explanation, const KernelStageTime &stage)
{
    // A stage without a typical counterpart counts as typically 0, so all its own time is excess.
    // With 80000 ns against a typical 65000 the result is 15000, and a stage faster than typical
    // gives 0, not a negative time.
    const KernelTypicalStage *typical = kernel_typical_of(explanation, stage);
    int64_t excess = stage.own_ns - (typical != nullptr ? typical->own_ns : 0);
    return excess > 0 ? excess : 0;
}

// "waited 315.2 us in transfer 2 for irq/187-3083000:151 [RT 50] on CPU 3, held off by
// hog:512 [RT 52] for 300.1 us", or, where nothing held the waker off, when and by what it was
// woken itself.
static std::string wait_text(const KernelExplanation &explanation, const KernelWait &wait,
                             const std::string &stage_label)
{
    std::string text = "waited " + kernel_us_text(static_cast<int64_t>(wait.ns)) + " us in "
                       + stage_label + " for " + kernel_cause_label(explanation.causes[wait.waker])
                       + " on CPU " + std::to_string(wait.waker_cpu);
    // A holder explains the wait by itself, so the sentence ends here and the waker's own wake-up
    // is told only when nothing held it off.
    if (wait.held_off)
        return text + ", held off by " + kernel_cause_label(explanation.causes[wait.holder])
               + " for " + kernel_us_text(static_cast<int64_t>(wait.held_ns)) + " us";
    if (!wait.waker_woken)
        return text;
    text += ", itself woken " + kernel_us_text(static_cast<int64_t>(wait.waker_woken_after_ns))
            + " us into the wait";
    // The time of the waker's wake-up can be known without its cause, and then the sentence stops
    // at the time.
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
    // A negative from_cpu means that the origin is unknown. CPU 0 is a real one, so the test has
    // to include it.
    return std::string("moved ")
           + (migration.from_cpu >= 0 ? "from CPU " + std::to_string(migration.from_cpu) + " "
                                      : "")
           + "to CPU " + std::to_string(migration.to_cpu);
}

static std::string verdict_words(const KernelExplanation &explanation, const KernelExplained &item)
{
    const KernelVerdict &verdict = item.verdict;
    // Returns before verdict.stage is used as an index, so a verdict of this kind needs no valid
    // stage.
    if (verdict.kind == VERDICT_NOTHING)
        return "nothing beyond the typical period";
    const KernelStageTime &stage = explanation.periods[item.period].stages[verdict.stage];
    const std::string stage_label = kernel_stage_label(stage.kind, stage.transfer);
    // This kind and the next two return before verdict.cause is looked up, as their sentences name
    // no cause.
    if (verdict.kind == VERDICT_UNACCOUNTED)
        return kernel_us_text(verdict.ns) + " us beyond the typical " + stage_label
               + " that no event accounts for";
    if (verdict.kind == VERDICT_CONSOLE)
        return "a console flood: " + console_words(item.console_messages) + ", "
               + kernel_us_text(verdict.ns) + " us beyond the typical " + stage_label;
    if (verdict.kind == VERDICT_MIGRATED)
        return migration_words(item.migration) + ", " + kernel_us_text(verdict.ns)
               + " us beyond the typical " + stage_label;
    const KernelCause &cause = explanation.causes[verdict.cause];
    const std::string label = kernel_cause_label(cause);
    // "mostly during" tells the reader that the time is spread over several stages and only one of
    // them is named.
    std::string time = kernel_us_text(verdict.ns)
                       + (verdict.in_one_stage ? " us during " : " us, mostly during ")
                       + stage_label;
    // Adds the threads' shares in brackets, the last one closing them: two threads give "(threads
    // a:1 20.0 us, b:2 10.0 us)". Without threads nothing is added.
    for (size_t i = 0; i < verdict.threads.size(); i++)
        time += (i == 0 ? " (threads " : ", ")
                + kernel_task_name(explanation.causes[verdict.threads[i].cause]) + " "
                + kernel_us_text(static_cast<int64_t>(verdict.threads[i].ns))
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
        return kernel_task_name(cause) + " " + kernel_priority_label(cause.prio) + " ran "
               + cause.function + " for " + time;
    // This sentence takes its causes and times from item.wait, not from the label and time
    // prepared above.
    case VERDICT_WAITED:
        return wait_text(explanation, item.wait, stage_label);
    // Any other kind still gets a sentence with its cause and time, without saying how the cause
    // delayed the thread.
    default:
        return label + " for " + time;
    }
}

// The verdict, then where in the kernel its task was: ", in zap_pte_range <- unmap_page_range",
// and the kernel's printing to its consoles in the period, when the verdict is not that itself.
std::string kernel_verdict_text(const KernelExplanation &explanation, const KernelExplained &item)
{
    // The additions follow in a fixed order: console flood, move to another CPU, stack. A verdict
    // of nothing gets neither of the first two.
    std::string text = verdict_words(explanation, item);
    if (item.console_messages > 0 && item.verdict.kind != VERDICT_CONSOLE
        && item.verdict.kind != VERDICT_NOTHING)
        text += ", during a console flood (" + console_words(item.console_messages) + ")";
    // The move is told here as a side fact; when it is the verdict itself, verdict_words has
    // already described it.
    if (item.migrated && item.verdict.kind != VERDICT_MIGRATED
        && item.verdict.kind != VERDICT_NOTHING)
        text += ", the thread " + migration_words(item.migration);
    for (size_t i = 0; i < item.stack.size(); i++)
        text += (i == 0 ? ", in " : " <- ") + item.stack[i];
    return text;
}

std::string kernel_unexplained_text(const KernelPeriod &period)
{
    // A negative count marks a loss of unknown size, so no number is printed for it.
    return period.lost_events < 0
               ? "not explained: events lost (the kernel did not count them)"
               : "not explained: " + std::to_string(period.lost_events) + " events lost";
}

// The explained item of the snapshot's kept period.
static const KernelExplained *kept_item(const SoakKernelRun &run)
{
    // The snapshot names its period by trace line, while an item holds an index into the periods,
    // so the lines are compared through that index. The result points into the run, and is null
    // when no item has that line.
    const KernelExplanation &explanation = run.explanation;
    auto found = std::find_if(explanation.explained.begin(), explanation.explained.end(),
                              [&](const KernelExplained &item) {
                                  return explanation.periods[item.period].line
                                         == run.snapshot.kept_line;
                              });
    return found != explanation.explained.end() ? &*found : nullptr;
}

std::string soak_kernel_run_name(const SoakPopulation &population, const SoakKernelPeriod &period)
{
    // The folder is named after the number in the run's entry, which need not equal the index held
    // by the period.
    return soak_run_folder(population.runs[period.period.run].entry.number);
}

// The verdict on a period, or why there is none.
std::string soak_kernel_verdict_text(const SoakKernel &kernel, const SoakKernelPeriod &period)
{
    // kernel_run is used as an index only when a snapshot was kept. The NOT_KEPT case below
    // therefore must not touch run, which is null there.
    const SoakKernelRun *run =
        period.state == SOAK_KERNEL_NOT_KEPT ? nullptr : &kernel.runs[period.kernel_run];
    switch (period.state) {
    case SOAK_KERNEL_EXPLAINED: {
        const KernelExplained *item = kept_item(*run);
        // A missing item and one that was found but not explained give the same answer.
        if (item == nullptr || !item->explained)
            return "not explained: events lost around it";
        return kernel_verdict_text(run->explanation, *item);
    }
    case SOAK_KERNEL_NOT_KEPT:
        return "no snapshot kept (its run was not among the kept)";
    case SOAK_KERNEL_OTHER_PERIOD:
        return "its run's snapshot kept line " + std::to_string(run->snapshot.kept_line)
               + ", not this one";
    // Leaves the switch for the last line, which gives the run's own error as the reason, made
    // printable first.
    case SOAK_KERNEL_REFUSED:
        break;
    }
    return "not explained: " + text_printable(run->error);
}

// The verdict's figure and cause, where the period is explained.
const KernelVerdict *soak_kernel_verdict_of(const SoakKernel &kernel,
                                           const SoakKernelPeriod &period,
                                           const KernelExplanation **explanation)
{
    // Returning here leaves *explanation unchanged, so the caller must test the result before
    // using it.
    if (period.state != SOAK_KERNEL_EXPLAINED)
        return nullptr;
    const SoakKernelRun &run = kernel.runs[period.kernel_run];
    const KernelExplained *item = kept_item(run);
    *explanation = &run.explanation;
    // The result can still be null after *explanation was set. A verdict that is returned belongs
    // to kernel and lives no longer than it.
    return item != nullptr && item->explained ? &item->verdict : nullptr;
}
