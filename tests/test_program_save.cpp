// The unchanged spi_jitter executable on the simulated device, saving its trace where that is hard:
// directories that cannot take it, another user's trace in a sticky folder, attributes of the
// file it replaces, a default ACL, a hard link, the temporary of an unfinished save.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "program_run.hpp"
#include "reference.hpp"
#include "text.hpp"
#include "trace_check.hpp"

namespace {

// A shell put in front of the program to prepare its working directory (as the test's user) just
// before the program starts in it: `script` runs with the folder as its current directory.
std::vector<std::string> in_prepared_dir(const std::string &script)
{
    return {"sh", "-c", script + " && exec \"$@\"", "sh"};
}

// Starts the rest of the command as user and group 65534, whose rights do not bypass a folder's
// permissions, keeping only the rights to real-time scheduling and to lock memory.
const std::vector<std::string> AS_NOBODY = {
    "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
    "--inh-caps=+sys_nice,+ipc_lock", "--ambient-caps=+sys_nice,+ipc_lock", "--"};

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string> &then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

struct SaveTest : ProgramFixture {
    // Runs until the simulated device has carried a few messages, then ends the run with SIGINT.
    static int run_a_little_and_stop(ProgramRun &run)
    {
        EXPECT_TRUE(wait_for_messages(run, 5)) << "the run never got going";
        signal_child(run.process, SIGINT);
        return wait_program(run);
    }
    // For a program that is to end by itself before its run: a run that starts is ended with SIGINT
    // and fails the test.
    static int exit_status_without_a_run(ProgramRun &run)
    {
        bool ended = wait_until(
            [&] { return read_file(run.out_path).find(CONSOLE_EXIT + "\n") != std::string::npos; },
            5000);
        if (!ended)
            signal_child(run.process, SIGINT);
        EXPECT_TRUE(ended) << "the run started: " << read_file(run.out_path);
        return wait_program(run);
    }
    // Starts the program in the folder `subdir` of the scratch folder once `script` has prepared
    // it, as this test's user or as user 65534.
    ProgramRun start_in_prepared_dir(const std::string &subdir, const std::string &script,
                                     bool as_nobody = false)
    {
        RunOptions options;
        options.work_subdir = subdir;
        options.prefix = in_prepared_dir(script);
        if (as_nobody)
            options.prefix = joined(options.prefix, AS_NOBODY);
        return start_program(scratch, options);
    }
    static struct stat stat_of(const std::string &path)
    {
        struct stat st{};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }
};

TEST_F(SaveTest, DirectoryThatCannotTakeTheTraceEndsTheProgramBeforeTheRun)
{
    enum Needs { NOTHING, ROOT, OWN_DESCRIPTORS };
    struct Case {
        const char *name;
        std::vector<std::string> prefix;
        const char *reason;
        Needs needs;
        std::vector<std::string> left;   // what the preparation put in the folder, still there
    };
    const Case cases[] = {
        {"directory the user may not write", joined(in_prepared_dir("chmod 555 ."), AS_NOBODY),
         "Permission denied", ROOT, {}},
        // A plain open for writing would refuse both, and so a rename after the run must not win.
        {"directory at the name", in_prepared_dir("mkdir trace_jitter.csv"), "Is a directory",
         NOTHING, {"trace_jitter.csv"}},
        // Only the owner of the file or of the folder, or root, may replace a name in a sticky
        // folder: the rename after the run would fail.
        {"another user's trace in a sticky directory",
         joined(in_prepared_dir("chmod 1777 . && echo 'old run' > trace_jitter.csv "
                                "&& chmod 666 trace_jitter.csv"),
                AS_NOBODY),
         "Operation not permitted", ROOT, {"trace_jitter.csv"}},
        {"read-only trace of the user's own",
         joined(in_prepared_dir("echo 'old run' > trace_jitter.csv "
                                "&& chown 65534:65534 trace_jitter.csv && chmod 444 trace_jitter.csv"),
                AS_NOBODY),
         "Permission denied", ROOT, {"trace_jitter.csv"}},
        {"read-only file system",
         {"unshare", "--mount", "sh", "-c",
          "mount --bind . . && mount -o remount,bind,ro . && cd \"$PWD\" && exec \"$@\"", "sh"},
         "Read-only file system", ROOT, {}},
        {"working directory removed", in_prepared_dir("rmdir \"$PWD\""),
         "No such file or directory", NOTHING, {}},
        // Room for what the program inherits, the device and the simulator's record, and no more.
        {"no descriptor left",
         in_prepared_dir("free=0 fd=3; while [ $free -lt 2 ]; do "
                         "[ -e /proc/$$/fd/$fd ] || free=$((free + 1)); fd=$((fd + 1)); done; "
                         "ulimit -n $fd"),
         "Too many open files", OWN_DESCRIPTORS, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs == ROOT && geteuid() != 0) {
            std::cout << "skipped case \"" << c.name << "\": needs root\n";
            continue;
        }
        if (c.needs == OWN_DESCRIPTORS && runs_under_emulator()) {
            std::cout << "skipped case \"" << c.name
                      << "\": an emulator holds descriptors of its own\n";
            continue;
        }
        RunOptions options;
        options.prefix = c.prefix;
        options.work_subdir = "case";
        ProgramRun run = start_program(scratch, options);
        int status = exit_status_without_a_run(run);
        if (read_file(run.err_path).compare(0, 9, "unshare: ") == 0) {
            std::cout << "skipped case \"" << c.name << "\": " << read_file(run.err_path);
            continue;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(read_file(run.out_path),
                  console_text({CONSOLE_START, CONSOLE_INIT,
                                std::string("[ERROR] cannot save trace_jitter.csv: ") + c.reason,
                                CONSOLE_DEINIT, CONSOLE_EXIT}));
        EXPECT_EQ(messages_carried(run), 0u);
        std::vector<std::string> entries;
        std::error_code no_folder;
        for (const auto &entry : std::filesystem::directory_iterator(run.work_dir, no_folder))
            entries.push_back(entry.path().filename().string());
        EXPECT_EQ(entries, c.left) << "nothing written";
        const std::string old_trace = run.work_dir + "/trace_jitter.csv";
        if (std::filesystem::is_regular_file(old_trace)) {
            EXPECT_TRUE(same_text(read_file(old_trace), "old run\n"));
        }
        std::filesystem::remove_all(run.work_dir);
    }
}

// No period ran, so none failed: the console says what did go wrong, the device and the save,
// and nothing about periods.
TEST_F(SaveTest, NoDeviceAndNoFolderForTheTraceTellsOfNoPeriods)
{
    RunOptions options;
    options.env = {"SPI_SIM_ABSENT=1"};
    options.prefix = in_prepared_dir("rmdir \"$PWD\"");
    options.work_subdir = "removed";
    ProgramRun run = start_program(scratch, options);
    EXPECT_EQ(exit_status_without_a_run(run), 1);
    EXPECT_EQ(read_file(run.out_path),
              console_text({CONSOLE_START, "[ERROR] open(spi)",
                            "[ERROR] cannot save trace_jitter.csv: No such file or directory",
                            CONSOLE_DEINIT, CONSOLE_EXIT}));
}

TEST_F(SaveTest, RenameRefusedAfterTheRunKeepsTheRunInTheNamedTemporary)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a file over the trace's name";
    // A file mounted at the name can be written but not replaced: nothing before the run can tell
    // that the rename will fail.
    RunOptions options;
    options.work_subdir = "mounted";
    options.prefix = {"unshare", "--mount", "sh", "-c",
                      "echo 'root run' > trace_jitter.csv "
                      "&& mount --bind trace_jitter.csv trace_jitter.csv && exec \"$@\"",
                      "sh"};
    ProgramRun run = start_program(scratch, options);
    bool started = wait_for_messages(run, 5);
    signal_child(run.process, SIGINT);
    int status = wait_program(run);
    if (read_file(run.err_path).compare(0, 9, "unshare: ") == 0)
        GTEST_SKIP() << read_file(run.err_path);
    EXPECT_TRUE(started) << "the run never got going";
    EXPECT_EQ(status, 1);

    std::vector<std::string> console = read_lines(run.out_path);
    ASSERT_EQ(console.size(), 6u) << read_file(run.out_path);
    EXPECT_EQ(console[2], console_signal(SIGINT));
    std::smatch kept;
    const std::regex kept_line("\\[ERROR\\] cannot save trace_jitter\\.csv: Device or resource "
                               "busy; the trace is in (trace_jitter\\.csv\\.[A-Za-z0-9]{6})");
    ASSERT_TRUE(std::regex_match(console[3], kept, kept_line)) << console[3];
    EXPECT_EQ(console[5], CONSOLE_EXIT);
    std::vector<TraceRecord> trace = read_trace(run.work_dir + "/" + kept[1].str());
    EXPECT_EQ(trace.size(), messages_carried(run)) << "the whole run is in the kept file";
    expect_consistent_trace(trace);
    EXPECT_EQ(read_file(run.work_dir + "/trace_jitter.csv"), "root run\n");
}

TEST_F(SaveTest, ReplacedTraceKeepsItsPermissionBitsOwnerAndGroupUnlessPlantedInAStickyFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the old trace to another user";
    struct Case {
        const char *folder;
        const char *mode;   // of the folder
        mode_t new_mode;
        uid_t new_owner;
    };
    // In a sticky folder such as /tmp, user 65534 may have put the file there for root's run to
    // take over: the new trace is root's, as a plain create (0666 less the umask 022) makes it.
    const Case cases[] = {
        {"owned", "755", 0640, 65534},
        {"sticky", "1777", 0644, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        ProgramRun run = start_in_prepared_dir(c.folder,
                                               std::string("chmod ") + c.mode
                                                   + " . && umask 022 && echo 'old run' > "
                                                     "trace_jitter.csv "
                                                     "&& chown 65534:65534 trace_jitter.csv "
                                                     "&& chmod 640 trace_jitter.csv");
        EXPECT_EQ(run_a_little_and_stop(run), 0);
        struct stat st = stat_of(run.work_dir + "/trace_jitter.csv");
        EXPECT_EQ(st.st_mode & 07777, c.new_mode);
        EXPECT_EQ(st.st_uid, c.new_owner);
        EXPECT_EQ(st.st_gid, c.new_owner);
        EXPECT_EQ(read_trace(run.work_dir + "/trace_jitter.csv").size(), messages_carried(run));
    }
}

TEST_F(SaveTest, NewTraceGetsWhatTheDefaultAclOfItsFolderGives)
{
    // With a default ACL the umask does not apply: a plain create gives rw-rw----.
    ProgramRun run =
        start_in_prepared_dir("acl", "umask 022 && setfacl -d -m u::rw,g::rw,o::- .");
    if (!wait_until([&] { return messages_carried(run) >= 5 || !read_file(run.err_path).empty(); })
        || !read_file(run.err_path).empty()) {
        signal_child(run.process, SIGKILL);
        wait_program(run);
        GTEST_SKIP() << "no default ACL here: " << read_file(run.err_path);
    }
    signal_child(run.process, SIGINT);
    EXPECT_EQ(wait_program(run), 0);
    struct stat st = stat_of(run.work_dir + "/trace_jitter.csv");
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(read_trace(run.work_dir + "/trace_jitter.csv").size(), messages_carried(run));
}

TEST_F(SaveTest, FolderThatRefusesNewFilesHasAWritableTraceRewrittenInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the program as a user the folder refuses";
    ProgramRun run = start_in_prepared_dir("in_place",
                                           "echo 'old run' > trace_jitter.csv "
                                           "&& chmod 666 trace_jitter.csv && chmod 555 .",
                                           true);
    ASSERT_TRUE(wait_for_messages(run, 5)) << read_file(run.out_path);
    std::string trace_path = run.work_dir + "/trace_jitter.csv";
    EXPECT_EQ(read_file(trace_path), "old run\n") << "not truncated before the save";
    ino_t ino = stat_of(trace_path).st_ino;
    signal_child(run.process, SIGINT);
    EXPECT_EQ(wait_program(run), 0);
    EXPECT_EQ(read_file(run.out_path), console_of_stopped_run(SIGINT));
    EXPECT_EQ(stat_of(trace_path).st_ino, ino) << "the same file, rewritten";
    std::vector<TraceRecord> trace = read_trace(trace_path);
    EXPECT_EQ(trace.size(), messages_carried(run));
    expect_consistent_trace(trace);
}

TEST_F(SaveTest, HardLinkAtTheNameIsReplacedAndItsOtherNameKeepsTheOldTrace)
{
    ProgramRun run = start_in_prepared_dir(
        "linked", "echo 'old run' > trace_jitter.csv && ln trace_jitter.csv kept.csv");
    EXPECT_EQ(run_a_little_and_stop(run), 0);
    EXPECT_EQ(read_trace(run.work_dir + "/trace_jitter.csv").size(), messages_carried(run));
    EXPECT_EQ(read_file(run.work_dir + "/kept.csv"), "old run\n");
    EXPECT_EQ(stat_of(run.work_dir + "/kept.csv").st_nlink, 1u);
}

TEST_F(SaveTest, TemporaryLeftByAnUnfinishedSaveIsNamedAndKept)
{
    // Only a regular file under the temporary's exact pattern is one.
    ProgramRun run = start_in_prepared_dir(
        "leftover", "echo 'whole run' > trace_jitter.csv.Ab12Cd && : > trace_jitter.csv.x9Y8z7"
                    " && : > trace_jitter.csv.Ab12C && : > trace_jitter.csv.Ab-2Cd"
                    " && : > trace_jitter.csv.Ab12Cde && mkdir trace_jitter.csv.Zz9Zz9");
    EXPECT_EQ(run_a_little_and_stop(run), 0);
    std::string out = read_file(run.out_path);
    std::regex warning("\\[WARN\\] leftover of an unfinished save: ([^\\n]*)\n");
    std::vector<std::string> named;
    for (std::sregex_iterator it(out.begin(), out.end(), warning), end; it != end; ++it)
        named.push_back((*it)[1]);
    std::sort(named.begin(), named.end());
    const std::vector<std::string> leftovers = {"trace_jitter.csv.Ab12Cd",
                                                "trace_jitter.csv.x9Y8z7"};
    EXPECT_EQ(named, leftovers) << out;
    EXPECT_EQ(read_file(run.work_dir + "/trace_jitter.csv.Ab12Cd"), "whole run\n");
    EXPECT_EQ(read_trace(run.work_dir + "/trace_jitter.csv").size(), messages_carried(run));
}

}  // namespace
