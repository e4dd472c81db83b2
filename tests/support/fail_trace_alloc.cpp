// Preloaded into spi_jitter to make the one allocation of the trace buffer's size fail, as it
// would on a board out of memory. Every other allocation goes to the C library's allocator.

#include <cerrno>
#include <cstddef>

#include "trace.hpp"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);

extern "C" void *malloc(size_t size)
{
    if (size == TRACE_MEM_SIZE) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

// The compiler may turn an allocation followed by zero-filling into calloc.
extern "C" void *calloc(size_t count, size_t size)
{
    if (count * size == TRACE_MEM_SIZE) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}
