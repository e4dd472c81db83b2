/*
 * Compares two texts for the tests and, when they differ, builds a short failure message. Equal
 * texts return at once; otherwise same_text finds the first differing byte, steps back to the
 * start of its line, and has shown_line quote that line from both texts. These steps are linear
 * scans, so long texts stay cheap.
 */
#include "text.hpp"

#include <algorithm>
#include <cstddef>

namespace {

// A line as the failure shows it: at most this many characters, and the end marked.
constexpr size_t SHOWN_LINE_MAX = 200;

size_t count_lines(const std::string &text)
{
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // A last part without a line feed counts as a line too: "a\nb" has 2 lines, "a\n" has 1 and an
    // empty text 0.
    return !text.empty() && text.back() != '\n' ? lines + 1 : lines;
}

// The line that starts at `start`, with its line feed if it has one, or "(none)" past the end.
std::string shown_line(const std::string &text, size_t start)
{
    if (start >= text.size())
        return "(none)";
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos
                                                                    : end + 1 - start);
    if (line.size() > SHOWN_LINE_MAX)
        return testing::PrintToString(line.substr(0, SHOWN_LINE_MAX)) + "...";
    return testing::PrintToString(line);
}

} // namespace

testing::AssertionResult same_text(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    size_t at = static_cast<size_t>(differ.first - actual.begin());
    // Searching from at - 1 keeps a differing line feed in the line it ends. If no line feed
    // precedes, npos + 1 wraps to 0, the first line. Both texts agree before at, so the offset
    // fits both.
    size_t line_start = at == 0 ? 0 : actual.rfind('\n', at - 1) + 1;
    size_t line_number = static_cast<size_t>(
                             std::count(actual.begin(), actual.begin() + static_cast<long>(line_start), '\n'))
                         + 1;
    return testing::AssertionFailure()
           << "texts differ at line " << line_number << " (byte " << at << "):\n"
           << "  actual:   " << shown_line(actual, line_start) << "\n"
           << "  expected: " << shown_line(expected, line_start) << "\n"
           << "  lines: " << count_lines(actual) << " actual, " << count_lines(expected)
           << " expected; bytes: " << actual.size() << " actual, " << expected.size()
           << " expected";
}
