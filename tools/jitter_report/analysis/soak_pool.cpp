/*
 * Reduces each run's periods to a summary (counts per value, extremes, the worst of each minute,
 * stretches of high jitter) and pools the summaries of many runs into one population without going
 * back to their lines. Lateness enters a summary unshifted; soak_pool has it moved to each run's
 * own floor first, because counts of different runs can be added only when they share a zero. It
 * then checks the order of the runs, merges their counts, and draws the figures, extremes, hours
 * and limits from them. The histogram and wall time are read from the finished population.
 */
#include "analysis/soak_pool.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numeric>

#define MINUTE_US 60000000ull
#define HOUR_US 3600000000ull

// Keeps period among the RUN_SUMMARY_WORST largest of worst, largest first, the earlier of
// equals first.
template <typename Period, typename Value>
static void keep_worst(std::vector<Period> *worst, const Period &period, Value value_of)
{
    // The comparison is reversed for descending order, and upper_bound lands behind equal values:
    // a 7 offered to 9, 7, 7 goes to index 3, so the earlier period keeps its place.
    auto at = std::upper_bound(worst->begin(), worst->end(), period,
                               [&value_of](const Period &a, const Period &b) {
                                   return value_of(a) > value_of(b);
                               });
    // A full list whose values are all at least as large has no room for this one; a tie with its
    // last entry is dropped too.
    if (at - worst->begin() >= RUN_SUMMARY_WORST)
        return;
    worst->insert(at, period);
    if (worst->size() > RUN_SUMMARY_WORST)
        worst->pop_back();
}

// For every length, the highest floor of a stretch of samples that long (the largest minimum of
// a window), kept as steps where the floor drops. Each sample is the minimum of the widest window
// between the nearest smaller samples on either side.
static std::vector<LateRunStep> late_steps_of(const std::vector<int64_t> &jitter,
                                              size_t first_line)
{
    const size_t n = jitter.size();
    // Indexed by window length, so slot 0 stays unused; INT64_MIN marks a length that is no
    // sample's widest window.
    std::vector<LateRunStep> best(n + 1, LateRunStep{0, INT64_MIN, 0});
    std::vector<size_t> left(n);
    std::vector<size_t> stack;
    // The stack holds indices of rising samples. Popping those not below the current one leaves
    // the nearest smaller sample on top, and the window starts just after it. Each index is pushed
    // and popped at most once, so the pass is linear.
    for (size_t i = 0; i < n; i++) {
        while (!stack.empty() && jitter[stack.back()] >= jitter[i])
            stack.pop_back();
        left[i] = stack.empty() ? 0 : stack.back() + 1;
        stack.push_back(i);
    }
    stack.clear();
    // The same from the right, where the window ends before the nearest smaller sample. For jitter
    // 1, 5, 3 the windows are 3 long with floor 1, 1 long with floor 5 and 2 long with floor 3.
    // Equal samples are popped in both passes, so each of them gets the full window they share.
    for (size_t i = n; i-- > 0;) {
        while (!stack.empty() && jitter[stack.back()] >= jitter[i])
            stack.pop_back();
        const size_t right = stack.empty() ? n : stack.back();
        stack.push_back(i);
        const size_t length = right - left[i];
        LateRunStep &step = best[length];
        // Among windows of one length and floor, the one that starts earliest is kept.
        if (jitter[i] > step.floor_us || (jitter[i] == step.floor_us && left[i] + first_line < step.line))
            step = LateRunStep{length, jitter[i], left[i] + first_line};
    }
    // A window of length k + 1 holds one of length k with at least its floor.
    std::vector<LateRunStep> steps;
    LateRunStep carried{0, INT64_MIN, 0};
    // Going from the longest length down, the best floor so far is carried into lengths that have
    // no window of their own. The loop does not run when there are no samples, and the result is
    // empty.
    for (size_t length = n; length >= 1; length--) {
        if (best[length].floor_us > carried.floor_us)
            carried = best[length];
        // A step is added when the floor rises, so its length is the longest that still reaches
        // that floor. The samples 1, 5, 3 give 3 long at 1, 2 long at 3 and 1 long at 5, before
        // the reversal.
        if (steps.empty() || carried.floor_us > steps.back().floor_us)
            steps.push_back(LateRunStep{length, carried.floor_us, carried.line});
    }
    // Lengths now rise and floors fall, the order pool_late_runs relies on when it reads from the
    // back.
    std::reverse(steps.begin(), steps.end());
    return steps;
}

// One pass over the lines collects the extremes, the minutes and the samples of each column; the
// late steps and the bins need the whole series and follow it. An empty trace leaves a summary
// with zero periods and empty lists, which the pooling steps skip.
void run_summary_of(const std::vector<TraceRecord> &records, TraceExtremesRule extremes_rule,
                    RunSummary *summary)
{
    *summary = RunSummary{};
    summary->periods = records.size();
    summary->extremes_rule = extremes_rule;
    if (records.empty())
        return;
    summary->first_timestamp_us = records.front().timestamp_us;
    // The time of the last skipped line, from which jitter and lateness are sampled. A run shorter
    // than the skip takes its last line, so no part of it counts as sampled.
    summary->sampled_from_us =
        records[std::min<size_t>(TRACE_CSV_JITTER_SKIP, records.size()) - 1].timestamp_us;
    summary->last_timestamp_us = records.back().timestamp_us;

    const std::vector<int64_t> lateness = summary_lateness_sums(records);
    std::vector<int64_t> jitter;
    std::vector<int64_t> sorted[SOAK_COLUMNS];
    for (size_t i = 0; i < records.size(); i++) {
        const TraceRecord &record = records[i];
        const bool has_jitter = i >= TRACE_CSV_JITTER_SKIP;
        // The values stand in the order of the column indices. The zeros for skipped lines are
        // placeholders that the loop below passes over, so they reach no count or extreme.
        const int64_t values[SOAK_COLUMNS] = {
            record.exec_now_us, has_jitter ? record.jitter_now_us : 0,
            has_jitter ? lateness[i - TRACE_CSV_JITTER_SKIP] : 0};
        if (record.exec_now_us < 0 && summary->negative_exec_count++ == 0)
            summary->negative_exec_first_line = i + 1;
        // A minute is compared with the last entry alone, which relies on lines in time order; a
        // minute without lines gets no entry.
        const uint64_t minute = record.timestamp_us / MINUTE_US;
        if (summary->minutes.empty() || summary->minutes.back().minute != minute)
            summary->minutes.push_back(RunMinute{minute, {}});
        RunMinute &in_minute = summary->minutes.back();
        for (size_t c = 0; c < SOAK_COLUMNS; c++) {
            if (c != SOAK_EXEC && !has_jitter)
                continue;
            const RunPeriod period{values[c], i + 1, record.timestamp_us};
            sorted[c].push_back(values[c]);
            if (summary->min[c].line == 0 || values[c] < summary->min[c].value_us)
                summary->min[c] = period;
            // Each new maximum is stored, so the values 3, 5, 4, 8 leave 3, 5, 8. The last entry
            // is the column's maximum at its first line, and the first entry above a limit is the
            // first line above it, whatever limit is asked for later.
            if (summary->records[c].empty() || values[c] > summary->records[c].back().value_us)
                summary->records[c].push_back(period);
            keep_worst(&summary->worst[c], period,
                       [](const RunPeriod &p) { return p.value_us; });
            if (in_minute.worst[c].line == 0 || values[c] > in_minute.worst[c].value_us)
                in_minute.worst[c] = period;
        }
        if (has_jitter)
            jitter.push_back(record.jitter_now_us);
    }
    // The first jitter sample belongs to the line after the skipped ones.
    summary->late_steps = late_steps_of(jitter, TRACE_CSV_JITTER_SKIP + 1);

    // The three columns' sorted samples merged into one row per value.
    size_t at[SOAK_COLUMNS] = {};
    for (size_t c = 0; c < SOAK_COLUMNS; c++)
        std::sort(sorted[c].begin(), sorted[c].end());
    // Each turn takes the smallest value still waiting in the three columns and consumes all its
    // equals. Execution times 2, 2, jitter 2 and lateness -1 give a row for -1 with one lateness,
    // then a row for 2 with two execution times and one jitter. The bins therefore come out in
    // rising order without duplicates.
    for (;;) {
        int64_t value = INT64_MAX;
        bool any = false;
        for (size_t c = 0; c < SOAK_COLUMNS; c++) {
            if (at[c] < sorted[c].size()) {
                value = std::min(value, sorted[c][at[c]]);
                any = true;
            }
        }
        if (!any)
            break;
        RunBin bin{value, {}};
        for (size_t c = 0; c < SOAK_COLUMNS; c++) {
            while (at[c] < sorted[c].size() && sorted[c][at[c]] == value) {
                bin.counts[c]++;
                at[c]++;
            }
        }
        summary->bins.push_back(bin);
    }
}

// Bins summed per value, in order of value.
static std::vector<RunBin> merged_bins(std::vector<RunBin> all)
{
    // Sorting brings equal values from different lists next to each other, so comparing with the
    // last row is enough to sum them.
    std::stable_sort(all.begin(), all.end(),
                     [](const RunBin &a, const RunBin &b) { return a.value_us < b.value_us; });
    std::vector<RunBin> bins;
    for (const RunBin &bin : all) {
        if (bins.empty() || bins.back().value_us != bin.value_us) {
            bins.push_back(bin);
            continue;
        }
        for (size_t c = 0; c < SOAK_COLUMNS; c++)
            bins.back().counts[c] += bin.counts[c];
    }
    return bins;
}

// Finds the run's lateness floor from its bins and subtracts it wherever the summary stores a
// lateness. The floor then sits at 0, so a second call changes nothing. The late steps are built
// from jitter and stay as they are.
void run_summary_from_floor(RunSummary *summary)
{
    const uint64_t samples =
        std::accumulate(summary->bins.begin(), summary->bins.end(), uint64_t{0},
                        [](uint64_t sum, const RunBin &bin) {
                            return sum + bin.counts[SOAK_LATENESS];
                        });
    if (samples == 0)
        return;
    const uint64_t rank = summary_lateness_floor_rank(static_cast<size_t>(samples));
    int64_t floor_us = 0;
    uint64_t below = 0;
    // The rank counts from 0 in sorted order, and the floor is the first value whose running count
    // passes it: with 3 samples at -2 and 5 at 4, rank 3 falls on 4.
    for (const RunBin &bin : summary->bins) {
        below += bin.counts[SOAK_LATENESS];
        if (below > rank) {
            floor_us = bin.value_us;
            break;
        }
    }
    if (floor_us == 0)
        return;
    // A row's value is shared by three columns but only lateness moves, so its counts are taken
    // out into rows of their own. With a floor of 10, a row at 12 holding 4 lateness samples and 1
    // execution time becomes 4 at 2 and 1 at 12.
    std::vector<RunBin> split;
    for (RunBin &bin : summary->bins) {
        if (bin.counts[SOAK_LATENESS] == 0)
            continue;
        RunBin lateness{bin.value_us - floor_us, {}};
        lateness.counts[SOAK_LATENESS] = bin.counts[SOAK_LATENESS];
        bin.counts[SOAK_LATENESS] = 0;
        split.push_back(lateness);
    }
    // Rows that held lateness alone are now empty and are dropped; merging then joins shifted rows
    // with unshifted ones of the same value.
    std::copy_if(summary->bins.begin(), summary->bins.end(), std::back_inserter(split),
                 [](const RunBin &bin) {
                     return bin.counts[SOAK_EXEC] != 0 || bin.counts[SOAK_JITTER] != 0;
                 });
    summary->bins = merged_bins(std::move(split));
    auto move = [floor_us](RunPeriod *period) {
        if (period->line != 0)
            period->value_us -= floor_us;
    };
    move(&summary->min[SOAK_LATENESS]);
    for (RunPeriod &period : summary->records[SOAK_LATENESS])
        move(&period);
    for (RunPeriod &period : summary->worst[SOAK_LATENESS])
        move(&period);
    for (RunMinute &minute : summary->minutes)
        move(&minute.worst[SOAK_LATENESS]);
}

// The pooled runs' bins summed per value.
static std::vector<RunBin> pooled_bins(const std::vector<SoakRun> &runs)
{
    std::vector<RunBin> all;
    for (const SoakRun &run : runs) {
        if (run.has_summary)
            all.insert(all.end(), run.summary.bins.begin(), run.summary.bins.end());
    }
    return merged_bins(std::move(all));
}

// The figures of one column from its pooled bins, as summary_compute gives them for one trace.
static void column_of_bins(const std::vector<RunBin> &bins, size_t column, SampleSummary *out)
{
    *out = SampleSummary{};
    std::vector<uint64_t> below;   // samples in the bins before each one
    double sum = 0.0;
    uint64_t count = 0;
    std::vector<size_t> holding;   // the bins of this column that hold samples
    for (size_t b = 0; b < bins.size(); b++) {
        const uint64_t n = bins[b].counts[column];
        if (n == 0)
            continue;
        // Leaving out empty bins makes the first and last of these the column's minimum and
        // maximum, and keeps the counts in below strictly rising for the search by rank.
        holding.push_back(b);
        below.push_back(count);
        count += n;
        sum += static_cast<double>(bins[b].value_us) * static_cast<double>(n);
    }
    if (count == 0)
        return;
    out->count = count;
    out->min_us = bins[holding.front()].value_us;
    out->max_us = bins[holding.back()].value_us;
    // Sums of whole numbers are exact in a double below 2^53, in any order: the mean is the one
    // the trace's own sum gives.
    out->mean_us = sum / static_cast<double>(count);
    // The deviations need the finished mean, hence a second pass; each bin's squared deviation is
    // weighted by its count.
    double squares = 0.0;
    for (size_t b : holding) {
        const double deviation = static_cast<double>(bins[b].value_us) - out->mean_us;
        squares += deviation * deviation * static_cast<double>(bins[b].counts[column]);
    }
    out->stddev_us = std::sqrt(squares / static_cast<double>(count));
    // Answers which value a sorted list of all samples would hold at a rank, without building that
    // list. With counts 3 and 2, below is 0, 3: rank 2 falls in the first bin and rank 3 in the
    // second. Since below starts at 0, the search never returns its beginning and the subtraction
    // cannot wrap.
    auto sample_at = [&](size_t rank) {
        size_t i = static_cast<size_t>(std::upper_bound(below.begin(), below.end(), rank)
                                       - below.begin()) - 1;
        return bins[holding[i]].value_us;
    };
    for (size_t i = 0; i < SUMMARY_PERCENTILES; i++)
        out->percentile_us[i] = summary_percentile_at(count, k_summary_percentile_levels[i], sample_at);
}

// Samples of a column above limit_us, and below 0 too when negative_exceeds.
static uint64_t count_beyond(const std::vector<RunBin> &bins, size_t column, int64_t limit_us,
                             bool negative_exceeds)
{
    return std::accumulate(bins.begin(), bins.end(), uint64_t{0},
                           [&](uint64_t count, const RunBin &bin) {
                               // A value equal to the limit is within it.
                               const bool beyond = bin.value_us > limit_us
                                                   || (negative_exceeds && bin.value_us < 0);
                               return beyond ? count + bin.counts[column] : count;
                           });
}

// The first line of a run above limit_us: the first new maximum beyond it.
static size_t first_line_beyond(const RunSummary &summary, size_t column, int64_t limit_us,
                                bool negative_exceeds)
{
    const std::vector<RunPeriod> &records = summary.records[column];
    auto beyond = std::find_if(records.begin(), records.end(),
                               [limit_us](const RunPeriod &record) { return record.value_us > limit_us; });
    size_t line = beyond == records.end() ? 0 : beyond->line;
    if (negative_exceeds && summary.negative_exec_count != 0
        && (line == 0 || summary.negative_exec_first_line < line))
        line = summary.negative_exec_first_line;
    return line;
}

// A limit against the pooled samples; *run is the run of its first failing line.
static LimitCheck pooled_limit(const SoakPopulation &population, size_t column, bool is_set,
                               int32_t limit_us, bool negative_exceeds, size_t *run)
{
    LimitCheck check{is_set, limit_us, 0, 0, 0};
    *run = SIZE_MAX;
    // A limit that was not asked for reports zero samples and failures, and no run.
    if (!is_set)
        return check;
    const SampleSummary *columns[SOAK_COLUMNS] = {&population.summary.exec,
                                                  &population.summary.jitter,
                                                  &population.summary.lateness};
    // Reads the count column_of_bins stored, so the column figures have to be filled before a
    // limit is checked.
    check.samples = columns[column]->count;
    check.exceeded_count = count_beyond(population.bins, column, limit_us, negative_exceeds);
    // The bins give the count but not where it occurred, so the runs are searched in order until
    // one has a failing line.
    for (size_t r = 0; r < population.runs.size() && check.exceeded_count != 0; r++) {
        const SoakRun &soak_run = population.runs[r];
        if (!soak_run.has_summary)
            continue;
        size_t line = first_line_beyond(soak_run.summary, column, limit_us, negative_exceeds);
        if (line != 0) {
            check.first_line = line;
            *run = r;
            break;
        }
    }
    return check;
}

// The lines and runs of each column's extremes, the first run holding them, and the worst
// periods of all runs.
static void pool_extremes(SoakPopulation *population)
{
    // The lines are written into figures that column_of_bins resets when it fills them, so this
    // has to come after it.
    SampleSummary *columns[SOAK_COLUMNS] = {&population->summary.exec,
                                            &population->summary.jitter,
                                            &population->summary.lateness};
    for (size_t c = 0; c < SOAK_COLUMNS; c++) {
        population->min_run[c] = SIZE_MAX;
        population->max_run[c] = SIZE_MAX;
        for (size_t r = 0; r < population->runs.size(); r++) {
            const SoakRun &run = population->runs[r];
            if (!run.has_summary || run.summary.records[c].empty())
                continue;
            const RunPeriod &max = run.summary.records[c].back();
            const RunPeriod &min = run.summary.min[c];
            // A strict comparison leaves a tied extreme with the earlier run; the minimum below
            // does the same.
            if (population->max_run[c] == SIZE_MAX
                || max.value_us > population->runs[population->max_run[c]]
                                      .summary.records[c].back().value_us) {
                population->max_run[c] = r;
                columns[c]->max_line = max.line;
            }
            if (population->min_run[c] == SIZE_MAX
                || min.value_us < population->runs[population->min_run[c]].summary.min[c].value_us) {
                population->min_run[c] = r;
                columns[c]->min_line = min.line;
            }
            // A period outside its own run's worst list has enough larger or earlier equals there
            // to be kept out of the pooled list too, so the runs' short lists are sufficient.
            for (const RunPeriod &period : run.summary.worst[c])
                keep_worst(&population->worst[c], SoakPeriod{r, period},
                           [](const SoakPeriod &p) { return p.period.value_us; });
        }
    }
}

// The hours of the runs' minutes, each with its worst period per column.
static void pool_hours(SoakPopulation *population)
{
    for (size_t r = 0; r < population->runs.size(); r++) {
        const SoakRun &run = population->runs[r];
        if (!run.has_summary)
            continue;
        for (const RunMinute &minute : run.summary.minutes) {
            // Sixty minutes of the trace's clock make an hour: minute 125 falls in hour 2. A run
            // that starts in the hour where the previous one ended adds to the same entry.
            const uint64_t hour = minute.minute / (HOUR_US / MINUTE_US);
            if (population->hours.empty() || population->hours.back().hour != hour)
                population->hours.push_back(SoakHour{hour, {}, {}});
            SoakHour &in_hour = population->hours.back();
            for (size_t c = 0; c < SOAK_COLUMNS; c++) {
                const RunPeriod &worst = minute.worst[c];
                // A minute made up of skipped lines has no jitter or lateness, and the hour's flag
                // for that column stays false until a minute brings one.
                if (worst.line == 0)
                    continue;
                if (!in_hour.has[c] || worst.value_us > in_hour.worst[c].period.value_us) {
                    in_hour.has[c] = true;
                    in_hour.worst[c] = SoakPeriod{r, worst};
                }
            }
        }
    }
}

// The stretches no sample measured and the share of the soak that samples did. Returns 0, or -1
// when a run starts before the one before it ended.
static int32_t pool_gaps(SoakPopulation *population, std::string *error)
{
    const SoakRun *previous = nullptr;
    uint64_t first_us = 0;
    for (size_t r = 0; r < population->runs.size(); r++) {
        const SoakRun &run = population->runs[r];
        if (!run.has_summary || run.summary.periods == 0)
            continue;
        // A gap runs from the end of the previous run to the first sampled moment of this one, so
        // it covers both the pause and the skipped lines. If one run ends at 5000000 us and the
        // next samples from 7030000 us, the gap is 2030000 us. The first run has just its skipped
        // lines.
        uint64_t from_us = previous == nullptr ? run.summary.first_timestamp_us
                                               : previous->summary.last_timestamp_us;
        if (previous == nullptr)
            first_us = from_us;
        // The times are unsigned, so an overlap would wrap the gap below into a huge length. The
        // first run compares with itself and cannot fail, so previous is set whenever the message
        // uses it.
        if (run.summary.first_timestamp_us < from_us) {
            *error = soak_run_folder(run.entry.number) + ": starts at "
                     + std::to_string(run.summary.first_timestamp_us) + " us, before "
                     + soak_run_folder(previous->entry.number) + " ended ("
                     + std::to_string(from_us)
                     + " us): runs of two soaks or two boots mixed";
            return -1;
        }
        const SoakGap gap{r, run.summary.sampled_from_us - from_us};
        population->gaps.push_back(gap);
        population->gap_total_us += gap.length_us;
        // The first gap is taken whatever its length, so that gap_max_run names a run even when
        // all gaps are 0.
        if (population->gaps.size() == 1 || gap.length_us > population->gap_max_us) {
            population->gap_max_us = gap.length_us;
            population->gap_max_run = r;
        }
        population->span_us = run.summary.last_timestamp_us - first_us;
        previous = &run;
    }
    // A soak of a single line spans no time, and the test avoids dividing by zero. A span of 10 s
    // with 2 s of gaps gives 80 percent.
    population->coverage_pct =
        population->span_us == 0
            ? 0.0
            : 100.0 * static_cast<double>(population->span_us - population->gap_total_us)
                  / static_cast<double>(population->span_us);
    return 0;
}

// The longest stretch of late periods in any run, the first run holding it.
static void pool_late_runs(SoakPopulation *population)
{
    TraceSummary &summary = population->summary;
    population->late_longest_run_run = SIZE_MAX;
    for (size_t r = 0; r < population->runs.size(); r++) {
        const SoakRun &run = population->runs[r];
        if (!run.has_summary)
            continue;
        // Read from the longest stretch down, the first step whose floor is above the limit is the
        // run's longest late stretch. With steps 1 long at 5, 2 long at 3 and 3 long at 1, a limit
        // of 2 gives length 2. The shorter steps cannot improve on it, hence the break.
        for (auto step = run.summary.late_steps.rbegin(); step != run.summary.late_steps.rend();
             ++step) {
            if (step->floor_us <= summary.late_limit_us)
                continue;
            if (step->length > summary.late_longest_run) {
                summary.late_longest_run = step->length;
                summary.late_longest_run_line = step->line;
                population->late_longest_run_run = r;
            }
            break;
        }
    }
}

// The order of the steps matters: floors before any lateness is compared, bins before the column
// figures, and those before the extremes and limits that write to or read from them. When the runs
// are out of order it returns -1 with the population partly filled.
int32_t soak_pool(const std::string &soak_id, std::vector<SoakRun> runs,
                  const LimitsWanted &limits, SoakPopulation *population, std::string *error)
{
    *population = SoakPopulation{};
    population->soak_id = soak_id;
    population->runs = std::move(runs);
    TraceSummary &summary = population->summary;
    // Each run's lateness from its own floor, as for the run alone: pooled, the histograms of
    // lateness are exactly those of every run's periods.
    for (SoakRun &run : population->runs) {
        if (run.has_summary)
            run_summary_from_floor(&run.summary);
    }
    for (const SoakRun &run : population->runs) {
        if (!run.has_summary)
            continue;
        population->pooled_runs++;
        summary.periods += run.summary.periods;
        summary.negative_exec_count += run.summary.negative_exec_count;
        // TRACE_EXTREMES_EITHER gives way to the next run's rule; once another rule is set, later
        // runs leave it alone.
        if (summary.extremes_rule == TRACE_EXTREMES_EITHER)
            summary.extremes_rule = run.summary.extremes_rule;
        if (run.summary.periods == 0)
            continue;
        if (summary.first_timestamp_us == 0)
            summary.first_timestamp_us = run.summary.first_timestamp_us;
        summary.last_timestamp_us = run.summary.last_timestamp_us;
    }
    // Comes before the duration and the hours, since both take the runs to be in time order.
    if (pool_gaps(population, error) != 0)
        return -1;
    summary.duration_us = summary.last_timestamp_us - summary.first_timestamp_us;
    population->bins = pooled_bins(population->runs);
    column_of_bins(population->bins, SOAK_EXEC, &summary.exec);
    column_of_bins(population->bins, SOAK_JITTER, &summary.jitter);
    column_of_bins(population->bins, SOAK_LATENESS, &summary.lateness);
    pool_extremes(population);
    pool_hours(population);

    // An execution time longer than the period is an overrun, and a negative one counts as well;
    // one exactly as long as the period does not.
    LimitCheck overruns =
        pooled_limit(*population, SOAK_EXEC, true, TRACE_PERIOD_US, true, &population->overrun_run);
    summary.overrun_count = overruns.exceeded_count;
    summary.overrun_first_line = overruns.first_line;
    // With the limit at INT32_MAX, this is a search for negative times. It supplies their first
    // line and run; their number was summed above.
    LimitCheck negatives =
        pooled_limit(*population, SOAK_EXEC, true, INT32_MAX, true, &population->negative_exec_run);
    summary.negative_exec_first_line = negatives.first_line;

    // Without a jitter limit, any jitter above 0 is late. The limit has to be set before
    // pool_late_runs, which compares the steps with it.
    summary.late_limit_us = limits.has_max_jitter ? limits.max_jitter_us : 0;
    summary.late_count = count_beyond(population->bins, SOAK_JITTER, summary.late_limit_us, false);
    pool_late_runs(population);

    summary.jitter_limit = pooled_limit(*population, SOAK_JITTER, limits.has_max_jitter,
                                        limits.max_jitter_us, false,
                                        &population->limit_run[SOAK_LIMIT_JITTER]);
    summary.exec_limit = pooled_limit(*population, SOAK_EXEC, limits.has_max_exec,
                                      limits.max_exec_us, true,
                                      &population->limit_run[SOAK_LIMIT_EXEC]);
    summary.periods_limit = PeriodsCheck{limits.has_min_periods, limits.min_periods};
    summary.lateness_limit = pooled_limit(*population, SOAK_LATENESS, limits.has_max_late,
                                          limits.max_late_us, false,
                                          &population->limit_run[SOAK_LIMIT_LATE]);
    return 0;
}

void soak_histogram(const std::vector<RunBin> &bins, int32_t bin_width_us, size_t bin_count,
                    Histogram *histogram)
{
    histogram->bin_width_us = bin_width_us;
    // The bins are centred on 0: ten bins of 5 us start at -25 and end before 25, so a jitter of
    // 25 has index 10 and counts as overflow.
    histogram->first_bin_us = -static_cast<int64_t>(bin_count / 2) * bin_width_us;
    histogram->counts.assign(bin_count, 0);
    histogram->underflow_count = 0;
    histogram->overflow_count = 0;
    for (const RunBin &bin : bins) {
        const uint64_t n = bin.counts[SOAK_JITTER];
        int64_t offset_us = bin.value_us - histogram->first_bin_us;
        // Tested before the division, which rounds toward zero and would put -3 of a 5 us bin into
        // bin 0. The width must not be 0.
        if (offset_us < 0) {
            histogram->underflow_count += n;
            continue;
        }
        uint64_t index = static_cast<uint64_t>(offset_us) / static_cast<uint64_t>(bin_width_us);
        if (index < bin_count)
            histogram->counts[index] += n;
        else
            histogram->overflow_count += n;
    }
}

uint64_t soak_wall_time_s(const SoakPopulation &population, const SoakPeriod &period)
{
    const SoakRun &run = population.runs[period.run];
    // Adds the whole seconds from the run's first line to the period: a run started at wall time
    // 1000 whose stamps go from 5000000 to 7900000 us gives 1002.
    return run.entry.wall_start_s
           + (period.period.timestamp_us - run.summary.first_timestamp_us) / 1000000;
}
