// jitter_report --kernel-trace: the reader against trace-cmd's own report, the matching and the
// explanation on kernel traces recorded on the emulated arm64 board (tests/fixtures/kernel_trace,
// each folder's README.txt says how), and the tool's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "analysis/kernel_explain.hpp"
#include "analysis/kernel_floor.hpp"
#include "files.hpp"
#include "output/flat_output.hpp"
#include "output/json_output.hpp"
#include "output/kernel_labels.hpp"
#include "output/plot/plot_kernel.hpp"
#include "output/text_output.hpp"
#include "process.hpp"
#include "read/kernel_trace.hpp"
#include "read/trace_csv.hpp"
#include "report_tool.hpp"

namespace {

// Checks the kernel-trace feature at three levels: the reader that turns a trace.dat into events,
// the explanation that ties those events to the lines of a jitter CSV, and the jitter_report tool
// run as a process. Most tests start from a recorded run: recorded() builds the path, read_trace()
// and read_csv() load the two files, and explain() joins them. One test builds a small trace in
// memory instead, so that the thread's state can be varied while the timing stays fixed. The
// expected figures belong to the recordings, so recording a run again means working them out
// again.
const std::string k_fixtures = KERNEL_TRACE_FIXTURES;

// A file of one recording: tests/fixtures/kernel_trace/RUN/FILE.
std::string recorded(const std::string &run, const std::string &file)
{
    return k_fixtures + "/" + run + "/" + file;
}

// The real-time thread of each recorded run, from the board's own view (README.txt).
struct Recording {
    // Both the folder under the fixtures and the label SCOPED_TRACE prints when a case fails.
    const char *run;
    int32_t program_pid;
    // Lines in the run's trace_jitter.csv. Matched and lost lines must add up to it: in the lost
    // run 339 + 116 = 455.
    size_t lines;
};

const Recording k_clean = {"clean", 445, 408};
const Recording k_disturbed = {"disturbed", 533, 439};
const Recording k_lost = {"lost", 462, 455};
const Recording k_nohrtimer = {"nohrtimer", 681, 399};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and the test would run on. It comes first in a test body, before a
// recording is opened, because a build without libtracecmd cannot read one.
#define SKIP_WITHOUT_KERNEL_TRACE()                                                             \
    do {                                                                                        \
        if (!kernel_trace_supported())                                                         \
            GTEST_SKIP() << "this build has no kernel-trace support (no libtracecmd)";        \
    } while (0)

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only stand in a function that returns
// void. After a failed read the test therefore goes on with whatever the trace holds, and the
// reader's error text is in the log.
KernelTrace read_trace(const std::string &path)
{
    KernelTrace trace;
    std::string error;
    EXPECT_EQ(kernel_trace_read(path, &trace, &error), 0) << error;
    return trace;
}

std::vector<TraceRecord> read_csv(const std::string &path)
{
    return parse_ok(read_file(path));
}

// Loads both files of a run and explains its `worst` periods. The two file names handed over are
// bare labels for error messages, not paths to open; the refusal tests below compare messages that
// quote them.
KernelExplanation explain(const Recording &recording, size_t worst = KERNEL_EXPLAIN_DEFAULT)
{
    KernelExplanation explanation;
    std::string error;
    EXPECT_EQ(kernel_explain(read_trace(recorded(recording.run, "trace.dat")),
                             read_csv(recorded(recording.run, "trace_jitter.csv")), worst,
                             "trace_jitter.csv", "trace.dat", &explanation, &error),
              0)
        << error;
    return explanation;
}

const char *kind_name(KernelEventKind kind)
{
    return kernel_event_name(kind).event;
}

// The word after `key` up to the next space, "" when there is none.
std::string word_after(const std::string &text, const std::string &key)
{
    // Takes the first occurrence, so a key that could also be the tail of a longer one is passed
    // with its leading space, as " pid=" is.
    size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    // When the word is the last on the line, find() gives npos and the count becomes huge;
    // substr() cuts it at the end of the text, so the last word comes back whole.
    return text.substr(at, text.find(' ', at) - at);
}

// What one line of `trace-cmd report -t` says of an event, in the reader's terms.
std::string reported_fields(const KernelTrace &trace, const KernelEvent &event)
{
    std::ostringstream out;
    out << kind_name(event.kind) << " " << event.ts_ns << " cpu " << static_cast<int>(event.cpu)
        << " pid " << event.pid;
    const std::string &name = trace.names[event.name];
    switch (event.kind) {
    case KERNEL_SCHED_SWITCH:
        out << " next " << name << ":" << event.task_pid << " [" << event.task_prio << "]";
        break;
    case KERNEL_SCHED_WAKING:
        out << " comm=" << name << " pid=" << event.task_pid << " prio=" << event.task_prio;
        break;
    case KERNEL_IRQ_ENTRY:
        out << " irq=" << event.value << " name=" << name;
        break;
    case KERNEL_SCHED_MIGRATE_TASK:
        out << " comm=" << name << " pid=" << event.task_pid << " prio=" << event.task_prio
            << " dest_cpu=" << event.value;
        break;
    case KERNEL_HRTIMER_START:
        out << " function=" << name << " expires=" << event.value;
        break;
    case KERNEL_HRTIMER_EXPIRE_ENTRY:
        out << " now=" << event.value << " function=" << name;
        break;
    case KERNEL_SPI_SUBMIT:
    case KERNEL_SPI_START:
    case KERNEL_SPI_DONE:
        out << " msg 0x" << std::hex << event.value;
        break;
    default:
        break;
    }
    return out.str();
}

// The same from the report's text: "comm-pid [cpu] s.ns: event: fields".
std::string report_fields(const std::string &line, const std::string &event)
{
    std::istringstream in(line);
    std::string task, cpu, ts, name;
    in >> task >> cpu >> ts >> name;
    // A comm may hold spaces and dashes: the pid is what follows the last dash before the CPU.
    std::string head = line.substr(0, line.find(" [0"));
    std::string pid = head.substr(head.rfind('-') + 1);
    std::string digits = ts.substr(0, ts.size() - 1);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    std::ostringstream out;
    out << event << " " << std::stoull(digits) << " cpu " << std::stoi(cpu.substr(1)) << " pid "
        << std::stoi(pid);
    std::string rest = line.substr(line.find(name) + name.size());
    if (event == "sched_switch") {
        std::string next = rest.substr(rest.find("==> ") + 4);
        out << " next " << next;
    } else if (event == "sched_waking") {
        out << " comm=" << word_after(rest, "comm=") << " pid=" << word_after(rest, " pid=")
            << " prio=" << word_after(rest, "prio=");
    } else if (event == "sched_migrate_task") {
        out << " comm=" << word_after(rest, "comm=") << " pid=" << word_after(rest, " pid=")
            << " prio=" << word_after(rest, "prio=") << " dest_cpu=" << word_after(rest, "dest_cpu=");
    } else if (event == "irq_handler_entry") {
        out << " irq=" << word_after(rest, "irq=") << " name=" << word_after(rest, "name=");
    } else if (event == "hrtimer_start") {
        std::string function = word_after(rest, "function=");
        out << " function=" << function.substr(0, function.find('/'))
            << " expires=" << word_after(rest, "expires=");
    } else if (event == "hrtimer_expire_entry") {
        std::string function = word_after(rest, "function=");
        out << " now=" << word_after(rest, "now=")
            << " function=" << function.substr(0, function.find('/'));
    } else if (event.rfind("spi_message_", 0) == 0) {
        out << " msg " << word_after(rest, " 0x").insert(0, "0x");
    }
    return out.str();
}

TEST(KernelTraceReader, ReadsEveryEventAsTraceCmdReportsIt)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    const std::string path = recorded(k_clean.run, "trace.dat");
    ChildLaunch trace_cmd;
    trace_cmd.argv = {"trace-cmd", "report", "-t", path};
    trace_cmd.is_host_command = true;
    ProcessResult report = run_process(trace_cmd);
    if (report.status == 127)
        GTEST_SKIP() << "trace-cmd is not installed (Debian package trace-cmd)";
    ASSERT_EQ(report.status, 0) << report.err;
    KernelTrace trace = read_trace(path);

    // Every line of the report of an event the reader keeps, in the report's order.
    std::vector<std::string> expected;
    std::istringstream lines(report.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string task, cpu, ts, name;
        if (!(in >> task >> cpu >> ts >> name) || name.back() != ':')
            continue;
        name.pop_back();
        bool kept = false;
        for (int kind = 0; kind < KERNEL_EVENT_KINDS; kind++)
            kept = kept || name == kind_name(static_cast<KernelEventKind>(kind));
        if (kept)
            expected.push_back(report_fields(line, name));
    }
    ASSERT_EQ(trace.events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        ASSERT_EQ(reported_fields(trace, trace.events[i]), expected[i]) << "event " << i;
    EXPECT_EQ(trace.clock, "mono");
    EXPECT_TRUE(trace.has_hrtimer_start);
    EXPECT_TRUE(trace.losses.empty());
}

// The board's arm64 recordings read on this host, with the lost events where the kernel counted
// them.
TEST(KernelTraceReader, ReadsTheBoardsRecordingsWithTheirLosses)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    struct Case {
        const char *run;
        size_t events;
        bool has_hrtimer_start;
        size_t loss_gaps;
        int64_t lost;
    };
    // The lost run has a single gap, in which 4618 events went missing. The nohrtimer run has no
    // hrtimer_start events, which is why its deadlines are estimated in the matching test below.
    const Case cases[] = {
        {"clean", 14595, true, 0, 0},
        {"disturbed", 15927, true, 0, 0},
        {"lost", 13096, true, 1, 4618},
        {"nohrtimer", 11485, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.run);
        KernelTrace trace = read_trace(recorded(c.run, "trace.dat"));
        EXPECT_EQ(trace.events.size(), c.events);
        EXPECT_EQ(trace.has_hrtimer_start, c.has_hrtimer_start);
        // An ASSERT, since losses[0] below is only valid when the gap is there.
        ASSERT_EQ(trace.losses.size(), c.loss_gaps);
        if (c.loss_gaps > 0) {
            EXPECT_EQ(trace.losses[0].count, c.lost);
            EXPECT_LT(trace.losses[0].after_ns, trace.losses[0].before_ns);
        }
        // The comparison is strictly less, so events that share a timestamp are accepted; only a
        // step back in time fails.
        EXPECT_TRUE(std::is_sorted(trace.events.begin(), trace.events.end(),
                                   [](const KernelEvent &a, const KernelEvent &b) {
                                       return a.ts_ns < b.ts_ns;
                                   }));
    }
}

// A version-6 copy of a recording (what trace-cmd 2.x writes, uncompressed), made by trace-cmd
// itself; "" when trace-cmd is not installed.
std::string version_6_copy(const ScratchDir &scratch, const std::string &run)
{
    const std::string path = scratch.file(run + ".v6.dat");
    ChildLaunch trace_cmd;
    trace_cmd.argv = {"trace-cmd", "convert", "-i", recorded(run, "trace.dat"), "--file-version", "6",
                      "-o", path};
    trace_cmd.is_host_command = true;
    ProcessResult convert = run_process(trace_cmd);
    if (convert.status == 127)
        return "";
    EXPECT_EQ(convert.status, 0) << convert.err;
    return path;
}

#define SKIP_WITHOUT_TRACE_CMD(path)                                                            \
    do {                                                                                        \
        if ((path).empty())                                                                     \
            GTEST_SKIP() << "trace-cmd is not installed (Debian package trace-cmd)";           \
    } while (0)

// A file version 6 read as the same recording in version 7.
TEST(KernelTraceReader, ReadsFileVersion6AsVersion7)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    ScratchDir scratch;
    const std::string v6 = version_6_copy(scratch, "lost");
    SKIP_WITHOUT_TRACE_CMD(v6);
    KernelTrace old_trace = read_trace(v6);
    KernelTrace trace = read_trace(recorded("lost", "trace.dat"));
    ASSERT_EQ(old_trace.events.size(), trace.events.size());
    for (size_t i = 0; i < trace.events.size(); i++)
        ASSERT_EQ(reported_fields(old_trace, old_trace.events[i]),
                  reported_fields(trace, trace.events[i]))
            << "event " << i;
    ASSERT_EQ(old_trace.losses.size(), 1u);
    EXPECT_EQ(old_trace.losses[0].count, 4618);
    EXPECT_EQ(old_trace.clock, "mono");
}

// Where the bytes of a damaged copy differ from the recording.
struct Damage {
    const char *name;
    std::string path;
    std::vector<size_t> cuts;      // lengths the file is cut to
    std::vector<size_t> flips;     // offsets of a byte inverted
};

// Every `step`th offset from `from` up to `to` (excluded).
void add_offsets(std::vector<size_t> *offsets, size_t from, size_t to, size_t step)
{
    for (size_t at = from; at < to; at += step)
        offsets->push_back(at);
}

// Reads the damaged file in a child of its own, so that a crash is a failed case, not a failed
// suite: either a sound result, or one line saying why not, and nothing from the libraries on
// standard error or output. Returns the child's result: its status, and the refusal on its
// standard output.
ProcessResult read_damaged(const std::string &path)
{
    return run_in_child([&]() {
        KernelTrace trace;
        std::string error;
        if (kernel_trace_read(path, &trace, &error) == 0)
            return 0;
        // Through write(2): the reader has given the descriptors back.
        std::string line = error + "\n";
        if (error.empty() || error.find('\n') != std::string::npos)
            return 3;
        return write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size())
                   ? 1
                   : 4;
    });
}

// A file cut short anywhere, or with one byte inverted anywhere (closely in its headers, options
// and CPU table), is refused in one line, fast and in bounded memory, or read soundly where the
// byte mattered to nothing the reader checks; never a signal. libtracecmd crashed on every cut of
// a version-6 file, and on bytes inverted in the compressed sections of a version-7 one.
TEST(KernelTraceReader, RefusesEveryCutOrFlippedFileInOneLine)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    ScratchDir scratch;
    const std::string v6 = version_6_copy(scratch, "clean");
    SKIP_WITHOUT_TRACE_CMD(v6);
    const std::string v6_data = read_file(v6);
    const std::string v7_data = read_file(recorded("clean", "trace.dat"));

    std::vector<Damage> damages(2);
    Damage &old_file = damages[0];
    old_file.name = "file version 6";
    old_file.path = v6;
    add_offsets(&old_file.cuts, 0, v6_data.size(), v6_data.size() / 9);
    for (size_t back : {1, 2, 8, 4095, 4096, 4097})
        old_file.cuts.push_back(v6_data.size() - back);
    add_offsets(&old_file.flips, 0, v6_data.size(), v6_data.size() / 7);
    // The CPU count and the CPU table byte by byte, the options between them.
    const size_t options = v6_data.find(std::string("options  \0", 10));
    const size_t flyrecord = v6_data.find(std::string("flyrecord\0", 10));
    ASSERT_NE(options, std::string::npos);
    ASSERT_NE(flyrecord, std::string::npos);
    add_offsets(&old_file.flips, options - 4, options + 10, 1);
    add_offsets(&old_file.flips, options + 10, flyrecord, 41);
    add_offsets(&old_file.flips, flyrecord + 10, flyrecord + 10 + 4 * 16, 5);

    Damage &new_file = damages[1];
    new_file.name = "file version 7";
    new_file.path = scratch.file("clean.v7.dat");
    write_text(new_file.path, v7_data);
    add_offsets(&new_file.cuts, 0, v7_data.size(), v7_data.size() / 9);
    new_file.cuts.push_back(v7_data.size() - 1);
    // The file's header and its two options sections (the offset of the first is in the header's
    // last 8 bytes) closely, the compressed sections here and there.
    add_offsets(&new_file.flips, 0, 32, 1);
    const size_t first_options = 510335;
    add_offsets(&new_file.flips, first_options, first_options + 16 + 853, 29);
    add_offsets(&new_file.flips, v7_data.size() - 78, v7_data.size(), 5);
    add_offsets(&new_file.flips, 0, v7_data.size(), v7_data.size() / 7);
    // Inside CPU 0's compressed data, where libtracecmd printed "mmap: Unknown error -22" and
    // "Can not mmap file, will read instead" before the refusal.
    new_file.flips.push_back(513743);

    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        const std::string whole = read_file(damage.path);
        // Cut from the longest length down, one truncate each.
        std::vector<size_t> cuts = damage.cuts;
        std::sort(cuts.rbegin(), cuts.rend());
        for (size_t cut : cuts) {
            SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
            ASSERT_EQ(truncate(damage.path.c_str(), static_cast<off_t>(cut)), 0);
            ProcessResult result = read_damaged(damage.path);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "");
        }
        write_text(damage.path, whole);
        int fd = open(damage.path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (size_t at : damage.flips) {
            SCOPED_TRACE("byte " + std::to_string(at) + " inverted");
            const char flipped = static_cast<char>(~whole[at]);
            ASSERT_EQ(pwrite(fd, &flipped, 1, static_cast<off_t>(at)), 1);
            ProcessResult result = read_damaged(damage.path);
            EXPECT_TRUE(result.status == 0 || result.status == 1) << result.status;
            EXPECT_EQ(result.err, "");
            ASSERT_EQ(pwrite(fd, &whole[at], 1, static_cast<off_t>(at)), 1);
        }
        close(fd);
    }
}

// A copy of a version-6 recording with `from` replaced by `to` in an event format: the format's
// size follows, and the padding before the CPU data gives or takes the difference, so that every
// offset of the file still holds.
std::string patch_version_6(const std::string &data, const std::string &from, const std::string &to)
{
    std::string out = data;
    const size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // The format's size is the 8 bytes before its "name: " line.
    const size_t name = out.rfind("name: ", at);
    uint64_t size = 0;
    memcpy(&size, &out[name - 8], 8);
    size += to.size() - from.size();
    memcpy(&out[name - 8], &size, 8);
    out.replace(at, from.size(), to);
    // The CPU table, then the trace clock led by its size, then the padding.
    const size_t clock_at = out.find(std::string("flyrecord\0", 10)) + 10 + 4 * 16;
    uint64_t clock_size = 0;
    memcpy(&clock_size, &out[clock_at], 8);
    const size_t padding = clock_at + 8 + clock_size;
    if (to.size() > from.size())
        out.erase(padding, to.size() - from.size());
    else
        out.insert(padding, from.size() - to.size(), '\0');
    EXPECT_EQ(out.size(), data.size());
    return out;
}

// Counts and ids that no recording holds, refused before they are used.
TEST(KernelTraceTool, RefusesAbsurdCountsAndIdsInOneLine)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    ScratchDir scratch;
    const std::string v6 = version_6_copy(scratch, "clean");
    SKIP_WITHOUT_TRACE_CMD(v6);
    const std::string data = read_file(v6);
    const std::string csv = recorded("clean", "trace_jitter.csv");
    const size_t cpus_at = data.find(std::string("options  \0", 10)) - 4;
    struct Case {
        const char *name;
        std::string data;
        std::string error;         // after "jitter_report: PATH: "
    };
    // The id line of spi_message_submit's format, and the same with another id.
    const size_t id_at = data.find("spi_message_submit\nID: ");
    const std::string submit_id = data.substr(id_at, data.find('\n', id_at + 19) + 1 - id_at);
    auto submit_named = [](uint32_t id) {
        return "spi_message_submit\nID: " + std::to_string(id) + "\n";
    };
    std::string flipped_cpus = data;
    flipped_cpus[cpus_at + 3] = 'q'; // 4 becomes 1,895,825,412
    std::string million_cpus = data;
    const uint32_t million = 1000000;
    memcpy(&million_cpus[cpus_at], &million, 4);
    const Case cases[] = {
        {"a CPU count with a flipped byte", flipped_cpus,
         "not a readable trace-cmd file: 1895825412 CPUs, not 1 to 256"},
        {"a million CPUs", million_cpus,
         "not a readable trace-cmd file: 1000000 CPUs, not 1 to 256"},
        {"cut by one byte", data.substr(0, data.size() - 1),
         "not a readable trace-cmd file: the event data of CPU 0 runs past the end of the file "
         "(truncated?)"},
        {"an event id beyond 16 bits", patch_version_6(data, submit_id, submit_named(300000000)),
         "corrupt event formats: spi_message_submit has the id 300000000, beyond the 16 bits of "
         "kernel event ids"},
        {"an event id near INT_MAX", patch_version_6(data, submit_id, submit_named(2147483000)),
         "corrupt event formats: spi_message_submit has the id 2147483000, beyond the 16 bits of "
         "kernel event ids"},
        {"no sched_switch",
         patch_version_6(data, "name: sched_switch\n", "name: sched_swatch\n"),
         "recorded without the event sched:sched_switch"},
        {"neither spi_message_done nor sched_switch",
         patch_version_6(patch_version_6(data, "name: sched_switch\n", "name: sched_swatch\n"),
                         "name: spi_message_done\n", "name: spi_message_dune\n"),
         "recorded without the events spi:spi_message_done and sched:sched_switch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.file("damaged.dat");
        write_text(path, c.data);
        ProcessResult result = run_tool({"--kernel-trace", path, csv});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "jitter_report: " + path + ": " + c.error + "\n");
    }
}

// Each line of every recording is tied to the thread's message of its period; deadlines step by
// exactly one period, and each line's jitter is the step of its lateness.
TEST(KernelTraceExplain, MatchesEveryLineToOneMessage)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    struct Case {
        Recording recording;
        size_t matched;
        size_t lost;
        bool estimated;
    };
    // Matched and lost make up all lines of each run: 408 + 0, 439 + 0, 339 + 116 = 455 and 399 +
    // 0. A line without a message is thus always put down to lost events here.
    const Case cases[] = {
        {k_clean, 408, 0, false},
        {k_disturbed, 439, 0, false},
        {k_lost, 339, 116, false},
        {k_nohrtimer, 399, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recording.run);
        KernelExplanation explanation = explain(c.recording);
        const KernelMatching &matching = explanation.matching;
        EXPECT_EQ(explanation.program.pid, c.recording.program_pid);
        EXPECT_EQ(explanation.program.prio, KERNEL_PROGRAM_PRIO);
        EXPECT_EQ(matching.lines, c.recording.lines);
        EXPECT_EQ(matching.matched, c.matched);
        // As many messages as matched lines: no message is left over and none serves two lines.
        EXPECT_EQ(matching.messages, c.matched);
        EXPECT_EQ(matching.lost, c.lost);
        EXPECT_EQ(matching.deadlines_estimated, c.estimated);
        EXPECT_EQ(matching.deadline_steps_off, 0u);
        // The line's timestamp is whole microseconds, the jitter's clock reading another one.
        EXPECT_LE(matching.jitter_lateness_max_ns, 1000);
        // A line is written after its message is done, so a negative value would mean a line tied
        // to a later period's message.
        EXPECT_GE(matching.line_after_done_min_ns, 0);
        for (const KernelPeriod &period : explanation.periods) {
            // Periods without a message, or with a gap in their window, are left out because their
            // deadline need not be known.
            if (period.matched && period.lost_events == 0) {
                EXPECT_EQ(period.deadline_ns - explanation.periods[0].deadline_ns,
                          (period.line - 1) * KERNEL_PERIOD_NS);
            }
        }
    }
}

// The worst period of the disturbed run, checked by hand against trace-cmd's report: rt_hog
// (SCHED_FIFO 60) took the CPU from 18.423681750 to 18.423989625 s, between the two transfers.
TEST(KernelTraceExplain, NamesTheDisturberOfTheWorstPeriod)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    KernelExplanation explanation = explain(k_disturbed);
    ASSERT_FALSE(explanation.explained.empty());
    const KernelExplained &worst = explanation.explained[0];
    const KernelPeriod &period = explanation.periods[worst.period];
    EXPECT_EQ(period.line, 329u);
    EXPECT_TRUE(worst.by_jitter);
    EXPECT_TRUE(worst.by_exec);
    EXPECT_EQ(worst.jitter_us, 320);
    ASSERT_TRUE(worst.explained);
    EXPECT_EQ(period.deadline_ns, 18423642000u);
    EXPECT_EQ(period.lateness_ns, 415000);
    ASSERT_TRUE(worst.verdict.has_cause);
    const KernelCause &hog = explanation.causes[worst.verdict.cause];
    EXPECT_EQ(hog.kind, CAUSE_TASK);
    EXPECT_EQ(hog.name, "rt_hog");
    EXPECT_EQ(hog.pid, 469);
    EXPECT_EQ(hog.prio, 99 - 60);
    EXPECT_EQ(worst.verdict.ns, 18423989625 - 18423681750);
    EXPECT_EQ(kernel_verdict_text(explanation, worst),
              "preempted by rt_hog:469 [RT 60] for 307.9 us during gap before transfer 2");
    const KernelStageTime &gap = period.stages[worst.verdict.stage];
    EXPECT_EQ(gap.kind, STAGE_TO_TRANSFER);
    EXPECT_EQ(gap.transfer, 2);
    EXPECT_EQ(gap.ns, 18424007625 - 18423664250);
    // The stages make up the lateness.
    int64_t sum = 0;
    for (const KernelStageTime &stage : period.stages)
        sum += stage.ns;
    EXPECT_EQ(sum, period.lateness_ns);

    // Over the run: the periods rt_hog kept waiting, of the 24 times it ran.
    auto hog_total = std::find_if(explanation.run_tasks.begin(), explanation.run_tasks.end(),
                                  [&](const KernelCauseTotal &total) {
                                      return explanation.causes[total.cause].pid == 469;
                                  });
    ASSERT_NE(hog_total, explanation.run_tasks.end());
    EXPECT_EQ(hog_total->periods_hit, 5u);
    EXPECT_EQ(hog_total->switch_ins, 24u);
}

// The control run: no real-time task but the program's thread held the CPU while it waited.
TEST(KernelTraceExplain, NamesNoOtherRealTimeTaskInTheCleanRun)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    KernelExplanation explanation = explain(k_clean);
    // On the kernel's scale 0 to 99 are real-time priorities and ordinary tasks start at 100. The
    // label is printed on failure to name the task that broke the rule.
    for (const KernelCauseTotal &total : explanation.run_tasks)
        EXPECT_GE(explanation.causes[total.cause].prio, 100)
            << kernel_cause_label(explanation.causes[total.cause]);
    // A quiet run still has its worst periods, and they are explained all the same; the loop above
    // would also pass on an explanation with nothing in it.
    EXPECT_FALSE(explanation.explained.empty());
}

// Where events were lost a period is not guessed at.
TEST(KernelTraceExplain, LeavesPeriodsWithLostEventsUnexplained)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    KernelExplanation explanation = explain(k_lost, k_lost.lines);
    size_t unexplained = 0;
    for (const KernelExplained &item : explanation.explained) {
        if (item.explained)
            continue;
        unexplained++;
        EXPECT_EQ(kernel_unexplained_text(explanation.periods[item.period]),
                  "not explained: 4618 events lost");
    }
    // The 116 lines without their message, and the matched one whose window reaches into the gap.
    EXPECT_EQ(unexplained, 117u);
}

// A kernel trace that does not belong to the CSV is refused with one line.
TEST(KernelTraceExplain, RefusesATraceOfAnotherRun)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    struct Case {
        const char *trace;
        const char *csv;
        const char *error;
    };
    // One trace lies wholly after its CSV and the other wholly before, so both sides of the time
    // check are tried.
    const Case cases[] = {
        {"other/trace.dat", "clean/trace_jitter.csv",
         "trace.dat (29.857324 to 31.067242 s of CLOCK_MONOTONIC) does not cover "
         "trace_jitter.csv (13.348866 to 14.366359 s): a CSV of another run"},
        {"clean/trace.dat", "disturbed/trace_jitter.csv",
         "trace.dat (13.233814 to 14.368681 s of CLOCK_MONOTONIC) does not cover "
         "trace_jitter.csv (17.603739 to 18.698737 s): a CSV of another run"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trace);
        KernelExplanation explanation;
        std::string error;
        EXPECT_EQ(kernel_explain(read_trace(k_fixtures + "/" + c.trace),
                                 read_csv(k_fixtures + "/" + c.csv), 5, "trace_jitter.csv",
                                 "trace.dat", &explanation, &error),
                  -1);
        EXPECT_EQ(error, c.error);
    }
}

// A CSV whose lines were shifted by one period in time, as another run of the same program
// would be: no line ends just after a message.
TEST(KernelTraceExplain, RefusesLinesThatMatchNoMessage)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    std::vector<TraceRecord> records = read_csv(recorded("clean", "trace_jitter.csv"));
    // The clean run's 408 lines span 1.017493 s, about 2500 us from one to the next, so 1250 us
    // moves each line midway between two messages. The first goes from 13348866 to 13350116 us,
    // the time quoted in the error below.
    for (TraceRecord &record : records)
        record.timestamp_us += 1250;
    // Shifted, the last line would stand at 14.367609 s, close to the trace's end at 14.368681 s.
    // Without it the CSV ends well inside the trace, and the refusal is about the messages rather
    // than the time covered.
    records.pop_back();
    KernelExplanation explanation;
    std::string error;
    EXPECT_EQ(kernel_explain(read_trace(recorded("clean", "trace.dat")), records, 5, "csv",
                             "dat", &explanation, &error),
              -1);
    EXPECT_EQ(error, "csv:1: no SPI message of pid 445 in dat ends just before 13350116 us: the "
                     "kernel trace is not of this run");
}

// A trace built event by event: the thread (pid 100) runs four periods of the program's cycle on
// CPU 0, and in the last one something else takes the CPU, as the Disturbance says.
struct Built {
    KernelTrace trace;
    std::vector<TraceRecord> records;
};

// How a trace tells that threads 201, 202, ... belong to process 200.
enum class ThreadsTold { by_newtask, by_marker, by_garbled_marker, not_at_all };

// What happens in the last period. By default another task (pid 200, nice 0) takes the CPU in the
// thread's second transfer, from 21 to 61 us after the deadline.
struct Disturbance {
    uint64_t other_state = 0;      // the state the thread leaves the CPU in for it
    int16_t other_prio = 120;      // its kernel priority
    int32_t threads = 1;           // >1: threads 201, 202, ... of process 200 (started while
                                   // recording) share its 40 us in turn; 0: no other task
    ThreadsTold told = ThreadsTold::by_newtask;
    bool boosted = false;          // other_prio is its own; priority inheritance lifts it to the
                                   // thread's for the last period, and it runs 1 us unboosted in
                                   // the first
    uint64_t irq_longer_ns = 0;    // the timer's interrupt of the last period lasts this longer
    bool before_expiry = false;    // in place of the above, the other task holds the CPU from
                                   // just after the deadline and the timer's interrupt comes 40 us
                                   // late
    bool second_cpu = false;       // an interrupt on CPU 1 before the first period
};

// Appends without sorting, so calls must come in time order. The CPU stays 0 from the zeroed
// event. What `value` carries depends on the kind: an expiry time, the state of the leaving task,
// an interrupt number, a message address or a transfer number.
void add(KernelTrace *trace, uint64_t ts_ns, KernelEventKind kind, int32_t pid, int64_t value = 0,
         int32_t task_pid = 0, int16_t task_prio = 0, uint32_t name = 0)
{
    KernelEvent event{};
    event.ts_ns = ts_ns;
    event.kind = kind;
    event.pid = pid;
    event.value = value;
    event.task_pid = task_pid;
    event.task_prio = task_prio;
    event.name = name;
    trace->events.push_back(event);
}

Built build_periods(const Disturbance &disturbance)
{
    Built built;
    KernelTrace &trace = built.trace;
    trace.names = {"", "hrtimer_wakeup", "spi_jitter", "swapper/0", "other", "arch_timer"};
    trace.clock = KERNEL_TRACE_CLOCK;
    trace.cpus = 2;
    trace.has_hrtimer_start = true;
    const uint64_t first_ns = 1000000000;
    const int16_t run_prio = disturbance.boosted ? KERNEL_PROGRAM_PRIO : disturbance.other_prio;
    if (disturbance.second_cpu) {
        add(&trace, first_ns - 2400000, KERNEL_IRQ_ENTRY, 0, 11, 0, 0, 5);
        add(&trace, first_ns - 2399000, KERNEL_IRQ_EXIT, 0, 11);
        trace.events[trace.events.size() - 2].cpu = 1;
        trace.events.back().cpu = 1;
    }
    std::string marker = KERNEL_THREADS_MARKER_PREFIX "200";
    for (int32_t t = 0; t < disturbance.threads && disturbance.threads > 1; t++) {
        if (disturbance.told == ThreadsTold::by_newtask)
            add(&trace, first_ns - 2500000 + static_cast<uint64_t>(t) * 1000,
                KERNEL_TASK_NEWTASK, 200, 0x00010000, 201 + t);
        marker += " " + std::to_string(201 + t);
    }
    if (disturbance.told == ThreadsTold::by_garbled_marker)
        marker.insert(marker.size() - 4, "x");
    if (disturbance.threads > 1
        && (disturbance.told == ThreadsTold::by_marker
            || disturbance.told == ThreadsTold::by_garbled_marker)) {
        trace.names.push_back(marker);
        add(&trace, first_ns - 2500000, KERNEL_THREADS_MARKER, 90, 0, 0, 0,
            static_cast<uint32_t>(trace.names.size() - 1));
    }
    for (uint64_t k = 0; k < 4; k++) {
        const uint64_t d = first_ns + k * KERNEL_PERIOD_NS;
        const bool disturbed = k == 3;
        const bool in_transfer = disturbed && !disturbance.before_expiry && disturbance.threads > 0;
        // Everything after the timer's interrupt comes this much later.
        const uint64_t late = !disturbed                   ? 0
                              : disturbance.before_expiry ? 40000
                                                          : disturbance.irq_longer_ns;
        const uint64_t irq_late = disturbed && disturbance.before_expiry ? 40000 : 0;
        add(&trace, d - 2000000, KERNEL_HRTIMER_START, 100, static_cast<int64_t>(d), 0, 0, 1);
        add(&trace, d - 1999000, KERNEL_SCHED_SWITCH, 100, 1, 0, 120, 3);
        if (disturbed && disturbance.before_expiry)
            add(&trace, d + 500, KERNEL_SCHED_SWITCH, 0, 0, 200, disturbance.other_prio, 4);
        add(&trace, d + 1000 + irq_late, KERNEL_IRQ_ENTRY, 0, 11, 0, 0, 5);
        add(&trace, d + 1500 + irq_late, KERNEL_HRTIMER_EXPIRE_ENTRY, 0,
            static_cast<int64_t>(d + 1400 + irq_late), 0, 0, 1);
        add(&trace, d + 2000 + irq_late, KERNEL_SCHED_WAKING, 0, 0, 100, KERNEL_PROGRAM_PRIO, 2);
        add(&trace, d + 2500 + irq_late, KERNEL_HRTIMER_EXPIRE_EXIT, 0);
        add(&trace, d + 3000 + late, KERNEL_IRQ_EXIT, 0, 11);
        add(&trace, d + 4000 + late, KERNEL_SCHED_SWITCH, irq_late != 0 ? 200 : 0, 0, 100,
            KERNEL_PROGRAM_PRIO, 2);
        add(&trace, d + 5000 + late, KERNEL_IOCTL_ENTER, 100);
        add(&trace, d + 6000 + late, KERNEL_SPI_SUBMIT, 100, 0xabc);
        add(&trace, d + 7000 + late, KERNEL_SPI_START, 100, 0xabc);
        add(&trace, d + 8000 + late, KERNEL_SPI_TRANSFER_START, 100, 1);
        add(&trace, d + 18000 + late, KERNEL_SPI_TRANSFER_STOP, 100, 1);
        add(&trace, d + 20000 + late, KERNEL_SPI_TRANSFER_START, 100, 2);
        if (k == 0 && disturbance.boosted) {
            add(&trace, d + 20500, KERNEL_SCHED_SWITCH, 100, 0, 200, disturbance.other_prio, 4);
            add(&trace, d + 21500, KERNEL_SCHED_SWITCH, 200, 1, 100, KERNEL_PROGRAM_PRIO, 2);
        }
        if (in_transfer) {
            if (disturbance.boosted)
                add(&trace, d + 20500 + late, KERNEL_SCHED_PI_SETPRIO, 100, KERNEL_PROGRAM_PRIO,
                    200, disturbance.other_prio);
            const int32_t threads = disturbance.threads;
            const uint64_t each_ns = 40000 / static_cast<uint64_t>(threads);
            for (int32_t t = 0; t < threads; t++) {
                const int32_t pid = threads == 1 ? 200 : 201 + t;
                add(&trace, d + 21000 + late + static_cast<uint64_t>(t) * each_ns,
                    KERNEL_SCHED_SWITCH, t == 0 ? 100 : pid - 1,
                    static_cast<int64_t>(t == 0 ? disturbance.other_state : 1), pid, run_prio, 4);
            }
            const int32_t last = threads == 1 ? 200 : 200 + threads;
            add(&trace, d + 60000 + late, KERNEL_SCHED_WAKING, last, 0, 100, KERNEL_PROGRAM_PRIO,
                2);
            add(&trace, d + 61000 + late, KERNEL_SCHED_SWITCH, last, 1, 100, KERNEL_PROGRAM_PRIO,
                2);
            if (disturbance.boosted)
                add(&trace, d + 61500 + late, KERNEL_SCHED_PI_SETPRIO, 100,
                    disturbance.other_prio, 200, KERNEL_PROGRAM_PRIO);
        }
        const uint64_t stop_ns = d + late + (in_transfer ? 70000 : 30000);
        add(&trace, stop_ns, KERNEL_SPI_TRANSFER_STOP, 100, 2);
        add(&trace, stop_ns + 2000, KERNEL_SPI_DONE, 100, 0xabc);
        add(&trace, stop_ns + 4000, KERNEL_IOCTL_EXIT, 100);
        TraceRecord record{};
        record.timestamp_us = (stop_ns + 10000) / 1000;
        record.exec_now_us = static_cast<int32_t>((stop_ns + 10000 - d - 4000 - late) / 1000);
        record.jitter_now_us = disturbed ? static_cast<int32_t>((stop_ns - d - 30000) / 1000) : 0;
        built.records.push_back(record);
    }
    trace.first_ns = trace.events.front().ts_ns;
    trace.last_ns = trace.events.back().ts_ns + 1000000;
    return built;
}

Built build_periods(uint64_t other_leaves_state)
{
    Disturbance disturbance;
    disturbance.other_state = other_leaves_state;
    return build_periods(disturbance);
}

// The explanation of the built trace's worst period (by jitter and by execution time).
KernelExplanation explain_built(const Disturbance &disturbance)
{
    Built built = build_periods(disturbance);
    KernelExplanation explanation;
    std::string error;
    EXPECT_EQ(kernel_explain(built.trace, built.records, 1, "csv", "dat", &explanation, &error), 0)
        << error;
    return explanation;
}

// Another task on the CPU keeps the thread waiting only while the thread could run: preempted
// (it left the CPU runnable), not asleep waiting for the controller.
TEST(KernelTraceExplain, CountsOthersOnlyWhileTheThreadWantsTheCpu)
{
    struct Case {
        const char *name;
        uint64_t state;            // the state the thread leaves the CPU in
        const char *verdict;
        uint64_t other_ns;         // the other task's time in transfer 2
        uint64_t asleep_ns;
    };
    const Case cases[] = {
        {"runnable", 0,
         "other:200 [nice 0] held the CPU in the kernel for 40.0 us during transfer 2", 40000, 0},
        {"runnable, as the kernel reports a preempted task", 0x100,
         "other:200 [nice 0] held the CPU in the kernel for 40.0 us during transfer 2", 40000, 0},
        {"asleep, woken by the task that ran meanwhile", 1,
         "waited 39.0 us in transfer 2 for other:200 [nice 0] on CPU 0", 1000, 39000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built built = build_periods(c.state);
        KernelExplanation explanation;
        std::string error;
        ASSERT_EQ(kernel_explain(built.trace, built.records, 1, "csv", "dat", &explanation,
                                 &error),
                  0)
            << error;
        EXPECT_EQ(explanation.matching.matched, 4u);
        ASSERT_FALSE(explanation.explained.empty());
        const KernelExplained &worst = explanation.explained[0];
        EXPECT_EQ(worst.period, 3u);
        EXPECT_EQ(kernel_verdict_text(explanation, worst), c.verdict);
        const KernelPeriod &period = explanation.periods[3];
        auto transfer_2 = std::find_if(period.stages.begin(), period.stages.end(),
                                       [](const KernelStageTime &stage) {
                                           return stage.kind == STAGE_TRANSFER
                                                  && stage.transfer == 2;
                                       });
        ASSERT_NE(transfer_2, period.stages.end());
        EXPECT_EQ(transfer_2->ns, 50000);
        ASSERT_EQ(transfer_2->others.size(), 1u);
        EXPECT_EQ(explanation.causes[transfer_2->others[0].cause].pid, 200);
        EXPECT_EQ(transfer_2->others[0].ns, c.other_ns);
        EXPECT_EQ(transfer_2->blocked_ns, c.asleep_ns);
        EXPECT_EQ(period.lateness_ns, 80000);
    }
}

// The disturbed period of build_periods with transfer 2's middle replaced: the thread goes to
// sleep at 21 us and the SPI controller's interrupt thread (pid 151, SCHED_FIFO 50) wakes it at
// 58 us, as on PREEMPT_RT. Each event is {ts_ns after the deadline, cpu, kind, pid, value,
// task_pid, task_prio, name}; names 6 to 9 are "irq/187-3083000", "hog", "spi_imx", "rt_high".
struct WaitEvent {
    uint64_t after_ns;
    uint8_t cpu;
    KernelEventKind kind;
    int32_t pid;
    int64_t value;
    int32_t task_pid;
    int16_t task_prio;
    uint32_t name;
};

Built build_wait(const std::vector<WaitEvent> &middle)
{
    Built built = build_periods(0);
    KernelTrace &trace = built.trace;
    trace.names.insert(trace.names.end(), {"irq/187-3083000", "hog", "spi_imx", "rt_high"});
    trace.cpus = 2;
    const uint64_t d = 1000000000 + 3 * KERNEL_PERIOD_NS;
    trace.events.erase(std::remove_if(trace.events.begin(), trace.events.end(),
                                      [&](const KernelEvent &event) {
                                          return event.ts_ns > d + 20000
                                                 && event.ts_ns < d + 70000;
                                      }),
                       trace.events.end());
    for (const WaitEvent &w : middle) {
        add(&trace, d + w.after_ns, w.kind, w.pid, w.value, w.task_pid, w.task_prio, w.name);
        trace.events.back().cpu = w.cpu;
    }
    std::stable_sort(trace.events.begin(), trace.events.end(),
                     [](const KernelEvent &a, const KernelEvent &b) { return a.ts_ns < b.ts_ns; });
    return built;
}

// The verdict of the worst period of a built trace, explaining one period; "" when it cannot be.
std::string worst_verdict(const KernelTrace &trace, const std::vector<TraceRecord> &records,
                          KernelExplanation *explanation)
{
    std::string error;
    EXPECT_EQ(kernel_explain(trace, records, 1, "csv", "dat", explanation, &error), 0) << error;
    if (explanation->explained.empty())
        return "";
    return kernel_verdict_text(*explanation, explanation->explained[0]);
}

// The thread asleep in the exchange waits for the interrupt thread: the verdict follows the wait
// to what kept that thread from running, on whichever CPU it ran, and names no task of another
// CPU that the chain did not pass through.
TEST(KernelTraceExplain, FollowsTheWaitThroughTheInterruptThread)
{
    const int16_t fifo_50 = 49, fifo_52 = 47, fifo_80 = 19;
    struct Case {
        const char *name;
        std::vector<WaitEvent> middle;
        const char *verdict;
        int32_t cause_pid;
        const char *flat;          // the wait's lines of the flat form
    };
    const Case cases[] = {
        {"held off on the thread's CPU by a task between the two priorities",
         {{21000, 0, KERNEL_SCHED_SWITCH, 100, 1, 300, fifo_52, 7},
          {25000, 0, KERNEL_IRQ_ENTRY, 300, 187, 0, 0, 8},
          {25500, 0, KERNEL_SCHED_WAKING, 300, 0, 151, fifo_50, 6},
          {26000, 0, KERNEL_IRQ_EXIT, 300, 187, 0, 0, 0},
          {55000, 0, KERNEL_SCHED_SWITCH, 300, 0, 151, fifo_50, 6},
          {58000, 0, KERNEL_SCHED_WAKING, 151, 0, 100, KERNEL_PROGRAM_PRIO, 2},
          {59000, 0, KERNEL_SCHED_SWITCH, 151, 1, 100, KERNEL_PROGRAM_PRIO, 2}},
         "waited 37.0 us in transfer 2 for irq/187-3083000:151 [RT 50] on CPU 0, held off by "
         "hog:300 [RT 52] for 29.0 us",
         300,
         "kernel-period-1-wait 37.000 us\n"
         "kernel-period-1-waker task irq/187-3083000:151 [RT 50]\n"
         "kernel-period-1-waker-cpu 0 cpu\n"
         "kernel-period-1-waker-woken-after 4.500 us\n"
         "kernel-period-1-waker-woken-by irq irq 187 spi_imx\n"
         "kernel-period-1-waker-woken-cpu 0 cpu\n"
         "kernel-period-1-held-off-by task hog:300 [RT 52]\n"
         "kernel-period-1-held 29.000 us\n"},
        {"running when the thread went to sleep, then preempted by a task between the two",
         {{21000, 0, KERNEL_SCHED_SWITCH, 100, 2, 151, fifo_50, 6},
          {25000, 0, KERNEL_SCHED_WAKING, 151, 0, 300, fifo_52, 7},
          {26000, 0, KERNEL_SCHED_SWITCH, 151, 0, 300, fifo_52, 7},
          {55000, 0, KERNEL_SCHED_SWITCH, 300, 1, 151, fifo_50, 6},
          {58000, 0, KERNEL_SCHED_WAKING, 151, 0, 100, KERNEL_PROGRAM_PRIO, 2},
          {59000, 0, KERNEL_SCHED_SWITCH, 151, 0, 100, KERNEL_PROGRAM_PRIO, 2}},
         "waited 37.0 us in transfer 2 for irq/187-3083000:151 [RT 50] on CPU 0, held off by "
         "hog:300 [RT 52] for 29.0 us",
         300,
         "kernel-period-1-held-off-by task hog:300 [RT 52]\n"
         "kernel-period-1-held 29.000 us\n"},
        {"held off by two threads of one process, one after the other",
         {{20500, 0, KERNEL_TASK_NEWTASK, 300, 0x00010000, 301, 0, 0},
          {21000, 0, KERNEL_SCHED_SWITCH, 100, 1, 300, fifo_52, 7},
          {25000, 0, KERNEL_IRQ_ENTRY, 300, 187, 0, 0, 8},
          {25500, 0, KERNEL_SCHED_WAKING, 300, 0, 151, fifo_50, 6},
          {26000, 0, KERNEL_IRQ_EXIT, 300, 187, 0, 0, 0},
          {40000, 0, KERNEL_SCHED_SWITCH, 300, 1, 301, fifo_52, 7},
          {55000, 0, KERNEL_SCHED_SWITCH, 301, 1, 151, fifo_50, 6},
          {58000, 0, KERNEL_SCHED_WAKING, 151, 0, 100, KERNEL_PROGRAM_PRIO, 2},
          {59000, 0, KERNEL_SCHED_SWITCH, 151, 1, 100, KERNEL_PROGRAM_PRIO, 2}},
         "waited 37.0 us in transfer 2 for irq/187-3083000:151 [RT 50] on CPU 0, held off by "
         "process hog:300 [RT 52] for 29.0 us",
         300,
         "kernel-period-1-held-off-by process process hog:300 [RT 52]\n"
         "kernel-period-1-held 29.000 us\n"},
        {"the interrupt taken late on another CPU, a higher priority there before it",
         {{21000, 0, KERNEL_SCHED_SWITCH, 100, 1, 0, 120, 3},
          {22000, 1, KERNEL_SCHED_SWITCH, 0, 0, 400, fifo_80, 9},
          {40000, 1, KERNEL_SCHED_SWITCH, 400, 1, 0, 120, 3},
          {50000, 1, KERNEL_IRQ_ENTRY, 0, 187, 0, 0, 8},
          {50500, 1, KERNEL_SCHED_WAKING, 0, 0, 151, fifo_50, 6},
          {51000, 1, KERNEL_IRQ_EXIT, 0, 187, 0, 0, 0},
          {52000, 1, KERNEL_SCHED_SWITCH, 0, 0, 151, fifo_50, 6},
          {58000, 1, KERNEL_SCHED_WAKING, 151, 0, 100, KERNEL_PROGRAM_PRIO, 2},
          {58500, 1, KERNEL_SCHED_SWITCH, 151, 1, 0, 120, 3},
          {59000, 0, KERNEL_SCHED_SWITCH, 0, 0, 100, KERNEL_PROGRAM_PRIO, 2}},
         "waited 37.0 us in transfer 2 for irq/187-3083000:151 [RT 50] on CPU 1, itself woken "
         "29.5 us into the wait by irq 187 spi_imx on CPU 1",
         151,
         "kernel-period-1-waker-woken-after 29.500 us\n"
         "kernel-period-1-waker-woken-by irq irq 187 spi_imx\n"
         "kernel-period-1-waker-woken-cpu 1 cpu\n"
         "kernel-period-1-held-off-by none\n"
         "kernel-period-1-held - us\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built built = build_wait(c.middle);
        KernelExplanation explanation;
        EXPECT_EQ(worst_verdict(built.trace, built.records, &explanation), c.verdict);
        EXPECT_NE(kernel_explanation_flat(explanation).find(c.flat), std::string::npos)
            << kernel_explanation_flat(explanation);
        ASSERT_FALSE(explanation.explained.empty());
        const KernelExplained &worst = explanation.explained[0];
        EXPECT_EQ(worst.period, 3u);
        EXPECT_EQ(worst.verdict.kind, VERDICT_WAITED);
        EXPECT_EQ(explanation.causes[worst.verdict.cause].pid, c.cause_pid);
    }
}

// The stack recorded where the other task gave the CPU back to the thread (a stacktrace trigger
// on sched_switch) shows in the verdict past the switch's own frames; one recorded at another
// switch, or none, shows nothing.
TEST(KernelTraceExplain, ShowsWhereInTheKernelTheTaskWas)
{
    struct Case {
        const char *name;
        int32_t switch_from;       // the task whose switch to the thread the stack follows
        const char *verdict;
    };
    const Case cases[] = {
        {"at the other task's switch to the thread", 200,
         "other:200 [nice 0] held the CPU in the kernel for 40.0 us during transfer 2, in "
         "zap_pte_range <- unmap_page_range <- unmap_vmas"},
        {"at another switch", 0,
         "other:200 [nice 0] held the CPU in the kernel for 40.0 us during transfer 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built built = build_periods(0);
        KernelTrace &trace = built.trace;
        const uint32_t first_name = static_cast<uint32_t>(trace.names.size());
        for (const char *function : {"trace_event_raw_event_sched_switch", "__schedule",
                                     "preempt_schedule_irq", "el1_interrupt", "zap_pte_range",
                                     "unmap_page_range", "unmap_vmas", "exit_mmap"})
            trace.names.push_back(function);
        for (uint32_t i = 0; i < 8; i++)
            trace.stack_frames.push_back(first_name + i);
        const uint64_t switch_ns = 1000000000 + 3 * KERNEL_PERIOD_NS + 61000;
        auto at = std::find_if(trace.events.begin(), trace.events.end(),
                               [&](const KernelEvent &event) { return event.ts_ns == switch_ns; });
        ASSERT_NE(at, trace.events.end());
        at->pid = c.switch_from;
        KernelEvent stack{};
        stack.ts_ns = switch_ns;
        stack.kind = KERNEL_STACK;
        stack.pid = c.switch_from;
        stack.value = 0;
        stack.task_pid = 8;
        stack.name = first_name;
        trace.events.insert(std::next(at), stack);
        KernelExplanation explanation;
        EXPECT_EQ(worst_verdict(trace, built.records, &explanation), c.verdict);
        EXPECT_NE(kernel_explanation_flat(explanation)
                      .find(c.switch_from == 200
                                ? "kernel-period-1-stack zap_pte_range unmap_page_range "
                                  "unmap_vmas\n"
                                : "kernel-period-1-stack -\n"),
                  std::string::npos)
            << kernel_explanation_flat(explanation);
    }
}

// The kernel's messages to its consoles in a period: time no event accounts for is a console
// flood's, and another verdict says the flood came with it.
TEST(KernelTraceExplain, NamesAConsoleFlood)
{
    struct Case {
        const char *name;
        std::vector<WaitEvent> middle;
        const char *verdict;
    };
    const Case cases[] = {
        {"the thread's own time", {{30000, 0, KERNEL_CONSOLE, 300, 0, 0, 0, 0},
                                   {40000, 0, KERNEL_CONSOLE, 300, 0, 0, 0, 0}},
         "a console flood: 2 kernel messages printed, 40.0 us beyond the typical transfer 2"},
        {"preempted meanwhile",
         {{21000, 0, KERNEL_SCHED_SWITCH, 100, 0, 200, 120, 4},
          {30000, 0, KERNEL_CONSOLE, 200, 0, 0, 0, 0},
          {61000, 0, KERNEL_SCHED_SWITCH, 200, 0, 100, KERNEL_PROGRAM_PRIO, 2}},
         "other:200 [nice 0] held the CPU in the kernel for 40.0 us during transfer 2, during a "
         "console flood (1 kernel message printed)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built built = build_wait(c.middle);
        KernelExplanation explanation;
        EXPECT_EQ(worst_verdict(built.trace, built.records, &explanation), c.verdict);
    }
}

// The kernel moving the thread to another CPU in a period: time no event accounts for is the
// move's, and another verdict says the thread moved; a move of another task is no cause. The
// thread waits on the CPU it left until the move and on the one it moved to after it.
TEST(KernelTraceExplain, NamesTheThreadsMoveToAnotherCpu)
{
    struct Case {
        const char *name;
        std::vector<WaitEvent> middle;
        const char *verdict;
        const char *migration;
    };
    const Case cases[] = {
        {"the thread's own time", {{30000, 0, KERNEL_SCHED_MIGRATE_TASK, 0, 1, 100,
                                    KERNEL_PROGRAM_PRIO, 2}},
         "moved from CPU 0 to CPU 1, 40.0 us beyond the typical transfer 2",
         "\"migration\": {\"ns\": 1007530000, \"from_cpu\": 0, \"to_cpu\": 1}"},
        {"another task moved", {{30000, 0, KERNEL_SCHED_MIGRATE_TASK, 0, 1, 200, 120, 4}},
         "40.0 us beyond the typical transfer 2 that no event accounts for", "\"migration\": null"},
        {"preempted meanwhile",
         {{21000, 0, KERNEL_SCHED_SWITCH, 100, 0, 200, 120, 4},
          {61000, 0, KERNEL_SCHED_SWITCH, 200, 0, 100, KERNEL_PROGRAM_PRIO, 2},
          {62000, 0, KERNEL_SCHED_MIGRATE_TASK, 100, 1, 100, KERNEL_PROGRAM_PRIO, 2}},
         "other:200 [nice 0] held the CPU in the kernel for 40.0 us during transfer 2, the thread "
         "moved from CPU 0 to CPU 1",
         "\"migration\": {\"ns\": 1007562000, \"from_cpu\": 0, \"to_cpu\": 1}"},
        {"preempted, moved to a CPU busy with a task of lower priority",
         {{20500, 1, KERNEL_SCHED_SWITCH, 0, 0, 200, 120, 4},
          {21000, 0, KERNEL_SCHED_SWITCH, 100, 0, 300, 19, 7},
          {25000, 0, KERNEL_SCHED_MIGRATE_TASK, 300, 1, 100, KERNEL_PROGRAM_PRIO, 2},
          {45000, 1, KERNEL_SCHED_SWITCH, 200, 0, 100, KERNEL_PROGRAM_PRIO, 2},
          {61000, 0, KERNEL_SCHED_SWITCH, 300, 1, 0, 120, 3}},
         "other:200 [nice 0] held the CPU in the kernel for 20.0 us during transfer 2, the thread "
         "moved from CPU 0 to CPU 1",
         "\"migration\": {\"ns\": 1007525000, \"from_cpu\": 0, \"to_cpu\": 1}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built built = build_wait(c.middle);
        KernelExplanation explanation;
        EXPECT_EQ(worst_verdict(built.trace, built.records, &explanation), c.verdict);
        EXPECT_NE(kernel_explanation_json_member("dat", explanation).find(c.migration),
                  std::string::npos);
    }
}

// With several CPUs an IPI on the thread's CPU is a cause, and a task of higher priority on
// another CPU is none.
TEST(KernelTraceExplain, NamesAnIpiOnTheThreadsCpuAndNoTaskOfAnother)
{
    const uint32_t reason = 10;    // the name build_wait's trace gets next
    struct Case {
        const char *name;
        std::vector<WaitEvent> middle;
        const char *verdict;
    };
    const Case cases[] = {
        {"an IPI on the thread's CPU",
         {{30000, 0, KERNEL_IPI_ENTRY, 100, 0, 0, 0, reason},
          {60000, 0, KERNEL_IPI_EXIT, 100, 0, 0, 0, 0}},
         "IPI Function call interrupts for 30.0 us during transfer 2"},
        {"an IPI on another CPU",
         {{30000, 1, KERNEL_IPI_ENTRY, 0, 0, 0, 0, reason},
          {60000, 1, KERNEL_IPI_EXIT, 0, 0, 0, 0, 0}},
         "40.0 us beyond the typical transfer 2 that no event accounts for"},
        {"a higher priority on another CPU",
         {{21000, 1, KERNEL_SCHED_SWITCH, 0, 0, 300, 19, 7},
          {61000, 1, KERNEL_SCHED_SWITCH, 300, 1, 0, 120, 3}},
         "40.0 us beyond the typical transfer 2 that no event accounts for"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built built = build_wait(c.middle);
        ASSERT_EQ(built.trace.names.size(), reason);
        built.trace.names.push_back("Function call interrupts");
        KernelExplanation explanation;
        EXPECT_EQ(worst_verdict(built.trace, built.records, &explanation), c.verdict);
    }
}

// The verdict says what the other task could do to the thread from the two priorities and where
// it ran, and gives the cause's time beyond its typical one: what it was chosen by.
TEST(KernelTraceExplain, SaysWhatHeldTheThreadFromThePrioritiesAndTheTimeBeyondTheTypical)
{
    struct Case {
        const char *name;
        Disturbance disturbance;
        const char *verdict;
    };
    Disturbance higher;
    higher.other_prio = 39;
    Disturbance equal;
    equal.other_prio = KERNEL_PROGRAM_PRIO;
    Disturbance lower;
    Disturbance irqs_off;
    irqs_off.before_expiry = true;
    Disturbance long_irq;
    long_irq.irq_longer_ns = 30000;
    long_irq.threads = 0;
    const Case cases[] = {
        {"higher priority", higher,
         "preempted by other:200 [RT 60] for 40.0 us during transfer 2"},
        {"equal priority", equal,
         "other:200 [RT 55] ran first at equal priority for 40.0 us during transfer 2"},
        {"lower priority", lower,
         "other:200 [nice 0] held the CPU in the kernel for 40.0 us during transfer 2"},
        {"the timer's interrupt late while another task ran", irqs_off,
         "interrupts were off in other:200 [nice 0] for 41.5 us, mostly during timer expiry"},
        // The handler takes 2 us in every period: 32 us in this one is 30 us beyond.
        {"a long interrupt", long_irq, "irq 11 arch_timer for 30.0 us, mostly during wake-up"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const KernelExplanation explanation = explain_built(c.disturbance);
        ASSERT_FALSE(explanation.explained.empty());
        const KernelExplained &worst = explanation.explained[0];
        EXPECT_EQ(worst.period, 3u);
        EXPECT_EQ(kernel_verdict_text(explanation, worst), c.verdict);
        const std::string flat = kernel_explanation_flat(explanation);
        EXPECT_NE(flat.find("kernel-period-1-cause-time "
                            + std::string(c.disturbance.irq_longer_ns != 0 ? "30.000"
                                          : c.disturbance.before_expiry ? "41.500"
                                                                        : "40.000")
                            + " us\n"),
                  std::string::npos)
            << flat;
    }
}

// The threads of one process are one cause: four threads of 10 us each outweigh a timer
// interrupt 15 us longer than usual, and the verdict and the summaries still list them. The
// trace tells whose threads they are by task_newtask (started while recording) or by the
// recorder's list of those running as it started; told neither way, each is judged alone.
TEST(KernelTraceExplain, JudgesTheThreadsOfOneProcessTogether)
{
    struct Case {
        const char *name;
        ThreadsTold told;
        const char *verdict;
    };
    const Case cases[] = {
        {"started while recording", ThreadsTold::by_newtask,
         "preempted by process other:200 [RT 60] for 40.0 us during transfer 2 (threads "
         "other:201 10.0 us, other:202 10.0 us, other:203 10.0 us, other:204 10.0 us)"},
        {"running as the recording started", ThreadsTold::by_marker,
         "preempted by process other:200 [RT 60] for 40.0 us during transfer 2 (threads "
         "other:201 10.0 us, other:202 10.0 us, other:203 10.0 us, other:204 10.0 us)"},
        {"not told", ThreadsTold::not_at_all,
         "irq 11 arch_timer for 15.0 us, mostly during wake-up"},
        // Anyone may write to trace_marker: a line that is not all numbers tells nothing.
        {"a garbled list", ThreadsTold::by_garbled_marker,
         "irq 11 arch_timer for 15.0 us, mostly during wake-up"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Disturbance disturbance;
        disturbance.threads = 4;
        disturbance.other_prio = 39;
        disturbance.irq_longer_ns = 15000;
        disturbance.told = c.told;
        const KernelExplanation explanation = explain_built(disturbance);
        ASSERT_FALSE(explanation.explained.empty());
        EXPECT_EQ(kernel_verdict_text(explanation, explanation.explained[0]), c.verdict);
        if (c.told == ThreadsTold::not_at_all || c.told == ThreadsTold::by_garbled_marker) {
            EXPECT_EQ(explanation.run_tasks.size(), 4u);
            continue;
        }
        ASSERT_EQ(explanation.run_tasks.size(), 1u);
        const KernelCauseTotal &process = explanation.run_tasks[0];
        EXPECT_EQ(explanation.causes[process.cause].kind, CAUSE_PROCESS);
        EXPECT_EQ(explanation.causes[process.cause].pid, 200);
        EXPECT_EQ(process.ns, 40000u);
        EXPECT_EQ(process.switch_ins, 4u);
        ASSERT_EQ(process.threads.size(), 4u);
        EXPECT_EQ(explanation.causes[process.threads[3].cause].pid, 204);
        const std::string text = kernel_explanation_text("dat", explanation, LatenessFloor{false, 0});
        EXPECT_NE(text.find("  process other:200 [RT 60]                     1 periods       "
                            "40.0 us   switched in 4 times\n"
                            "    other:201 [RT 60]                                           "
                            "10.0 us\n"),
                  std::string::npos)
            << text;
        const std::string json = kernel_explanation_json_member("dat", explanation);
        EXPECT_NE(
            json.find("\"us\": 40.000, \"threads\": [{\"cause\": {\"kind\": \"task\""),
            std::string::npos)
            << json;
    }
}

// A task that priority inheritance lifts to the thread's priority is one cause, shown with its
// boost, though the kernel switches it in at two priorities.
TEST(KernelTraceExplain, ShowsABoostedTaskAsOneCauseWithItsBoost)
{
    Disturbance disturbance;
    disturbance.boosted = true;
    disturbance.other_prio = 47;
    const KernelExplanation explanation = explain_built(disturbance);
    ASSERT_FALSE(explanation.explained.empty());
    ASSERT_EQ(explanation.run_tasks.size(), 1u);
    const KernelCause &task = explanation.causes[explanation.run_tasks[0].cause];
    EXPECT_EQ(kernel_cause_label(task), "other:200 [RT 52, boosted to 55]");
    EXPECT_EQ(explanation.run_tasks[0].periods_hit, 2u);
    EXPECT_EQ(explanation.run_tasks[0].ns, 41000u);
    EXPECT_EQ(kernel_verdict_text(explanation, explanation.explained[0]),
              "other:200 [RT 52, boosted to 55] ran first at equal priority for 40.0 us during "
              "transfer 2");
    EXPECT_NE(kernel_explanation_json_member("dat", explanation)
                  .find("\"priority\": 52, \"boosted\": {\"class\": \"rt\", \"priority\": 55}}"),
              std::string::npos);
}

// Once the trace holds events of several CPUs each stage of the text says where it ended; with
// those of one the column is left out, though the recording had more.
TEST(KernelTraceExplain, ShowsEachStagesCpuOnceThereAreSeveral)
{
    struct Case {
        bool second_cpu;
        const char *header;
        const char *row;
    };
    const Case cases[] = {
        {false, "  stage                      this us   typical      diff  who",
         "  transfer 2                    50.0      10.0     +40.0  other:200"},
        {true, "  stage                    cpu   this us   typical      diff  who",
         "  transfer 2                 0      50.0      10.0     +40.0  other:200"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.second_cpu);
        Disturbance disturbance;
        disturbance.second_cpu = c.second_cpu;
        const KernelExplanation explanation = explain_built(disturbance);
        const std::string text = kernel_explanation_text("dat", explanation, LatenessFloor{false, 0});
        EXPECT_NE(text.find(c.header), std::string::npos) << text;
        EXPECT_NE(text.find(c.row), std::string::npos) << text;
    }
}

// Without hrtimer_start and without a wake-up of the thread no deadline can be placed, and a
// lateness measured from 0 ns would be a confident wrong answer: refused, naming what is missing.
TEST(KernelTraceExplain, RefusesARecordingWithoutTimerAndWakeUpEvents)
{
    struct Case {
        const char *name;
        std::vector<KernelEventKind> removed;
        std::string error;         // "" when it is explained
    };
    const Case cases[] = {
        {"all there", {}, ""},
        {"no hrtimer_start: the deadlines from the wake-ups", {KERNEL_HRTIMER_START}, ""},
        {"no timer or wake-up event",
         {KERNEL_HRTIMER_START, KERNEL_HRTIMER_EXPIRE_ENTRY, KERNEL_HRTIMER_EXPIRE_EXIT,
          KERNEL_SCHED_WAKING},
         "dat: no period's deadline can be placed: recorded without timer:hrtimer_start, "
         "sched:sched_waking and sched:sched_wakeup (record them with trace-cmd record -e)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built built = build_periods(0);
        std::vector<KernelEvent> &events = built.trace.events;
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [&](const KernelEvent &event) {
                                        return std::find(c.removed.begin(), c.removed.end(),
                                                         event.kind)
                                               != c.removed.end();
                                    }),
                     events.end());
        built.trace.has_hrtimer_start =
            std::find(c.removed.begin(), c.removed.end(), KERNEL_HRTIMER_START) == c.removed.end();
        KernelExplanation explanation;
        std::string error;
        EXPECT_EQ(kernel_explain(built.trace, built.records, 1, "csv", "dat", &explanation, &error),
                  c.error.empty() ? 0 : -1);
        EXPECT_EQ(error, c.error);
    }
}

// A task names itself with any bytes and an interrupt's name comes from its driver: the text
// escapes them as it escapes every label, the JSON as every string.
TEST(KernelTraceExplain, EscapesKernelNamesInTheText)
{
    Built built = build_periods(0);
    built.trace.names[4] = "evil\x1b[2J\nname\xff";
    KernelExplanation explanation;
    std::string error;
    ASSERT_EQ(kernel_explain(built.trace, built.records, 1, "csv", "dat", &explanation, &error), 0)
        << error;
    const std::string text = kernel_explanation_text(
        "dat", explanation, kernel_lateness_floor(explanation, built.records));
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\xff'), std::string::npos);
    EXPECT_NE(text.find("  verdict: evil\\x1b[2J\\x0aname\\xff:200 [nice 0] held the CPU in the "
                        "kernel for 40.0 us during transfer 2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  evil\\x1b[2J\\x0aname\\xff:200 [nice 0]"), std::string::npos) << text;
    const std::string json = kernel_explanation_json_member("dat", explanation);
    EXPECT_EQ(json.find('\x1b'), std::string::npos);
    EXPECT_NE(json.find("\"name\": \"evil\\u001b[2J\\u000aname\\u00ff\""), std::string::npos)
        << json;
}

struct ToolCase {
    const char *name;
    // Added after the --plot and --junit options that the loop puts before each case.
    std::vector<std::string> args;
    std::string error;             // the whole of standard error
};

// Every refusal is one line on standard error, exit status 1, nothing on standard output and no
// file written.
TEST(KernelTraceTool, RefusesWithOneLineAndWritesNothing)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    ScratchDir scratch;
    const std::string dat = recorded("clean", "trace.dat");
    const std::string csv = recorded("clean", "trace_jitter.csv");
    const std::string truncated = scratch.file("truncated.dat");
    const std::string corrupt = scratch.file("corrupt.dat");
    const std::string empty = scratch.file("empty.dat");
    {
        std::string whole = read_file(dat);
        FILE *out = fopen(truncated.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fwrite(whole.data(), 1, whole.size() / 2, out);
        fclose(out);
        // Eight bytes of the compressed event data, where libtracecmd stops reading CPU 0 without
        // a word: the file would read as a run that stopped early.
        whole.replace(520000, 8, std::string(8, '\xff'));
        out = fopen(corrupt.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fwrite(whole.data(), 1, whole.size(), out);
        fclose(out);
        out = fopen(empty.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fclose(out);
    }
    const std::string plot = scratch.file("out.png");
    const std::string junit = scratch.file("out.xml");
    const ToolCase cases[] = {
        {"arguments in the wrong order", {"--kernel-trace", csv, dat},
         "jitter_report: " + dat
             + " is a trace-cmd file, not the CSV: expected --kernel-trace TRACE.DAT then "
               "TRACE_JITTER.CSV\n"},
        {"truncated", {"--kernel-trace", truncated, csv},
         "jitter_report: " + truncated
             + ": not a readable trace-cmd file: the section at byte 4528 runs past the end of the "
               "file (truncated?)\n"},
        {"empty", {"--kernel-trace", empty, csv},
         "jitter_report: " + empty + ": not a readable trace-cmd file\n"},
        {"a CSV for a trace.dat", {"--kernel-trace", csv, csv},
         "jitter_report: " + csv + ": not a readable trace-cmd file\n"},
        {"corrupt data", {"--kernel-trace", corrupt, csv},
         "jitter_report: " + corrupt
             + ": corrupt event data: the events of CPU 0 stop after 20 of its 180 pages\n"},
        {"missing", {"--kernel-trace", scratch.file("none.dat"), csv},
         "jitter_report: " + scratch.file("none.dat")
             + ": not a readable trace-cmd file: No such file or directory\n"},
        {"another run", {"--kernel-trace", recorded("other", "trace.dat"), csv},
         "jitter_report: " + recorded("other", "trace.dat")
             + " (29.857324 to 31.067242 s of CLOCK_MONOTONIC) does not cover " + csv
             + " (13.348866 to 14.366359 s): a CSV of another run\n"},
        {"--explain alone", {"--explain", "3", csv},
         "jitter_report: --explain needs a --kernel-trace; try 'jitter_report --help'\n"},
        {"--explain 0", {"--kernel-trace", dat, "--explain", "0", csv},
         "jitter_report: --explain expects a whole number from 1 to 104858 (the most periods a "
         "trace can hold), found '0'; try 'jitter_report --help'\n"},
        {"two traces", {"--kernel-trace", dat, csv, csv},
         "jitter_report: --kernel-trace explains one trace, the run it recorded, found several; "
         "try 'jitter_report --help'\n"},
    };
    for (const ToolCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--plot", plot, "--junit", junit};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult result = run_tool(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.error);
        EXPECT_FALSE(std::filesystem::exists(plot));
        EXPECT_FALSE(std::filesystem::exists(junit));
    }
}

TEST(KernelTraceTool, ExplainsTheDisturbedRunInTextAndJson)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    const std::string dat = recorded("disturbed", "trace.dat");
    const std::string csv = recorded("disturbed", "trace_jitter.csv");
    ProcessResult text = run_tool({"--kernel-trace", dat, "--explain", "1", csv});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_NE(text.out.find("matching         439 of 439 lines matched one SPI message each\n"),
              std::string::npos);
    EXPECT_NE(text.out.find("  verdict: preempted by rt_hog:469 [RT 60] for 307.9 us during gap "
                            "before transfer 2\n"),
              std::string::npos);
    // Its lateness from the deadline, 415 us, is the summary's 321 us beyond the run's floor plus
    // the floor's own 94 us.
    EXPECT_NE(text.out.find("\nmax                        405      329                 320      329"
                            "                 321      329\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("\nlateness floor   94.0 us from the deadline, the summary's lateness "
                            "beyond it\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("\n  lateness 415.0 us (deadline -> trace line; typical 95.0 us)\n"),
              std::string::npos);

    ProcessResult json = run_tool({"--json", "--kernel-trace", dat, "--explain", "1", csv});
    EXPECT_EQ(json.status, 0) << json.err;
    for (const char *key :
         {"\"schema_version\": 2,", "\"kernel_trace\": {", "\"matched\": 439,",
          "\"deadline_steps_off\": 0,", "\"line\": 329,", "\"lateness_us\": 415.000,",
          "\"cause\": {\"kind\": \"task\", \"label\": \"rt_hog:469 [RT 60]\", \"name\": "
          "\"rt_hog\", \"pid\": 469, \"class\": \"rt\", \"priority\": 60}, \"stage\": "
          "\"to_transfer_2\", \"us\": 307.875, \"wait\": null, \"stack\": [], "
          "\"console_messages\": 0, \"migration\": null}",
          "\"periods_hit\": 5, \"us\": 896.875, \"switch_ins\": 24}"})
        EXPECT_NE(json.out.find(key), std::string::npos) << key;
}

// Scripts read the explanation from the flat form: after the trace's own lines, what was matched,
// each explained period with its verdict, and the causes, the first being the one that took most.
TEST(KernelTraceTool, ExplainsTheDisturbedRunInTheFlatForm)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    const std::string dat = recorded("disturbed", "trace.dat");
    const std::string csv = recorded("disturbed", "trace_jitter.csv");
    ProcessResult flat = run_tool({"--flat", "--kernel-trace", dat, "--explain", "1", csv});
    ProcessResult plain = run_tool({"--flat", csv});
    EXPECT_EQ(flat.status, 0) << flat.err;
    EXPECT_EQ(flat.err, "");
    ASSERT_EQ(flat.out.rfind(plain.out, 0), 0u) << flat.out;
    EXPECT_EQ(flat.out.substr(plain.out.size()),
              "kernel-trace-support pass\n"
              "kernel-events 15927 events\n"
              "kernel-lost-events 0 events\n"
              "kernel-lost-gaps 0 gaps\n"
              "kernel-lost-uncounted-gaps 0 gaps\n"
              "kernel-matched 439 lines\n"
              "kernel-typical-lateness 95.000 us\n"
              "kernel-periods 1 periods\n"
              "kernel-period-1-line 329 line\n"
              "kernel-period-1-jitter 320 us\n"
              "kernel-period-1-exec 405 us\n"
              "kernel-period-1-explained pass\n"
              "kernel-period-1-lateness 415.000 us\n"
              "kernel-period-1-cause-time 307.875 us\n"
              "kernel-period-1-stage to_transfer_2\n"
              "kernel-period-1-cause task rt_hog:469 [RT 60]\n"
              "kernel-period-1-wait - us\n"
              "kernel-period-1-waker none\n"
              "kernel-period-1-waker-cpu - cpu\n"
              "kernel-period-1-waker-woken-after - us\n"
              "kernel-period-1-waker-woken-by none\n"
              "kernel-period-1-waker-woken-cpu - cpu\n"
              "kernel-period-1-held-off-by none\n"
              "kernel-period-1-held - us\n"
              "kernel-period-1-stack -\n"
              "kernel-period-1-console-messages 0 messages\n"
              "kernel-period-1-moved-from-cpu - cpu\n"
              "kernel-period-1-moved-to-cpu - cpu\n"
              "kernel-causes 3 causes\n"
              "kernel-cause-1 task rt_hog:469 [RT 60]\n"
              "kernel-cause-1-time 307.875 us\n"
              "kernel-cause-1-periods 1 periods\n"
              "kernel-cause-1-verdicts 1 verdicts\n"
              "kernel-cause-2 irq irq 187 30830000.spi\n"
              "kernel-cause-2-time 25.875 us\n"
              "kernel-cause-2-periods 1 periods\n"
              "kernel-cause-2-verdicts 0 verdicts\n"
              "kernel-cause-3 irq irq 11 arch_timer\n"
              "kernel-cause-3-time 16.875 us\n"
              "kernel-cause-3-periods 1 periods\n"
              "kernel-cause-3-verdicts 0 verdicts\n");
}

// A period lost events left unexplained has no figures of its own, only dashes; and every name
// the flat form gives (its number as N) is in the README's table.
TEST(KernelTraceTool, FlatFormDashesUnexplainedPeriodsAndNamesEveryLineInTheReadme)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    KernelExplanation explanation = explain(k_lost, k_lost.lines);
    const std::string flat = kernel_explanation_flat(explanation);
    auto unexplained = std::find_if(explanation.explained.begin(), explanation.explained.end(),
                                    [](const KernelExplained &item) { return !item.explained; });
    ASSERT_NE(unexplained, explanation.explained.end());
    const std::string name =
        "kernel-period-" + std::to_string(unexplained - explanation.explained.begin() + 1);
    const std::string line = std::to_string(explanation.periods[unexplained->period].line);
    EXPECT_NE(flat.find(name + "-line " + line + " line\n" + name + "-jitter "), std::string::npos);
    EXPECT_NE(flat.find(name + "-explained fail\n" + name + "-lateness - us\n" + name
                        + "-cause-time - us\n" + name + "-stage -\n" + name + "-cause -\n"),
              std::string::npos)
        << flat;

    const std::string readme = read_file(report_document("README.md"));
    size_t section = readme.find("\n## Flat form for scripts\n");
    ASSERT_NE(section, std::string::npos);
    const std::string table = readme.substr(section, readme.find("\n## ", section + 1) - section);
    for (const std::string &flat_line : text_lines(flat)) {
        std::string flat_name = flat_line.substr(0, flat_line.find(' '));
        size_t digits = flat_name.find_first_of("0123456789");
        if (digits != std::string::npos)
            flat_name.replace(digits, flat_name.find('-', digits) - digits, "N");
        SCOPED_TRACE(flat_name);
        EXPECT_NE(table.find("`" + flat_name + "`"), std::string::npos);
    }
}

// The plot's row: a bar per explained period beside the typical one, a part per stage. Line 329
// is the worst by jitter and by execution time: one bar.
TEST(KernelTracePlot, StacksTheStagesOfEachExplainedPeriod)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    std::string row = plot_kernel_stages_row(explain(k_disturbed, 1));
    EXPECT_NE(row.find("$stages << EOD\nperiod \"timer expiry\" \"wake-up\" \"running -> ioctl\" "
                       "\"ioctl -> submit\" \"submit -> start\" \"start -> transfer 1\" "
                       "\"transfer 1\" \"gap before transfer 2\" \"transfer 2\" "
                       "\"last transfer -> done\" \"done -> return\" \"return -> trace line\"\n"
                       "typical 1.875 8.250 2.875 3.500 1.500 1.875 4.000 22.625 34.500 12.000 "
                       "2.250 0.250\n"
                       "\"line 329\" 1.750 6.750 2.875 3.500 1.500 1.875 4.000 343.375 34.875 "
                       "12.000 2.250 0.250\n"
                       "EOD\n"),
              std::string::npos)
        << row;
    // Column 1 holds the bar's label and the twelve stages fill columns 2 to 13. A stage added or
    // removed changes this range as well as the heading row.
    EXPECT_NE(row.find("plot for [i=2:13] $stages using i:xtic(1)"), std::string::npos);
    // Without explained periods there is no row at all, rather than a plot with no data.
    EXPECT_EQ(plot_kernel_stages_row(KernelExplanation{}), "");
}

// With --plot the sheet grows by the row of stages.
TEST(KernelTracePlot, DrawsTheRowBelowTheSheet)
{
    SKIP_WITHOUT_KERNEL_TRACE();
    // A gnuplot that is missing or cannot start skips the test, since the image could not be drawn
    // in either case.
    if (run_process({"gnuplot", "--version"}).status != 0)
        GTEST_SKIP() << "gnuplot is not installed (Debian package gnuplot-nox)";
    ScratchDir scratch;
    ProcessResult result = run_tool({"--kernel-trace", recorded("disturbed", "trace.dat"),
                                     "--plot", scratch.file("run.png"),
                                     recorded("disturbed", "trace_jitter.csv")});
    EXPECT_EQ(result.status, 0) << result.err;
    // Pins the size of the sheet with the extra row, so a change to the layout's height has to be
    // made here too.
    expect_whole_png(read_file(scratch.file("run.png")), 1000, 1330);
}

// The board's static build goes without libtracecmd, and says so.
TEST(KernelTraceTool, SaysWhenTheBuildHasNoKernelTraceSupport)
{
    if (kernel_trace_supported())
        GTEST_SKIP() << "this build has kernel-trace support";
    ProcessResult result = run_tool({"--kernel-trace", recorded("clean", "trace.dat"),
                                     recorded("clean", "trace_jitter.csv")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "jitter_report: --kernel-trace: " KERNEL_TRACE_UNSUPPORTED "\n");
    // The flat form says so in its own check, for scripts.
    ProcessResult flat = run_tool({"--flat", "--kernel-trace", recorded("clean", "trace.dat"),
                                   recorded("clean", "trace_jitter.csv")});
    EXPECT_EQ(flat.status, 1);
    EXPECT_EQ(flat.out, "kernel-trace-support fail\n");
}

} // namespace

