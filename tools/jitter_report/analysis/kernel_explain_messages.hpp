#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "read/kernel_trace.hpp"

// The thread's cycle as its events come: the sleep that the next message belongs to.
struct Cycle {
    bool has_deadline;
    uint64_t deadline_ns;
    uint64_t expiry_ns;
    int64_t expiry_now_ns;
    uint16_t expiry_cpu;
    uint64_t waking_ns;            // the thread woken, whatever woke it
    uint64_t running_ns;
    uint16_t running_cpu;
    uint64_t ioctl_ns;
    uint16_t ioctl_cpu;
};

struct Transfer {
    uint64_t start_ns;
    uint16_t start_cpu;
    uint64_t stop_ns;
    uint16_t stop_cpu;
};

// One SPI message of the thread, from the sleep before it to its ioctl's return.
struct Message {
    Cycle cycle;
    uint64_t address;
    uint64_t submit_ns;
    uint16_t submit_cpu;
    int32_t start_pid;
    uint64_t start_ns;
    uint16_t start_cpu;
    std::vector<Transfer> transfers;
    uint64_t done_ns;
    uint16_t done_cpu;
    uint64_t return_ns;
    uint16_t return_cpu;
    uint64_t bound_ns;             // the thread's next sleep: its line comes before it
    bool used;                     // a line is matched to it
};

// The string an event's name field indexes ("" for an index the trace does not hold).
const std::string &kernel_event_name(const KernelTrace &trace, uint32_t name);

// The thread that submits the program's messages: most spi_message_submit events among the tasks
// seen at the program's priority. Returns its pid, with its kernel priority and comm, or -1.
int32_t kernel_find_program(const KernelTrace &trace, int32_t *prio, uint32_t *name);

// The thread's messages in time order, each with the cycle that led to it.
void kernel_collect_messages(const KernelTrace &trace, int32_t program_pid,
                             std::vector<Message> *messages);
