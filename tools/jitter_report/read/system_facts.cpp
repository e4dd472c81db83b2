/*
 * Loads a small text file whole, then splits it into name and value pairs, one per line. The size
 * is checked before parsing, which stops at the first bad line. The pairs before that line stay in
 * *facts even though -1 is returned.
 */
#include "read/system_facts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

static bool is_fact_name(std::string_view name)
{
    // all_of is true for an empty range, so the empty name needs its own test.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The whole file, at most one byte beyond the limit; returns 0, or -1 with errno set.
static int32_t read_whole(int fd, std::string *text)
{
    char buffer[4096];
    // With <=, a file of exactly 65536 bytes gets a further read, which tells its end from excess.
    while (text->size() <= SYSTEM_FACTS_SIZE_MAX) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        text->append(buffer, static_cast<size_t>(n));
    }
    return 0;
}

int32_t system_facts_read(const std::string &path, std::vector<SystemFact> *facts,
                          std::string *error)
{
    facts->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open: ") + strerror(errno);
        return -1;
    }
    std::string text;
    int32_t result = read_whole(fd, &text);
    if (result != 0)
        *error = std::string("cannot read: ") + strerror(errno);
    close(fd);
    if (result == 0 && text.size() > SYSTEM_FACTS_SIZE_MAX) {
        *error = "expected at most " + std::to_string(SYSTEM_FACTS_SIZE_MAX)
                 + " bytes of 'name value' lines, found more";
        result = -1;
    }
    std::string_view rest(text);
    for (size_t line = 1; result == 0 && !rest.empty(); line++) {
        size_t end = rest.find('\n');
        std::string_view fact = rest.substr(0, end);
        // The last line may lack its line feed; without the npos case, npos + 1 would wrap to 0
        // and yield the same text forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        size_t space = fact.find(' ');
        std::string_view name = fact.substr(0, space);
        // "a " passes with an empty value, while "a" and a blank line fail.
        if (!is_fact_name(name) || space == std::string_view::npos
            || fact.find('\0') != std::string_view::npos) {
            *error = std::to_string(line)
                     + ": expected 'name value', the name of a-z, 0-9 and '-', one space, the value";
            result = -1;
            break;
        }
        facts->push_back(SystemFact{std::string(name), std::string(fact.substr(space + 1))});
    }
    return result;
}
