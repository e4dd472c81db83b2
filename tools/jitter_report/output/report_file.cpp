/*
 * Replaces a file by writing a temporary in the same directory and renaming it over the target.
 * report_file_begin checks the place, creates the temporary and installs the signal handlers; the
 * caller writes through the descriptor; report_file_end syncs, closes, renames or deletes, then
 * restores the handlers. Once begin has succeeded, end must follow, after a failed write too. The
 * handler reads one global path, so only one replacement can be in progress at a time.
 */
#include "output/report_file.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The temporary, removed by the signal handler when the tool is ended while writing it.
static char g_report_temp_path[PATH_MAX];
static const int k_report_end_signals[REPORT_FILE_END_SIGNALS] = {SIGHUP, SIGINT, SIGQUIT,
                                                                   SIGTERM};

static void report_remove_temp_and_end(int signal_number)
{
    // The signal stays blocked while its handler runs, so raise() takes effect on return and the
    // process ends by that same signal, which its parent can then see. All three calls are
    // async-signal-safe.
    unlink(g_report_temp_path);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The new file keeps the permissions of the one it replaces; a new file gets what open() with
// mode 0666 would give it.
static mode_t report_file_mode(const std::string &path)
{
    struct stat old {};
    if (lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        return old.st_mode & 0777;
    // The umask can only be read by setting it, hence the second call that puts it back. A umask
    // of 022 gives 0644.
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Creates the temporary beside path, with the signal handlers that remove it in place (a signal
// that was ignored stays ignored); returns its descriptor, or -1.
static int report_create_temp(ReplacedFile *file)
{
    // The same directory means the same file system, which rename() needs: "out/a.svg" gives
    // "out/.jitter_report.XXXXXX".
    size_t slash = file->path.rfind('/');
    file->temp_path = (slash == std::string::npos ? "" : file->path.substr(0, slash + 1))
                      + ".jitter_report.XXXXXX";
    if (file->temp_path.size() >= sizeof g_report_temp_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    for (int signal_number : k_report_end_signals)
        sigaddset(&block, signal_number);
    // A signal is held back until both the global path and the handlers are set; one arriving
    // right after mkostemp() would otherwise leave the temporary behind.
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    int fd = mkostemp(file->temp_path.data(), O_CLOEXEC);
    int saved_errno = errno;
    if (fd >= 0) {
        memcpy(g_report_temp_path, file->temp_path.c_str(), file->temp_path.size() + 1);
        struct sigaction action {};
        action.sa_handler = report_remove_temp_and_end;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(k_report_end_signals); i++) {
            sigaction(k_report_end_signals[i], nullptr, &file->previous[i]);
            if (file->previous[i].sa_handler != SIG_IGN)
                sigaction(k_report_end_signals[i], &action, nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved_errno;
    return fd;
}

int32_t report_file_begin(const std::string &path, ReplacedFile *file, std::string *error)
{
    file->path = path;
    file->fd = -1;
    // Renaming over a device or a pipe would replace the node itself, /dev/stdout among them.
    struct stat target {};
    // stat() follows links, so a link to a device is refused as well. A path that does not exist
    // fails stat() and passes as a new file.
    if (stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
        *error = "not a regular file";
        return -1;
    }
    file->fd = report_create_temp(file);
    if (file->fd < 0) {
        *error = std::string("cannot create a temporary file beside it: ") + strerror(errno);
        return -1;
    }
    // mkostemp() creates the file with mode 0600, and fchmod() is not subject to the umask.
    if (fchmod(file->fd, report_file_mode(path)) != 0) {
        *error = std::string("cannot set the file's permissions: ") + strerror(errno);
        report_file_end(file, -1, error);
        return -1;
    }
    return 0;
}

int32_t report_file_end(ReplacedFile *file, int32_t result, std::string *error)
{
    // The data must reach the disk before the rename, or a crash could leave the place naming an
    // incomplete file.
    if (result == 0 && fsync(file->fd) != 0) {
        *error = std::string("cannot write: ") + strerror(errno);
        result = -1;
    }
    if (close(file->fd) != 0 && result == 0) {
        *error = std::string("cannot write: ") + strerror(errno);
        result = -1;
    }
    file->fd = -1;
    if (result == 0 && rename(file->temp_path.c_str(), file->path.c_str()) != 0) {
        *error = std::string("cannot put the file in place: ") + strerror(errno);
        result = -1;
    }
    if (result != 0)
        unlink(file->temp_path.c_str());
    // Restored only after the temporary is renamed or removed, so that a signal before this point
    // still cleans up.
    for (size_t i = 0; i < std::size(k_report_end_signals); i++)
        sigaction(k_report_end_signals[i], &file->previous[i], nullptr);
    g_report_temp_path[0] = '\0';
    return result;
}

int32_t report_write_all(int fd, const std::string &text)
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

int32_t report_write_file(const std::string &path, const std::string &text, std::string *error)
{
    ReplacedFile file;
    if (report_file_begin(path, &file, error) != 0)
        return -1;
    int32_t result = 0;
    if (report_write_all(file.fd, text) != 0) {
        *error = std::string("cannot write: ") + strerror(errno);
        result = -1;
    }
    return report_file_end(&file, result, error);
}
