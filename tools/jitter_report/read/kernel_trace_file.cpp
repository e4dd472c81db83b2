// What the tool can tell of a trace-cmd file without libtracecmd, in every build.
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
