#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The most bytes one compressed block of a trace-cmd file may unpack to: a chunk of event data or a
// section of metadata (kallsyms of a large kernel is some 10 MiB).
#define KERNEL_TRACE_BLOCK_MAX (256u << 20)

// What the walk found that the reader checks the records against: the bytes of the top
// instance's event data of each CPU (by CPU; unpacked, where compressed) and the size of a ring
// buffer's page.
struct KernelTraceLayout {
    std::vector<uint64_t> cpu_bytes;
    uint64_t page_size;
};

// Walks the structure of the trace-cmd file on fd (file version 6 or 7) before libtracecmd reads
// it: every count, size, offset and CPU id it gives must fit the file and the reader's limits, and
// every option libtracecmd would act on must be whole. libtracecmd trusts these (a truncated file
// crashes it, a flipped count makes it allocate gigabytes). Returns 0, or -1 with one line in
// *error saying what does not fit, or with *error empty when the file does not begin as a
// trace-cmd file. On success *layout says how much event data each CPU has.
int32_t kernel_trace_check_layout(int fd, std::string *error, KernelTraceLayout *layout);
