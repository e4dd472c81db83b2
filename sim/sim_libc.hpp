#pragma once

#include <sys/types.h>
#include <time.h>

// The C library's own versions of the functions this library stands in for.
struct SimLibc {
    int (*openat)(int dirfd, const char *path, int flags, ...);
    int (*openat64)(int dirfd, const char *path, int flags, ...);
    int (*open_2)(const char *path, int flags);
    int (*open64_2)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, ...);
    int (*close)(int fd);
    int (*flock)(int fd, int operation);
    int (*clock_gettime)(clockid_t clock, struct timespec *ts);
    int (*clock_nanosleep)(clockid_t clock, int flags, const struct timespec *request,
                           struct timespec *remain);
};

// Resolved on first use, which may come before this library's constructor runs.
const SimLibc &sim_libc(void);
