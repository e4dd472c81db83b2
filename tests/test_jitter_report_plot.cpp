// The plots through the tool (output/plot): images whole and of their size, and a failed plot
// leaving the previous image as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "files.hpp"
#include "report_tool.hpp"
#include "trace_build.hpp"

namespace {

TEST(JitterReportPlot, PngIsAValidImageOfTheExpectedSize)
{
    ScratchDir scratch;
    std::string png = scratch.file("plot.png");
    ProcessResult run = run_tool({"--plot", png, fixture("small.csv")});
    ASSERT_EQ(run.status, 0) << run.err;
    expect_whole_png(read_file(png), 1000, 1000);
}

TEST(JitterReportPlot, SvgHasTheExpectedSizeAndTitles)
{
    ScratchDir scratch;
    std::string svg_path = scratch.file("plot.SVG");
    ProcessResult run = run_tool({"--plot", svg_path, fixture("small.csv")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string svg = read_file(svg_path);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("width=\"1000\" height=\"1000\""), std::string::npos);
    EXPECT_NE(svg.find("Jitter histogram (1 us bins, log scale)"), std::string::npos);
    EXPECT_NE(svg.find("max 7 us (line 9)"), std::string::npos);
    EXPECT_NE(svg.find("Share of periods above x, |jitter| (log scale)"), std::string::npos);
    EXPECT_NE(svg.find("Share of periods above x, execution time (log scale)"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST(JitterReportPlot, MissingGnuplotNamesThePackageAndLeavesNoFile)
{
    ScratchDir scratch;
    std::string png = scratch.file("plot.png");
    ProcessResult run =
        run_tool({"--plot", png, fixture("small.csv")}, "/dev/null", scratch.file("bin"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "jitter_report: " + png
                           + ": gnuplot not found: install the Debian package gnuplot-nox to draw "
                             "plots\n");
    EXPECT_NE(access(png.c_str(), F_OK), 0);
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct PlotFailureCase {
    const char *what;
    const char *image;             // the target, which holds the previous image
    const char *gnuplot;           // the stand-in's script after reading its input; null: none
    int exit_status;               // 128 + the signal's number when one ended it
    const char *err;               // after "jitter_report: TARGET: "
};

// However the plot fails (no gnuplot, gnuplot failing, an image cut short as on a full file system,
// the tool ended mid-plot), the previous image stays as it was and no temporary is left behind.
TEST(JitterReportPlot, AFailedPlotLeavesThePreviousImageAsItWas)
{
    const PlotFailureCase cases[] = {
        {"no gnuplot", "keep.png", nullptr, 1,
         "gnuplot not found: install the Debian package gnuplot-nox to draw plots"},
        {"gnuplot fails", "keep.png", "echo 'line 3: unknown terminal' >&2; exit 1", 1,
         "gnuplot failed with exit status 1: line 3: unknown terminal"},
        {"PNG without its IEND chunk", "keep.png",
         "printf '\\211PNG\\r\\n\\032\\n\\0\\0\\0\\rIHDR'", 1,
         "gnuplot wrote an incomplete image (no IEND chunk at its end)"},
        {"SVG without its closing tag", "keep.svg", "printf '<svg>\\n<g>\\n'", 1,
         "gnuplot wrote an incomplete image (no closing </svg>)"},
        {"no image at all", "keep.svg", "exit 0", 1, "gnuplot wrote no image"},
        {"gnuplot killed", "keep.svg", "printf '<svg>'; kill -KILL $$", 1,
         "gnuplot was ended by signal 9 (Killed)"},
        {"SIGTERM mid-plot", "keep.png", "printf '\\211PNG\\r\\n'; kill -TERM $PPID",
         128 + SIGTERM, ""},
    };
    for (const PlotFailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        std::string image = scratch.file(c.image);
        std::ofstream(image) << "previous image\n";
        std::filesystem::create_directory(scratch.file("bin"));
        if (c.gnuplot != nullptr) {
            std::string fake = scratch.file("bin/gnuplot");
            std::ofstream(fake) << "#!/bin/sh\ncat >/dev/null\n" << c.gnuplot << "\n";
            std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        }
        ProcessResult run = run_tool({"--plot", image, fixture("small.csv")}, "/dev/null",
                               scratch.file("bin") + (c.gnuplot ? ":/usr/bin:/bin" : ""));
        EXPECT_EQ(run.status, c.exit_status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, *c.err == '\0' ? "" : "jitter_report: " + image + ": " + c.err + "\n");
        EXPECT_EQ(read_file(image), "previous image\n");
        EXPECT_EQ(files_in(scratch.file("")), (std::vector<std::string>{"bin", c.image}));
    }
}

// A plot replaces a symbolic link at its target instead of writing through it, keeps the
// permissions of an image it replaces, and keeps gnuplot's warnings off standard error.
TEST(JitterReportPlot, ReplacesTheTargetWholeWithoutWritingThroughALink)
{
    ScratchDir scratch;
    std::string other = scratch.file("other.png");
    std::ofstream(other) << "someone else's file\n";
    std::string link = scratch.file("link.png");
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    ProcessResult run = run_tool({"--plot", link, fixture("small.csv")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(other), "someone else's file\n");
    struct stat written {};
    ASSERT_EQ(lstat(link.c_str(), &written), 0);
    EXPECT_TRUE(S_ISREG(written.st_mode));
    EXPECT_EQ(read_file(link).substr(1, 3), "PNG");

    std::string kept = scratch.file("kept.svg");
    std::ofstream(kept) << "previous image\n";
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    // Four lines with one jitter sample: gnuplot warns about the empty ranges.
    std::string flat = scratch.file("flat.csv");
    std::ofstream(flat) << trace_text({{5, 0}, {5, 0}, {5, 0}, {5, 0}});
    ProcessResult warned = run_tool({"--plot", kept, flat});
    EXPECT_EQ(warned.status, 0);
    EXPECT_EQ(warned.err, "");
    ASSERT_EQ(stat(kept.c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 07777, 0640u);
    EXPECT_NE(read_file(kept).find("</svg>"), std::string::npos);
    EXPECT_EQ(files_in(scratch.file("")),
              (std::vector<std::string>{"flat.csv", "kept.svg", "link.png", "other.png"}));
}

} // namespace
