// The kernel events the reader decodes, by name: in every build, so that even one without
// libtracecmd can tell spi_jitter_record what to record.
#include "read/kernel_trace.hpp"

static constexpr KernelEventName k_event_names[] = {
    {"sched", "sched_switch", KERNEL_SCHED_SWITCH},
    {"sched", "sched_waking", KERNEL_SCHED_WAKING},
    {"sched", "sched_wakeup", KERNEL_SCHED_WAKEUP},
    {"irq", "irq_handler_entry", KERNEL_IRQ_ENTRY},
    {"irq", "irq_handler_exit", KERNEL_IRQ_EXIT},
    {"irq", "softirq_entry", KERNEL_SOFTIRQ_ENTRY},
    {"irq", "softirq_exit", KERNEL_SOFTIRQ_EXIT},
    {"timer", "hrtimer_start", KERNEL_HRTIMER_START},
    {"timer", "hrtimer_expire_entry", KERNEL_HRTIMER_EXPIRE_ENTRY},
    {"timer", "hrtimer_expire_exit", KERNEL_HRTIMER_EXPIRE_EXIT},
    {"syscalls", "sys_enter_ioctl", KERNEL_IOCTL_ENTER},
    {"syscalls", "sys_exit_ioctl", KERNEL_IOCTL_EXIT},
    {"syscalls", "sys_enter_clock_nanosleep", KERNEL_NANOSLEEP_ENTER},
    {"syscalls", "sys_exit_clock_nanosleep", KERNEL_NANOSLEEP_EXIT},
    {"workqueue", "workqueue_execute_start", KERNEL_WORK_START},
    {"workqueue", "workqueue_execute_end", KERNEL_WORK_END},
    {"ipi", "ipi_entry", KERNEL_IPI_ENTRY},
    {"ipi", "ipi_exit", KERNEL_IPI_EXIT},
    {"spi", "spi_message_submit", KERNEL_SPI_SUBMIT},
    {"spi", "spi_message_start", KERNEL_SPI_START},
    {"spi", "spi_message_done", KERNEL_SPI_DONE},
    {"spi", "spi_transfer_start", KERNEL_SPI_TRANSFER_START},
    {"spi", "spi_transfer_stop", KERNEL_SPI_TRANSFER_STOP},
    {"sched", "sched_pi_setprio", KERNEL_SCHED_PI_SETPRIO},
    {"task", "task_newtask", KERNEL_TASK_NEWTASK},
    {"ftrace", "print", KERNEL_THREADS_MARKER},
    {"ftrace", "kernel_stack", KERNEL_STACK},
    {"printk", "console", KERNEL_CONSOLE},
    {"sched", "sched_migrate_task", KERNEL_SCHED_MIGRATE_TASK},
};

static_assert(kernel_rows_in_kind_order(k_event_names),
              "one name for every event kind, in the kinds' order");

const KernelEventName &kernel_event_name(KernelEventKind kind)
{
    return k_event_names[kind];
}

std::string kernel_events_list()
{
    std::string list;
    for (const KernelEventName &name : k_event_names) {
        // ftrace's own events are not enabled by name: trace-cmd records what is written to
        // trace_marker, and the stacks come from the recorder's trigger on sched_switch.
        if (std::string(name.system) == "ftrace")
            continue;
        list += std::string(name.system) + ":" + name.event + "\n";
    }
    return list;
}
