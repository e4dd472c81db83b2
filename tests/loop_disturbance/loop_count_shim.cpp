// Preloaded into spi_jitter, ahead of the simulator, by test_loop_disturbance. It counts the heap
// allocations the program makes between the test thread's first and last period, that is from its
// first absolute sleep to its last one, and writes the count to the file named by LOOP_COUNT_FILE
// when the process exits. What the simulated device allocates inside ioctl stands for the
// kernel's work during the exchange and is not counted.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

// The next definitions of the functions stood in for: the simulator's or the C library's.
struct NextLibc {
    void *(*malloc)(size_t size);
    void *(*calloc)(size_t count, size_t size);
    void *(*realloc)(void *p, size_t size);
    void *(*reallocarray)(void *p, size_t count, size_t size);
    void (*free)(void *p);
    void *(*memalign)(size_t alignment, size_t size);
    void *(*aligned_alloc)(size_t alignment, size_t size);
    int (*posix_memalign)(void **out, size_t alignment, size_t size);
    void *(*valloc)(size_t size);
    void *(*pvalloc)(size_t size);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*clock_nanosleep)(clockid_t clock, int flags, const struct timespec *request,
                           struct timespec *remain);
};

NextLibc g_next;
std::atomic<bool> g_is_resolving{false};
std::atomic<bool> g_is_resolved{false};

// dlsym may allocate before the allocator it looks up is known; those few bytes come from here
// and are never given back.
alignas(max_align_t) char g_bootstrap[4096];
size_t g_bootstrap_used;

std::atomic<uint64_t> g_allocations{0};            // allocations outside exchanges so far
std::atomic<uint64_t> g_sleeps{0};                 // absolute sleeps so far
std::atomic<uint64_t> g_allocations_at_first_sleep{0};
std::atomic<uint64_t> g_allocations_at_last_sleep{0};
// Initial-exec, so that reading it never calls into the dynamic loader, which may allocate.
[[gnu::tls_model("initial-exec")]] thread_local bool t_in_exchange = false;

template <typename Fn>
void resolve_one(Fn *fn, const char *name)
{
    *fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void resolve(void)
{
    if (g_is_resolved.load(std::memory_order_acquire) || g_is_resolving.exchange(true))
        return;
    resolve_one(&g_next.malloc, "malloc");
    resolve_one(&g_next.calloc, "calloc");
    resolve_one(&g_next.realloc, "realloc");
    resolve_one(&g_next.reallocarray, "reallocarray");
    resolve_one(&g_next.free, "free");
    resolve_one(&g_next.memalign, "memalign");
    resolve_one(&g_next.aligned_alloc, "aligned_alloc");
    resolve_one(&g_next.posix_memalign, "posix_memalign");
    resolve_one(&g_next.valloc, "valloc");
    resolve_one(&g_next.pvalloc, "pvalloc");
    resolve_one(&g_next.ioctl, "ioctl");
    resolve_one(&g_next.clock_nanosleep, "clock_nanosleep");
    g_is_resolved.store(true, std::memory_order_release);
}

bool is_bootstrap(const void *p)
{
    return p >= g_bootstrap && p < g_bootstrap + sizeof g_bootstrap;
}

void *bootstrap_alloc(size_t size)
{
    size_t rounded = (size + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
    if (rounded > sizeof g_bootstrap - g_bootstrap_used)
        return nullptr;
    void *p = g_bootstrap + g_bootstrap_used;
    g_bootstrap_used += rounded;
    return p;
}

// False while the allocator is still being looked up: the caller then serves from the bootstrap.
bool ready(void)
{
    resolve();
    return g_is_resolved.load(std::memory_order_acquire);
}

void count_allocation(void)
{
    if (!t_in_exchange)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Runs at exit, after the test thread has ended.
[[gnu::destructor]] void write_counts(void)
{
    const char *path = getenv("LOOP_COUNT_FILE");
    if (path == nullptr)
        return;
    char text[96];
    int len = snprintf(text, sizeof text, "allocations %llu\nsleeps %llu\n",
                       static_cast<unsigned long long>(g_allocations_at_last_sleep.load()
                                                       - g_allocations_at_first_sleep.load()),
                       static_cast<unsigned long long>(g_sleeps.load()));
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, text, static_cast<size_t>(len));
    (void)ignored;
    close(fd);
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    if (!ready())
        return bootstrap_alloc(size);
    count_allocation();
    return g_next.malloc(size);
}

void *calloc(size_t count, size_t size)
{
    if (!ready())
        return count != 0 && size > SIZE_MAX / count ? nullptr : bootstrap_alloc(count * size);
    count_allocation();
    return g_next.calloc(count, size);
}

void *realloc(void *p, size_t size)
{
    if (!ready())
        return p == nullptr ? bootstrap_alloc(size) : nullptr;
    if (is_bootstrap(p)) {
        // Moved to the heap; the bootstrap bytes stay behind.
        void *moved = malloc(size);
        size_t available = static_cast<size_t>(g_bootstrap + sizeof g_bootstrap
                                               - static_cast<char *>(p));
        if (moved != nullptr)
            memcpy(moved, p, size < available ? size : available);
        return moved;
    }
    count_allocation();
    return g_next.realloc(p, size);
}

void *reallocarray(void *p, size_t count, size_t size)
{
    if (!ready())
        return nullptr;
    count_allocation();
    return g_next.reallocarray(p, count, size);
}

void free(void *p)
{
    if (p == nullptr || is_bootstrap(p) || !ready())
        return;
    g_next.free(p);
}

void *memalign(size_t alignment, size_t size)
{
    if (!ready())
        return nullptr;
    count_allocation();
    return g_next.memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    if (!ready())
        return nullptr;
    count_allocation();
    return g_next.aligned_alloc(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
    if (!ready())
        return ENOMEM;
    count_allocation();
    return g_next.posix_memalign(out, alignment, size);
}

void *valloc(size_t size)
{
    if (!ready())
        return nullptr;
    count_allocation();
    return g_next.valloc(size);
}

void *pvalloc(size_t size)
{
    if (!ready())
        return nullptr;
    count_allocation();
    return g_next.pvalloc(size);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (!ready())
        return -1;
    bool was_in_exchange = t_in_exchange;
    t_in_exchange = true;
    int ret = g_next.ioctl(fd, request, arg);
    t_in_exchange = was_in_exchange;
    return ret;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                    struct timespec *remain)
{
    if (!ready())
        return ENOSYS;
    if ((flags & TIMER_ABSTIME) != 0) {
        uint64_t allocations = g_allocations.load(std::memory_order_relaxed);
        if (g_sleeps.fetch_add(1) == 0)
            g_allocations_at_first_sleep.store(allocations);
        g_allocations_at_last_sleep.store(allocations);
    }
    return g_next.clock_nanosleep(clock, flags, request, remain);
}

} // extern "C"
