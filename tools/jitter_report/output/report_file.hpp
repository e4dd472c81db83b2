#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#define REPORT_FILE_END_SIGNALS 4

// A file written whole beside its place and renamed over it once complete, so that the file it
// replaces survives any failure and a symbolic link at the place is replaced, never written
// through. A place that holds something other than a regular file (a device, a pipe, a link to
// either) is refused. A signal that ends the tool meanwhile removes the temporary.
struct ReplacedFile {
    std::string path;              // the place, as given
    std::string temp_path;         // the temporary beside it
    int fd;                        // open on the temporary, -1 once closed
    struct sigaction previous[REPORT_FILE_END_SIGNALS]; // the handlers before report_file_begin
};

// Creates the temporary, with the permissions of the file it replaces (of a new file: mode 0666
// less the umask). Returns 0, or -1 with the reason in *error.
int32_t report_file_begin(const std::string &path, ReplacedFile *file, std::string *error);

// Ends what report_file_begin started: with result 0 puts the file in place (synced first); with
// any other result, or when that fails, removes the temporary. Returns 0, or -1 with the reason
// in *error (kept when result was already -1).
int32_t report_file_end(ReplacedFile *file, int32_t result, std::string *error);

// Writes all of text to fd, going on after partial writes and interrupted calls. Returns 0, or -1
// with errno set.
int32_t report_write_all(int fd, const std::string &text);

// Writes text as the whole new file at path. Returns 0, or -1 with the reason in *error.
int32_t report_write_file(const std::string &path, const std::string &text, std::string *error);
