#include "output/plot/plot_run.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output/text_format.hpp"

#define PLOT_PROGRAM "gnuplot"
#define PLOT_PACKAGE "gnuplot-nox"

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
    if (format == PLOT_FORMAT_PNG)
        append_format(out, "set terminal pngcairo size %d,%d font 'sans,10'\n", PLOT_WIDTH_PX,
                      PLOT_HEIGHT_PX);
    else
        append_format(out, "set terminal svg size %d,%d font 'sans,10' background '#ffffff'\n",
                      PLOT_WIDTH_PX, PLOT_HEIGHT_PX);
}

std::string plot_quoted(const std::string &text)
{
    std::string out = "'";
    for (unsigned char c : text) {
        if (c == '\'')
            out += "''";
        else if (c < 0x20 || c == 0x7f)
            out += '?';
        else
            out += static_cast<char>(c);
    }
    return out + "'";
}

// Writes all of text to fd, going on after partial writes and interrupted calls.
static int32_t write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The start of what gnuplot said on its standard error, on one line, for the message of a failed
// plot; after a successful plot its warnings are dropped.
static std::string plot_first_message_line(int err_fd)
{
    char text[200];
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
    close(script_pipe[0]);
    const char *not_found = PLOT_PROGRAM " not found: install the Debian package " PLOT_PACKAGE
                                         " to draw plots";
    if (spawn_errno == ENOENT) {
        *error = not_found;
    } else if (spawn_errno != 0) {
        *error = std::string("cannot start " PLOT_PROGRAM ": ") + strerror(spawn_errno);
    } else {
        bool written = write_all(script_pipe[1], script) == 0;
        close(script_pipe[1]);
        script_pipe[1] = -1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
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

// The temporary image, removed by the signal handler when the tool is ended during a plot.
static char g_plot_temp_path[PATH_MAX];
static const int k_plot_end_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

static void plot_remove_temp_and_end(int signal_number)
{
    unlink(g_plot_temp_path);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Creates the temporary beside path, with the signal handlers that remove it in place (a signal
// that was ignored stays ignored); returns its descriptor, or -1.
static int plot_create_temp(const std::string &path, std::string *temp_path,
                            struct sigaction *previous)
{
    size_t slash = path.rfind('/');
    *temp_path = (slash == std::string::npos ? "" : path.substr(0, slash + 1))
                 + ".jitter_report.XXXXXX";
    if (temp_path->size() >= sizeof g_plot_temp_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    for (int signal_number : k_plot_end_signals)
        sigaddset(&block, signal_number);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    int fd = mkostemp(temp_path->data(), O_CLOEXEC);
    int saved_errno = errno;
    if (fd >= 0) {
        memcpy(g_plot_temp_path, temp_path->c_str(), temp_path->size() + 1);
        struct sigaction action {};
        action.sa_handler = plot_remove_temp_and_end;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(k_plot_end_signals); i++) {
            sigaction(k_plot_end_signals[i], nullptr, &previous[i]);
            if (previous[i].sa_handler != SIG_IGN)
                sigaction(k_plot_end_signals[i], &action, nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved_errno;
    return fd;
}

static void plot_forget_temp(const struct sigaction *previous)
{
    for (size_t i = 0; i < std::size(k_plot_end_signals); i++)
        sigaction(k_plot_end_signals[i], &previous[i], nullptr);
    g_plot_temp_path[0] = '\0';
}

// The new image keeps the permissions of the file it replaces; a new file gets what open() with
// mode 0666 would give it.
static mode_t plot_image_mode(const std::string &path)
{
    struct stat old {};
    if (lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        return old.st_mode & 0777;
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

int32_t plot_write(const std::string &script, const std::string &path, std::string *error)
{
    PlotFormat format = plot_format_of(path);
    // The image goes to a temporary beside path and is renamed over it once it is whole, so the
    // previous image survives any failure and a symbolic link at path is replaced, never written
    // through.
    std::string temp_path;
    struct sigaction previous[std::size(k_plot_end_signals)];
    int fd = plot_create_temp(path, &temp_path, previous);
    if (fd < 0) {
        *error = std::string("cannot create a temporary file beside it: ") + strerror(errno);
        return -1;
    }
    int32_t result = 0;
    if (fchmod(fd, plot_image_mode(path)) != 0) {
        *error = std::string("cannot set the image's permissions: ") + strerror(errno);
        result = -1;
    }
    if (result == 0)
        result = plot_run_gnuplot(script, fd, error);
    if (result == 0)
        result = plot_check_image(fd, format, error);
    if (result == 0 && fsync(fd) != 0) {
        *error = std::string("cannot write the image: ") + strerror(errno);
        result = -1;
    }
    if (close(fd) != 0 && result == 0) {
        *error = std::string("cannot write the image: ") + strerror(errno);
        result = -1;
    }
    if (result == 0 && rename(temp_path.c_str(), path.c_str()) != 0) {
        *error = std::string("cannot put the image in place: ") + strerror(errno);
        result = -1;
    }
    if (result != 0)
        unlink(temp_path.c_str());
    plot_forget_temp(previous);
    return result;
}
