/*
 * Feeds a finished script to a gnuplot child process and keeps the image only if it proves whole.
 * plot_write picks the format from the file name, begins a replacement file, runs gnuplot with
 * that file as its standard output, reads the image's ends back and ends the replacement with the
 * outcome. The first failure leaves its message in *error. The remaining functions give the script
 * builders their terminal command and quoted text.
 */
#include "output/plot/plot_run.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output/report_file.hpp"
#include "output/text_format.hpp"

#define PLOT_PROGRAM "gnuplot"
#define PLOT_PACKAGE "gnuplot-nox"

// Only text is lowered, so suffix must be given in lower case: "Run.PNG" ends with ".png". The
// folding covers ASCII letters and does not depend on the locale.
static bool ends_with(const std::string &text, const char *suffix)
{
    size_t length = strlen(suffix);
    if (text.size() < length)
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = text[text.size() - length + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

PlotFormat plot_format_of(const std::string &path)
{
    if (ends_with(path, ".png"))
        return PLOT_FORMAT_PNG;
    if (ends_with(path, ".svg"))
        return PLOT_FORMAT_SVG;
    return PLOT_FORMAT_NONE;
}

void plot_append_terminal(std::string *out, PlotFormat format)
{
    plot_append_terminal_of_height(out, format, PLOT_HEIGHT_PX);
}

void plot_append_terminal_of_height(std::string *out, PlotFormat format, int height_px)
{
    if (format == PLOT_FORMAT_PNG)
        append_format(out, "set terminal pngcairo size %d,%d font 'sans,10'\n", PLOT_WIDTH_PX,
                      height_px);
    else
        append_format(out, "set terminal svg size %d,%d font 'sans,10' background '#ffffff'\n",
                      PLOT_WIDTH_PX, height_px);
}

std::string plot_quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text_printable(text)) {
        if (c == '\'')
            out += "''";
        else
            out += c;
    }
    return out + "'";
}

// The start of what gnuplot said on its standard error, on one line, for the message of a failed
// plot; after a successful plot its warnings are dropped.
static std::string plot_first_message_line(int err_fd)
{
    char text[200];
    // gnuplot's writes moved the file offset that this descriptor shares with the child's copy, so
    // a plain read would start at the end; pread names offset 0.
    ssize_t n = err_fd < 0 ? -1 : pread(err_fd, text, sizeof text, 0);
    if (n <= 0)
        return "";
    std::string_view said(text, static_cast<size_t>(n));
    said = said.substr(0, said.find('\n'));
    return said.empty() ? "" : ": " + text_printable(said);
}

static int32_t plot_run_gnuplot(const std::string &script, int out_fd, std::string *error)
{
    int32_t result = -1;
    int script_pipe[2];
    // Close-on-exec keeps the child from inheriting the write end. With a copy of it open, gnuplot
    // would never see the end of its own input. The dup2 actions below clear the flag on the
    // descriptors it does need.
    if (pipe2(script_pipe, O_CLOEXEC) != 0) {
        *error = std::string("cannot create a pipe to " PLOT_PROGRAM ": ") + strerror(errno);
        return -1;
    }
    // gnuplot's standard error goes to memory, not to ours: a successful plot stays silent.
    int err_fd = memfd_create(PLOT_PROGRAM "-stderr", MFD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, script_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = PLOT_PROGRAM;
    char *argv[] = {program, nullptr};
    pid_t pid = 0;
    int spawn_errno = posix_spawnp(&pid, PLOT_PROGRAM, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the read end open here too, a write to a full pipe would block for good if gnuplot died
    // early.
    close(script_pipe[0]);
    const char *not_found = PLOT_PROGRAM " not found: install the Debian package " PLOT_PACKAGE
                                         " to draw plots";
    if (spawn_errno == ENOENT) {
        *error = not_found;
    } else if (spawn_errno != 0) {
        *error = std::string("cannot start " PLOT_PROGRAM ": ") + strerror(spawn_errno);
    } else {
        // The whole script goes out before the child is waited for. gnuplot cannot stall on its
        // own output meanwhile, since its standard output and error do not lead to pipes this
        // process would have to drain.
        bool written = report_write_all(script_pipe[1], script) == 0;
        // Closing the pipe is the end of input gnuplot waits for, so it has to come before
        // waitpid. The -1 keeps the cleanup below from closing the descriptor twice.
        close(script_pipe[1]);
        script_pipe[1] = -1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Exit status 0 is not enough: if gnuplot quit before taking the whole script, written is
        // false and the "stopped reading" branch below reports it.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && written)
            result = 0;
        // Where the spawn cannot report a failed exec (under user-mode emulation the child is a
        // plain fork), the child exits 127 as a shell does for a missing command.
        else if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            *error = not_found;
        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            *error = PLOT_PROGRAM " failed with exit status " + std::to_string(WEXITSTATUS(status))
                     + plot_first_message_line(err_fd);
        else if (WIFEXITED(status))
            *error = PLOT_PROGRAM " stopped reading the script" + plot_first_message_line(err_fd);
        else
            *error = PLOT_PROGRAM " was ended by signal " + std::to_string(WTERMSIG(status)) + " ("
                     + strsignal(WTERMSIG(status)) + ")";
    }
    if (script_pipe[1] >= 0)
        close(script_pipe[1]);
    if (err_fd >= 0)
        close(err_fd);
    return result;
}

// Whether the image in fd is whole: gnuplot exits 0 even when the file system refused part of it.
// A PNG ends with its IEND chunk (length 0, type, CRC), an SVG with its closing tag.
static int32_t plot_check_image(int fd, PlotFormat format, std::string *error)
{
    static const char k_png_signature[] = "\x89PNG\r\n\x1a\n";
    static const char k_png_end[] = "\0\0\0\0IEND\xae\x42\x60\x82";
    struct stat image {};
    if (fstat(fd, &image) != 0 || image.st_size == 0) {
        *error = PLOT_PROGRAM " wrote no image";
        return -1;
    }
    char head[8] = {};
    char tail[64] = {};
    size_t size = static_cast<size_t>(image.st_size);
    size_t tail_size = std::min(size, sizeof tail);
    if (pread(fd, head, sizeof head, 0) < 0
        || pread(fd, tail, tail_size, static_cast<off_t>(size - tail_size))
               != static_cast<ssize_t>(tail_size)) {
        *error = std::string("cannot read the image back: ") + strerror(errno);
        return -1;
    }
    std::string_view end(tail, tail_size);
    bool whole = false;
    if (format == PLOT_FORMAT_PNG) {
        // The size test comes first: 8 bytes of signature and the 12 of the last chunk make 20,
        // which also keeps end.size() - 12 from wrapping below zero.
        whole = size >= 8 + 12 && memcmp(head, k_png_signature, 8) == 0
                && end.substr(end.size() - 12) == std::string_view(k_png_end, 12);
    } else {
        while (!end.empty() && isspace(static_cast<unsigned char>(end.back())))
            end.remove_suffix(1);
        whole = end.size() >= 6 && end.substr(end.size() - 6) == "</svg>";
    }
    if (!whole) {
        *error = std::string(PLOT_PROGRAM " wrote an incomplete image (")
                 + (format == PLOT_FORMAT_PNG ? "no IEND chunk at its end" : "no closing </svg>")
                 + ")";
        return -1;
    }
    return 0;
}

int32_t plot_write(const std::string &script, const std::string &path, std::string *error)
{
    PlotFormat format = plot_format_of(path);
    ReplacedFile file;
    if (report_file_begin(path, &file, error) != 0)
        return -1;
    int32_t result = plot_run_gnuplot(script, file.fd, error);
    // Skipped after a failed run, so that gnuplot's own message is not replaced by one about the
    // image.
    if (result == 0)
        result = plot_check_image(file.fd, format, error);
    // Reached on failure as well, because a file once begun has to be ended; result tells whether
    // it may replace path.
    return report_file_end(&file, result, error);
}
