// jitter_report --kernel-trace on the flight recorder's snapshot of one period: what it covers,
// the periods it explains, whether the kernel and the CSV agree on the worst one, its refusals,
// and the verdicts --soak gives from the snapshots of a soak's kept runs. The snapshot was recorded on the emulated arm64 board
// (tests/fixtures/kernel_trace/snapshot/README.txt says how).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/kernel_snapshot.hpp"
#include "files.hpp"
#include "process.hpp"
#include "read/kernel_trace.hpp"
#include "report_tool.hpp"
#include "soak_build.hpp"

namespace {

const std::string k_fixtures = KERNEL_TRACE_FIXTURES;
const std::string k_dat = k_fixtures + "/snapshot/trace.dat";
const std::string k_csv = k_fixtures + "/snapshot/trace_jitter.csv";

#define SKIP_WITHOUT_KERNEL_TRACE()                                                             \
    do {                                                                                        \
        if (!kernel_trace_supported())                                                         \
            GTEST_SKIP() << "this build has no kernel-trace support (no libtracecmd)";        \
    } while (0)

KernelTrace read_snapshot()
{
    KernelTrace trace;
    std::string error;
    EXPECT_EQ(kernel_trace_read(k_dat, &trace, &error), 0) << error;
    return trace;
}

// The snapshot at a path of the scratch directory, with worst_ns as its recorder's file beside
// it (none when empty).
std::string copy_snapshot(const ScratchDir &scratch, const std::string &worst_ns)
{
    const std::string dat = scratch.file("trace.dat");
    std::filesystem::copy_file(k_dat, dat);
    if (!worst_ns.empty())
        write_text(dat + KERNEL_WORST_NS_SUFFIX, worst_ns);
    return dat;
}

} // namespace

TEST(KernelSnapshotReader, ReadsTheKernelsMeasureOfEachPeriod)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    KernelTrace trace = read_snapshot();
    EXPECT_TRUE(trace.is_snapshot);
    // As the board's trace-cmd report listed them.
    ASSERT_EQ(trace.flight_periods.size(), 148u);
    EXPECT_EQ(trace.flight_periods.back().lat_ns, 416750u);
    EXPECT_EQ(trace.flight_periods.back().pid, 919);
    EXPECT_EQ(trace.flight_periods[146].lat_ns, 95875u);
    KernelTrace full;
    std::string error;
    ASSERT_EQ(kernel_trace_read(k_fixtures + "/disturbed/trace.dat", &full, &error), 0) << error;
    EXPECT_FALSE(full.is_snapshot);
    EXPECT_TRUE(full.flight_periods.empty());
}

// The kept period is the last; the period before it is whole too. Both are judged against the
// typical of every period the snapshot holds whole (147), not of the two alone. The verdict is
// the full recording's of the same scenario: rt_hog for 307.5 us.
TEST(KernelSnapshotTool, ExplainsTheKeptPeriodAndTheOneBeforeAndSaysTheyAgree)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    ProcessResult text = run_tool({"--kernel-trace", k_dat, k_csv});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    for (const std::string &line :
         {"kernel snapshot  " + k_dat
              + " is the kernel's snapshot of one period, not a recording of the run: line 2360 "
                "of 2407 kept, 416.8 us by the kernel's measure of it; line 2359, the one before "
                "it, explained with it; the typical period is that of the 147 it holds whole; the "
                "run's other lines are not in it\n",
          std::string("worst period     the kernel and the CSV agree: the kernel's worst, 416.8 "
                      "us, is the kept period, and the CSV's latest line is line 2360, 415.0 us "
                      "from its deadline to the line\n"),
          std::string("matching         147 of 147 lines matched one SPI message each\n"),
          std::string("typical period (medians of the matched periods): lateness 95.0 us\n"),
          std::string("line 2360: jitter 321 us, execution time 403 us, held in the kernel's "
                      "snapshot\n"),
          std::string("line 2359: jitter -1 us, execution time 83 us, held in the kernel's "
                      "snapshot\n"),
          std::string("  verdict: preempted by rt_hog:871 [RT 60] for 307.5 us during "
                      "ioctl -> submit\n")})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;

    ProcessResult flat = run_tool({"--flat", "--kernel-trace", k_dat, k_csv});
    EXPECT_EQ(flat.status, 0) << flat.err;
    const std::string tail = "kernel-snapshot-kept-line 2360 line\n"
                             "kernel-snapshot-first-line 2359 line\n"
                             "kernel-snapshot-whole-periods 147 periods\n"
                             "kernel-snapshot-kept 416.750 us\n"
                             "kernel-snapshot-kernel-worst 416.750 us\n"
                             "kernel-snapshot-csv-worst-line 2360 line\n"
                             "kernel-snapshot-csv-worst-lateness 415.000 us\n"
                             "kernel-snapshot-agree pass\n";
    ASSERT_GE(flat.out.size(), tail.size());
    EXPECT_EQ(flat.out.substr(flat.out.size() - tail.size()), tail);
    EXPECT_NE(flat.out.find("kernel-period-1-line 2360 line\n"), std::string::npos);
    EXPECT_NE(flat.out.find("kernel-period-1-cause-time 307.500 us\n"), std::string::npos);

    ProcessResult json = run_tool({"--json", "--kernel-trace", k_dat, k_csv});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("  \"kernel_snapshot\": {\n    \"kept_line\": 2360,\n    "
                            "\"first_line\": 2359,\n    \"whole_periods\": 147,\n    "
                            "\"kept_us\": 416.750,\n    "
                            "\"kernel_worst_us\": 416.750,\n    \"kernel_worst_from\": "
                            "\"worst_ns_file\",\n    \"kept_lateness_us\": 415.000,\n    "
                            "\"csv_worst_line\": 2360,\n    \"csv_worst_lateness_us\": 415.000,\n"
                            "    \"agree\": true\n  }"),
              std::string::npos)
        << json.out;
    ProcessResult full = run_tool({"--json", "--kernel-trace", k_fixtures + "/disturbed/trace.dat",
                                   k_fixtures + "/disturbed/trace_jitter.csv"});
    EXPECT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(full.out.find("kernel_snapshot"), std::string::npos);
}

// A snapshot kept at the first period beyond a threshold is not at the run's worst, which the
// recorder's file beside it gives; without the file the kept period is the kernel's worst.
TEST(KernelSnapshotTool, SaysWhenTheKernelsWorstIsNotTheKeptPeriod)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    struct Case {
        const char *worst_ns;
        const char *flat;
    };
    const Case cases[] = {
        {"500000\n", "kernel-snapshot-kernel-worst 500.000 us\nkernel-snapshot-csv-worst-line "
                     "2360 line\nkernel-snapshot-csv-worst-lateness 415.000 us\n"
                     "kernel-snapshot-agree fail\n"},
        {"", "kernel-snapshot-kernel-worst 416.750 us\nkernel-snapshot-csv-worst-line 2360 line\n"
             "kernel-snapshot-csv-worst-lateness 415.000 us\nkernel-snapshot-agree pass\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.worst_ns);
        ScratchDir scratch;
        const std::string dat = copy_snapshot(scratch, c.worst_ns);
        ProcessResult flat = run_tool({"--flat", "--kernel-trace", dat, k_csv});
        EXPECT_EQ(flat.status, 0) << flat.err;
        EXPECT_NE(flat.out.find(c.flat), std::string::npos) << flat.out;
    }
    ScratchDir scratch;
    const std::string dat = copy_snapshot(scratch, "500000\n");
    ProcessResult text = run_tool({"--kernel-trace", dat, k_csv});
    EXPECT_NE(text.out.find("worst period     the kernel and the CSV do not agree: the kernel's "
                            "worst of the run 500.0 us, the kept period 416.8 us (line 2360, 415.0 "
                            "us to the line); the CSV's latest line is line 2360, 415.0 us from "
                            "its deadline to the line\n"),
              std::string::npos)
        << text.out;
}

TEST(KernelSnapshotTool, RefusesAWrongCsvOrWorstFileInOneLine)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    ScratchDir scratch;
    const std::string bad = copy_snapshot(scratch, "411.6 us\n");
    ScratchDir long_scratch;
    const std::string padded = copy_snapshot(long_scratch, std::string(40, '0') + "416750\n");
    const std::string other_csv = k_fixtures + "/clean/trace_jitter.csv";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {"the CSV of another run", {"--kernel-trace", k_dat, other_csv},
         "jitter_report: " + other_csv + " has no line at the end of the period " + k_dat
             + " kept (53.669746 s of CLOCK_MONOTONIC): a CSV of another run\n"},
        {"a worst file that holds no number", {"--kernel-trace", bad, k_csv},
         "jitter_report: " + bad + ".worst_ns: expected the kernel's worst period in whole ns\n"},
        {"a worst file longer than any number", {"--kernel-trace", padded, k_csv},
         "jitter_report: " + padded
             + ".worst_ns: expected the kernel's worst period in whole ns\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult result = run_tool(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.error);
    }
}

// A buffer too small for a whole period: the snapshot without the events before the kept
// period's deadline, or without any of the kernel's measures. A whole one counts as lost only
// what its window lost.
TEST(KernelSnapshotExplain, RefusesASnapshotWithoutAWholePeriodAndCountsOnlyLossesInIt)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    const KernelTrace whole = read_snapshot();
    const std::vector<TraceRecord> records = parse_ok(read_file(k_csv));
    const KernelFlightPeriod &kept = whole.flight_periods.back();
    KernelTrace cut = whole;
    cut.events.erase(std::remove_if(cut.events.begin(), cut.events.end(),
                                    [&](const KernelEvent &event) {
                                        return event.ts_ns < kept.ts_ns - kept.lat_ns;
                                    }),
                     cut.events.end());
    cut.first_ns = cut.events.front().ts_ns;
    cut.flight_periods.erase(cut.flight_periods.begin(), cut.flight_periods.end() - 1);
    KernelTrace none = whole;
    none.flight_periods.clear();
    for (const KernelTrace *trace : {&cut, &none}) {
        KernelSnapshot snapshot;
        KernelExplanation explanation;
        std::string error;
        EXPECT_EQ(kernel_snapshot_explain(*trace, records, false, 0, "trace_jitter.csv",
                                          "trace.dat", &snapshot, &explanation, &error),
                  -1);
        EXPECT_EQ(error, "trace.dat: a snapshot that holds no whole period of the program's (its "
                         "buffer too small: record with a larger --buffer-kib)");
    }
    // An earlier line as late as the kept one, to the microsecond the lines are in: they agree,
    // the kept line being the latest among equals.
    {
        std::vector<TraceRecord> tied = records;
        tied[100].timestamp_us = tied[2359].timestamp_us - (2359 - 100) * 2500;
        KernelSnapshot snapshot;
        KernelExplanation explanation;
        std::string error;
        ASSERT_EQ(kernel_snapshot_explain(whole, tied, false, 0, "trace_jitter.csv", "trace.dat",
                                          &snapshot, &explanation, &error),
                  0)
            << error;
        EXPECT_EQ(snapshot.csv_worst_line, 2360u);
        EXPECT_TRUE(snapshot.agree);
    }
    // A buffer swapped back in by a later worst still holds an old stretch: a hole, no events
    // and no loss counted, between it and the stretch before the kept period. The periods after
    // the hole are explained, those before it are not in the snapshot.
    {
        KernelTrace holed = whole;
        const uint64_t from_ns = whole.flight_periods[100].ts_ns;
        const uint64_t to_ns = whole.flight_periods[110].ts_ns;
        auto in_hole = [&](uint64_t ns) { return ns > from_ns && ns < to_ns; };
        holed.events.erase(std::remove_if(holed.events.begin(), holed.events.end(),
                                          [&](const KernelEvent &e) { return in_hole(e.ts_ns); }),
                           holed.events.end());
        holed.flight_periods.erase(
            std::remove_if(holed.flight_periods.begin(), holed.flight_periods.end(),
                           [&](const KernelFlightPeriod &f) { return in_hole(f.ts_ns); }),
            holed.flight_periods.end());
        KernelSnapshot snapshot;
        KernelExplanation explanation;
        std::string error;
        ASSERT_EQ(kernel_snapshot_explain(holed, records, false, 0, "trace_jitter.csv",
                                          "trace.dat", &snapshot, &explanation, &error),
                  0)
            << error;
        EXPECT_EQ(snapshot.kept_line, 2360u);
        EXPECT_EQ(snapshot.whole_periods, 36u);
    }
    // What a CPU's buffer overwrote before the snapshot's window is no loss; a gap inside it is.
    KernelTrace overwritten = whole;
    overwritten.losses.push_back(KernelLoss{3, 0, whole.first_ns, 26354});
    overwritten.losses.push_back(KernelLoss{3, kept.ts_ns - 1000000, kept.ts_ns - 900000, 7});
    {
        KernelSnapshot snapshot;
        KernelExplanation explanation;
        std::string error;
        ASSERT_EQ(kernel_snapshot_explain(overwritten, records, false, 0, "trace_jitter.csv",
                                          "trace.dat", &snapshot, &explanation, &error),
                  0)
            << error;
        EXPECT_EQ(explanation.lost_events, 7);
        EXPECT_EQ(explanation.loss_gaps, 1u);
    }
    // The whole snapshot explains both periods, the kept one's deadline from its own timer: the
    // synthetic event's timestamp is its own, 1,875 ns after the sleep's entry the kernel measured
    // to, so the deadline is not its time less its measure.
    KernelSnapshot snapshot;
    KernelExplanation explanation;
    std::string error;
    ASSERT_EQ(kernel_snapshot_explain(whole, records, false, 0, "trace_jitter.csv", "trace.dat",
                                      &snapshot, &explanation, &error),
              0)
        << error;
    ASSERT_EQ(explanation.periods.size(), 147u);
    EXPECT_EQ(explanation.periods.back().line, 2360u);
    EXPECT_EQ(explanation.periods.back().deadline_ns, kept.ts_ns - kept.lat_ns - 1875);
    EXPECT_TRUE(snapshot.agree);
    ASSERT_EQ(explanation.explained.size(), 2u);
    EXPECT_EQ(explanation.periods[explanation.explained[0].period].line, 2360u);
    EXPECT_EQ(explanation.periods[explanation.explained[1].period].line, 2359u);
}

namespace {

// A soak of two runs as spi_jitter_soak --kernel-trace worst leaves it: the first the board's
// snapshot run, whose trace and snapshot were kept, the second the clean fixture's run an hour
// later, whose were not; with worst_ns empty, the first run's snapshot has no worst file beside
// it, as a soak recorded in full would leave.
void build_snapshot_soak(const ScratchDir &dir, const std::string &dat_text)
{
    std::vector<TraceRecord> later = parse_ok(read_file(k_fixtures + "/clean/trace_jitter.csv"));
    trace_shift_to(&later, 47767962ull + 3600000000ull);
    soak_build(dir.path(), {BuiltRun{parse_ok(read_file(k_csv))}, BuiltRun{later}});
    const std::string run = dir.file("run-0001");
    std::filesystem::copy_file(k_csv, run + "/trace_jitter.csv");
    write_text(run + "/trace.dat", dat_text);
    write_text(run + "/trace.dat" KERNEL_WORST_NS_SUFFIX, "416750\n");
}

} // namespace

// The soak's worst period by lateness is the snapshot's kept one: its verdict is the snapshot's.
// The hour of the second run kept none; a snapshot that cannot be read is its run's refusal.
TEST(KernelSnapshotSoak, GivesTheVerdictOfTheSoaksAndEachHoursWorstPeriod)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    ScratchDir dir;
    build_snapshot_soak(dir, read_file(k_dat));
    ProcessResult text = run_tool({"--soak", dir.path()});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    const std::string verdicts =
        "\nkernel verdicts  from the flight recorder's snapshots of 1 kept runs\n"
        "  soak worst     run-0001 line 2360, lateness 321 us: preempted by rt_hog:871 [RT 60] for "
        "307.5 us during ioctl -> submit\n"
        "  hour 0         run-0001 line 2360, lateness 321 us: preempted by rt_hog:871 [RT 60] for "
        "307.5 us during ioctl -> submit\n"
        "  hour 1         run-0002 line 6, lateness 17 us: no snapshot kept (its run was not among "
        "the kept)\n";
    ASSERT_GE(text.out.size(), verdicts.size());
    EXPECT_EQ(text.out.substr(text.out.size() - verdicts.size()), verdicts) << text.out;

    ProcessResult flat = run_tool({"--soak", dir.path(), "--flat"});
    EXPECT_NE(flat.out.find("soak-kernel-snapshots 1 runs\nsoak-kernel-worst-run run-0001\n"
                            "soak-kernel-worst-line 2360 line\nsoak-kernel-worst-explained pass\n"
                            "soak-kernel-worst-cause-time 307.500 us\n"
                            "soak-kernel-worst-verdict preempted by rt_hog:871 [RT 60] for 307.5 "
                            "us during ioctl -> submit\n"),
              std::string::npos)
        << flat.out;
    ProcessResult json = run_tool({"--soak", dir.path(), "--json"});
    EXPECT_NE(json.out.find("{\"scope\": \"soak\", \"run\": \"run-0001\", \"line\": 2360, "
                            "\"lateness_us\": 321, \"state\": \"explained\", \"verdict\": "
                            "\"preempted by rt_hog:871 [RT 60] for 307.5 us during ioctl -> submit\", "
                            "\"cause\": \"rt_hog:871 [RT 60]\", \"cause_us\": 307.500}"),
              std::string::npos)
        << json.out;

    ScratchDir broken;
    build_snapshot_soak(broken, "not a trace\n");
    ProcessResult refused = run_tool({"--soak", broken.path(), "--flat"});
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_NE(refused.out.find("soak-kernel-worst-explained fail\n"
                               "soak-kernel-worst-cause-time - us\n"
                               "soak-kernel-worst-verdict not explained: "
                               + broken.file("run-0001/trace.dat")
                               + ": not a readable trace-cmd file\n"),
              std::string::npos)
        << refused.out;
}

// What a snapshot loses: nothing the explanation of its kept period needs. The full recording of
// the disturbed run, cut as the kernel's buffer would hold it at its worst period by jitter (line
// 329: the last 0.3 s of events before the thread's next sleep, and the kernel's measure of that
// period at that sleep), explains the period with the full recording's verdict, to the ns.
TEST(KernelSnapshotExplain, ExplainsTheKeptPeriodAsTheFullRecordingDoes)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    const std::string run = k_fixtures + "/disturbed/";
    KernelTrace full;
    std::string error;
    ASSERT_EQ(kernel_trace_read(run + "trace.dat", &full, &error), 0) << error;
    const std::vector<TraceRecord> records = parse_ok(read_file(run + "trace_jitter.csv"));
    KernelExplanation whole;
    ASSERT_EQ(kernel_explain(full, records, 1, "trace_jitter.csv", "trace.dat", &whole, &error), 0)
        << error;
    const KernelExplained &worst = whole.explained[0];
    const KernelPeriod &period = whole.periods[worst.period];
    ASSERT_EQ(period.line, 329u);
    ASSERT_TRUE(worst.verdict.has_cause);

    const uint64_t line_ns = records[period.line - 1].timestamp_us * 1000;
    auto sleep = std::find_if(full.events.begin(), full.events.end(), [&](const KernelEvent &e) {
        return e.ts_ns > line_ns && e.kind == KERNEL_NANOSLEEP_ENTER && e.pid == 533;
    });
    ASSERT_NE(sleep, full.events.end());
    KernelTrace cut = full;
    cut.events.erase(std::remove_if(cut.events.begin(), cut.events.end(),
                                    [&](const KernelEvent &e) {
                                        return e.ts_ns + 300000000 < sleep->ts_ns
                                               || e.ts_ns > sleep->ts_ns;
                                    }),
                     cut.events.end());
    cut.first_ns = cut.events.front().ts_ns;
    cut.last_ns = sleep->ts_ns;
    cut.is_snapshot = true;
    cut.flight_periods = {
        KernelFlightPeriod{sleep->ts_ns, sleep->ts_ns - period.deadline_ns, 533}};
    KernelSnapshot snapshot;
    KernelExplanation explanation;
    ASSERT_EQ(kernel_snapshot_explain(cut, records, false, 0, "trace_jitter.csv", "trace.dat",
                                      &snapshot, &explanation, &error),
              0)
        << error;
    EXPECT_EQ(snapshot.kept_line, 329u);
    EXPECT_GT(snapshot.whole_periods, 100u);
    const KernelExplained &kept = explanation.explained[0];
    EXPECT_EQ(explanation.periods[kept.period].line, 329u);
    ASSERT_TRUE(kept.verdict.has_cause);
    EXPECT_EQ(explanation.causes[kept.verdict.cause].name, "rt_hog");
    EXPECT_EQ(explanation.causes[kept.verdict.cause].pid, 469);
    EXPECT_EQ(kept.verdict.ns, worst.verdict.ns);
    EXPECT_EQ(kept.verdict.stage, worst.verdict.stage);
    EXPECT_EQ(explanation.periods[kept.period].lateness_ns, period.lateness_ns);
}
