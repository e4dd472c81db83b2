/*
 * Words the flight recorder's verdicts on a soak's worst period and on its hours' worst, as text,
 * as a JSON member and as flat lines. The text and JSON forms walk kernel.periods, while the flat
 * form takes its first entry alone. Each period holds two indexes: period.run leads into
 * population.runs for the folder name, kernel_run into kernel.runs for the snapshot and its
 * explanation. Neither is checked here, so the population and the kernel data must come from the
 * same soak. The wording comes from one helper, so the three forms give the same reason for the
 * same period.
 */
#include "output/soak_kernel_output.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "output/json_output.hpp"
#include "output/kernel_labels.hpp"
#include "output/kernel_output.hpp"
#include "output/text_format.hpp"

// Indexed directly by a period's state, so the order must follow the values of the SOAK_KERNEL_*
// states, and a new state needs its key here.
static const char *const k_state_keys[] = {"explained", "not_kept", "other_period", "refused"};

// The explained item of the snapshot's kept period.
static const KernelExplained *kept_item(const SoakKernelRun &run)
{
    // An explained item holds only an index into explanation.periods; the trace line found there
    // is what ties it to the snapshot. The pointer returned leads into run and lives no longer
    // than it does.
    const KernelExplanation &explanation = run.explanation;
    auto found = std::find_if(explanation.explained.begin(), explanation.explained.end(),
                              [&](const KernelExplained &item) {
                                  return explanation.periods[item.period].line
                                         == run.snapshot.kept_line;
                              });
    // Null when no explained item is of the kept line, which both callers must test.
    return found != explanation.explained.end() ? &*found : nullptr;
}

static std::string run_name(const SoakPopulation &population, const SoakKernelPeriod &period)
{
    // The folder takes the entry's number in the manifest, not the run's index in the vector.
    return soak_run_folder(population.runs[period.period.run].entry.number);
}

// The verdict on a period, or why there is none.
static std::string verdict_words(const SoakKernel &kernel, const SoakKernelPeriod &period)
{
    // A period that was not kept has no snapshot run to follow, so kernel_run is not read for it.
    // The pointer is then null, and that case below must not use it.
    const SoakKernelRun *run =
        period.state == SOAK_KERNEL_NOT_KEPT ? nullptr : &kernel.runs[period.kernel_run];
    switch (period.state) {
    case SOAK_KERNEL_EXPLAINED: {
        const KernelExplained *item = kept_item(*run);
        // A missing item and one marked as not explained get the same words.
        if (item == nullptr || !item->explained)
            return "not explained: events lost around it";
        return kernel_verdict_text(run->explanation, *item);
    }
    case SOAK_KERNEL_NOT_KEPT:
        return "no snapshot kept (its run was not among the kept)";
    case SOAK_KERNEL_OTHER_PERIOD:
        // The snapshot exists but is of another period of the same run, so the line it did keep is
        // named.
        return "its run's snapshot kept line " + std::to_string(run->snapshot.kept_line)
               + ", not this one";
    case SOAK_KERNEL_REFUSED:
        break;
    }
    // Reached for a refused snapshot, whose error says why; run is not null here, since only the
    // not-kept state leaves it so.
    return "not explained: " + text_printable(run->error);
}

// The verdict's figure and cause, where the period is explained.
static const KernelVerdict *verdict_of(const SoakKernel &kernel, const SoakKernelPeriod &period,
                                       const KernelExplanation **explanation)
{
    // Returns before *explanation is written, so callers start it at null and read it only when
    // the verdict returned is not null.
    if (period.state != SOAK_KERNEL_EXPLAINED)
        return nullptr;
    const SoakKernelRun &run = kernel.runs[period.kernel_run];
    const KernelExplained *item = kept_item(run);
    *explanation = &run.explanation;
    return item != nullptr && item->explained ? &item->verdict : nullptr;
}

std::string soak_kernel_text(const SoakPopulation &population, const SoakKernel &kernel)
{
    std::string out;
    // A run whose snapshot was refused is counted too, as it also has its entry in kernel.runs.
    append_format(&out, "\nkernel verdicts  from the flight recorder's snapshots of %zu kept runs\n",
                  kernel.runs.size());
    for (const SoakKernelPeriod &period : kernel.periods) {
        // The longest scope is "hour " and the 20 digits of the largest 64-bit hour, 26 bytes with
        // the terminator.
        char scope[32];
        if (period.whole_soak)
            snprintf(scope, sizeof scope, "soak worst");
        else
            snprintf(scope, sizeof scope, "hour %" PRIu64, period.hour);
        append_format(&out, "  %-14s %s line %zu, lateness %" PRId64 " us: %s\n", scope,
                      run_name(population, period).c_str(), period.period.period.line,
                      period.period.period.value_us, verdict_words(kernel, period).c_str());
    }
    return out;
}

std::string soak_kernel_json_member(const SoakPopulation &population, const SoakKernel &kernel)
{
    std::string out = "  \"soak_kernel\": {\n";
    append_format(&out, "    \"snapshots\": %zu,\n    \"periods\": [", kernel.runs.size());
    for (size_t i = 0; i < kernel.periods.size(); i++) {
        const SoakKernelPeriod &period = kernel.periods[i];
        append_format(&out, "%s\n      {\"scope\": \"%s\", ", i == 0 ? "" : ",",
                      period.whole_soak ? "soak" : "hour");
        // The key "hour" is left out for the soak's worst, which belongs to no hour in this form.
        if (!period.whole_soak)
            append_format(&out, "\"hour\": %" PRIu64 ", ", period.hour);
        append_format(&out, "\"run\": %s, \"line\": %zu, \"lateness_us\": %" PRId64
                            ", \"state\": \"%s\", \"verdict\": %s",
                      json_string(run_name(population, period)).c_str(),
                      period.period.period.line, period.period.period.value_us,
                      k_state_keys[period.state],
                      json_string(verdict_words(kernel, period)).c_str());
        const KernelExplanation *explanation = nullptr;
        const KernelVerdict *verdict = verdict_of(kernel, period, &explanation);
        // verdict->cause is used as an index into causes only when has_cause says there is one.
        // The time goes from nanoseconds to microseconds: 1234567 ns is written as 1234.567.
        if (verdict != nullptr && verdict->has_cause)
            append_format(&out, ", \"cause\": %s, \"cause_us\": %.3f",
                          json_string(kernel_cause_label(explanation->causes[verdict->cause]))
                              .c_str(),
                          static_cast<double>(verdict->ns) / 1000.0);
        out += "}";
    }
    out += "\n    ]\n  }";
    return out;
}

std::string soak_kernel_flat(const SoakPopulation &population, const SoakKernel &kernel)
{
    std::string out;
    append_format(&out, "soak-kernel-snapshots %zu runs\n", kernel.runs.size());
    // The soak's worst is looked for in the first place only. Without it there, the count of
    // snapshots is the whole output.
    if (kernel.periods.empty() || !kernel.periods[0].whole_soak)
        return out;
    const SoakKernelPeriod &worst = kernel.periods[0];
    append_format(&out, "soak-kernel-worst-run %s\n", run_name(population, worst).c_str());
    append_format(&out, "soak-kernel-worst-line %zu line\n", worst.period.period.line);
    const KernelExplanation *explanation = nullptr;
    const KernelVerdict *verdict = verdict_of(kernel, worst, &explanation);
    // Here "pass" means that the period was explained, not that it met a limit.
    append_format(&out, "soak-kernel-worst-explained %s\n", verdict != nullptr ? "pass" : "fail");
    // The line is written in both cases, with "-" for the figure when there is no verdict, so its
    // name is there whenever a worst period is.
    if (verdict != nullptr)
        append_format(&out, "soak-kernel-worst-cause-time %.3f us\n",
                      static_cast<double>(verdict->ns) / 1000.0);
    else
        out += "soak-kernel-worst-cause-time - us\n";
    append_format(&out, "soak-kernel-worst-verdict %s\n", verdict_words(kernel, worst).c_str());
    return out;
}
