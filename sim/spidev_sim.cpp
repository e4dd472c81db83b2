// Stand-in for the spidev node /dev/spidev1.0, loaded with LD_PRELOAD: the
// functions below take the C library's place, answer for that one path and the
// descriptors opened on it (sim_node), and hand everything else to the C library.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "sim_clock.hpp"
#include "sim_config.hpp"
#include "sim_libc.hpp"
#include "sim_node.hpp"

#define SIM_EXPORT __attribute__((visibility("default")))

namespace {

// Results of the node's functions in the C library's convention.
int with_errno(int result)
{
    if (result >= 0)
        return result;
    errno = -result;
    return -1;
}

bool needs_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

using LibcOpenat = int (*)(int dirfd, const char *path, int flags, ...);

// Every variadic open entry point: the node's path is answered here, any other
// path goes to the C library's `libc_openat`, with the mode when the flags say
// one was given.
int open_path(LibcOpenat libc_openat, int dirfd, const char *path, int flags, va_list args)
{
    if (sim_node_is_path(path))
        return with_errno(sim_node_open(flags));
    const mode_t mode = needs_mode(flags) ? va_arg(args, mode_t) : 0;
    return libc_openat(dirfd, path, flags, mode);
}

__attribute__((constructor)) void sim_load(void)
{
    // Resolved now, so that a first clock reading from a sanitizer runtime's
    // allocator does not have to run the one-time initialisation.
    sim_libc();
    SimClockConfig config = sim_config_read_clock();
    sim_clock_init(&config);
}

// Runs as the process exits, after the program's own exit handlers: a record
// that lost lines must not let the run pass.
__attribute__((destructor)) void sim_unload(void)
{
    if (sim_node_record_failed()) {
        std::fflush(nullptr);
        _exit(2);
    }
}

} // namespace

// The fortified entry points have reserved names; asm labels give them their
// symbol names without spelling those in C++.
extern "C" int sim_open_2(const char *path, int flags) __asm__("__open_2");
extern "C" int sim_open64_2(const char *path, int flags) __asm__("__open64_2");

// The C library's headers name these parameters with reserved identifiers, which
// this code may not use.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)

extern "C" SIM_EXPORT int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = open_path(sim_libc().openat, AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" SIM_EXPORT int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = open_path(sim_libc().openat64, AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" SIM_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = open_path(sim_libc().openat, dirfd, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" SIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = open_path(sim_libc().openat64, dirfd, path, flags, args);
    va_end(args);
    return fd;
}

// Without a mode argument: the C library's own versions check that none was needed.
extern "C" SIM_EXPORT int sim_open_2(const char *path, int flags)
{
    return sim_node_is_path(path) ? with_errno(sim_node_open(flags)) : sim_libc().open_2(path, flags);
}

extern "C" SIM_EXPORT int sim_open64_2(const char *path, int flags)
{
    return sim_node_is_path(path) ? with_errno(sim_node_open(flags)) : sim_libc().open64_2(path, flags);
}

extern "C" SIM_EXPORT int close(int fd)
{
    if (sim_node_is_fd(fd))
        return sim_node_close(fd);
    return sim_libc().close(fd);
}

extern "C" SIM_EXPORT int flock(int fd, int operation) noexcept
{
    if (!sim_node_is_fd(fd))
        return sim_libc().flock(fd, operation);
    return with_errno(sim_node_flock(fd, operation));
}

extern "C" SIM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (!sim_node_is_fd(fd))
        return sim_libc().ioctl(fd, request, arg);
    // The kernel's ioctl takes the request as a 32-bit number.
    return with_errno(sim_node_ioctl(static_cast<uint32_t>(request), arg));
}

extern "C" SIM_EXPORT int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    if (!sim_clock_handles(clock))
        return sim_libc().clock_gettime(clock, ts);
    *ts = sim_clock_timespec(sim_clock_read_ns(clock));
    return 0;
}

extern "C" SIM_EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                                          struct timespec *remain)
{
    if (clock != CLOCK_MONOTONIC)
        return sim_libc().clock_nanosleep(clock, flags, request, remain);
    return sim_clock_sleep(flags, request, remain);
}

// NOLINTEND(readability-inconsistent-declaration-parameter-name)
