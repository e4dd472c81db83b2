#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.hpp"
#include "plat_clock.hpp"
#include "process.hpp"
#include "trace.hpp"

namespace {

constexpr uint64_t PERIOD_US = 2500;

struct RangeCase {
    const char *name;
    std::vector<int32_t> samples;
    int32_t now, max, min;
};

TEST(TJitterInit, StartsWithNoSampleAndThreeToSkip)
{
    TraceJitter j;
    memset(&j, 0x5a, sizeof j);
    EXPECT_EQ(t_jitter_init(&j), 0);
    EXPECT_EQ(j.timestamp_us, 0u);
    EXPECT_EQ(j.timestamp_us_last, 0u);
    EXPECT_EQ(j.time_jitter_now_trace, 0);
    EXPECT_EQ(j.time_jitter_now, 0);
    EXPECT_EQ(j.time_jitter_max, 0);
    EXPECT_EQ(j.time_jitter_min, 1);
    EXPECT_EQ(j.time_exec_now, 0);
    EXPECT_EQ(j.time_exec_max, 0);
    EXPECT_EQ(j.time_exec_min, 1);
    EXPECT_EQ(j.skip, TRACE_JITTER_SKIP);
}

TEST(TJitterExec, RunningRangeFollowsEverySample)
{
    const RangeCase cases[] = {
        {"first sample of 0 sets both to 0", {0}, 0, 0, 0},
        {"a minimum of exactly 1 stays when a larger sample follows", {1, 5}, 5, 5, 1},
        {"first sample of 1 is a sample", {1, 0}, 0, 1, 0},
        {"range widens both ways", {40, 30, 80, 50}, 50, 80, 30},
        {"largest value", {INT32_MAX, 7}, 7, INT32_MAX, 7},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        TraceJitter j;
        t_jitter_init(&j);
        uint64_t now_us = 10'000'000;
        for (int32_t exec_us : c.samples) {
            t_jitter_begin(&j, now_us);
            now_us += static_cast<uint32_t>(exec_us);
            EXPECT_EQ(t_jitter_end(&j, now_us), 0);
        }
        EXPECT_EQ(j.time_exec_now, c.now);
        EXPECT_EQ(j.time_exec_max, c.max);
        EXPECT_EQ(j.time_exec_min, c.min);
    }
}

TEST(TJitterExec, LowWordWrapBetweenBeginAndEndGivesTheTrueDuration)
{
    TraceJitter j;
    t_jitter_init(&j);
    t_jitter_begin(&j, 0x1'FFFF'FF00u);
    t_jitter_end(&j, 0x2'0000'0010u);
    EXPECT_EQ(j.time_exec_now, 0x110);
}

// Feeds t_jitter_stat the end times of periods that finish `jitter` us off the 2,500 us grid.
TraceJitter jitter_after(const std::vector<int32_t> &jitters, uint64_t start_us = 5'000'000)
{
    TraceJitter j;
    t_jitter_init(&j);
    uint64_t now_us = start_us;
    for (int i = 0; i < TRACE_JITTER_SKIP; i++) {
        now_us += PERIOD_US;
        t_jitter_stat(&j, now_us, PERIOD_US);
    }
    for (int32_t jitter_us : jitters) {
        now_us += PERIOD_US + static_cast<uint64_t>(static_cast<int64_t>(jitter_us));
        EXPECT_EQ(t_jitter_stat(&j, now_us, PERIOD_US), 0);
        EXPECT_EQ(j.timestamp_us_last, now_us);
    }
    return j;
}

TEST(TJitterStat, SkipsTheFirstThreeSamples)
{
    TraceJitter j = jitter_after({});
    EXPECT_EQ(j.skip, 0);
    EXPECT_EQ(j.time_jitter_now_trace, 0);
    EXPECT_EQ(j.time_jitter_max, 0);
    EXPECT_EQ(j.time_jitter_min, 1);
    EXPECT_EQ(j.time_jitter_now, 0);
    EXPECT_EQ(j.timestamp_us_last, 5'000'000 + 3 * PERIOD_US);
}

TEST(TJitterStat, RunningRangeFollowsEverySample)
{
    const RangeCase cases[] = {
        {"negative then positive", {-20, 30}, 30, 30, -20},
        {"all negative keeps a negative maximum", {-5, -9}, -9, -5, -9},
        {"a minimum of exactly 1 stays when a larger sample follows", {1, 5}, 5, 5, 1},
        {"zero", {0}, 0, 0, 0},
        {"late, then catching up", {2600, -100, -2400, 0}, 0, 2600, -2400},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        TraceJitter j = jitter_after(c.samples);
        EXPECT_EQ(j.time_jitter_now_trace, c.now);
        EXPECT_EQ(j.time_jitter_max, c.max);
        EXPECT_EQ(j.time_jitter_min, c.min);
        EXPECT_EQ(j.time_jitter_now, std::abs(c.min) + c.max);
    }
}

TEST(TJitterStat, LowWordWrapBetweenSamplesGivesTheTrueJitter)
{
    TraceJitter j = jitter_after({7, -3}, 0x3'FFFF'F000u);
    EXPECT_EQ(j.time_jitter_max, 7);
    EXPECT_EQ(j.time_jitter_min, -3);
}

TEST(TraceFormat, MatchesPrintfFormatByteForByte)
{
    struct FormatCase {
        uint64_t t;
        int32_t fields[6];
    };
    const FormatCase cases[] = {
        {0, {0, 0, 1, 0, 0, 1}},
        {UINT64_MAX, {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}},
        {UINT64_MAX, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}},
        {1ull << 32, {1375, 1399, 1374, -1, 12, -17}},
        {4'294'967'295u, {-1, 10, 9, 99, 100, -100}},
        {123'456'789'012, {9, -9, 99, -99, 999'999, -1'000'000}},
    };
    for (const FormatCase &c : cases) {
        TraceJitter j{};
        j.time_exec_now = c.fields[0];
        j.time_exec_max = c.fields[1];
        j.time_exec_min = c.fields[2];
        j.time_jitter_now_trace = c.fields[3];
        j.time_jitter_max = c.fields[4];
        j.time_jitter_min = c.fields[5];
        char expected[128];
        int expected_size = snprintf(expected, sizeof expected, "%lu, %d, %d, %d, %d, %d, %d\n",
                                     static_cast<unsigned long>(c.t), c.fields[0], c.fields[1],
                                     c.fields[2], c.fields[3], c.fields[4], c.fields[5]);
        char line[TRACE_LINE_MAX + 8];
        memset(line, '#', sizeof line);
        int32_t size = trace_jitter_format(line, c.t, &j);
        SCOPED_TRACE(expected);
        ASSERT_EQ(size, expected_size);
        EXPECT_LE(size, TRACE_LINE_MAX);
        EXPECT_EQ(std::string(line, static_cast<size_t>(size)), std::string(expected));
        EXPECT_EQ(line[size], '#');
    }
}

struct TraceFixture : testing::Test {
    TraceHandle trace{};
    TraceJitter jitter{};
    void SetUp() override
    {
        ASSERT_EQ(trace_init(&trace), 0);
        t_jitter_init(&jitter);
    }
    void TearDown() override { trace_deinit(&trace); }
};

using TraceFlush = TraceFixture;

TEST_F(TraceFlush, AppendsLinesStampedWithTheMonotonicClock)
{
    jitter.time_exec_now = 1375;
    uint64_t before_us = clk_now_us();
    ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
    ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
    uint64_t after_us = clk_now_us();

    std::istringstream text(std::string(reinterpret_cast<char *>(trace.p)));
    std::string line;
    uint64_t last_us = before_us;
    int lines = 0;
    while (std::getline(text, line)) {
        uint64_t t_us = 0;
        char rest[64] = {};
        ASSERT_EQ(sscanf(line.c_str(), "%lu, %63[^\n]", &t_us, rest), 2) << line;
        EXPECT_EQ(std::string(rest), "1375, 0, 1, 0, 0, 1");
        EXPECT_GE(t_us, last_us);
        EXPECT_LE(t_us, after_us);
        last_us = t_us;
        lines++;
    }
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(static_cast<size_t>(trace.p_index), strlen(reinterpret_cast<char *>(trace.p)));
}

TEST_F(TraceFlush, ReportsFullAtTwoMebibytesAndNeverWritesPastIt)
{
    // The widest lines make the crossing line as long as it can be.
    jitter.time_exec_now = jitter.time_exec_max = jitter.time_exec_min = INT32_MIN;
    jitter.time_jitter_now_trace = jitter.time_jitter_max = jitter.time_jitter_min = INT32_MIN;
    int32_t last_index = 0;
    int32_t ret = 0;
    while ((ret = trace_jitter_flush(&trace, &jitter)) == 0) {
        ASSERT_LT(trace.p_index, TRACE_FULL_SIZE);
        last_index = trace.p_index;
    }
    EXPECT_EQ(ret, -1);
    EXPECT_LT(last_index, TRACE_FULL_SIZE);
    EXPECT_GE(trace.p_index, TRACE_FULL_SIZE);
    EXPECT_EQ(trace.p[trace.p_index - 1], '\n');

    int32_t full_index = trace.p_index;
    EXPECT_EQ(trace_jitter_flush(&trace, &jitter), -1);
    EXPECT_EQ(trace.p_index, full_index);
    for (int32_t i = full_index; i < TRACE_MEM_SIZE; i++)
        ASSERT_EQ(trace.p[i], 0) << "byte " << i;
}

TEST(TraceFlushNoBuffer, ReportsFullWithoutWriting)
{
    TraceHandle trace{};
    TraceJitter jitter{};
    EXPECT_EQ(trace_jitter_flush(&trace, &jitter), -1);
    EXPECT_EQ(trace.p_index, 0);
}

TEST(TraceInit, FailedAllocationLeavesNoBuffer)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator does not return null when memory runs out";
#endif
    // In a child whose address space cannot grow by the trace buffer's size.
    ProcessResult child = run_in_child([] {
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1)
            return 3;
        fclose(statm);
        rlim_t vm_bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        rlimit limit = {vm_bytes + 512 * 1024, vm_bytes + 512 * 1024};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            return 3;
        // User-mode emulators accept the limit but do not apply it.
        rlimit applied{};
        if (getrlimit(RLIMIT_AS, &applied) != 0 || applied.rlim_cur != limit.rlim_cur)
            return 77;
        TraceHandle trace{};
        int32_t ret = trace_init(&trace);
        return ret == -1 && trace.p == nullptr ? 0 : 1;
    });
    if (child.status == 77)
        GTEST_SKIP() << "the address-space limit is not enforced here (user-mode emulation)";
    EXPECT_EQ(child.status, 0) << child.out << child.err;
}

TEST_F(TraceFixture, DeinitReleasesTheBufferOnce)
{
    EXPECT_EQ(trace_deinit(&trace), 0);
    EXPECT_EQ(trace.p, nullptr);
    EXPECT_EQ(trace_deinit(&trace), 0);
}

std::vector<std::string> dir_entries(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Each test saves in a fresh working directory of its own.
struct TraceSave : TraceFixture {
    ScratchDir scratch;
    const std::string dir = scratch.path();
    std::string old_cwd;
    void SetUp() override
    {
        TraceFixture::SetUp();
        ASSERT_FALSE(dir.empty());
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        TraceFixture::TearDown();
    }
    std::string trace_text() const { return std::string(reinterpret_cast<char *>(trace.p)); }
};

TEST_F(TraceSave, WritesExactlyTheTraceText)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
    EXPECT_EQ(trace_jitter_save(&trace, &jitter), 0);
    EXPECT_EQ(read_file("trace_jitter.csv"), trace_text());
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"trace_jitter.csv"});
}

TEST_F(TraceSave, EmptyTraceGivesAnEmptyFileOverAnOldOne)
{
    std::ofstream("trace_jitter.csv") << "old run\n";
    EXPECT_EQ(trace_jitter_save(&trace, &jitter), 0);
    EXPECT_EQ(read_file("trace_jitter.csv"), "");
}

TEST_F(TraceSave, NewFileTakesThePermissionsOfAPlainCreate)
{
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        unlink("trace_jitter.csv");
        mode_t old_mask = umask(mask);
        int32_t ret = trace_jitter_save(&trace, &jitter);
        umask(old_mask);
        ASSERT_EQ(ret, 0);
        struct stat st{};
        ASSERT_EQ(stat("trace_jitter.csv", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }
}

TEST_F(TraceSave, ReplacesASymbolicLinkInsteadOfWritingThroughIt)
{
    std::ofstream("target") << "keep me\n";
    ASSERT_EQ(symlink("target", "trace_jitter.csv"), 0);
    ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
    EXPECT_EQ(trace_jitter_save(&trace, &jitter), 0);
    EXPECT_EQ(read_file("target"), "keep me\n");
    struct stat st{};
    ASSERT_EQ(lstat("trace_jitter.csv", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file("trace_jitter.csv"), trace_text());
}

TEST_F(TraceSave, FailedCreateIsReportedWithTheSystemError)
{
    ASSERT_EQ(rmdir(dir.c_str()), 0);   // the working directory is gone
    testing::internal::CaptureStdout();
    int32_t ret = trace_jitter_save(&trace, &jitter);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out, "[ERROR] cannot save trace_jitter.csv: No such file or directory\n");
}

TEST_F(TraceSave, FailedWriteKeepsTheOldFileAndLeavesNoTemporary)
{
    std::ofstream("trace_jitter.csv") << "good old run\n";
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
    // In a child, so that the file-size limit does not outlive the test.
    ProcessResult child = run_in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        return trace_jitter_save(&trace, &jitter) == -1 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_EQ(read_file("trace_jitter.csv"), "good old run\n");
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"trace_jitter.csv"});
}

} // namespace
