// The kernel's lines of the flat form: the explanation, a snapshot's coverage, a soak's verdicts.
#include "output/flat_output.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "output/kernel_labels.hpp"
#include "output/text_format.hpp"

// "NAME KIND LABEL": a cause as one flat line that `read -r name kind label` splits.
static void append_flat_cause(std::string *out, const std::string &name, const KernelCause &cause)
{
    // The label goes last because `read` gives its last variable the rest of the line, so a label
    // with spaces stays whole. A field added after it would be read as part of the label.
    append_format(out, "%s %s %s\n", name.c_str(), kernel_cause_kind_key(cause.kind),
                  kernel_cause_text(cause).c_str());
}

// A cause's line, or "NAME none" when there is none.
static void append_flat_cause_or_none(std::string *out, const std::string &name,
                                      const KernelExplanation &explanation, bool known,
                                      uint32_t cause)
{
    // The index is used only when `known` is set, so callers may pass whatever the field holds for
    // a fact that is absent; the causes are not touched then.
    if (known)
        append_flat_cause(out, name, explanation.causes[cause]);
    else
        append_format(out, "%s none\n", name.c_str());
}

// A figure's line, or "NAME - UNIT" when there is none.
static void append_flat_figure(std::string *out, const std::string &name, bool known,
                               const std::string &value, const char *unit)
{
    // The unit is written even without a value, so the line keeps its three fields:
    // "kernel-period-1-wait - us". Callers build `value` before the call in both cases, so it must
    // come from a field that can be converted whether or not it means anything.
    append_format(out, "%s %s %s\n", name.c_str(), known ? value.c_str() : "-", unit);
}

// The wait the verdict followed, the stack, the console messages and the thread's move to
// another CPU: the same names for every period, "-" or none where a period has no such thing.
static void append_flat_chain(std::string *out, const KernelExplanation &explanation,
                              const KernelExplained &item, const std::string &name)
{
    // This flag guards each line taken from `item.wait` below. The verdict's kind counts only for
    // an explained period, so `explained` is tested first, and the unexplained branch of
    // append_flat_period can call this function as well.
    const bool waited = item.explained && item.verdict.kind == VERDICT_WAITED;
    const KernelWait &wait = item.wait;
    append_flat_figure(out, name + "-wait", waited,
                       kernel_us_value(static_cast<int64_t>(wait.ns)), "us");
    // A followed wait has no separate flag for its waker: once `waited` is true, `wait.waker` must
    // be a valid index into the causes.
    append_flat_cause_or_none(out, name + "-waker", explanation, waited, wait.waker);
    append_flat_figure(out, name + "-waker-cpu", waited, std::to_string(wait.waker_cpu), "cpu");
    // When the waker was woken and who woke it have separate flags, so a period can show a time
    // here and still "none" for "-waker-woken-by".
    append_flat_figure(out, name + "-waker-woken-after", waited && wait.waker_woken,
                       kernel_us_value(static_cast<int64_t>(wait.waker_woken_after_ns)), "us");
    append_flat_cause_or_none(out, name + "-waker-woken-by", explanation,
                              waited && wait.waker_woken_by_known, wait.waker_woken_by);
    append_flat_figure(out, name + "-waker-woken-cpu", waited && wait.waker_woken_by_known,
                       std::to_string(wait.waker_woken_cpu), "cpu");
    // The holder and its time share the one flag `held_off`: the two lines show a cause and a
    // figure together, or "none" and "-" together.
    append_flat_cause_or_none(out, name + "-held-off-by", explanation, waited && wait.held_off,
                              wait.holder);
    append_flat_figure(out, name + "-held", waited && wait.held_off,
                       kernel_us_value(static_cast<int64_t>(wait.held_ns)), "us");
    std::string stack;
    // Frames are joined by single spaces in the order of the list, so "a" and "b" become "a b".
    // This does not depend on `explained`; only an empty result prints "-".
    for (size_t i = 0; i < item.stack.size(); i++)
        stack += (i == 0 ? "" : " ") + text_printable(item.stack[i]);
    append_format(out, "%s-stack %s\n", name.c_str(), stack.empty() ? "-" : stack.c_str());
    // An explained period without messages prints 0; "-" is kept for a period that is not
    // explained.
    append_flat_figure(out, name + "-console-messages", item.explained,
                       std::to_string(item.console_messages), "messages");
    const bool moved = item.explained && item.migrated;
    // A negative `from_cpu` stands for an earlier CPU that is not known. This line then has "-"
    // while the next still names the CPU the thread moved to.
    append_flat_figure(out, name + "-moved-from-cpu", moved && item.migration.from_cpu >= 0,
                       std::to_string(item.migration.from_cpu), "cpu");
    append_flat_figure(out, name + "-moved-to-cpu", moved, std::to_string(item.migration.to_cpu),
                       "cpu");
}

// Writes one period under numbered names. Both branches must print the same names in the same
// order (lateness, cause-time, stage, cause, then the chain), so a line added to one needs its
// counterpart in the other. A cause reads "-" when the period is not explained and "none" when it
// is explained but has no cause.
static void append_flat_period(std::string *out, const KernelExplanation &explanation,
                               const KernelExplained &item, size_t number)
{
    // Two numbers are in play: `item.period` is the index into all periods, while `number` is the
    // place in the explained list. The first explained item may refer to periods[41] and is still
    // named "kernel-period-1".
    const KernelPeriod &period = explanation.periods[item.period];
    const std::string name = "kernel-period-" + std::to_string(number);
    append_format(out, "%s-line %zu line\n", name.c_str(), period.line);
    append_format(out, "%s-jitter %d us\n", name.c_str(), item.jitter_us);
    append_format(out, "%s-exec %d us\n", name.c_str(), item.exec_us);
    append_format(out, "%s-explained %s\n", name.c_str(), item.explained ? "pass" : "fail");
    // This branch returns before the verdict's stage is looked up, so an unexplained period needs
    // no valid stage index and may have no stages.
    if (!item.explained) {
        for (const char *figure : {"lateness", "cause-time"})
            append_format(out, "%s-%s - us\n", name.c_str(), figure);
        append_format(out, "%s-stage -\n%s-cause -\n", name.c_str(), name.c_str());
        append_flat_chain(out, explanation, item, name);
        return;
    }
    const KernelVerdict &verdict = item.verdict;
    // The reference is taken before `verdict.ns` is tested, so an explained period needs a valid
    // `verdict.stage` even when its time is 0 and the stage prints as "-".
    const KernelStageTime &stage = period.stages[verdict.stage];
    append_format(out, "%s-lateness %s us\n", name.c_str(),
                  kernel_us_value(period.lateness_ns).c_str());
    append_format(out, "%s-cause-time %s us\n", name.c_str(), kernel_us_value(verdict.ns).c_str());
    append_format(out, "%s-stage %s\n", name.c_str(),
                  verdict.ns > 0 ? kernel_stage_key(stage.kind, stage.transfer).c_str() : "-");
    append_flat_cause_or_none(out, name + "-cause", explanation, verdict.has_cause, verdict.cause);
    append_flat_chain(out, explanation, item, name);
}

// Writes the totals, then the periods, then the causes. The first line is a constant "pass":
// having an explanation to print is what it reports, and nothing in the explanation changes it.
std::string kernel_explanation_flat(const KernelExplanation &explanation)
{
    std::string out = "kernel-trace-support pass\n";
    append_format(&out, "kernel-events %zu events\n", explanation.events);
    append_format(&out, "kernel-lost-events %" PRId64 " events\n", explanation.lost_events);
    append_format(&out, "kernel-lost-gaps %zu gaps\n", explanation.loss_gaps);
    append_format(&out, "kernel-lost-uncounted-gaps %zu gaps\n", explanation.uncounted_loss_gaps);
    append_format(&out, "kernel-matched %zu lines\n", explanation.matching.matched);
    append_format(&out, "kernel-typical-lateness %s us\n",
                  kernel_us_value(explanation.typical_lateness_ns).c_str());
    append_format(&out, "kernel-periods %zu periods\n", explanation.explained.size());
    for (size_t i = 0; i < explanation.explained.size(); i++)
        append_flat_period(&out, explanation, explanation.explained[i], i + 1);
    append_format(&out, "kernel-causes %zu causes\n", explanation.explained_causes.size());
    // Each total refers to its cause by index into `explanation.causes`, but the printed number is
    // its place in this list. The cause's own line comes first, and its time, periods and verdicts
    // follow with the same "kernel-cause-N" prefix.
    for (size_t i = 0; i < explanation.explained_causes.size(); i++) {
        const KernelCauseTotal &total = explanation.explained_causes[i];
        const std::string name = "kernel-cause-" + std::to_string(i + 1);
        append_flat_cause(&out, name, explanation.causes[total.cause]);
        append_format(&out, "%s-time %s us\n", name.c_str(),
                      kernel_us_value(static_cast<int64_t>(total.ns)).c_str());
        append_format(&out, "%s-periods %zu periods\n", name.c_str(), total.periods_hit);
        append_format(&out, "%s-verdicts %zu verdicts\n", name.c_str(), total.verdicts);
    }
    return out;
}

// The names are fixed and no line is left out. Whether the snapshot and the CSV agree is written
// as "pass" or "fail", in the form of the report's other checks.
std::string kernel_snapshot_flat(const KernelSnapshot &snapshot)
{
    std::string out;
    append_format(&out, "kernel-snapshot-kept-line %zu line\n", snapshot.kept_line);
    append_format(&out, "kernel-snapshot-first-line %zu line\n", snapshot.first_line);
    append_format(&out, "kernel-snapshot-whole-periods %zu periods\n", snapshot.whole_periods);
    append_format(&out, "kernel-snapshot-kept %s us\n",
                  kernel_us_value(static_cast<int64_t>(snapshot.kept_lat_ns)).c_str());
    append_format(&out, "kernel-snapshot-kernel-worst %s us\n",
                  kernel_us_value(static_cast<int64_t>(snapshot.run_worst_ns)).c_str());
    append_format(&out, "kernel-snapshot-csv-worst-line %zu line\n", snapshot.csv_worst_line);
    append_format(&out, "kernel-snapshot-csv-worst-lateness %s us\n",
                  kernel_us_value(snapshot.csv_worst_lateness_ns).c_str());
    append_format(&out, "kernel-snapshot-agree %s\n", snapshot.agree ? "pass" : "fail");
    return out;
}

std::string soak_kernel_flat(const SoakPopulation &population, const SoakKernel &kernel)
{
    std::string out;
    append_format(&out, "soak-kernel-snapshots %zu runs\n", kernel.runs.size());
    // The worst period of the whole soak is expected at index 0. Without it, for instance when the
    // list is empty or starts with an hour's period, the output ends after the snapshot count. The
    // test for an empty list has to come first, as periods[0] is read next.
    if (kernel.periods.empty() || !kernel.periods[0].whole_soak)
        return out;
    const SoakKernelPeriod &worst = kernel.periods[0];
    append_format(&out, "soak-kernel-worst-run %s\n",
                  soak_kernel_run_name(population, worst).c_str());
    append_format(&out, "soak-kernel-worst-line %zu line\n", worst.period.period.line);
    const KernelExplanation *explanation = nullptr;
    const KernelVerdict *verdict = soak_kernel_verdict_of(kernel, worst, &explanation);
    // A null verdict is a normal result here: the check reads "fail", the time becomes "-", and
    // the verdict's text is still printed below, so the names do not change.
    append_format(&out, "soak-kernel-worst-explained %s\n", verdict != nullptr ? "pass" : "fail");
    // Nanoseconds become microseconds with three decimals, which keeps each nanosecond: 12345
    // prints as 12.345.
    if (verdict != nullptr)
        append_format(&out, "soak-kernel-worst-cause-time %.3f us\n",
                      static_cast<double>(verdict->ns) / 1000.0);
    else
        out += "soak-kernel-worst-cause-time - us\n";
    append_format(&out, "soak-kernel-worst-verdict %s\n",
                  soak_kernel_verdict_text(kernel, worst).c_str());
    return out;
}
