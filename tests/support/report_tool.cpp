/*
 * Launches the report executable through run_process and also calls its parsing and summary code
 * directly in the test process. Text goes through parse_ok, which yields records and the extremes
 * rule, and summarise passes both on to summary_compute. The remaining helpers check PNG and XML
 * output and build input for the tests.
 */
#include "report_tool.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "trace_build.hpp"

std::string fixture(const std::string &name)
{
    return std::string(JITTER_REPORT_FIXTURES) + "/" + name;
}

std::string report_document(const std::string &name)
{
    return std::string(JITTER_REPORT_DIR) + "/" + name;
}

ChildLaunch tool_launch(const std::vector<std::string> &args)
{
    ChildLaunch launch;
    launch.argv = {JITTER_REPORT_BIN};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    return launch;
}

ProcessResult run_tool(const std::vector<std::string> &args, const std::string &stdin_path,
                       const std::string &path_env)
{
    ChildLaunch launch = tool_launch(args);
    // An empty path_env leaves the inherited PATH in place rather than setting an empty one.
    if (!path_env.empty())
        launch.env = {"PATH=" + path_env};
    launch.in = stream_file(stdin_path);
    return run_process(launch);
}

// The cast keeps bytes of 0x80 and more from being sign-extended over the higher ones: 00 00 02 80
// gives 640. The caller makes sure that offset + 4 bytes exist.
static uint32_t big_endian_32(const std::string &bytes, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; i++)
        value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

void expect_whole_png(const std::string &image, uint32_t width, uint32_t height)
{
    // Signature 8, chunk length 4, type 4, header data 13 and checksum 4 make 33; a shorter image
    // ends the check here, before the offsets below are read.
    ASSERT_GE(image.size(), 33u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(image.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian_32(image, 16), width);
    EXPECT_EQ(big_endian_32(image, 20), height);
    // The last chunk has no data, so its type is followed only by the 4-byte checksum.
    EXPECT_EQ(image.substr(image.size() - 8, 4), "IEND");
}

std::vector<TraceRecord> parse_ok(const std::string &text, TraceExtremesRule *rule)
{
    std::vector<TraceRecord> records;
    TraceExtremesRule found = TRACE_EXTREMES_EITHER;
    TraceError error{};
    // A fault is recorded without stopping, so the caller still gets whatever records holds.
    EXPECT_EQ(trace_csv_validate(text, &records, &found, &error), 0)
        << error.line << ": " << error.expected;
    if (rule != nullptr)
        *rule = found;
    return records;
}

TraceSummary summarise(const std::string &text, const LimitsWanted &limits)
{
    TraceExtremesRule rule = TRACE_EXTREMES_EITHER;
    std::vector<TraceRecord> records = parse_ok(text, &rule);
    TraceSummary summary;
    summary_compute(records, rule, limits, &summary);
    return summary;
}

bool xmllint_available()
{
    // command is built into the shell, hence the sh -c; its status is 0 only when the name is
    // found.
    return run_process({"/bin/sh", "-c", "command -v xmllint"}).status == 0;
}

std::string xml_faults(const std::string &path, const std::string &schema)
{
    std::vector<std::string> argv = {"xmllint", "--noout"};
    if (!schema.empty())
        argv.insert(argv.end(), {"--schema", schema});
    argv.push_back(path);
    ProcessResult run = run_process(argv);
    // The exit status decides, so messages from a successful run are dropped.
    return run.status == 0 ? "" : run.err;
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string three_late_periods()
{
    std::vector<std::pair<int32_t, int32_t>> periods;
    // The two entries cancel: the running sum is 300 from the fifth to the seventh and 0 from the
    // eighth on.
    const int32_t jitter[] = {0, 0, 0, 0, 300, 0, 0, -300, 0, 0, 0, 0};
    for (int32_t j : jitter)
        periods.emplace_back(100, j);
    return trace_text(periods);
}
