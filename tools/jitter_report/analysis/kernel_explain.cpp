/*
 * Explains why the worst periods of a CSV trace were late, using a kernel event recording of the
 * same run. Control runs in one direction: the program's thread is found, the recording is checked
 * to span the CSV, lines are tied to SPI messages, periods are cut into stages, and time in the
 * stages is charged to causes. The typical period comes out of that, and the verdicts are measured
 * against it. Later steps refer to causes and periods by their index in the explanation, so
 * entries must keep their positions once the timeline is built.
 */
#include "analysis/kernel_explain.hpp"

#include <algorithm>
#include <cstdio>

#include "analysis/kernel_explain_matching.hpp"
#include "analysis/kernel_explain_messages.hpp"
#include "analysis/kernel_explain_stack.hpp"
#include "analysis/kernel_explain_stages.hpp"
#include "analysis/kernel_explain_timeline.hpp"
#include "analysis/kernel_explain_verdict.hpp"
#include "analysis/kernel_explain_wait.hpp"

static std::string seconds_text(uint64_t ns)
{
    // Six decimals round to the microsecond: 1234567890 ns becomes "1.234568".
    char text[32];
    snprintf(text, sizeof text, "%.6f", static_cast<double>(ns) / 1e9);
    return text;
}

// The kernel's messages to its consoles in [from_ns, to_ns).
static size_t console_messages(const KernelTrace &trace, uint64_t from_ns, uint64_t to_ns)
{
    // The binary search relies on the events being in order of ts_ns; the walk from there stops at
    // the first event at or after to_ns.
    auto it = std::lower_bound(trace.events.begin(), trace.events.end(), from_ns,
                               [](const KernelEvent &event, uint64_t t) { return event.ts_ns < t; });
    size_t count = 0;
    for (; it != trace.events.end() && it->ts_ns < to_ns; ++it)
        count += it->kind == KERNEL_CONSOLE ? 1 : 0;
    return count;
}

// On -1 the explanation is left partly filled: the counts of events, CPUs and losses are set
// before the first check that can fail.
int32_t kernel_explain(const KernelTrace &trace, const std::vector<TraceRecord> &records,
                       size_t worst, const std::string &csv_name, const std::string &trace_name,
                       KernelExplanation *explanation, std::string *error)
{
    KernelExplanation &out = *explanation;
    out = KernelExplanation{};
    out.events = trace.events.size();
    out.cpus = trace.cpus;
    // Indexed by event.cpu without a check, so CPU numbers must stay below KERNEL_TRACE_CPUS_MAX.
    std::vector<bool> has_events(KERNEL_TRACE_CPUS_MAX, false);
    for (const KernelEvent &event : trace.events)
        has_events[event.cpu] = true;
    out.cpus_with_events =
        static_cast<int32_t>(std::count(has_events.begin(), has_events.end(), true));
    for (const KernelLoss &loss : trace.losses) {
        out.loss_gaps++;
        // A negative count marks a gap of unknown size. It is tallied apart, so that it does not
        // lower the sum of lost events.
        if (loss.count < 0)
            out.uncounted_loss_gaps++;
        else
            out.lost_events += loss.count;
    }
    // Must come before records.front() and records.back() below, which need at least one record.
    if (records.empty()) {
        *error = csv_name + ": holds no period to explain";
        return -1;
    }
    int32_t prio = 0;
    uint32_t comm = 0;
    const int32_t program_pid = kernel_find_program(trace, &prio, &comm);
    if (program_pid < 0) {
        *error = trace_name + ": no thread at SCHED_FIFO 55 submits SPI messages";
        return -1;
    }
    out.program = KernelCause{CAUSE_PROGRAM, program_pid, prio, 0, kernel_event_name(trace, comm),
                              "", program_pid, prio, KERNEL_NO_CAUSE};
    const uint64_t first_line_ns = kernel_line_ns(records.front());
    const uint64_t last_line_ns = kernel_line_ns(records.back());
    // When the first line lies inside the recording, the last one must lie past its end, which the
    // message words as a recording that stopped early. Otherwise the CSV is taken to be from
    // another run.
    if (first_line_ns < trace.first_ns || last_line_ns > trace.last_ns) {
        *error = trace_name + " (" + seconds_text(trace.first_ns) + " to "
                 + seconds_text(trace.last_ns) + " s of CLOCK_MONOTONIC) does not cover "
                 + csv_name + " (" + seconds_text(first_line_ns) + " to "
                 + seconds_text(last_line_ns) + " s): "
                 + (first_line_ns >= trace.first_ns && first_line_ns <= trace.last_ns
                        ? "a recording that stopped early, or corrupt data"
                        : "a CSV of another run");
        return -1;
    }

    std::vector<Message> messages;
    kernel_collect_messages(trace, program_pid, &messages);
    std::vector<int64_t> message_of_line;
    if (kernel_match_lines(trace, records, &messages, &message_of_line, csv_name, trace_name,
                           program_pid, error)
        != 0)
        return -1;

    KernelMatching &matching = out.matching;
    matching.lines = records.size();
    uint64_t grid_ns = 0;
    // grid_ns is the deadline of the first line. Periods without a deadline of their own count
    // whole periods from it, so this has to follow the matching.
    if (kernel_first_deadline(trace, messages, message_of_line, trace_name, program_pid, &grid_ns,
                              &matching.deadlines_estimated, error)
        != 0)
        return -1;

    Timeline timeline;
    kernel_build_timeline(trace, program_pid, &out.causes, &timeline);

    out.periods.resize(records.size());
    // One set of cursors serves the stages of all periods, which are visited in line order; it
    // must not be reset inside the loop.
    Cursors cursors{{}, 0};
    for (size_t i = 0; i < records.size(); i++) {
        KernelPeriod &period = out.periods[i];
        period.line = i + 1;
        const uint64_t t_ns = kernel_line_ns(records[i]);
        period.matched = message_of_line[i] >= 0;
        const Message *message =
            period.matched ? &messages[static_cast<size_t>(message_of_line[i])] : nullptr;
        period.deadline_estimated = message == nullptr || !message->cycle.has_deadline;
        // The line at index 3, for example, gets grid_ns plus three periods when its message has
        // no recorded deadline.
        period.deadline_ns = period.deadline_estimated ? grid_ns + i * KERNEL_PERIOD_NS
                                                       : message->cycle.deadline_ns;
        // Both sides become signed before the subtraction, because a line can come out before its
        // deadline: 400 ns early gives -400 instead of a huge unsigned number.
        period.lateness_ns = static_cast<int64_t>(t_ns) - static_cast<int64_t>(period.deadline_ns);
        // The window starts at the earlier of the two times, so it cannot run backwards, and ends
        // 1000 ns after the line, whose timestamp is whole microseconds.
        period.lost_events =
            kernel_lost_between(trace, std::min(period.deadline_ns, t_ns), t_ns + 1000);
        if (!period.matched) {
            // A line without a message counts as hit by losses even when none were found in its
            // window; -1 says that some were lost, number unknown. Its stages stay empty.
            if (period.lost_events == 0)
                period.lost_events = -1;
            matching.lost++;
            continue;
        }
        matching.matched++;
        kernel_message_stages(*message, period.deadline_ns, t_ns, &period.stages);
        uint64_t from_ns = period.deadline_ns;
        for (KernelStageTime &stage : period.stages) {
            kernel_account_stage(timeline, period.deadline_ns, from_ns, out.causes, &cursors,
                                 &stage);
            // An unseen stage does not move the start, so its time falls to the next seen one.
            // With a deadline at 1000, a seen stage of 200 ns and then an unseen one, the third
            // stage starts at 1200. The sum is signed because a stage's length may be negative.
            if (stage.seen)
                from_ns = static_cast<uint64_t>(static_cast<int64_t>(from_ns) + stage.ns);
        }
    }
    // A message is submitted before its line is stamped, so submissions up to one period before
    // the first line count too. Adding the period on the left avoids an unsigned subtraction that
    // could wrap.
    for (const Message &message : messages)
        if (message.submit_ns + KERNEL_PERIOD_NS >= first_line_ns
            && message.submit_ns <= last_line_ns)
            matching.messages++;
    kernel_check_matching(records, messages, message_of_line, &out);

    Typical typical;
    // Needs the stages of the whole run, and must precede the verdicts, which compare a period
    // with the typical one.
    kernel_compute_typical(out.periods, &out, &typical);

    std::vector<size_t> by_jitter = kernel_worst_lines(records, worst, true);
    std::vector<size_t> by_exec = kernel_worst_lines(records, worst, false);
    std::vector<size_t> chosen = by_jitter;
    // A line that is among the worst both ways is explained once. Two lists of 5 that share 2
    // lines give 8 items, those by jitter first.
    for (size_t line : by_exec)
        if (std::find(chosen.begin(), chosen.end(), line) == chosen.end())
            chosen.push_back(line);
    for (size_t i : chosen) {
        const KernelPeriod &period = out.periods[i];
        KernelExplained item{};
        item.period = i;
        item.by_jitter = std::find(by_jitter.begin(), by_jitter.end(), i) != by_jitter.end();
        item.by_exec = std::find(by_exec.begin(), by_exec.end(), i) != by_exec.end();
        item.jitter_us = records[i].jitter_now_us;
        item.exec_us = records[i].exec_now_us;
        // A period that cannot be explained is still listed, with its figures from the CSV and an
        // empty verdict.
        item.explained = kernel_can_explain(period);
        if (item.explained) {
            item.verdict = kernel_find_verdict(period, typical, out.causes, out.program.prio);
            kernel_follow_wait(trace, timeline, program_pid, period, out.causes, &item.verdict,
                               &item.wait);
            // A negative lateness is cut to 0, which makes the window from deadline to line empty
            // instead of letting it end before it starts.
            const uint64_t line_ns =
                period.deadline_ns
                + static_cast<uint64_t>(std::max<int64_t>(period.lateness_ns, 0));
            item.console_messages = console_messages(trace, period.deadline_ns, line_ns);
            // Finds the first move at or after the deadline; timeline.moves must be in order of
            // time.
            auto move = std::lower_bound(
                timeline.moves.begin(), timeline.moves.end(), period.deadline_ns,
                [](const KernelMigration &m, uint64_t t) { return m.ts_ns < t; });
            item.migrated = move != timeline.moves.end() && move->ts_ns < line_ns;
            // The move is weighed before the console messages: once the verdict is
            // VERDICT_MIGRATED it is no longer unaccounted, so a period with both keeps the move.
            // Both tests follow kernel_follow_wait, which is handed the verdict by pointer too.
            if (item.migrated)
                item.migration = *move;
            // Time no event accounts for while the kernel moved the thread to another CPU is
            // the move's.
            if (item.verdict.kind == VERDICT_UNACCOUNTED && item.migrated)
                item.verdict.kind = VERDICT_MIGRATED;
            // Time no event accounts for while the kernel printed to its consoles is the
            // printing's: the console driver writes with interrupts off.
            if (item.verdict.kind == VERDICT_UNACCOUNTED && item.console_messages > 0)
                item.verdict.kind = VERDICT_CONSOLE;
            const KernelCause *cause =
                item.verdict.has_cause ? &out.causes[item.verdict.cause] : nullptr;
            // A stack is looked up by the pid of a task or kworker, so interrupts and other causes
            // get none. A wait is described by item.wait instead.
            if (cause != nullptr && item.verdict.kind != VERDICT_WAITED
                && (cause->kind == CAUSE_TASK || cause->kind == CAUSE_WORK))
                item.stack = kernel_stack_at_switch(trace, program_pid, cause->pid,
                                                    period.deadline_ns, line_ns);
            // Comes after the last change to the verdict's kind, so the totals are given its final
            // form.
            kernel_add_totals(&out.explained_causes, period, &item.verdict, out.causes, false);
        }
        out.explained.push_back(item);
    }
    // Covers every period that can be explained, not just the chosen ones; no verdict was sought
    // for most of these, hence the nullptr.
    for (const KernelPeriod &period : out.periods)
        if (kernel_can_explain(period))
            kernel_add_totals(&out.run_tasks, period, nullptr, out.causes, true);
    for (KernelCauseTotal &total : out.run_tasks) {
        // A process's switches are its threads'.
        const bool process = out.causes[total.cause].kind == CAUSE_PROCESS;
        for (uint32_t i = 0; i < out.causes.size(); i++) {
            // A process adds up the causes that point to it, any other total takes its own cause
            // alone. If process 7 has threads 2 and 5, switched in 40 and 3 times, its total is
            // 43.
            if (process ? out.causes[i].process != total.cause : i != total.cause)
                continue;
            // A pid that was never switched in has no entry and adds 0.
            auto found = timeline.switch_ins.find(out.causes[i].pid);
            total.switch_ins += found != timeline.switch_ins.end() ? found->second : 0;
        }
    }
    auto by_time = [](const KernelCauseTotal &a, const KernelCauseTotal &b) {
        // Equal times fall back to the cause index, since std::sort does not keep the order of
        // equal elements and the output would otherwise be free to vary.
        return a.ns != b.ns ? a.ns > b.ns : a.cause < b.cause;
    };
    std::sort(out.explained_causes.begin(), out.explained_causes.end(), by_time);
    std::sort(out.run_tasks.begin(), out.run_tasks.end(), by_time);
    return 0;
}
