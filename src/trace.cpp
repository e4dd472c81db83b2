#include "trace.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat_clock.hpp"

static_assert(TRACE_FULL_SIZE + TRACE_LINE_MAX + 1 <= TRACE_MEM_SIZE,
              "the line that crosses the limit must fit behind it");

static bool t_jitter_has_sample(int32_t min, int32_t max)
{
    return !(min == 1 && max == 0);
}

// The first sample sets both extremes; later ones widen them.
static void t_jitter_update_range(int32_t sample, int32_t *min, int32_t *max)
{
    if (!t_jitter_has_sample(*min, *max)) {
        *min = sample;
        *max = sample;
        return;
    }
    if (sample > *max)
        *max = sample;
    if (sample < *min)
        *min = sample;
}

int32_t t_jitter_init(TraceJitter *pJitter)
{
    *pJitter = TraceJitter{};
    pJitter->time_exec_min = 1;
    pJitter->time_jitter_min = 1;
    pJitter->skip = TRACE_JITTER_SKIP;
    return 0;
}

int32_t t_jitter_deinit(TraceJitter *pJitter)
{
    (void)pJitter;
    return 0;
}

int32_t t_jitter_begin(TraceJitter *pJitter, uint64_t now_us)
{
    pJitter->time_exec_begin = static_cast<int32_t>(static_cast<uint32_t>(now_us));
    return 0;
}

int32_t t_jitter_end(TraceJitter *pJitter, uint64_t now_us)
{
    // Wrap-around arithmetic on the low 32 bits stays right when they wrap between begin and end.
    int32_t exec_us = static_cast<int32_t>(static_cast<uint32_t>(now_us)
                                           - static_cast<uint32_t>(pJitter->time_exec_begin));
    pJitter->time_exec_now = exec_us;
    t_jitter_update_range(exec_us, &pJitter->time_exec_min, &pJitter->time_exec_max);
    return 0;
}

int32_t t_jitter_stat(TraceJitter *pJitter, uint64_t now_us, uint64_t period_us)
{
    if (pJitter->skip != 0) {
        pJitter->timestamp_us_last = now_us;
        pJitter->skip--;
        return 0;
    }
    int32_t jitter_us = static_cast<int32_t>(static_cast<uint32_t>(now_us)
                                             - static_cast<uint32_t>(period_us)
                                             - static_cast<uint32_t>(pJitter->timestamp_us_last));
    t_jitter_update_range(jitter_us, &pJitter->time_jitter_min, &pJitter->time_jitter_max);
    pJitter->time_jitter_now_trace = jitter_us;
    // In 32-bit wrap-around arithmetic like the samples: the magnitude of INT32_MIN and the sum of
    // two large extremes do not fit a signed 32-bit value.
    uint32_t jitter_min = static_cast<uint32_t>(pJitter->time_jitter_min);
    uint32_t jitter_min_magnitude = pJitter->time_jitter_min < 0 ? 0u - jitter_min : jitter_min;
    pJitter->time_jitter_now = static_cast<int32_t>(
        jitter_min_magnitude + static_cast<uint32_t>(pJitter->time_jitter_max));
    pJitter->timestamp_us_last = now_us;
    return 0;
}

int32_t trace_init(TraceHandle *pTrace)
{
    pTrace->fd = -1;
    pTrace->tmp_name[0] = '\0';
    pTrace->p = static_cast<uint8_t *>(malloc(TRACE_MEM_SIZE));
    if (pTrace->p == nullptr)
        return -1;
    memset(pTrace->p, 0, TRACE_MEM_SIZE);
    return 0;
}

int32_t trace_deinit(TraceHandle *pTrace)
{
    free(pTrace->p);
    pTrace->p = nullptr;
    return 0;
}

int32_t trace_jitter_format(char *line, uint64_t timestamp_us, const TraceJitter *pJitter)
{
    // Without the printf machinery, which costs several times as much on the real-time thread.
    char *out = line;
    char *end = line + TRACE_LINE_MAX;
    const int32_t fields[] = {
        pJitter->time_exec_now,         pJitter->time_exec_max,   pJitter->time_exec_min,
        pJitter->time_jitter_now_trace, pJitter->time_jitter_max, pJitter->time_jitter_min,
    };
    out = std::to_chars(out, end, timestamp_us).ptr;
    for (int32_t field : fields) {
        *out++ = ',';
        *out++ = ' ';
        out = std::to_chars(out, end, field).ptr;
    }
    *out++ = '\n';
    return static_cast<int32_t>(out - line);
}

int32_t trace_jitter_flush(TraceHandle *pTrace, TraceJitter *pJitter)
{
    if (pTrace->p == nullptr || pTrace->p_index >= TRACE_FULL_SIZE)
        return -1;
    char *line = reinterpret_cast<char *>(pTrace->p) + pTrace->p_index;
    int32_t line_size = trace_jitter_format(line, clk_now_us(), pJitter);
    line[line_size] = '\0';
    pTrace->p_index += line_size;
    return pTrace->p_index >= TRACE_FULL_SIZE ? -1 : 0;
}

// Reports `err` for the save and removes the temporary file, if one is given.
static int32_t trace_save_failed(const char *tmp_name, int err)
{
    if (tmp_name != nullptr)
        unlink(tmp_name);
    printf("[ERROR] cannot save " TRACE_FILE_NAME ": %s\n", strerror(err));
    return -1;
}

// Opened with mode 0666 and O_EXCL under a fresh name, rather than by mkstemp (mode 0600) and a
// chmod, so that the umask and a default ACL of the directory give it exactly what a plain create
// of the file would. Returns the descriptor, or -1 with errno set.
static int trace_tmp_create(char *tmp_name)
{
    static const char name_chars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const size_t n_name_chars = sizeof name_chars - 1;
    const size_t prefix_size = sizeof TRACE_FILE_NAME; // the name and its dot
    uint64_t state = clk_now_ns() ^ (static_cast<uint64_t>(getpid()) << 40);
    for (int attempt = 0; attempt < 100; attempt++) {
        // A linear congruential step; its high bits, which pick the characters, vary most.
        state = state * 6364136223846793005u + 1442695040888963407u;
        uint64_t bits = state >> 28;
        memcpy(tmp_name, TRACE_FILE_NAME ".", prefix_size);
        for (size_t i = prefix_size; i < TRACE_TMP_NAME_SIZE - 1; i++) {
            tmp_name[i] = name_chars[bits % n_name_chars];
            bits /= n_name_chars;
        }
        tmp_name[TRACE_TMP_NAME_SIZE - 1] = '\0';
        int fd = open(tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The existing file, for rewriting in place: a symbolic link is not written through and nothing
// but a regular file is taken (O_NONBLOCK keeps a FIFO at the name from blocking the open).
static int trace_open_in_place(void)
{
    int fd = open(TRACE_FILE_NAME, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The name of a temporary as trace_tmp_create makes it: the file name, a dot and six letters or
// digits.
static bool trace_is_tmp_name(const char *name)
{
    const size_t prefix_size = sizeof TRACE_FILE_NAME; // the name and its dot
    if (strlen(name) != TRACE_TMP_NAME_SIZE - 1
        || memcmp(name, TRACE_FILE_NAME ".", prefix_size) != 0)
        return false;
    for (const char *c = name + prefix_size; *c != '\0'; c++) {
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9')))
            return false;
    }
    return true;
}

// A temporary left in the directory by a save that never finished (the power lost, the program
// killed) is named, never removed: it may hold a complete trace whose rename was lost, or belong
// to another run still going in the same directory. The directory is read with getdents64 into a
// buffer on the stack rather than with opendir, whose allocation on this thread would give it a
// heap arena of its own, tens of MiB of address space that mlockall must then fit under the
// user's lock limit.
static void trace_report_leftovers(void)
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    alignas(dirent64) char records[2048];
    ssize_t size = 0;
    while ((size = getdents64(fd, records, sizeof records)) > 0) {
        for (ssize_t at = 0; at < size;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(records + at);
            struct stat st{};
            if (trace_is_tmp_name(entry->d_name)
                && fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                printf("[WARN] leftover of an unfinished save: %s\n", entry->d_name);
            at += entry->d_reclen;
        }
    }
    close(fd);
}

// What a plain open of the file for writing would refuse, found now rather than by the rename after
// the run: a directory at the name, or a file this process may not write (root may). A symbolic
// link at the name is replaced, not written through, so only a regular file is asked. And what the
// rename itself would refuse: in a sticky directory (/tmp) only the owner of the file, the owner of
// the directory or root may replace a name. (A directory this process may not write has the file
// rewritten in place instead, as a plain open would.) Returns 0 or the error number.
static int trace_old_file_refusal(void)
{
    struct stat old{};
    struct stat dir{};
    if (lstat(TRACE_FILE_NAME, &old) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(old.st_mode))
        return EISDIR;
    if (S_ISREG(old.st_mode) && faccessat(AT_FDCWD, TRACE_FILE_NAME, W_OK, AT_EACCESS) != 0)
        return errno;
    uid_t self = geteuid();
    if (self != 0 && stat(".", &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 && old.st_uid != self
        && dir.st_uid != self && faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0)
        return EPERM;
    return 0;
}

int32_t trace_jitter_prepare(TraceHandle *pTrace)
{
    trace_report_leftovers();
    int refusal = trace_old_file_refusal();
    if (refusal != 0)
        return trace_save_failed(nullptr, refusal);
    pTrace->fd = trace_tmp_create(pTrace->tmp_name);
    if (pTrace->fd >= 0)
        return 0;
    int err = errno;
    // A directory that refuses new files still lets a writable trace be overwritten, as a plain
    // create of the file would.
    if (err == EACCES || err == EPERM) {
        pTrace->tmp_name[0] = '\0';
        pTrace->fd = trace_open_in_place();
        if (pTrace->fd >= 0)
            return 0;
    }
    return trace_save_failed(nullptr, err);
}

// Whether the old file may have been put there by someone else for this run to take over: in a
// sticky directory (/tmp) anyone may create the name, and a file of another user's there is that
// user's, not this run's. The kernel's protected_regular refuses such files to an O_CREAT open.
static bool trace_is_planted(const struct stat *old)
{
    struct stat dir{};
    return stat(".", &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 && old->st_uid != geteuid();
}

// What overwriting the existing file would have kept, its permission bits and (where this process
// may give them: as root, or the group to a member of it) its owner and group, passes to the
// temporary that replaces it. A new file, and one planted by another user, keep what the creation
// of the temporary gave it.
static bool trace_keep_old_attributes(int fd)
{
    struct stat old{};
    if (lstat(TRACE_FILE_NAME, &old) != 0 || !S_ISREG(old.st_mode) || trace_is_planted(&old))
        return true;
    bool owner_kept = fchown(fd, old.st_uid, old.st_gid) == 0
                      || fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
    (void)owner_kept;
    // After the owner: giving a file away clears its set-id bits. Those are not carried over.
    return fchmod(fd, old.st_mode & 0777) == 0;
}

// The text is complete and synced; only its name is missing. The temporary is kept and named, so
// that the run can be recovered, unless it went with its directory.
static int32_t trace_rename_failed(const char *tmp_name, int err)
{
    struct stat st{};
    if (lstat(tmp_name, &st) != 0)
        return trace_save_failed(nullptr, err);
    printf("[ERROR] cannot save " TRACE_FILE_NAME ": %s; the trace is in %s\n", strerror(err),
           tmp_name);
    return -1;
}

// The new name survives a power cut only once the directory holding it is on disk. A directory
// this process may not read cannot be opened for that, and a file system that cannot sync a
// directory says EINVAL; the rename stands in both cases.
static int32_t trace_dir_sync(void)
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int ret = (fsync(fd) == 0 || errno == EINVAL) ? 0 : trace_save_failed(nullptr, errno);
    close(fd);
    return ret;
}

int32_t trace_jitter_save(TraceHandle *pTrace, TraceJitter *pJitter)
{
    (void)pJitter;
    // Written beside the old file and renamed over it, so that a failed or interrupted save never
    // leaves a partial trace in place of a good one, and a symbolic link at the name is replaced
    // rather than written through. Only a directory that refuses new files has the old file
    // rewritten in place.
    if (pTrace->fd < 0 && trace_jitter_prepare(pTrace) != 0)
        return -1;
    int fd = pTrace->fd;
    pTrace->fd = -1;
    const char *tmp_name = pTrace->tmp_name[0] != '\0' ? pTrace->tmp_name : nullptr;
    bool ready = tmp_name != nullptr ? trace_keep_old_attributes(fd) : ftruncate(fd, 0) == 0;
    if (!ready || (pTrace->pFile = fdopen(fd, "w")) == nullptr) {
        int err = errno;
        close(fd);
        return trace_save_failed(tmp_name, err);
    }
    size_t text_size = static_cast<size_t>(pTrace->p_index);
    bool written = (text_size == 0 || fwrite(pTrace->p, 1, text_size, pTrace->pFile) == text_size)
                   && fflush(pTrace->pFile) == 0 && fsync(fd) == 0;
    int err = errno;
    if (fclose(pTrace->pFile) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written)
        return trace_save_failed(tmp_name, err);
    if (tmp_name == nullptr)
        return 0;
    if (rename(tmp_name, TRACE_FILE_NAME) != 0)
        return trace_rename_failed(tmp_name, errno);
    return trace_dir_sync();
}
