/*
 * Reads a CSV trace from a file descriptor and verifies it line by line, down to whether its
 * running maxima and minima follow from its own samples. Reading stops early at the first byte
 * that no valid trace could hold but keeps that byte, and reports success, so the parser finds the
 * fault and words the message. Parsing turns each line into one record and gives up at the first
 * bad line. The check then replays the samples under two rules for how the extremes start, and
 * tells which of them the trace fits. Faults travel as "expected ..., found ..." strings, to which
 * the callers add a line number counted from 1.
 */
#include "read/trace_csv.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <unistd.h>

// In the order of the columns in a line, so a field's index also picks its name for a message.
static const char *const k_column_names[TRACE_CSV_FIELDS] = {
    "timestamp", "execution time", "execution time max", "execution time min",
    "jitter",    "jitter max",     "jitter min",
};

// The offending text, cut short and with control and non-ASCII bytes escaped so that the message
// stays one readable line.
static std::string trace_csv_quote(std::string_view text)
{
    // Counts input bytes, not output characters: an escaped byte takes four characters, so the
    // quoted text can grow to 128 before the dots and quotes.
    const size_t shown_max = 32;
    std::string quoted = "\"";
    for (size_t i = 0; i < text.size() && i < shown_max; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The quote and the backslash are escaped too, so the closing quote and the escapes cannot
        // be mistaken for input.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            quoted += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        }
    }
    if (text.size() > shown_max)
        quoted += "...";
    quoted += '"';
    return quoted;
}

// Takes an index from 0 and prints it from 1: index 4 gives "column 5 (jitter)".
static std::string trace_csv_column(size_t index)
{
    return "column " + std::to_string(index + 1) + " (" + k_column_names[index] + ")";
}

// std::from_chars skips no blanks and takes no plus sign, nor a minus for an unsigned type, so
// such a field is refused rather than adjusted.
template <typename Int>
static int32_t trace_csv_parse_field(std::string_view field, size_t index, const char *type_name,
                                     Int *value, std::string *expected)
{
    const char *end = field.data() + field.size();
    std::from_chars_result result = std::from_chars(field.data(), end, *value);
    // Only a field that is a number to its last character is called too large. For a 32-bit column
    // "99999999999" lands here, while "99999999999x" stops before the end and is reported below as
    // not a number.
    if (result.ec == std::errc::result_out_of_range && result.ptr == end) {
        *expected = "expected " + trace_csv_column(index) + " to fit " + type_name + ", found "
                    + trace_csv_quote(field);
        return -1;
    }
    // The second test catches trailing text: "12a" converts to 12 without an error but leaves the
    // "a" unread.
    if (result.ec != std::errc() || result.ptr != end) {
        *expected = std::string("expected ") + (std::is_unsigned_v<Int> ? "an unsigned" : "a")
                    + " decimal number in " + trace_csv_column(index) + ", found "
                    + (field.empty() ? std::string("nothing") : trace_csv_quote(field));
        return -1;
    }
    return 0;
}

// May leave *record partly filled when it fails; the caller keeps the record only on success.
static int32_t trace_csv_parse_line(std::string_view line, TraceRecord *record,
                                    std::string *expected)
{
    // Without this case the split below would find one empty field and report "found 1".
    if (line.empty()) {
        *expected = "expected 7 fields separated by \", \", found an empty line";
        return -1;
    }
    std::string_view fields[TRACE_CSV_FIELDS];
    size_t n_fields = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = line.find(", ", start);
        std::string_view field = line.substr(start, comma == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : comma - start);
        // Fields beyond the last column are counted but not stored, so the message can give the
        // real number without writing past the array.
        if (n_fields < TRACE_CSV_FIELDS)
            fields[n_fields] = field;
        n_fields++;
        if (comma == std::string_view::npos)
            break;
        // At most the length of the line, which substr accepts: a line ending in ", " yields one
        // more, empty field.
        start = comma + 2;
    }
    if (n_fields != TRACE_CSV_FIELDS) {
        *expected = "expected 7 fields separated by \", \", found " + std::to_string(n_fields);
        return -1;
    }
    // Must follow the column order after the timestamp, since column i is stored through entry i -
    // 1.
    int32_t *signed_fields[TRACE_CSV_FIELDS - 1] = {
        &record->exec_now_us,   &record->exec_max_us,   &record->exec_min_us,
        &record->jitter_now_us, &record->jitter_max_us, &record->jitter_min_us,
    };
    if (trace_csv_parse_field(fields[0], 0, "an unsigned 64-bit integer", &record->timestamp_us,
                              expected) != 0)
        return -1;
    for (size_t i = 1; i < TRACE_CSV_FIELDS; i++) {
        if (trace_csv_parse_field(fields[i], i, "a signed 32-bit integer", signed_fields[i - 1],
                                  expected) != 0)
            return -1;
    }
    return 0;
}

// How many of the n bytes at chunk a trace can take, the current line having *line_length bytes
// before them: all, or up to and including the first that cannot belong (then *stop is set).
static size_t trace_csv_bytes_that_fit(const char *chunk, size_t n, size_t *line_length,
                                       bool *stop)
{
    // Nothing after the first NUL matters, so the scan ends just past it and the NUL itself is
    // kept for the parser to find.
    const char *nul = static_cast<const char *>(memchr(chunk, '\0', n));
    size_t end = nul == nullptr ? n : static_cast<size_t>(nul - chunk) + 1;
    size_t i = 0;
    while (i < end) {
        const char *newline = static_cast<const char *>(memchr(chunk + i, '\n', end - i));
        size_t piece = (newline == nullptr ? end : static_cast<size_t>(newline - chunk)) - i;
        // *line_length never exceeds the limit on entry, so the subtraction cannot wrap. If the
        // limit were 100, with 90 bytes carried over and a piece of 20, 11 bytes would be kept:
        // the line reaches 101, just enough to show that it is too long.
        if (*line_length + piece > TRACE_CSV_LINE_MAX) {
            *stop = true;
            return i + TRACE_CSV_LINE_MAX + 1 - *line_length;
        }
        *line_length = newline == nullptr ? *line_length + piece : 0;
        i += piece + (newline == nullptr ? 0 : 1);
    }
    *stop = nul != nullptr;
    return end;
}

// Returns -1 only when read fails, with errno as read left it; *text then holds what came before.
// The descriptor may have been read further than the text kept.
int32_t trace_csv_read(int fd, std::string *text)
{
    text->clear();
    size_t line_length = 0;
    bool stop = false;
    char buffer[65536];
    while (!stop && text->size() <= TRACE_CSV_SIZE_MAX) {
        // One byte above the limit is let in, as proof that the input is too large. The loop
        // condition keeps room at 1 or more, so a read of 0 bytes can only mean the end of the
        // input.
        size_t room = TRACE_CSV_SIZE_MAX + 1 - text->size();
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, room));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        text->append(buffer,
                     trace_csv_bytes_that_fit(buffer, static_cast<size_t>(n), &line_length, &stop));
    }
    return 0;
}

// The first fault of one line that is not about its fields, or nothing. Checked in the order that
// trace_csv_read stops at, so that the text it read gives the message the whole input would.
static std::string trace_csv_line_fault(std::string_view text, size_t start, std::string_view line,
                                        bool has_newline)
{
    // True only for the line that holds the first byte too many, its line feed included, so faults
    // in earlier lines are reported first. With a limit of 100, a line of 10 bytes starting at 90
    // has its line feed at offset 100 and fails.
    if (text.size() > TRACE_CSV_SIZE_MAX && start + line.size() >= TRACE_CSV_SIZE_MAX)
        return "expected at most " + std::to_string(TRACE_CSV_SIZE_MAX)
               + " bytes (the largest trace the program writes), found more";
    // A NUL further along is ignored, because the reader would have stopped at the line's length
    // before reaching it.
    std::string_view head = line.substr(0, TRACE_CSV_LINE_MAX + 1);
    if (memchr(head.data(), '\0', head.size()) != nullptr)
        return "expected text, found a NUL byte";
    if (line.size() > TRACE_CSV_LINE_MAX)
        return "expected at most " + std::to_string(TRACE_CSV_LINE_MAX)
               + " characters before the line feed, found more";
    if (size_t cr = line.find('\r'); cr != std::string_view::npos)
        return cr + 1 == line.size() && has_newline
                   ? "expected a line feed alone at the end of the line, found a carriage return "
                     "before it"
                   : "expected text, found a carriage return";
    if (!has_newline)
        return "expected a line feed at the end of the last line, found the end of the file";
    return "";
}

// On failure *records keeps the lines before the faulty one.
int32_t trace_csv_parse(std::string_view text, std::vector<TraceRecord> *records,
                        TraceError *error)
{
    records->clear();
    if (text.empty()) {
        *error = TraceError{1, "expected at least one line, found an empty file"};
        return -1;
    }
    // Lines of a real trace are about 35 to 45 characters; reserving for that many keeps a full
    // trace from reallocating the vector again and again.
    records->reserve(std::min(text.size(), static_cast<size_t>(TRACE_CSV_SIZE_MAX)) / 40 + 1);
    size_t line_number = 1;
    size_t start = 0;
    while (start < text.size()) {
        size_t newline = text.find('\n', start);
        bool has_newline = newline != std::string_view::npos;
        std::string_view line = text.substr(start, has_newline ? newline - start
                                                               : std::string_view::npos);
        std::string expected = trace_csv_line_fault(text, start, line, has_newline);
        if (expected.empty()) {
            TraceRecord record{};
            if (trace_csv_parse_line(line, &record, &expected) == 0)
                records->push_back(record);
        }
        // A non-empty string is the one sign of failure, whether it came from the line as a whole
        // or from its fields.
        if (!expected.empty()) {
            *error = TraceError{line_number, expected};
            return -1;
        }
        // A line without a line feed has always returned with a fault by now, so newline is a real
        // position here; npos + 1 would wrap to 0 and start over.
        start = newline + 1;
        line_number++;
    }
    return 0;
}

static std::string trace_csv_mismatch(size_t index, const char *what, int64_t wanted, int64_t found)
{
    return "expected " + trace_csv_column(index) + " to be " + std::to_string(wanted) + " ("
           + what + "), found " + std::to_string(found);
}

// The running extremes of one column as a writer keeps them under one rule.
struct RunningRange {
    // While false, the two extremes below have no meaning.
    bool has_sample;
    int32_t min_us;
    int32_t max_us;
};

static void running_range_add(TraceExtremesRule rule, RunningRange *range, int32_t sample_us)
{
    // A first sample of -3 gives max 0 and min -3 when starting from 0 and 1, but -3 for both when
    // starting from the sample.
    if (!range->has_sample) {
        range->max_us = rule == TRACE_EXTREMES_MAX0_MIN1 ? 0 : sample_us;
        range->min_us = rule == TRACE_EXTREMES_MAX0_MIN1 ? 1 : sample_us;
    }
    if (sample_us > range->max_us)
        range->max_us = sample_us;
    // When the extremes start at 0 and 1, 1 stands for "no minimum yet", so a minimum of exactly
    // 1 gives way to the next sample even when that sample is larger.
    bool min_is_unset = rule == TRACE_EXTREMES_MAX0_MIN1 && range->min_us == 1;
    // Samples 1 and then 6 end with a minimum of 6 under the 0 and 1 rule, and of 1 under the
    // other.
    if (min_is_unset || sample_us < range->min_us)
        range->min_us = sample_us;
    range->has_sample = true;
}

// Compares the running columns max_index and max_index + 1 with the range; the range is "no sample
// yet" on the lines before the first sample, which every writer writes as max 0 and min 1.
static int32_t trace_csv_check_range(TraceExtremesRule rule, const RunningRange &range,
                                     size_t max_index, int32_t max_us, int32_t min_us,
                                     std::string *expected)
{
    bool from_0_and_1 = rule == TRACE_EXTREMES_MAX0_MIN1;
    int32_t wanted_max = range.has_sample ? range.max_us : 0;
    int32_t wanted_min = range.has_sample ? range.min_us : 1;
    const char *max_what = !range.has_sample ? "no sample yet"
                           : from_0_and_1   ? "the largest so far, from 0"
                                            : "the largest so far";
    const char *min_what = !range.has_sample ? "no sample yet"
                           : from_0_and_1   ? "the smallest so far, 1 standing for none"
                                            : "the smallest so far";
    if (max_us != wanted_max) {
        *expected = trace_csv_mismatch(max_index, max_what, wanted_max, max_us);
        return -1;
    }
    if (min_us != wanted_min) {
        *expected = trace_csv_mismatch(max_index + 1, min_what, wanted_min, min_us);
        return -1;
    }
    return 0;
}

// One rule's reading of the trace: its extremes, and the first line that disagrees with it.
struct RuleTrack {
    TraceExtremesRule rule;
    RunningRange exec;
    RunningRange jitter;
    // Once set it stays set, and error keeps the first disagreement.
    bool failed;
    TraceError error;
};

static void rule_track_line(RuleTrack *track, const TraceRecord &record, size_t i)
{
    std::string expected;
    // The sample is added before comparing, because a line's extremes include its own sample.
    running_range_add(track->rule, &track->exec, record.exec_now_us);
    if (i >= TRACE_CSV_JITTER_SKIP)
        running_range_add(track->rule, &track->jitter, record.jitter_now_us);
    if (trace_csv_check_range(track->rule, track->exec, 2, record.exec_max_us, record.exec_min_us,
                              &expected)
            != 0
        || trace_csv_check_range(track->rule, track->jitter, 5, record.jitter_max_us,
                                 record.jitter_min_us, &expected)
               != 0) {
        track->failed = true;
        track->error = TraceError{i + 1, expected};
    }
}

// What both rules agree on: timestamps, and no jitter sample before line 4.
static int32_t trace_csv_check_common(const std::vector<TraceRecord> &records, size_t i,
                                      std::string *expected)
{
    const TraceRecord &record = records[i];
    // Equal timestamps are allowed; only a step back is a fault.
    if (i > 0 && record.timestamp_us < records[i - 1].timestamp_us) {
        *expected = "expected a timestamp of at least "
                    + std::to_string(records[i - 1].timestamp_us) + " (the previous line's), found "
                    + std::to_string(record.timestamp_us);
        return -1;
    }
    if (i < TRACE_CSV_JITTER_SKIP && record.jitter_now_us != 0) {
        *expected = trace_csv_mismatch(4, "no jitter sample before line 4", 0,
                                       record.jitter_now_us);
        return -1;
    }
    return 0;
}

// Record i must come from line i + 1, which holds for the parser's output. *rule is set only on
// success, and is TRACE_EXTREMES_EITHER when the samples cannot tell the rules apart, as with a
// first sample of 5, or when there are no records.
int32_t trace_csv_check(const std::vector<TraceRecord> &records, TraceExtremesRule *rule,
                        TraceError *error)
{
    RuleTrack tracks[2] = {{TRACE_EXTREMES_FIRST_SAMPLE, {}, {}, false, {}},
                           {TRACE_EXTREMES_MAX0_MIN1, {}, {}, false, {}}};
    for (size_t i = 0; i < records.size() && !(tracks[0].failed && tracks[1].failed); i++) {
        std::string expected;
        // Comes before the rules are tried, so a fault here is final even if one rule has already
        // failed.
        if (trace_csv_check_common(records, i, &expected) != 0) {
            *error = TraceError{i + 1, expected};
            return -1;
        }
        for (RuleTrack &track : tracks) {
            if (!track.failed)
                rule_track_line(&track, records[i], i);
        }
    }
    if (tracks[0].failed && tracks[1].failed) {
        // The rule the trace followed longer explains its fault best.
        *error = tracks[1].error.line > tracks[0].error.line ? tracks[1].error : tracks[0].error;
        return -1;
    }
    *rule = tracks[0].failed   ? TRACE_EXTREMES_MAX0_MIN1
            : tracks[1].failed ? TRACE_EXTREMES_FIRST_SAMPLE
                               : TRACE_EXTREMES_EITHER;
    return 0;
}

// When only the check fails, *records still holds the whole trace.
int32_t trace_csv_validate(std::string_view text, std::vector<TraceRecord> *records,
                           TraceExtremesRule *rule, TraceError *error)
{
    if (trace_csv_parse(text, records, error) != 0)
        return -1;
    return trace_csv_check(*records, rule, error);
}
