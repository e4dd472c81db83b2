#include "trace_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "files.hpp"

std::vector<TraceLine> read_trace(const std::string &path)
{
    std::vector<TraceLine> lines;
    std::string text = read_file(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is not complete";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        TraceLine l{};
        int parsed = sscanf(line.c_str(), "%" SCNu64 ", %d, %d, %d, %d, %d, %d", &l.t_us, &l.exec_now,
                            &l.exec_max, &l.exec_min, &l.jitter_now, &l.jitter_max, &l.jitter_min);
        char canonical[128];
        snprintf(canonical, sizeof canonical, "%" PRIu64 ", %d, %d, %d, %d, %d, %d", l.t_us,
                 l.exec_now, l.exec_max, l.exec_min, l.jitter_now, l.jitter_max, l.jitter_min);
        EXPECT_EQ(parsed, 7) << "line " << lines.size() + 1 << ": " << line;
        EXPECT_EQ(line, canonical) << "line " << lines.size() + 1;
        lines.push_back(l);
    }
    return lines;
}

void expect_consistent_trace(const std::vector<TraceLine> &lines)
{
    int32_t exec_max = 0, exec_min = 0, jitter_max = 0, jitter_min = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const TraceLine &l = lines[i];
        SCOPED_TRACE("trace line " + std::to_string(i + 1));
        if (i > 0) {
            EXPECT_GT(l.t_us, lines[i - 1].t_us);
        }
        exec_max = i == 0 ? l.exec_now : std::max(exec_max, l.exec_now);
        exec_min = i == 0 ? l.exec_now : std::min(exec_min, l.exec_now);
        EXPECT_EQ(l.exec_max, exec_max);
        EXPECT_EQ(l.exec_min, exec_min);
        if (i < 3) {
            EXPECT_EQ(l.jitter_now, 0);
            EXPECT_EQ(l.jitter_max, 0);
            EXPECT_EQ(l.jitter_min, 1);
            continue;
        }
        jitter_max = i == 3 ? l.jitter_now : std::max(jitter_max, l.jitter_now);
        jitter_min = i == 3 ? l.jitter_now : std::min(jitter_min, l.jitter_now);
        EXPECT_EQ(l.jitter_max, jitter_max);
        EXPECT_EQ(l.jitter_min, jitter_min);
    }
}
