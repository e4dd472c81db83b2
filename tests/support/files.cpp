#include "files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <stdlib.h>

ScratchDir::ScratchDir(ScratchAccess access)
{
    std::string pattern = testing::TempDir() + "spi_jitter_test_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create " << pattern << ": " << std::strerror(errno);
        return;
    }
    path_ = pattern;
    if (access == ScratchAccess::EVERYONE) {
        std::error_code error;
        std::filesystem::permissions(path_, std::filesystem::perms::all, error);
        if (error)
            ADD_FAILURE() << "cannot open " << path_ << " to everyone: " << error.message();
    }
}

ScratchDir::~ScratchDir()
{
    if (path_.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error)
        ADD_FAILURE() << "cannot remove " << path_ << ": " << error.message();
}

std::string read_file(const std::string &path)
{
    // Copied a buffer at a time: a character at a time is slow enough under a sanitizer that a
    // test polling a growing record reads it more slowly than the program writes it.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> read_lines(const std::string &path)
{
    return text_lines(read_file(path));
}

std::vector<std::string> text_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

size_t count_lines_starting(const std::string &path, const std::string &prefix)
{
    // Scanned in place, without a copy of each line: tests poll records of tens of megabytes.
    const std::string text = read_file(path);
    size_t count = 0;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, prefix.size(), prefix) == 0)
            count++;
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return count;
}

bool wait_until(const std::function<bool()> &done, int limit_ms)
{
    for (int waited_ms = 0; waited_ms < limit_ms; waited_ms++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}
