#pragma once

// Files a test writes and reads back: a scratch directory of its own and whole-file reads.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

enum class ScratchAccess {
    OWNER,      // only this user may write into it
    EVERYONE,   // an unprivileged child started by a root test may write into it as well
};

// A fresh directory under the test's temporary folder, removed with everything in it when the
// object goes; a failure to create or remove it fails the current test.
class ScratchDir {
public:
    explicit ScratchDir(ScratchAccess access = ScratchAccess::OWNER);
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole content, byte for byte; empty when the file cannot be read.
std::string read_file(const std::string &path);
// The lines without their line feeds; none when the file cannot be read.
std::vector<std::string> read_lines(const std::string &path);

// The lines of text without their line feeds; a last line without one counts too.
std::vector<std::string> text_lines(const std::string &text);
// How often part occurs in text, overlapping occurrences included.
size_t count_of(const std::string &text, const std::string &part);

size_t count_lines_starting(const std::string &path, const std::string &prefix);

// Polls until `done` holds; false if it does not within `limit_ms` (a guard against hangs, not a
// measurement).
bool wait_until(const std::function<bool()> &done, int limit_ms = 20000);
