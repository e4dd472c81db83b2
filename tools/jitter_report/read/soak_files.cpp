/*
 * Reads a soak's folder back into memory: its manifest, which lists the runs, and the summary each
 * finished run with a trace left in its own folder. soak_read drives it, loading each file whole,
 * passing the text to manifest_parse or run_summary_parse, and then comparing every summary with
 * its manifest line. The two parsers work on text alone and share the strict word and number
 * readers, so a stray space or sign makes a line invalid. Errors travel up as -1 with a message,
 * to which soak_read adds the path. A manifest may end in a cut line, which stands for a run that
 * did not end; a summary may not.
 */
#include "read/soak_files.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

// A name's position here is the column index that column_of returns and that the arrays of a
// summary are indexed by, so the order must stay in step with the SOAK_ column constants.
static const char *const k_column_names[SOAK_COLUMNS] = {"exec", "jitter", "lateness"};

// Run 7 gives run-0007. Four digits are a minimum, so run 12345 gives run-12345. manifest_parse
// compares the first word of a line with this name and soak_read opens the folder by it, so both
// depend on the format.
std::string soak_run_folder(size_t number)
{
    char name[32];
    snprintf(name, sizeof name, "run-%04zu", number);
    return name;
}

// The words of one line, split at single spaces.
static std::vector<std::string_view> line_words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t at = 0;
    // The `<=` gives an empty line one empty word, so callers may read words[0] without a test. It
    // also keeps the empty word after a trailing space, which then spoils the word count or the
    // number. For "a b", `at` goes 0, 2, 4 and two words come out. The words point into the
    // caller's text and last only as long as it does.
    while (at <= line.size()) {
        size_t space = line.find(' ', at);
        if (space == std::string_view::npos)
            space = line.size();
        words.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    return words;
}

// A whole decimal number, negative only when allowed; returns false for anything else.
static bool read_number(std::string_view word, bool is_signed, int64_t *value)
{
    char text[32];
    if (word.empty() || word.size() >= sizeof text)
        return false;
    // A string_view has no NUL at its end, which strtoll needs, hence the copy.
    memcpy(text, word.data(), word.size());
    text[word.size()] = '\0';
    const bool negative = text[0] == '-';
    if (negative && !is_signed)
        return false;
    // strtoll alone would also take leading blanks and a plus sign. Testing every character first
    // leaves one spelling of a sign and no blanks.
    for (size_t i = negative ? 1 : 0; i < word.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    // A lone minus sign passes the loop above, as there is no digit to test, and is refused here.
    if (word.size() == (negative ? 1u : 0u))
        return false;
    char *end = nullptr;
    errno = 0;
    long long number = strtoll(text, &end, 10);
    // errno is set when the digits do not fit: 9223372036854775808 is one too many for a signed
    // 64-bit number.
    if (errno != 0 || *end != '\0')
        return false;
    *value = number;
    return true;
}

// Goes through the signed reader, so the largest value taken is 2^63 - 1 and the cast cannot
// change it. A minus sign is refused even in "-0".
static bool read_unsigned(std::string_view word, uint64_t *value)
{
    int64_t number = 0;
    if (!read_number(word, false, &number))
        return false;
    *value = static_cast<uint64_t>(number);
    return true;
}

static bool read_size(std::string_view word, size_t *value)
{
    uint64_t number = 0;
    if (!read_unsigned(word, &number))
        return false;
    *value = static_cast<size_t>(number);
    return true;
}

static int column_of(std::string_view word)
{
    for (int c = 0; c < SOAK_COLUMNS; c++) {
        if (word == k_column_names[c])
            return c;
    }
    return -1;
}

// "COLUMN VALUE LINE TIMESTAMP" from words[first].
static bool read_period(const std::vector<std::string_view> &words, size_t first, int *column,
                        RunPeriod *period)
{
    *column = words.size() == first + 4 ? column_of(words[first]) : -1;
    return *column >= 0 && read_number(words[first + 1], true, &period->value_us)
           && read_size(words[first + 2], &period->line)
           && read_unsigned(words[first + 3], &period->timestamp_us);
}

// One line of a summary after its first; returns false when it is not one.
static bool take_summary_line(const std::vector<std::string_view> &words, RunSummary *summary)
{
    // Each key is tested together with its word count, so a known key with too few or too many
    // words falls through to the final return and is refused like an unknown one.
    const std::string_view key = words[0];
    int column = -1;
    RunPeriod period{};
    if (key == "periods" && words.size() == 2)
        return read_size(words[1], &summary->periods);
    if (key == "running-extremes" && words.size() == 2) {
        if (words[1] == "first_sample")
            summary->extremes_rule = TRACE_EXTREMES_FIRST_SAMPLE;
        else if (words[1] == "max0_min1")
            summary->extremes_rule = TRACE_EXTREMES_MAX0_MIN1;
        else
            return words[1] == "either";
        return true;
    }
    if (key == "timestamps" && words.size() == 4)
        return read_unsigned(words[1], &summary->first_timestamp_us)
               && read_unsigned(words[2], &summary->sampled_from_us)
               && read_unsigned(words[3], &summary->last_timestamp_us);
    if (key == "negative-exec" && words.size() == 3)
        return read_size(words[1], &summary->negative_exec_count)
               && read_size(words[2], &summary->negative_exec_first_line);
    // These three share one form. "min" keeps a single period for each column, while "record" and
    // "worst" append, so their lists keep the order of the file.
    if (key == "min" || key == "record" || key == "worst") {
        if (!read_period(words, 1, &column, &period))
            return false;
        if (key == "min")
            summary->min[column] = period;
        else
            (key == "record" ? summary->records : summary->worst)[column].push_back(period);
        return true;
    }
    if (key == "minute" && words.size() == 6) {
        uint64_t minute = 0;
        if (!read_unsigned(words[1], &minute) || !read_period(words, 2, &column, &period))
            return false;
        // A minute has a line for each column, and neighbouring lines with the same minute fill
        // one entry: "minute 3 exec ..." and then "minute 3 jitter ..." give one RunMinute with
        // two columns set. Only the last entry is compared, so the lines of a minute must stand
        // together.
        if (summary->minutes.empty() || summary->minutes.back().minute != minute)
            summary->minutes.push_back(RunMinute{minute, {}});
        summary->minutes.back().worst[column] = period;
        return true;
    }
    if (key == "late-run" && words.size() == 4) {
        LateRunStep step{};
        if (!read_size(words[1], &step.length) || !read_number(words[2], true, &step.floor_us)
            || !read_size(words[3], &step.line))
            return false;
        summary->late_steps.push_back(step);
        return true;
    }
    // A bin is its value and then one count for each column, in column order. "bin 5 10 0 2" means
    // a value of 5 with counts 10, 0 and 2.
    if (key == "bin" && words.size() == 2 + SOAK_COLUMNS) {
        RunBin bin{};
        if (!read_number(words[1], true, &bin.value_us))
            return false;
        for (size_t c = 0; c < SOAK_COLUMNS; c++) {
            if (!read_unsigned(words[2 + c], &bin.counts[c]))
                return false;
        }
        summary->bins.push_back(bin);
        return true;
    }
    return false;
}

// What a summary of a whole trace holds: as many samples in the bins as the trace had periods,
// values within what a trace can give (lateness is the sum of a trace's jitter samples), its
// timestamps in order. Returns 0, or -1 with what is not so in *error.
static int32_t summary_is_whole(const RunSummary &summary, std::string *error)
{
    // The cast makes the product 64 bits wide, since it goes far past what 32 bits hold. The limit
    // covers lateness, the widest column, and is applied to every bin.
    const int64_t value_max = static_cast<int64_t>(INT32_MAX) * TRACE_CSV_LINES_MAX;
    uint64_t counts[SOAK_COLUMNS] = {};
    bool in_range = true;
    for (const RunBin &bin : summary.bins) {
        for (size_t c = 0; c < SOAK_COLUMNS; c++)
            counts[c] += bin.counts[c];
        in_range = in_range && bin.value_us <= value_max && bin.value_us >= -value_max;
    }
    // The first TRACE_CSV_JITTER_SKIP periods give no jitter or lateness sample, so those columns
    // count fewer than exec. The comparison keeps the unsigned subtraction from wrapping on a
    // shorter trace.
    const uint64_t samples =
        summary.periods > TRACE_CSV_JITTER_SKIP ? summary.periods - TRACE_CSV_JITTER_SKIP : 0;
    const bool counted = counts[SOAK_EXEC] == summary.periods && counts[SOAK_JITTER] == samples
                         && counts[SOAK_LATENESS] == samples;
    // A trace without periods has no timestamps to compare.
    const bool in_order = summary.periods == 0
                          || (summary.first_timestamp_us <= summary.sampled_from_us
                              && summary.sampled_from_us <= summary.last_timestamp_us);
    if (counted && in_range && in_order && summary.periods <= TRACE_CSV_LINES_MAX)
        return 0;
    *error = !counted ? "expected bins holding every one of its " + std::to_string(summary.periods)
                            + " periods"
             : !in_range ? "expected bins within what a trace can hold"
             : !in_order ? "expected its timestamps in order"
                         : "expected at most " + std::to_string(TRACE_CSV_LINES_MAX) + " periods";
    *error += ": not the summary of a whole run";
    return -1;
}

int32_t run_summary_parse(std::string_view text, RunSummary *summary, std::string *error)
{
    *summary = RunSummary{};
    size_t at = 0;
    size_t line_number = 0;
    bool ended = false;
    while (at < text.size() && !ended) {
        size_t end = text.find('\n', at);
        line_number++;
        // Even the "end" line needs its line feed, so a summary whose writing stopped at any byte
        // is refused.
        if (end == std::string_view::npos) {
            *error = "line " + std::to_string(line_number) + ": cut short (no line feed)";
            return -1;
        }
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        bool taken = false;
        // The first line carries the format's number, so a summary of another format stops here
        // and its lines are not misread.
        if (line_number == 1)
            taken = line == "spi_jitter run summary 1";
        else if (line == "end")
            taken = ended = true;
        else
            taken = take_summary_line(line_words(line), summary);
        if (!taken) {
            *error = "line " + std::to_string(line_number) + ": expected "
                     + (line_number == 1 ? "'spi_jitter run summary 1'" : "a line of a run summary");
            return -1;
        }
    }
    // Two cases come here: text left over after "end", and text that ran out without it, which
    // includes an empty file.
    if (!ended || at != text.size()) {
        *error = ended ? "line " + std::to_string(line_number + 1) + ": expected nothing after 'end'"
                       : "cut short: no 'end' line";
        return -1;
    }
    // Each line was valid alone; this last step tests them against each other, for a file that
    // lacks whole lines in the middle.
    return summary_is_whole(*summary, error);
}

// The fields of a run's line that the end of the run appended.
static bool read_run_end(const std::vector<std::string_view> &words, ManifestRun *run)
{
    int64_t status = 0;
    // The seven words are the run's name, its start, its end, the status, the periods and the
    // first and last timestamp. The first two were read by manifest_parse.
    if (words.size() != 7 || !read_unsigned(words[2], &run->wall_end_s)
        || !read_number(words[3], false, &status) || status > 255)
        return false;
    run->status = static_cast<int32_t>(status);
    // Three dashes mark a run that ended without a trace, and has_trace stays false. A mix of
    // dashes and numbers goes on to the number readers, which refuse a dash.
    if (words[4] == "-" && words[5] == "-" && words[6] == "-")
        return true;
    run->has_trace = true;
    return read_size(words[4], &run->periods) && read_unsigned(words[5], &run->first_timestamp_us)
           && read_unsigned(words[6], &run->last_timestamp_us);
}

int32_t manifest_parse(std::string_view text, Manifest *manifest, std::string *error)
{
    *manifest = Manifest{};
    size_t at = 0;
    size_t line_number = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Only the last line can lack its line feed. It is still split into words, because it may
        // name a run that had started.
        const bool is_cut = end == std::string_view::npos;
        std::string_view line = text.substr(at, is_cut ? std::string_view::npos : end - at);
        at = is_cut ? text.size() : end + 1;
        line_number++;
        const std::string where = "line " + std::to_string(line_number) + ": ";
        std::vector<std::string_view> words = line_words(line);
        if (line_number == 1) {
            // A cut header is an error, unlike a cut run line: without a whole id there is no
            // telling which soak this is.
            if (is_cut || words.size() != 3 || words[0] != "spi_jitter_soak" || words[1] != "1"
                || words[2].empty()) {
                *error = where + "expected 'spi_jitter_soak 1 ID': not a soak's manifest";
                return -1;
            }
            manifest->soak_id = std::string(words[2]);
            continue;
        }
        if (words[0] == "spi_jitter_soak") {
            *error = where + "the header of another soak: two soaks' manifests mixed";
            return -1;
        }
        ManifestRun run{};
        // Runs are numbered from 1 by their place in the file, so the second line must be
        // run-0001. A missing, repeated or swapped line breaks the sequence and is refused.
        run.number = manifest->runs.size() + 1;
        bool is_run = words[0] == soak_run_folder(run.number) && words.size() >= 2
                      && read_unsigned(words[1], &run.wall_start_s);
        // A line without its line feed was cut while the run ran, or while its start or its end
        // was being appended: that run did not end, whatever part of the line was written.
        if (is_cut) {
            // The run is kept with `ended` false, and its start time may be missing if the cut
            // came early. soak_read does not look for a summary for it.
            manifest->runs.push_back(run);
            break;
        }
        run.ended = true;
        // A whole line must hold both the start and the end of the run, as a line feed is taken to
        // mean that the run ended.
        if (!is_run || !read_run_end(words, &run)) {
            *error = where + "expected '" + soak_run_folder(run.number)
                     + " WALL_START WALL_END STATUS PERIODS FIRST LAST'";
            return -1;
        }
        manifest->runs.push_back(run);
    }
    // Only empty text gets here with no line read.
    if (line_number == 0) {
        *error = "empty: not a soak's manifest";
        return -1;
    }
    return 0;
}

// The whole of a small file; returns 0, or -1 with errno set.
static int32_t read_whole_file(const std::string &path, std::string *text)
{
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return -1;
    // soak_read uses the same string for one file after another, so the old content has to go
    // first.
    text->clear();
    char buffer[65536];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text->append(buffer, got);
    const bool failed = ferror(file) != 0;
    // fclose may change errno, while the caller words its message from the error of the read, so
    // that one is put back.
    const int saved = errno;
    fclose(file);
    errno = saved;
    return failed ? -1 : 0;
}

// What a run's summary must agree on with its manifest line, else it is another run's.
static bool summary_matches(const RunSummary &summary, const ManifestRun &run)
{
    // These three values stand in both files. Together they tell apart runs that merely have the
    // same number in two soaks.
    return summary.periods == run.periods && summary.first_timestamp_us == run.first_timestamp_us
           && summary.last_timestamp_us == run.last_timestamp_us;
}

int32_t soak_read(const std::string &dir, std::string *soak_id, std::vector<SoakRun> *runs,
                  std::string *error)
{
    // The list is emptied first and filled run by run, so after a failure it holds the runs read
    // before it. It is complete only when 0 is returned.
    runs->clear();
    const std::string manifest_path = dir + "/" SOAK_MANIFEST_NAME;
    std::string text;
    if (read_whole_file(manifest_path, &text) != 0) {
        *error = errno == ENOENT ? dir + ": not a soak: no " SOAK_MANIFEST_NAME
                                 : manifest_path + ": cannot read: " + strerror(errno);
        return -1;
    }
    // The manifest keeps a copy of the id and otherwise numbers, with no views into `text`, so the
    // loop below may load the summaries into the same string.
    Manifest manifest;
    if (manifest_parse(text, &manifest, error) != 0) {
        *error = manifest_path + ": " + *error;
        return -1;
    }
    *soak_id = manifest.soak_id;
    for (const ManifestRun &entry : manifest.runs) {
        SoakRun run{entry, false, {}};
        const std::string folder = dir + "/" + soak_run_folder(entry.number);
        const std::string path = folder + "/" RUN_SUMMARY_NAME;
        // A run that did not end or left no trace is still added, with has_summary false, so run n
        // is always at index n - 1. No file is looked for in its folder.
        if (entry.ended && entry.has_trace) {
            if (read_whole_file(path, &text) != 0) {
                // A missing file and a missing folder both give ENOENT on opening. Asking for the
                // folder tells them apart, so the message can name the one that is gone.
                struct stat folder_stat;
                *error = (errno == ENOENT && stat(folder.c_str(), &folder_stat) != 0
                              ? folder + ": no such run folder, though the manifest lists the run"
                              : path + ": cannot read: " + strerror(errno));
                return -1;
            }
            if (run_summary_parse(text, &run.summary, error) != 0) {
                *error = path + ": " + *error;
                return -1;
            }
            // A summary can be valid and still belong to another run, for example after folders
            // were copied together. Passing it on would put its numbers under the wrong run.
            if (!summary_matches(run.summary, entry)) {
                *error = folder + ": its summary is not the run the manifest lists (periods "
                         + std::to_string(run.summary.periods) + " from "
                         + std::to_string(run.summary.first_timestamp_us) + " us, the manifest "
                         + std::to_string(entry.periods) + " from "
                         + std::to_string(entry.first_timestamp_us)
                         + " us): runs of two soaks mixed";
                return -1;
            }
            run.has_summary = true;
        }
        runs->push_back(run);
    }
    return 0;
}
