// libFuzzer entry: any bytes as a trace-cmd file through the kernel-trace reader (its own check of
// the file's structure, then libtracecmd in a child process), so that no file can crash the tool
// or make it allocate without bound. The fuzzer sees the coverage of the parent's part, the
// structure check; what the child runs (libtracecmd and the decoding of events) it drives blind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "read/kernel_trace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The reader takes a path, as the tool does; a memory file stands in for the disk.
    int fd = memfd_create("fuzz_trace.dat", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = write(fd, data + done, size - done);
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    if (done == size) {
        KernelTrace trace;
        std::string error;
        // The reading child's own sanitizer reports end it without an answer: a finding, which
        // the child's standard error has shown.
        if (kernel_trace_read("/proc/self/fd/" + std::to_string(fd), &trace, &error) == -2)
            abort();
    }
    close(fd);
    return 0;
}
