// What the tool can tell of a trace-cmd file without libtracecmd, in every build.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "read/kernel_trace.hpp"

// trace-cmd's files start with these ten bytes, whatever their version.
static const char k_trace_cmd_magic[] = "\x17\x08\x44tracing";

bool kernel_trace_is_trace_cmd_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[sizeof k_trace_cmd_magic - 1];
    ssize_t got = read(fd, head, sizeof head);
    close(fd);
    return got == static_cast<ssize_t>(sizeof head)
           && memcmp(head, k_trace_cmd_magic, sizeof head) == 0;
}

int32_t kernel_trace_read_worst_ns(const std::string &path, uint64_t *worst_ns)
{
    int fd = open((path + KERNEL_WORST_NS_SUFFIX).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? 1 : -1;
    char text[32];
    ssize_t got = read(fd, text, sizeof text);
    close(fd);
    // A whole number of ns and its line feed take 21 bytes at most.
    if (got <= 0 || got == static_cast<ssize_t>(sizeof text))
        return -1;
    text[got] = '\0';
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || end == text || text[0] < '0' || text[0] > '9' || (*end != '\n' && *end != '\0')
        || (*end == '\n' && end[1] != '\0'))
        return -1;
    *worst_ns = value;
    return 0;
}
