/*
 * Finds the thread that submits the SPI messages and rebuilds each of its messages from the
 * trace's event stream in a single forward pass. The pass keeps one cycle, one open message and
 * one expiry slot per CPU: sleep and wake events fill the cycle, a submit copies it into a new
 * message, and the ioctl's return closes that message. The pid from the first search selects the
 * thread in the second. Times left at 0 mean the event was not seen, and events must come in time
 * order.
 */
#include "analysis/kernel_explain_messages.hpp"

#include <map>

#include "analysis/kernel_explain.hpp"

// An hrtimer callback running on a CPU.
struct Expiry {
    bool open;
    uint64_t ts_ns;
    int64_t now_ns;
};

const std::string &kernel_event_name(const KernelTrace &trace, uint32_t name)
{
    // Static, so the returned reference outlives the call.
    static const std::string empty;
    return name < trace.names.size() ? trace.names[name] : empty;
}

// Counts submits per pid, then keeps only pids whose last switch-in showed the program's priority.
// *prio and *name are written only when a candidate is found, so they are untouched on -1.
int32_t kernel_find_program(const KernelTrace &trace, int32_t *prio, uint32_t *name)
{
    std::map<int32_t, size_t> submits;
    std::map<int32_t, std::pair<int32_t, uint32_t>> seen; // pid -> last prio and comm
    for (const KernelEvent &event : trace.events) {
        if (event.kind == KERNEL_SPI_SUBMIT)
            submits[event.pid]++;
        else if (event.kind == KERNEL_SCHED_SWITCH)
            seen[event.task_pid] = {event.task_prio, event.name};
    }
    int32_t best = -1;
    size_t best_count = 0;
    for (const auto &[pid, count] : submits) {
        auto found = seen.find(pid);
        if (found == seen.end() || found->second.first != KERNEL_PROGRAM_PRIO)
            continue;
        // Strictly greater over ascending pids: with 50 submits each, pid 410 wins over 415.
        if (count > best_count) {
            best = pid;
            best_count = count;
            *prio = found->second.first;
            *name = found->second.second;
        }
    }
    return best;
}

void kernel_collect_messages(const KernelTrace &trace, int32_t program_pid,
                             std::vector<Message> *messages)
{
    Cycle cycle{};
    std::vector<Expiry> expiries;
    bool open = false;
    Message message{};
    size_t unbounded = 0;          // messages from here on still wait for the thread's next sleep
    for (const KernelEvent &event : trace.events) {
        // Slots grow on demand: an event on CPU 3 makes four. The reference below is taken after
        // the resize, which may move the storage.
        if (event.cpu >= expiries.size())
            expiries.resize(event.cpu + 1u, Expiry{});
        Expiry &expiry = expiries[event.cpu];
        const bool by_program = event.pid == program_pid;
        switch (event.kind) {
        case KERNEL_NANOSLEEP_ENTER:
        case KERNEL_HRTIMER_START:
            if (!by_program)
                break;
            // The thread's other timers must not end its cycle.
            if (event.kind == KERNEL_HRTIMER_START
                && kernel_event_name(trace, event.name) != KERNEL_SLEEP_TIMER_FUNCTION)
                break;
            // The first sleep event after a message sets its bound. When nanosleep entry and
            // hrtimer_start both come, the second finds nothing left to bound and only restarts
            // the cycle, now with its deadline.
            for (; unbounded < messages->size(); unbounded++)
                (*messages)[unbounded].bound_ns = event.ts_ns;
            cycle = Cycle{};
            if (event.kind == KERNEL_HRTIMER_START) {
                cycle.has_deadline = true;
                cycle.deadline_ns = static_cast<uint64_t>(event.value);
            }
            break;
        case KERNEL_HRTIMER_EXPIRE_ENTRY:
            expiry = Expiry{true, event.ts_ns, event.value};
            break;
        case KERNEL_HRTIMER_EXPIRE_EXIT:
            expiry.open = false;
            break;
        case KERNEL_SCHED_WAKING:
        case KERNEL_SCHED_WAKEUP:
            // The thread's timer is the one whose callback wakes it.
            if (event.task_pid != program_pid)
                break;
            // Only a callback still open on the CPU of the wake-up counts, and the first one found
            // stays.
            if (cycle.expiry_ns == 0 && expiry.open) {
                cycle.expiry_ns = expiry.ts_ns;
                cycle.expiry_now_ns = expiry.now_ns;
                cycle.expiry_cpu = event.cpu;
            }
            if (cycle.waking_ns == 0)
                cycle.waking_ns = event.ts_ns;
            break;
        case KERNEL_SCHED_SWITCH:
            // Requiring a wake-up first keeps out a switch to the thread before it has slept.
            if (event.task_pid == program_pid && (cycle.expiry_ns != 0 || cycle.waking_ns != 0)
                && cycle.running_ns == 0) {
                cycle.running_ns = event.ts_ns;
                cycle.running_cpu = event.cpu;
            }
            break;
        case KERNEL_IOCTL_ENTER:
            if (by_program) {
                cycle.ioctl_ns = event.ts_ns;
                cycle.ioctl_cpu = event.cpu;
            }
            break;
        case KERNEL_SPI_SUBMIT:
            if (!by_program)
                break;
            // The previous message's return was not seen; it is kept with return_ns 0.
            if (open)
                messages->push_back(message);
            message = Message{};
            message.cycle = cycle;
            message.address = static_cast<uint64_t>(event.value);
            message.submit_ns = event.ts_ns;
            message.submit_cpu = event.cpu;
            // Not 0, which is the idle task's pid.
            message.start_pid = -1;
            open = true;
            break;
        case KERNEL_SPI_START:
            if (open && static_cast<uint64_t>(event.value) == message.address
                && message.start_ns == 0) {
                message.start_ns = event.ts_ns;
                message.start_cpu = event.cpu;
                message.start_pid = event.pid;
            }
            break;
        case KERNEL_SPI_TRANSFER_START:
            // Transfers are not matched by address but by the task that started the message.
            if (open && message.start_ns != 0 && message.done_ns == 0
                && event.pid == message.start_pid)
                message.transfers.push_back(Transfer{event.ts_ns, event.cpu, 0, 0});
            break;
        case KERNEL_SPI_TRANSFER_STOP:
            // A stop without an open start is dropped.
            if (open && !message.transfers.empty() && message.done_ns == 0
                && event.pid == message.start_pid && message.transfers.back().stop_ns == 0) {
                message.transfers.back().stop_ns = event.ts_ns;
                message.transfers.back().stop_cpu = event.cpu;
            }
            break;
        case KERNEL_SPI_DONE:
            if (open && static_cast<uint64_t>(event.value) == message.address
                && message.done_ns == 0) {
                message.done_ns = event.ts_ns;
                message.done_cpu = event.cpu;
            }
            break;
        case KERNEL_IOCTL_EXIT:
            if (by_program && open) {
                message.return_ns = event.ts_ns;
                message.return_cpu = event.cpu;
                messages->push_back(message);
                open = false;
                // A further message without a new sleep must not inherit this deadline or wake-up.
                cycle = Cycle{};
            }
            break;
        default:
            break;
        }
    }
    if (open)
        messages->push_back(message);
    // The bound is exclusive, so one past the last event still admits a line at that instant.
    for (; unbounded < messages->size(); unbounded++)
        (*messages)[unbounded].bound_ns = trace.last_ns + 1;
}
