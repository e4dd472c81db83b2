/*
 * Looks up the C library's definitions once, on the first sim_libc() call, and hands every caller
 * the same const table; a missing name ends the process with status 2.
 */
#include "sim_libc.hpp"

#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

namespace {

template <typename Function>
void resolve(Function *pFunction, const char *name)
{
    // RTLD_NEXT searches only objects after this one, so the wrappers exported here are skipped
    // and cannot end up calling themselves.
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "spidev_sim: no %s in the C library\n", name);
        _exit(2);
    }
    *pFunction = reinterpret_cast<Function>(symbol);
}

SimLibc resolve_all(void)
{
    SimLibc libc{};
    resolve(&libc.openat, "openat");
    resolve(&libc.openat64, "openat64");
    resolve(&libc.open_2, "__open_2");
    resolve(&libc.open64_2, "__open64_2");
    resolve(&libc.ioctl, "ioctl");
    resolve(&libc.close, "close");
    resolve(&libc.flock, "flock");
    resolve(&libc.clock_gettime, "clock_gettime");
    resolve(&libc.clock_nanosleep, "clock_nanosleep");
    return libc;
}

} // namespace

const SimLibc &sim_libc(void)
{
    static const SimLibc libc = resolve_all();
    return libc;
}
