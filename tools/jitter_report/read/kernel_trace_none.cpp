// kernel_trace_read for a build without libtracecmd and libtraceevent (the static arm64 build,
// or a host without their development packages).
#include "read/kernel_trace.hpp"

bool kernel_trace_supported()
{
    return false;
}

int32_t kernel_trace_read(const std::string &path, KernelTrace *trace, std::string *error)
{
    (void)path;
    *trace = KernelTrace{};
    *error = KERNEL_TRACE_UNSUPPORTED;
    return -1;
}
