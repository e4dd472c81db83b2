/*
 * Checks how run times and jitter are worked out from microsecond timestamps, formatted as lines,
 * gathered in memory and saved as trace_jitter.csv. A TraceJitter holds the running figures;
 * trace_jitter_flush appends them as a line to the buffer of a TraceHandle, and trace_jitter_save
 * writes that buffer out, with or without an earlier trace_jitter_prepare. The save tests work in
 * a scratch directory made the working directory, because the trace has a relative name. Resource
 * limits and dropped root rights are confined to child processes, since they would otherwise
 * outlast the test. An fsync defined here logs into g_sync_calls, from which one test reads the
 * order of the syncs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "files.hpp"
#include "plat_clock.hpp"
#include "process.hpp"
#include "trace.hpp"

// Every fsync of this process goes through here, so that a test can see what the save synced and
// in which order: the inode synced, whether it is a directory, and the inode the trace's name
// stood for at that moment (0 for none).
struct SyncCall {
    ino_t ino;
    bool is_dir;
    ino_t named_ino;
};
// Grows with each fsync that reaches the function below, so a test clears it just before the save
// it looks at.
static std::vector<SyncCall> g_sync_calls;

// C linkage gives this function the library function's symbol name, which is how the calls made by
// the code under test end up here.
extern "C" int fsync(int fd)
{
    // Both are zeroed, so a failed fstat is logged as inode 0 and not as leftover stack contents.
    struct stat st{};
    struct stat named{};
    fstat(fd, &st);
    // lstat does not follow a symbolic link, so a link at the name is logged with its own inode
    // and not its target's.
    ino_t named_ino = lstat(TRACE_FILE_NAME, &named) == 0 ? named.st_ino : 0;
    g_sync_calls.push_back({st.st_ino, S_ISDIR(st.st_mode), named_ino});
    // The sync itself is still done, by system call number: calling fsync by name would enter this
    // function again without end.
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

constexpr uint64_t PERIOD_US = TEST_PERIOD_US;

// Samples are fed in order to a fresh TraceJitter. `now` is the last of them, `max` and `min` the
// extremes of them all. The run-time and the jitter tests share this type.
struct RangeCase {
    const char *name;
    std::vector<int32_t> samples;
    int32_t now, max, min;
};

TEST(TJitterInit, StartsWithNoSampleAndThreeToSkip)
{
    TraceJitter j;
    // Filled with a pattern first, so that a field t_jitter_init leaves alone shows up as a wrong
    // value instead of a lucky zero.
    memset(&j, 0x5a, sizeof j);
    EXPECT_EQ(t_jitter_init(&j), 0);
    EXPECT_EQ(j.timestamp_us, 0u);
    EXPECT_EQ(j.timestamp_us_last, 0u);
    EXPECT_EQ(j.time_jitter_now_trace, 0);
    EXPECT_EQ(j.time_jitter_now, 0);
    EXPECT_EQ(j.time_jitter_max, 0);
    // Minimum 1 above maximum 0 is a range no samples can produce, so it can stand for "no sample
    // yet".
    EXPECT_EQ(j.time_jitter_min, 1);
    EXPECT_EQ(j.time_exec_now, 0);
    EXPECT_EQ(j.time_exec_max, 0);
    EXPECT_EQ(j.time_exec_min, 1);
    EXPECT_EQ(j.skip, TRACE_JITTER_SKIP);
}

TEST(TJitterExec, RunningRangeFollowsEverySample)
{
    // The cases around 1 guard the start values. After {1} the range is 1 to 1; code that took a
    // minimum of 1 alone for "no sample yet" would let the following 5 replace it and report 5 as
    // the minimum.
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
            // The samples are durations and must not be negative: the cast would turn -1 into
            // 4,294,967,295 us.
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
    // The low 32 bits fall from 0xFFFFFF00 to 0x10 between the two calls. It is 0x100 us to the
    // wrap and 0x10 us beyond it, together 0x110, or 272 us.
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
    // Uses up the skipped samples with periods of exact length, so that the first entry of
    // `jitters` is the first one counted.
    for (int i = 0; i < TRACE_JITTER_SKIP; i++) {
        now_us += PERIOD_US;
        t_jitter_stat(&j, now_us, PERIOD_US);
    }
    for (int32_t jitter_us : jitters) {
        // Each jitter is measured from the previous end time, not from the start: {2600, -100}
        // gives intervals of 5,100 and 2,400 us. A negative value is widened to 64 bits before it
        // becomes unsigned, so the sum wraps to the right result: 2,500 with -20 added gives
        // 2,480.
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
    // The last timestamp moves on during the skipped samples too. The first counted sample is
    // therefore measured from the end of the third skipped period and not from the start.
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
        // Despite its name this is the spread of the whole run, not the latest jitter. {-20, 30}
        // gives 20 + 30 = 50, and the all-negative {-5, -9} gives 9 + (-5) = 4.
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
    // The second case is the longest possible line: 20 digits of time, six fields of 11 characters
    // with ", " before each, and the newline, 20 + 6 * 13 + 1 = 99. The values 4,294,967,295 and 1
    // << 32 lie on either side of the 32-bit limit, and the small numbers on either side of a
    // change in digit count.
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
        // The eight spare bytes and the '#' fill make a write past the line's end visible without
        // leaving the array.
        char line[TRACE_LINE_MAX + 8];
        memset(line, '#', sizeof line);
        int32_t size = trace_jitter_format(line, c.t, &j);
        SCOPED_TRACE(expected);
        // An assertion that ends the test, because `size` is next used as a length and as an
        // index.
        ASSERT_EQ(size, expected_size);
        EXPECT_LE(size, TRACE_LINE_MAX);
        EXPECT_EQ(std::string(line, static_cast<size_t>(size)), std::string(expected));
        // The formatter adds no terminating null: the byte after the newline is still the fill. A
        // caller has to go by the returned size.
        EXPECT_EQ(line[size], '#');
    }
}

struct TraceFixture : testing::Test {
    TraceHandle trace{};
    TraceJitter jitter{};
    void SetUp() override
    {
        // If this fails, GoogleTest skips the test body, so the tests can use the buffer without
        // checking it themselves.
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

    // Reading the buffer as a C string relies on a zero byte after the text; the lines are
    // appended without one, so it comes from the buffer's initial contents.
    std::istringstream text(std::string(reinterpret_cast<char *>(trace.p)));
    std::string line;
    uint64_t last_us = before_us;
    int lines = 0;
    while (std::getline(text, line)) {
        uint64_t t_us = 0;
        char rest[64] = {};
        // Splits the timestamp from the six figures. The width 63 leaves room for the terminating
        // null in `rest`, and a result of 2 means that both parts were found.
        ASSERT_EQ(sscanf(line.c_str(), "%lu, %63[^\n]", &t_us, rest), 2) << line;
        EXPECT_EQ(std::string(rest), "1375, 0, 1, 0, 0, 1");
        // The timestamps may be equal but not go back, and the two clock readings around the
        // flushes bound them on both sides.
        EXPECT_GE(t_us, last_us);
        EXPECT_LE(t_us, after_us);
        last_us = t_us;
        lines++;
    }
    EXPECT_EQ(lines, 2);
    // p_index is the offset at which the next line goes, so it equals the text length as long as
    // no zero byte stands within the text.
    EXPECT_EQ(static_cast<size_t>(trace.p_index), strlen(reinterpret_cast<char *>(trace.p)));
}

TEST_F(TraceFlush, ReportsFullAtTwoMebibytesAndNeverWritesPastIt)
{
    // The widest lines make the crossing line as long as it can be.
    jitter.time_exec_now = jitter.time_exec_max = jitter.time_exec_min = INT32_MIN;
    jitter.time_jitter_now_trace = jitter.time_jitter_max = jitter.time_jitter_min = INT32_MIN;
    int32_t last_index = 0;
    int32_t ret = 0;
    // A return of 0 means that there is room for more. The line that reaches TRACE_FULL_SIZE is
    // still written whole, newline included, and its flush is the first to return -1; p_index may
    // then lie a little past the mark.
    while ((ret = trace_jitter_flush(&trace, &jitter)) == 0) {
        ASSERT_LT(trace.p_index, TRACE_FULL_SIZE);
        last_index = trace.p_index;
    }
    EXPECT_EQ(ret, -1);
    EXPECT_LT(last_index, TRACE_FULL_SIZE);
    EXPECT_GE(trace.p_index, TRACE_FULL_SIZE);
    EXPECT_EQ(trace.p[trace.p_index - 1], '\n');

    // Once full, a further flush must change neither the index nor the buffer. The bytes from the
    // index to TRACE_MEM_SIZE were zero from the start, so any stray write among them shows.
    int32_t full_index = trace.p_index;
    EXPECT_EQ(trace_jitter_flush(&trace, &jitter), -1);
    EXPECT_EQ(trace.p_index, full_index);
    for (int32_t i = full_index; i < TRACE_MEM_SIZE; i++)
        ASSERT_EQ(trace.p[i], 0) << "byte " << i;
}

TEST(TraceFlushNoBuffer, ReportsFullWithoutWriting)
{
    // A zeroed handle has a null buffer pointer, the state a program is in if it goes on after a
    // failed trace_init. The flush has to notice this before it writes.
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
        // The child can hand back only its exit status: 0 for the expected failure, 1 for any
        // other outcome of trace_init, 3 when the set-up fails and 77 when the limit cannot be
        // applied.
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1)
            return 3;
        fclose(statm);
        // The first number in /proc/self/statm is the size of the whole address space in pages,
        // the quantity that RLIMIT_AS limits.
        rlim_t vm_bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        // The 512 KiB of headroom leave small allocations working, while the trace buffer, which
        // holds at least 2 MiB, cannot fit.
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
    // The first call cleared the pointer, so the second finds nothing to free. TearDown makes a
    // third call, which relies on the same behaviour.
    EXPECT_EQ(trace_deinit(&trace), 0);
}

// The names come in the directory's own order, so a test that expects several sorts them first. A
// directory that cannot be opened gives an empty list, just as an empty one does.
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

constexpr uid_t NOBODY_ID = 65534;

// Makes the calling process user and group 65534 if it is root, whose rights would bypass the
// permissions under test. False if that fails.
bool drop_root(void)
{
    // The order matters: the groups go first, because a process that has given up user 0 may no
    // longer change them. Real, effective and saved ids are all set, which leaves no way back, so
    // call this only in a child process.
    return geteuid() != 0
           || (setgroups(0, nullptr) == 0 && setresgid(NOBODY_ID, NOBODY_ID, NOBODY_ID) == 0
               && setresuid(NOBODY_ID, NOBODY_ID, NOBODY_ID) == 0);
}

// Each test saves in a fresh working directory of its own.
struct TraceSave : TraceFixture {
    ScratchDir scratch;
    const std::string dir = scratch.path();
    std::string old_cwd;
    void SetUp() override
    {
        // The override hides the base version, which must be called by hand to allocate the buffer
        // and start the statistics.
        TraceFixture::SetUp();
        ASSERT_FALSE(dir.empty());
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        // Leaves the directory while it still exists: scratch is destroyed only after TearDown.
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
    // The only entry is the trace itself, so the save has left no temporary file behind.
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
        // A file from the round before would be replaced and hand on its permissions; only a
        // missing one shows the effect of the umask.
        unlink("trace_jitter.csv");
        mode_t old_mask = umask(mask);
        int32_t ret = trace_jitter_save(&trace, &jitter);
        // Restored before the assertion, which could otherwise return with the umask changed for
        // later tests.
        umask(old_mask);
        ASSERT_EQ(ret, 0);
        struct stat st{};
        ASSERT_EQ(stat("trace_jitter.csv", &st), 0);
        // Mask 022 gives 0644, 077 gives 0600 and 0 gives 0666.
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
    // Linux lets a process remove its own working directory. Creating a file there then fails with
    // ENOENT, even for root, whom permission bits would not stop.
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
    // A line has at least 20 characters, so 100 of them make 2,000 bytes or more, well over the
    // limit of 1,000 set below.
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
    // In a child, so that the file-size limit does not outlive the test.
    ProcessResult child = run_in_child([&] {
        // The signal's default action would kill the child at the limit. Ignored, it lets the
        // write fail with an error that the save can report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        return trace_jitter_save(&trace, &jitter) == -1 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_EQ(read_file("trace_jitter.csv"), "good old run\n");
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"trace_jitter.csv"});
}

// The inode number tells whether a name still stands for the same file. 0 means that nothing is
// there, and a symbolic link counts as itself.
ino_t inode_of(const char *path)
{
    struct stat st{};
    return lstat(path, &st) == 0 ? st.st_ino : 0;
}

// The trace's temporary names, as the save's error line gives them.
const std::regex TMP_NAME("trace_jitter\\.csv\\.[A-Za-z0-9]{6}");

TEST_F(TraceSave, PrepareCreatesTheTemporaryBeforeTheRunAndLeavesTheOldTraceUntilTheSave)
{
    std::ofstream("trace_jitter.csv") << "old run\n";
    // With this umask a plain create gives 0666 less 027, that is 0640, the mode expected of the
    // temporary file below.
    mode_t old_mask = umask(027);
    int32_t ret = trace_jitter_prepare(&trace);
    umask(old_mask);
    ASSERT_EQ(ret, 0);
    EXPECT_GT(trace.fd, 2);
    ASSERT_TRUE(std::regex_match(trace.tmp_name, TMP_NAME)) << trace.tmp_name;
    std::vector<std::string> entries = dir_entries(dir);
    // The trace's own name is the beginning of the temporary one and so sorts before it.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"trace_jitter.csv", trace.tmp_name}));
    struct stat st{};
    ASSERT_EQ(stat(trace.tmp_name, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "created as by open(..., 0666)";
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(read_file("trace_jitter.csv"), "old run\n");

    for (int i = 0; i < 3; i++)
        ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
    EXPECT_EQ(trace_jitter_save(&trace, &jitter), 0);
    // The save ends the use of the prepared descriptor and marks the handle as holding none.
    EXPECT_EQ(trace.fd, -1);
    EXPECT_EQ(read_file("trace_jitter.csv"), trace_text());
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"trace_jitter.csv"});
}

TEST_F(TraceSave, PrepareThatFindsNoWayToSaveReportsItAndCreatesNothing)
{
    struct Case {
        const char *name;
        std::function<bool()> make_it_fail;   // run in a child, in the working directory
        const char *console;
    };
    const Case cases[] = {
        {"working directory removed",
         [] { return mkdir("gone", 0700) == 0 && chdir("gone") == 0 && rmdir("../gone") == 0; },
         "[ERROR] cannot save trace_jitter.csv: No such file or directory\n"},
        {"no descriptor left",
         [] {
             // open returns the lowest free number. If that is 5, then 0 to 4 are in use, and a
             // limit of 5 allows only those, so the next open fails with "Too many open files".
             int lowest_free = open("/dev/null", O_RDONLY);
             close(lowest_free);
             rlimit limit = {static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
             return lowest_free >= 0 && setrlimit(RLIMIT_NOFILE, &limit) == 0;
         },
         "[ERROR] cannot save trace_jitter.csv: Too many open files\n"},
        {"directory refuses new files and holds no trace",
         [this] { return chmod(dir.c_str(), 0555) == 0 && drop_root(); },
         "[ERROR] cannot save trace_jitter.csv: Permission denied\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult child = run_in_child([&] {
            // Status 2 separates a case that could not be set up from a prepare that behaved
            // wrongly, which gives 1.
            if (!c.make_it_fail())
                return 2;
            return trace_jitter_prepare(&trace) == -1 && trace.fd == -1 ? 0 : 1;
        });
        EXPECT_EQ(child.status, 0) << child.err;
        EXPECT_EQ(child.out, c.console);
        EXPECT_EQ(dir_entries(dir), std::vector<std::string>{});
        // Gives the directory its write permission back, for the next case and for the removal of
        // the scratch directory.
        chmod(dir.c_str(), 0700);
    }
}

TEST_F(TraceSave, DirectoryThatRefusesNewFilesRewritesAWritableTraceInPlace)
{
    struct Case {
        const char *name;
        const char *old_file;   // what stands at the name: "file", "symlink" or nothing
        mode_t old_mode;        // of the file, or of the symbolic link's target
        bool rewritten;
    };
    const Case cases[] = {
        {"writable trace", "file", 0666, true},
        {"trace not writable", "file", 0444, false},
        {"no trace", nullptr, 0, false},
        {"symbolic link to a writable file, not written through", "symlink", 0666, false},
    };
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old_text = "good old run\n";
        const char *old_path = nullptr;
        if (c.old_file != nullptr) {
            old_path = std::string(c.old_file) == "symlink" ? "target" : "trace_jitter.csv";
            std::ofstream(old_path) << old_text;
            // Set explicitly, because the mode the stream creates the file with depends on the
            // umask.
            ASSERT_EQ(chmod(old_path, c.old_mode), 0);
            if (std::string(c.old_file) == "symlink") {
                ASSERT_EQ(symlink("target", "trace_jitter.csv"), 0);
            }
        }
        std::vector<std::string> entries_before = dir_entries(dir);
        ino_t ino_before = inode_of("trace_jitter.csv");
        // Without write permission on the directory no name can be added or replaced in it, but a
        // file already there can still be written if its own mode allows it.
        ASSERT_EQ(chmod(dir.c_str(), 0555), 0);

        ProcessResult child = run_in_child([&] {
            // The statuses tell the steps apart: 2 for a failed set-up, 10 for a refused prepare,
            // 11 for an old trace changed too early and 12 for a failed save.
            if (!drop_root())
                return 2;
            if (trace_jitter_prepare(&trace) != 0)
                return 10;
            // Made ready, not yet truncated: a run that ends before the save loses nothing.
            if (read_file("trace_jitter.csv") != old_text)
                return 11;
            return trace_jitter_save(&trace, &jitter) == 0 ? 0 : 12;
        });
        EXPECT_EQ(chmod(dir.c_str(), 0700), 0);
        EXPECT_EQ(dir_entries(dir), entries_before);
        if (c.rewritten) {
            EXPECT_EQ(child.status, 0) << child.out << child.err;
            EXPECT_EQ(child.out, "");
            EXPECT_EQ(read_file("trace_jitter.csv"), trace_text());
            // An unchanged inode shows that the text went into the existing file; a rename would
            // have brought in a new one.
            EXPECT_EQ(inode_of("trace_jitter.csv"), ino_before) << "the same file, rewritten";
        } else {
            EXPECT_EQ(child.status, 10) << child.err;
            EXPECT_EQ(child.out, "[ERROR] cannot save trace_jitter.csv: Permission denied\n");
            if (old_path != nullptr) {
                EXPECT_EQ(read_file(old_path), old_text);
            }
        }
        // Possible again only because the directory's write permission was restored above. A name
        // that this case did not create just makes unlink fail.
        unlink("trace_jitter.csv");
        unlink("target");
    }
}

TEST_F(TraceSave, ReplacedFileKeepsItsPermissionBitsAndOwnerUnlessAnotherUserPlantedIt)
{
    struct Case {
        const char *name;
        mode_t old_mode;
        uid_t old_owner;   // NOBODY_ID stands for another user, which only root can give a file
        bool is_sticky;    // the folder is sticky, as /tmp is
        mode_t new_mode;
        bool is_owner_kept;
    };
    const Case cases[] = {
        {"private", 0600, 0, false, 0600, true},
        {"group-readable", 0640, 0, false, 0640, true},
        {"wider than the umask", 0666, 0, false, 0666, true},
        {"set-user-id not carried over", 04750, 0, false, 0750, true},
        {"another user's file", 0604, NOBODY_ID, false, 0604, true},
        // Anyone may create the name in a sticky folder: the file is its planter's, and nothing of
        // it passes on; the new one is as a plain create (0666 less the umask) makes it.
        {"another user's file in a sticky folder", 0666, NOBODY_ID, true, 0644, false},
        {"own file in a sticky folder", 0640, 0, true, 0640, true},
    };
    // A plain create would give 0644 under this umask, so a kept 0666 or 0640 must come from the
    // replaced file.
    mode_t old_mask = umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.old_owner == NOBODY_ID && geteuid() != 0) {
            std::cout << "skipped case \"" << c.name << "\": needs root to give a file away\n";
            continue;
        }
        uid_t owner = c.old_owner == NOBODY_ID ? NOBODY_ID : geteuid();
        gid_t group = c.old_owner == NOBODY_ID ? NOBODY_ID : getegid();
        // 01777 is the sticky bit plus full access for everyone.
        ASSERT_EQ(chmod(dir.c_str(), c.is_sticky ? 01777 : 0700), 0);
        std::ofstream("trace_jitter.csv") << "old run\n";
        ASSERT_EQ(chown("trace_jitter.csv", owner, group), 0);
        // Comes after chown, because a change of owner clears the set-user-id bit on an executable
        // file and would spoil the 04750 case.
        ASSERT_EQ(chmod("trace_jitter.csv", c.old_mode), 0);
        ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
        ASSERT_EQ(trace_jitter_save(&trace, &jitter), 0);
        struct stat st{};
        ASSERT_EQ(stat("trace_jitter.csv", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.new_mode);
        EXPECT_EQ(st.st_uid, c.is_owner_kept ? owner : geteuid());
        EXPECT_EQ(st.st_gid, c.is_owner_kept ? group : getegid());
        EXPECT_EQ(read_file("trace_jitter.csv"), trace_text());
        unlink("trace_jitter.csv");
    }
    EXPECT_EQ(chmod(dir.c_str(), 0700), 0);
    umask(old_mask);
}

// What a plain open of trace_jitter.csv for writing would refuse ends the program before its run,
// with that open's reason, and changes nothing; root may write a read-only file.
TEST_F(TraceSave, PrepareRefusesWhatAPlainOpenForWritingWouldRefuse)
{
    struct Case {
        const char *name;
        bool is_directory;   // a directory at the name, else a read-only file
        bool as_root;        // run as root, else as the file's unprivileged owner
        const char *console; // empty: made ready, and the save keeps the file's mode 0444
    };
    const Case cases[] = {
        {"directory at the name", true, false, "[ERROR] cannot save trace_jitter.csv: Is a directory\n"},
        {"read-only file of this user's", false, false,
         "[ERROR] cannot save trace_jitter.csv: Permission denied\n"},
        {"read-only file, as root", false, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (geteuid() != 0 && c.as_root) {
            std::cout << "skipped case \"" << c.name << "\": needs root\n";
            continue;
        }
        if (c.is_directory) {
            ASSERT_EQ(mkdir("trace_jitter.csv", 0777), 0);
        } else {
            std::ofstream("trace_jitter.csv") << "kept run\n";
            ASSERT_EQ(chmod("trace_jitter.csv", 0444), 0);
        }
        // The folder stays writable for the unprivileged user, who owns the file.
        uid_t user = c.as_root ? 0 : (geteuid() == 0 ? NOBODY_ID : geteuid());
        // A group of -1 leaves the group as it is. The new owner of the folder can create and
        // rename files in it, so a refusal can come only from what stands at the name.
        ASSERT_EQ(chown(dir.c_str(), user, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chown("trace_jitter.csv", user, static_cast<gid_t>(-1)), 0);
        ProcessResult child = run_in_child([&] {
            if (!c.as_root && !drop_root())
                return 2;
            if (trace_jitter_prepare(&trace) != 0)
                return 10;
            return trace_jitter_flush(&trace, &jitter) == 0 && trace_jitter_save(&trace, &jitter) == 0
                       ? 0
                       : 11;
        });
        EXPECT_EQ(child.out, c.console);
        // An empty text marks the case that must succeed. In the others prepare itself has to
        // fail, which the status 10 shows, and the name must still be the only entry.
        if (*c.console != '\0') {
            EXPECT_EQ(child.status, 10);
            EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"trace_jitter.csv"});
            if (!c.is_directory) {
                EXPECT_EQ(read_file("trace_jitter.csv"), "kept run\n");
            }
        } else {
            EXPECT_EQ(child.status, 0);
            EXPECT_NE(read_file("trace_jitter.csv"), "kept run\n");
            struct stat st{};
            EXPECT_EQ(stat("trace_jitter.csv", &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0444u);
        }
        // Takes the folder back from the user it was given to, so that the next case starts from
        // the same state.
        ASSERT_EQ(chown(dir.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
        // One of the two calls fits what the case put there and the other fails without effect:
        // rmdir refuses a file and unlink refuses a directory.
        rmdir("trace_jitter.csv");
        unlink("trace_jitter.csv");
    }
}

TEST_F(TraceSave, HardLinkAtTheNameIsReplacedAndTheOtherNameKeepsTheOldText)
{
    std::ofstream("trace_jitter.csv") << "old run\n";
    // Both names now stand for one inode. Writing in place would change the text under both,
    // whereas a rename gives only the first name a new file.
    ASSERT_EQ(link("trace_jitter.csv", "other.csv"), 0);
    ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
    EXPECT_EQ(trace_jitter_save(&trace, &jitter), 0);
    EXPECT_EQ(read_file("trace_jitter.csv"), trace_text());
    EXPECT_EQ(read_file("other.csv"), "old run\n");
    EXPECT_NE(inode_of("trace_jitter.csv"), inode_of("other.csv"));
}

TEST_F(TraceSave, CompleteTraceWhoseRenameFailsIsKeptAndNamed)
{
    // A directory that appears at the name during the run: a rename cannot replace it.
    ASSERT_EQ(trace_jitter_prepare(&trace), 0);
    // Made after the prepare, which would have refused a directory at the name, so that the
    // failure comes at the rename, when the text is already complete in the temporary file.
    ASSERT_EQ(mkdir("trace_jitter.csv", 0700), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
    testing::internal::CaptureStdout();
    int32_t ret = trace_jitter_save(&trace, &jitter);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -1);
    std::smatch kept;
    const std::regex kept_line("\\[ERROR\\] cannot save trace_jitter\\.csv: Is a directory; the "
                               "trace is in (trace_jitter\\.csv\\.[A-Za-z0-9]{6})\n");
    // The first group captures the name of the kept file. `kept` refers into `out` instead of
    // copying it, so `out` must stay alive and unchanged while the match is used.
    ASSERT_TRUE(std::regex_match(out, kept, kept_line)) << out;
    EXPECT_EQ(read_file(kept[1].str()), trace_text());
    std::vector<std::string> entries = dir_entries(dir);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"trace_jitter.csv", kept[1].str()}));
}

TEST_F(TraceSave, DirectoryIsSyncedAfterTheRenameAndTheFileBeforeIt)
{
    ASSERT_EQ(trace_jitter_flush(&trace, &jitter), 0);
    // Drops what earlier tests logged, so that the count of two and the indexes below belong to
    // this save alone.
    g_sync_calls.clear();
    ASSERT_EQ(trace_jitter_save(&trace, &jitter), 0);
    ino_t file_ino = inode_of("trace_jitter.csv");
    ino_t dir_ino = inode_of(".");
    ASSERT_EQ(g_sync_calls.size(), 2u);
    // A rename keeps the inode, so the file that has the name now can be recognised in a sync made
    // while it was still the temporary one.
    EXPECT_EQ(g_sync_calls[0].ino, file_ino);
    EXPECT_FALSE(g_sync_calls[0].is_dir);
    // Synced the other way round, a crash could leave the name on a file whose text had not
    // reached the disk. The directory's own sync afterwards makes the rename itself last.
    EXPECT_EQ(g_sync_calls[0].named_ino, 0u) << "the file is synced before it takes the name";
    EXPECT_EQ(g_sync_calls[1].ino, dir_ino);
    EXPECT_TRUE(g_sync_calls[1].is_dir);
    EXPECT_EQ(g_sync_calls[1].named_ino, file_ino) << "the directory is synced after the rename";
}

} // namespace
