// The kernel's members of the JSON: the explanation, a snapshot's coverage, a soak's verdicts.
#include "output/json_output.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "output/kernel_labels.hpp"
#include "output/text_format.hpp"

// A task's scheduling class and priority as chrt gives it; the events carry no policy, so FIFO
// and RR are both "rt".
static void append_json_priority(std::string *out, int32_t prio)
{
    // The events use the kernel's inverted scale, where a lower number is more urgent: below 0 is
    // deadline, 0 to 99 real-time, 100 and up normal. So 9 gives rt priority 90, 120 gives nice 0
    // and 100 gives nice -20. Each branch starts with ", " because the text follows a member
    // already written.
    if (prio < 0)
        *out += ", \"class\": \"deadline\"";
    else if (prio < 100)
        append_format(out, ", \"class\": \"rt\", \"priority\": %d", 99 - prio);
    else
        append_format(out, ", \"class\": \"normal\", \"nice\": %d", prio - 120);
}

// Returns a complete JSON object, so callers can place it wherever a value is allowed. The kind
// and label are there for each cause; the members after them depend on the kind, and a reader has
// to check "kind" before relying on them.
static std::string cause_json(const KernelCause &cause)
{
    std::string out = std::string("{\"kind\": \"") + kernel_cause_kind_key(cause.kind) + "\"";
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
            // A lower number is a higher priority, so the test above holds only for a real boost;
            // with equal values the "boosted" member is left out.
            std::string boost;
            append_json_priority(&boost, cause.boost_prio);
            // The helper's text starts with ", ", which would be invalid right after the brace, so
            // the first two characters are dropped. A boost from 120 to 9 gives "boosted":
            // {"class": "rt", "priority": 90}. Any change to the helper's separator has to be made
            // here too.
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
    // The remaining kinds have no details of their own and keep just the kind and label.
    default:
        break;
    }
    return out + "}";
}

// An empty stack gives "[]" and not null, so a reader can loop over it without a test. Frames stay
// separate strings here, where the flat form joins them with spaces.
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
    // The time is left in whole nanoseconds, unlike the "us" members elsewhere. A negative
    // `from_cpu` has to become null, or it would read as a CPU number.
    return "{\"ns\": " + std::to_string(migration.ts_ns) + ", \"from_cpu\": "
           + (migration.from_cpu >= 0 ? std::to_string(migration.from_cpu) : "null")
           + ", \"to_cpu\": " + std::to_string(migration.to_cpu) + "}";
}

// The wait a VERDICT_WAITED verdict followed; null for the others.
static std::string wait_json(const KernelExplanation &explanation, const KernelExplained &item)
{
    // Only the verdict's kind is tested, not `explained`. That holds because append_json_period
    // calls this in its explained branch alone; a new caller has to make that test itself.
    if (item.verdict.kind != VERDICT_WAITED)
        return "null";
    const KernelWait &wait = item.wait;
    std::string out = "{\"us\": " + kernel_us_value(static_cast<int64_t>(wait.ns));
    out += ", \"waker\": " + cause_json(explanation.causes[wait.waker]);
    append_format(&out, ", \"waker_cpu\": %u", static_cast<unsigned>(wait.waker_cpu));
    out += ", \"waker_woken_after_us\": "
           + (wait.waker_woken ? kernel_us_value(static_cast<int64_t>(wait.waker_woken_after_ns))
                               : std::string("null"));
    // "waker_woken_by" and "waker_woken_cpu" depend on the same flag and are set or null together.
    // "waker_woken_after_us" has its own flag, so it can hold a time while these two are null.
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
    // Without a holder the time is 0, not null as for the other absent facts and not "-" as in the
    // flat form. A reader tells the case by "held_off_by" being null.
    out += ", \"held_us\": "
           + kernel_us_value(static_cast<int64_t>(wait.held_off ? wait.held_ns : 0));
    return out + "}";
}

// ", \"threads\": [...]" of a process's cause: each thread as a cause, with its time.
static std::string json_threads(const KernelExplanation &explanation,
                                const std::vector<KernelShare> &threads)
{
    // Without threads the whole member is left out instead of written as an empty array. The text
    // brings its own leading comma, so it can be added after the last member of an open object
    // whether or not it is empty.
    if (threads.empty())
        return "";
    std::string out = ", \"threads\": [";
    for (size_t i = 0; i < threads.size(); i++)
        append_format(&out, "%s{\"cause\": %s, \"us\": %s}", i == 0 ? "" : ", ",
                      cause_json(explanation.causes[threads[i].cause]).c_str(),
                      kernel_us_value(static_cast<int64_t>(threads[i].ns)).c_str());
    return out + "]";
}

// Writes one array of totals under `key`. `with_switches` chooses the member that differs:
// "switch_ins" for the tasks of the run, "verdicts" for the causes of the explained periods. No
// comma or newline follows the closing bracket; the caller adds what its place needs.
static void append_json_totals(std::string *out, const char *key,
                               const KernelExplanation &explanation,
                               const std::vector<KernelCauseTotal> &totals, bool with_switches)
{
    append_format(out, "    \"%s\": [", key);
    for (size_t i = 0; i < totals.size(); i++) {
        const KernelCauseTotal &total = totals[i];
        // Each entry begins with its own newline, after a comma for all but the first. The object
        // stays open here so that the count and the threads can still be added. An empty list
        // therefore closes as "[]" on one line.
        append_format(out, "%s\n      {\"cause\": %s, \"periods_hit\": %zu, \"us\": %s",
                      i == 0 ? "" : ",", cause_json(explanation.causes[total.cause]).c_str(),
                      total.periods_hit, kernel_us_value(static_cast<int64_t>(total.ns)).c_str());
        if (with_switches)
            append_format(out, ", \"switch_ins\": %zu", total.switch_ins);
        else
            append_format(out, ", \"verdicts\": %zu", total.verdicts);
        *out += json_threads(explanation, total.threads) + "}";
    }
    *out += totals.empty() ? "]" : "\n    ]";
}

static void append_json_stage(std::string *out, const KernelExplanation &explanation,
                              const KernelStageTime &stage, bool last)
{
    // A stage without a typical counterpart counts as having a typical time of 0, so its whole
    // time shows up as the difference. A stage of 50000 ns against a typical 12000 ns differs by
    // 38000 ns; with no typical it differs by 50000. A stage shorter than usual gives a negative
    // difference.
    const KernelTypicalStage *typical = kernel_typical_of(explanation, stage);
    int64_t typical_ns = typical != nullptr ? typical->ns : 0;
    // A stage that was not seen is written too, with "seen" false, so the array has one entry for
    // each stage of the period.
    append_format(out, "          {\"stage\": \"%s\", \"seen\": %s, \"cpu\": %u, \"us\": %s, ",
                  kernel_stage_key(stage.kind, stage.transfer).c_str(),
                  stage.seen ? "true" : "false", stage.cpu, kernel_us_value(stage.ns).c_str());
    append_format(out, "\"typical_us\": %s, \"diff_us\": %s, \"own_us\": %s, ",
                  kernel_us_value(typical_ns).c_str(),
                  kernel_us_value(stage.ns - typical_ns).c_str(),
                  kernel_us_value(stage.own_ns).c_str());
    append_format(out, "\"unaccounted_us\": %s, \"asleep_us\": %s, \"others\": [",
                  kernel_us_value(kernel_unaccounted_ns(explanation, stage)).c_str(),
                  kernel_us_value(static_cast<int64_t>(stage.blocked_ns)).c_str());
    for (size_t i = 0; i < stage.others.size(); i++)
        append_format(out, "%s{\"cause\": %s, \"us\": %s}", i == 0 ? "" : ", ",
                      cause_json(explanation.causes[stage.others[i].cause]).c_str(),
                      kernel_us_value(static_cast<int64_t>(stage.others[i].ns)).c_str());
    append_format(out, "]}%s\n", last ? "" : ",");
}

// Writes one period as an object with the same members whether or not it is explained: without an
// explanation the verdict is null, the stages are an empty array and "not_explained" holds the
// reason. `last` leaves out the comma that JSON does not allow after the final entry.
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
    // json_string brings its own quotes, so the format has none around the reason; that lets null
    // be written bare and not as the string "null".
    append_format(out, "        \"explained\": %s,\n        \"not_explained\": %s,\n",
                  item.explained ? "true" : "false",
                  item.explained ? "null" : json_string(kernel_unexplained_text(period)).c_str());
    // A negative count means that the number of lost events is not known and becomes null; 0 is a
    // real count and is written as such.
    if (period.lost_events < 0)
        *out += "        \"lost_events\": null,\n";
    else
        append_format(out, "        \"lost_events\": %" PRId64 ",\n", period.lost_events);
    append_format(out, "        \"deadline_ns\": %llu,\n        \"deadline_estimated\": %s,\n",
                  static_cast<unsigned long long>(period.deadline_ns),
                  period.deadline_estimated ? "true" : "false");
    // The lateness is written for an unexplained period as well, where the flat form prints "-".
    append_format(out, "        \"lateness_us\": %s,\n",
                  kernel_us_value(period.lateness_ns).c_str());
    if (!item.explained) {
        *out += "        \"verdict\": null,\n        \"stages\": []\n";
    } else {
        const KernelVerdict &verdict = item.verdict;
        // As in the flat form, the stage is looked up before its time is tested, so an explained
        // period must have a valid stage index even if the verdict's time is 0.
        const KernelStageTime &stage = period.stages[verdict.stage];
        // The quotes are part of the value here, since the format below takes either a quoted key
        // or a bare null.
        std::string stage_key = verdict.ns > 0
                                    ? "\"" + kernel_stage_key(stage.kind, stage.transfer) + "\""
                                    : "null";
        std::string cause = verdict.has_cause ? cause_json(explanation.causes[verdict.cause])
                                              : "null";
        // The "%s" directly after the time takes the text of json_threads, which is empty or
        // starts with its own comma; a comma added in the format would be doubled. The text, the
        // wait and the stack arrive as finished JSON values and are not quoted again.
        append_format(out,
                      "        \"verdict\": {\"text\": %s, \"cause\": %s, \"stage\": %s, "
                      "\"us\": %s%s, \"wait\": %s, \"stack\": %s, \"console_messages\": %zu, "
                      "\"migration\": %s},\n",
                      json_string(kernel_verdict_text(explanation, item)).c_str(), cause.c_str(),
                      stage_key.c_str(), kernel_us_value(verdict.ns).c_str(),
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

// Returns one member of the top-level object, indented by two spaces and with no comma or newline
// at its end. The caller supplies the enclosing braces and the separators. Causes are written out
// in full wherever they occur, so a reader needs no table of indices.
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
    // "deadlines" tells for the matching as a whole where the deadlines came from; each period
    // also carries its own "deadline_estimated".
    append_format(&out,
                  "    \"matching\": {\"lines\": %zu, \"matched\": %zu, \"not_matched_lost\": %zu, "
                  "\"messages\": %zu, \"deadlines\": \"%s\", \"deadline_steps_off\": %zu, ",
                  matching.lines, matching.matched, matching.lost, matching.messages,
                  matching.deadlines_estimated ? "estimated" : "hrtimer_start",
                  matching.deadline_steps_off);
    append_format(&out,
                  "\"line_after_done_us\": {\"min\": %s, \"median\": %s, \"max\": %s}, "
                  "\"jitter_vs_lateness_max_us\": %s},\n",
                  kernel_us_value(matching.line_after_done_min_ns).c_str(),
                  kernel_us_value(matching.line_after_done_median_ns).c_str(),
                  kernel_us_value(matching.line_after_done_max_ns).c_str(),
                  kernel_us_value(matching.jitter_lateness_max_ns).c_str());
    append_format(&out, "    \"typical\": {\"lateness_us\": %s, \"stages\": [",
                  kernel_us_value(explanation.typical_lateness_ns).c_str());
    for (size_t i = 0; i < explanation.typical.size(); i++) {
        const KernelTypicalStage &stage = explanation.typical[i];
        append_format(&out, "%s{\"stage\": \"%s\", \"us\": %s, \"own_us\": %s}", i == 0 ? "" : ", ",
                      kernel_stage_key(stage.kind, stage.transfer).c_str(),
                      kernel_us_value(stage.ns).c_str(), kernel_us_value(stage.own_ns).c_str());
    }
    out += "]},\n    \"periods\": [\n";
    // With no explained periods the loop writes nothing, and the opening and closing lines around
    // it still form a valid empty array.
    for (size_t i = 0; i < explanation.explained.size(); i++)
        append_json_period(&out, explanation, explanation.explained[i],
                           i + 1 == explanation.explained.size());
    out += "    ],\n";
    // Both lists index the same `explanation.causes`. The comma between them is added here, as
    // append_json_totals ends at its bracket.
    append_json_totals(&out, "causes", explanation, explanation.explained_causes, false);
    out += ",\n";
    append_json_totals(&out, "run_tasks", explanation, explanation.run_tasks, true);
    out += "\n  }";
    return out;
}

// Like the other members, this one ends without a comma. It also carries the kept period's
// lateness, which the flat form does not print.
std::string kernel_snapshot_json_member(const KernelSnapshot &snapshot)
{
    std::string out = "  \"kernel_snapshot\": {\n";
    append_format(&out, "    \"kept_line\": %zu,\n    \"first_line\": %zu,\n", snapshot.kept_line,
                  snapshot.first_line);
    append_format(&out, "    \"whole_periods\": %zu,\n", snapshot.whole_periods);
    append_format(&out, "    \"kept_us\": %s,\n",
                  kernel_us_value(static_cast<int64_t>(snapshot.kept_lat_ns)).c_str());
    // The worst time is printed either way, and "kernel_worst_from" tells its source:
    // "worst_ns_file" when the run's own worst is there, otherwise "kept_period".
    append_format(&out, "    \"kernel_worst_us\": %s,\n    \"kernel_worst_from\": \"%s\",\n",
                  kernel_us_value(static_cast<int64_t>(snapshot.run_worst_ns)).c_str(),
                  snapshot.has_run_worst ? "worst_ns_file" : "kept_period");
    append_format(&out, "    \"kept_lateness_us\": %s,\n",
                  kernel_us_value(snapshot.kept_lateness_ns).c_str());
    append_format(&out, "    \"csv_worst_line\": %zu,\n    \"csv_worst_lateness_us\": %s,\n",
                  snapshot.csv_worst_line,
                  kernel_us_value(snapshot.csv_worst_lateness_ns).c_str());
    append_format(&out, "    \"agree\": %s\n  }", snapshot.agree ? "true" : "false");
    return out;
}

// Indexed directly by a period's state, so the order has to follow the values of that enumeration:
// a state of 2 prints "other_period". A new state needs its entry here at the same time, or the
// lookup reads past the end.
static const char *const k_state_keys[] = {"explained", "not_kept", "other_period", "refused"};

// Lists all the periods, the soak's and the hours', where the flat form prints just the soak's
// worst. Each entry carries its scope, so the order of the list does not matter here.
std::string soak_kernel_json_member(const SoakPopulation &population, const SoakKernel &kernel)
{
    std::string out = "  \"soak_kernel\": {\n";
    append_format(&out, "    \"snapshots\": %zu,\n    \"periods\": [", kernel.runs.size());
    for (size_t i = 0; i < kernel.periods.size(); i++) {
        const SoakKernelPeriod &period = kernel.periods[i];
        append_format(&out, "%s\n      {\"scope\": \"%s\", ", i == 0 ? "" : ",",
                      period.whole_soak ? "soak" : "hour");
        // Only an hour's entry has the "hour" member; for the whole soak it is left out, not null.
        if (!period.whole_soak)
            append_format(&out, "\"hour\": %" PRIu64 ", ", period.hour);
        // The lateness is a whole number of microseconds as stored, while "cause_us" below is
        // computed from nanoseconds and keeps three decimals, so 12345 ns prints as 12.345.
        append_format(&out, "\"run\": %s, \"line\": %zu, \"lateness_us\": %" PRId64
                            ", \"state\": \"%s\", \"verdict\": %s",
                      json_string(soak_kernel_run_name(population, period)).c_str(),
                      period.period.period.line, period.period.period.value_us,
                      k_state_keys[period.state],
                      json_string(soak_kernel_verdict_text(kernel, period)).c_str());
        const KernelExplanation *explanation = nullptr;
        // The call hands back the verdict and, through its last argument, the explanation it
        // belongs to. A cause index has meaning only within that explanation, so the label must be
        // looked up there and not in another run's. The pointer starts as null and is followed
        // only after the verdict proves to be there.
        const KernelVerdict *verdict = soak_kernel_verdict_of(kernel, period, &explanation);
        // With no verdict, or one without a cause, "cause" and "cause_us" are both left out; the
        // state and the verdict's text above still describe the period.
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
