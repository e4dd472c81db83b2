#include "read/kernel_trace.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Under AddressSanitizer (GCC says so by a macro, clang by a feature) the reading child checks its
// leaks before it ends.
#if defined(__SANITIZE_ADDRESS__)
#define KERNEL_TRACE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERNEL_TRACE_LEAK_CHECK 1
#endif
#endif
#ifdef KERNEL_TRACE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <event-parse.h>
// trace-cmd.h includes tracefs.h, which is not valid C++ and declares nothing the reader uses:
// its include guard keeps it out.
#define _TRACE_FS_H // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#include <trace-cmd.h>

#include "read/kernel_trace_layout.hpp"

// Exported by libtracecmd 1.x but left out of its public header: the trace clock the recording
// used, "mono" for `trace-cmd record -C mono`.
extern "C" const char *tracecmd_get_trace_clock(struct tracecmd_input *handle);

// Both libraries send every message through tep_vprint, which they define weak so that a program
// can take their messages over (declared here: event-utils.h gives it C++ linkage). The tool
// keeps the first warning or error of the read that runs, to name it when the read fails, and
// prints none of them: each error of the tool is one line.
static std::string g_library_message;

extern "C" int tep_vprint(const char *name, enum tep_loglevel level, bool print_err,
                          const char *fmt, va_list ap)
{
    (void)name;
    (void)print_err;
    if (level <= TEP_LOG_WARNING && g_library_message.empty()) {
        char text[256];
        vsnprintf(text, sizeof text, fmt, ap);
        g_library_message = text;
        while (!g_library_message.empty()
               && (g_library_message.back() == '\n' || g_library_message.back() == ' '))
            g_library_message.pop_back();
        // It becomes part of one line of the tool's.
        std::replace_if(
            g_library_message.begin(), g_library_message.end(),
            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    }
    return 0;
}

bool kernel_trace_supported()
{
    return true;
}

// How an event's name field is stored.
enum NameSource {
    NAME_NONE,
    NAME_COMM,                     // a fixed char array (task comm)
    NAME_STRING,                   // a __data_loc string (irq handler name)
    NAME_FUNCTION,                 // a kernel address, named from the file's kallsyms
    NAME_INFO,                     // a pointer to a kernel string, named through the event's text
    NAME_MARKER,                   // the text written to trace_marker, up to the record's end,
                                   // kept only when it is a KERNEL_THREADS_MARKER_PREFIX line
    NAME_STACK,                    // an array of kernel addresses, `value` of them, each named
};

// The innermost frames of a kernel stack the reader keeps.
#define KERNEL_STACK_FRAMES_MAX 64

// The fields of one event kind, by their names in the kernel's event formats.
struct EventLayout {
    const char *value;
    const char *task_pid;
    const char *task_prio;
    const char *name;
    NameSource name_source;
    KernelEventKind kind;
};

// In the kinds' order, so that a kind indexes both these and the decoders made from them.
static constexpr EventLayout k_layouts[] = {
    {"prev_state", "next_pid", "next_prio", "next_comm", NAME_COMM, KERNEL_SCHED_SWITCH},
    {nullptr, "pid", "prio", "comm", NAME_COMM, KERNEL_SCHED_WAKING},
    {nullptr, "pid", "prio", "comm", NAME_COMM, KERNEL_SCHED_WAKEUP},
    {"irq", nullptr, nullptr, "name", NAME_STRING, KERNEL_IRQ_ENTRY},
    {"irq", nullptr, nullptr, nullptr, NAME_NONE, KERNEL_IRQ_EXIT},
    {"vec", nullptr, nullptr, nullptr, NAME_NONE, KERNEL_SOFTIRQ_ENTRY},
    {"vec", nullptr, nullptr, nullptr, NAME_NONE, KERNEL_SOFTIRQ_EXIT},
    {"expires", nullptr, nullptr, "function", NAME_FUNCTION, KERNEL_HRTIMER_START},
    {"now", nullptr, nullptr, "function", NAME_FUNCTION, KERNEL_HRTIMER_EXPIRE_ENTRY},
    {nullptr, nullptr, nullptr, nullptr, NAME_NONE, KERNEL_HRTIMER_EXPIRE_EXIT},
    {"cmd", nullptr, nullptr, nullptr, NAME_NONE, KERNEL_IOCTL_ENTER},
    {"ret", nullptr, nullptr, nullptr, NAME_NONE, KERNEL_IOCTL_EXIT},
    {nullptr, nullptr, nullptr, nullptr, NAME_NONE, KERNEL_NANOSLEEP_ENTER},
    {nullptr, nullptr, nullptr, nullptr, NAME_NONE, KERNEL_NANOSLEEP_EXIT},
    {nullptr, nullptr, nullptr, "function", NAME_FUNCTION, KERNEL_WORK_START},
    {nullptr, nullptr, nullptr, nullptr, NAME_NONE, KERNEL_WORK_END},
    {"reason", nullptr, nullptr, "reason", NAME_INFO, KERNEL_IPI_ENTRY},
    {nullptr, nullptr, nullptr, nullptr, NAME_NONE, KERNEL_IPI_EXIT},
    {"msg", nullptr, nullptr, nullptr, NAME_NONE, KERNEL_SPI_SUBMIT},
    {"msg", nullptr, nullptr, nullptr, NAME_NONE, KERNEL_SPI_START},
    {"msg", nullptr, nullptr, nullptr, NAME_NONE, KERNEL_SPI_DONE},
    {"xfer", nullptr, nullptr, nullptr, NAME_NONE, KERNEL_SPI_TRANSFER_START},
    {"xfer", nullptr, nullptr, nullptr, NAME_NONE, KERNEL_SPI_TRANSFER_STOP},
    {"newprio", "pid", "oldprio", nullptr, NAME_NONE, KERNEL_SCHED_PI_SETPRIO},
    {"clone_flags", "pid", nullptr, nullptr, NAME_NONE, KERNEL_TASK_NEWTASK},
    {nullptr, nullptr, nullptr, "buf", NAME_MARKER, KERNEL_THREADS_MARKER},
    {"size", nullptr, nullptr, "caller", NAME_STACK, KERNEL_STACK},
    {nullptr, nullptr, nullptr, nullptr, NAME_NONE, KERNEL_CONSOLE},
    {"dest_cpu", "pid", "prio", "comm", NAME_COMM, KERNEL_SCHED_MIGRATE_TASK},
};
static_assert(kernel_rows_in_kind_order(k_layouts),
              "one layout for every event kind, in the kinds' order");

// An event kind as found in this file: its format's fields, or event null when the recording
// did not enable it (or the kernel's format lacks a field the reader needs).
struct EventDecoder {
    const EventLayout *layout;
    tep_event *event;
    tep_format_field *value;
    tep_format_field *task_pid;
    tep_format_field *task_prio;
    tep_format_field *name;
};

// The last comm read for a pid, and its index in the names.
struct CommSeen {
    std::string text;
    uint32_t name;
};

struct ReadState {
    tep_handle *tep;
    bool same_byte_order;
    // Every event starts with these; read here as any other field, which the library's own
    // tep_data_type and tep_data_pid would look up again for each event.
    const tep_format_field *common_type;
    const tep_format_field *common_pid;
    KernelTrace *trace;
    std::vector<const EventDecoder *> by_id; // decoder of each event id, null for skipped ones
    std::vector<uint64_t> last_ts_ns;        // per CPU, for the gap of a loss
    uint64_t page_size;                      // of the ring buffer's pages in the file
    std::vector<uint64_t> last_page;         // per CPU, the page of the last record read, plus one
    std::vector<uint64_t> pages_read;        // per CPU, the pages its records came from
    std::unordered_map<std::string, uint32_t> name_index;
    std::unordered_map<uint64_t, uint32_t> symbol_index; // NAME_FUNCTION and NAME_INFO by address
    std::unordered_map<int32_t, CommSeen> comm_of_pid;
    int64_t flight_id;                       // id of the flight recorder's event, -1 without it
    const tep_format_field *flight_lat;
    std::string fault;                       // set when a record does not fit its format
};

static uint32_t intern_name(ReadState *state, const char *text, size_t length)
{
    std::string key(text, length);
    auto found = state->name_index.find(key);
    if (found != state->name_index.end())
        return found->second;
    uint32_t index = static_cast<uint32_t>(state->trace->names.size());
    state->trace->names.push_back(key);
    state->name_index.emplace(std::move(key), index);
    return index;
}

// Whether a fixed field lies inside the record; a record that is shorter than its format says is
// corrupt.
static bool field_fits(const tep_format_field *field, const tep_record *record)
{
    return field->offset >= 0 && field->size >= 0
           && static_cast<long long>(field->offset) + field->size <= record->size;
}

// A number field, sign-extended when the format declares it signed. Returns false when the
// record is too short for it.
static bool read_number(const ReadState &state, const tep_format_field *field,
                        const tep_record *record, int64_t *out)
{
    if (field == nullptr) {
        *out = 0;
        return true;
    }
    if (!field_fits(field, record))
        return false;
    const unsigned char *at = static_cast<const unsigned char *>(record->data) + field->offset;
    uint64_t raw = 0;
    // A file of the host's byte order (an arm64 board's on an x86_64 host) is read as it lies;
    // the library swaps the others.
    if (state.same_byte_order && field->size == 4) {
        uint32_t word = 0;
        memcpy(&word, at, sizeof word);
        raw = word;
    } else if (state.same_byte_order && field->size == 8) {
        memcpy(&raw, at, sizeof raw);
    } else {
        raw = tep_read_number(state.tep, at, field->size);
    }
    int bits = field->size * 8;
    if ((field->flags & TEP_FIELD_IS_SIGNED) != 0 && bits > 0 && bits < 64
        && (raw & (1ULL << (bits - 1))) != 0)
        raw |= ~0ULL << bits;
    *out = static_cast<int64_t>(raw);
    return true;
}

// A task's comm, looked up by its pid first: a task keeps its name between switches.
static bool read_comm(ReadState *state, const tep_format_field *field, const tep_record *record,
                      int32_t pid, uint32_t *out)
{
    if (!field_fits(field, record))
        return false;
    const char *text = static_cast<const char *>(record->data) + field->offset;
    size_t length = strnlen(text, static_cast<size_t>(field->size));
    CommSeen &seen = state->comm_of_pid[pid];
    if (seen.name == 0 || seen.text.compare(0, std::string::npos, text, length) != 0) {
        seen.text.assign(text, length);
        seen.name = intern_name(state, text, length);
    }
    *out = seen.name;
    return true;
}

// A __data_loc (or __rel_loc) string: a 32-bit word holding the length above the offset.
static bool read_dynamic_string(ReadState *state, const tep_format_field *field,
                                const tep_record *record, uint32_t *out)
{
    if (!field_fits(field, record) || field->size != 4)
        return false;
    unsigned long long word = tep_read_number(state->tep,
                                              static_cast<const char *>(record->data)
                                                  + field->offset, 4);
    long long offset = static_cast<long long>(word & 0xffff);
    long long length = static_cast<long long>(word >> 16);
    if ((field->flags & TEP_FIELD_IS_RELATIVE) != 0)
        offset += field->offset + field->size;
    if (offset + length > record->size)
        return false;
    const char *text = static_cast<const char *>(record->data) + offset;
    *out = intern_name(state, text, strnlen(text, static_cast<size_t>(length)));
    return true;
}

// A line written to trace_marker: name 0 unless it is one of the recorder's lists of threads,
// whose trailing line feed is dropped. Any other writer's lines are not kept, so that a program
// marking each of its periods does not fill the names.
static bool read_marker(ReadState *state, const tep_format_field *field, const tep_record *record,
                        uint32_t *out)
{
    *out = 0;
    if (field->offset < 0 || field->offset > record->size)
        return false;
    const char *text = static_cast<const char *>(record->data) + field->offset;
    size_t length = strnlen(text, static_cast<size_t>(record->size - field->offset));
    while (length > 0 && text[length - 1] == '\n')
        length--;
    const size_t prefix = strlen(KERNEL_THREADS_MARKER_PREFIX);
    if (length > prefix && strncmp(text, KERNEL_THREADS_MARKER_PREFIX, prefix) == 0)
        *out = intern_name(state, text, length);
    return true;
}

static uint32_t function_name(ReadState *state, uint64_t address)
{
    auto found = state->symbol_index.find(address);
    if (found != state->symbol_index.end())
        return found->second;
    const char *name = tep_find_function(state->tep, address);
    char hex[32];
    if (name == nullptr) {
        snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
        name = hex;
    }
    uint32_t index = intern_name(state, name, strlen(name));
    state->symbol_index.emplace(address, index);
    return index;
}

// A kernel string the event points at, as the event's own text shows it: "(reason)".
static uint32_t info_name(ReadState *state, uint64_t address, tep_record *record)
{
    auto found = state->symbol_index.find(address);
    if (found != state->symbol_index.end())
        return found->second;
    trace_seq seq;
    trace_seq_init(&seq);
    tep_print_event(state->tep, &seq, record, "%s", TEP_PRINT_INFO);
    trace_seq_terminate(&seq);
    std::string text = seq.buffer != nullptr ? seq.buffer : "";
    trace_seq_destroy(&seq);
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')')
        text = text.substr(1, text.size() - 2);
    uint32_t index = intern_name(state, text.data(), text.size());
    state->symbol_index.emplace(address, index);
    return index;
}

// A stack's frames: the array holds as many addresses as its size says, as far as the record
// goes (the format gives the array a fixed length the kernel does not keep to); a 0 or an
// all-ones address ends it early. Each goes to the trace's frames by its function's name.
static bool read_stack(ReadState *state, const tep_format_field *field, tep_record *record,
                       KernelEvent *event)
{
    const int width = field->elementsize == 4 || field->elementsize == 8
                          ? static_cast<int>(field->elementsize)
                          : 8;
    if (field->offset < 0 || field->offset > record->size)
        return false;
    std::vector<uint32_t> &frames = state->trace->stack_frames;
    event->value = static_cast<int64_t>(frames.size());
    const int64_t room = (record->size - field->offset) / width;
    const int64_t count = std::min<int64_t>({event->task_pid, room, KERNEL_STACK_FRAMES_MAX});
    const unsigned char *at = static_cast<const unsigned char *>(record->data) + field->offset;
    int32_t kept = 0;
    for (int64_t i = 0; i < count; i++) {
        uint64_t address = tep_read_number(state->tep, at + i * width, width);
        if (address == 0 || address == (width == 8 ? UINT64_MAX : UINT32_MAX))
            break;
        frames.push_back(function_name(state, address));
        kept++;
    }
    event->task_pid = kept;
    event->name = kept > 0 ? frames[static_cast<size_t>(event->value)] : 0;
    return true;
}

static bool decode_event(ReadState *state, const EventDecoder &decoder, tep_record *record,
                         KernelEvent *event)
{
    int64_t task_pid = 0;
    int64_t task_prio = 0;
    if (!read_number(*state, decoder.value, record, &event->value)
        || !read_number(*state, decoder.task_pid, record, &task_pid)
        || !read_number(*state, decoder.task_prio, record, &task_prio))
        return false;
    event->task_pid = static_cast<int32_t>(task_pid);
    event->task_prio = static_cast<int16_t>(task_prio);
    bool fits = true;
    switch (decoder.layout->name_source) {
    case NAME_COMM:
        fits = read_comm(state, decoder.name, record, event->task_pid, &event->name);
        break;
    case NAME_STRING:
        fits = read_dynamic_string(state, decoder.name, record, &event->name);
        break;
    case NAME_FUNCTION: {
        int64_t function = 0;
        fits = read_number(*state, decoder.name, record, &function);
        if (fits)
            event->name = function_name(state, static_cast<uint64_t>(function));
        break;
    }
    case NAME_INFO:
        event->name = info_name(state, static_cast<uint64_t>(event->value), record);
        break;
    case NAME_MARKER:
        fits = read_marker(state, decoder.name, record, &event->name);
        break;
    case NAME_STACK:
        // The size read as the value is the count of frames.
        event->task_pid = static_cast<int32_t>(std::clamp<int64_t>(event->value, 0, INT32_MAX));
        fits = read_stack(state, decoder.name, record, event);
        break;
    case NAME_NONE:
        break;
    }
    return fits;
}

static int collect_flight_period(ReadState *state, const tep_record *record, int32_t pid)
{
    int64_t lat_ns = 0;
    if (!read_number(*state, state->flight_lat, record, &lat_ns)) {
        state->fault = "a " KERNEL_FLIGHT_EVENT " event at " + std::to_string(record->ts)
                       + " ns shorter than its format";
        return -1;
    }
    state->trace->flight_periods.push_back(
        KernelFlightPeriod{record->ts, static_cast<uint64_t>(lat_ns), pid});
    return 0;
}

static int collect_event(struct tracecmd_input *handle, struct tep_record *record, int index,
                         void *data)
{
    (void)handle;
    (void)index;
    auto *state = static_cast<ReadState *>(data);
    KernelTrace *trace = state->trace;
    // The record's CPU is the kernel's number, which the file's count of CPUs need not bound
    // (a CPU that was offline has no data), but it must fit the event's field.
    const int cpu = record->cpu;
    if (cpu < 0 || cpu >= KERNEL_TRACE_CPUS_MAX) {
        state->fault = "an event of CPU " + std::to_string(cpu) + ", beyond the "
                       + std::to_string(KERNEL_TRACE_CPUS_MAX) + " CPUs the reader takes";
        return -1;
    }
    if (static_cast<size_t>(cpu) >= state->last_ts_ns.size()) {
        state->last_ts_ns.resize(static_cast<size_t>(cpu) + 1, 0);
        state->last_page.resize(static_cast<size_t>(cpu) + 1, 0);
        state->pages_read.resize(static_cast<size_t>(cpu) + 1, 0);
    }
    // A CPU's records come in the order of its pages.
    const uint64_t page = record->offset / state->page_size + 1;
    if (page != state->last_page[static_cast<size_t>(cpu)]) {
        state->last_page[static_cast<size_t>(cpu)] = page;
        state->pages_read[static_cast<size_t>(cpu)]++;
    }
    if (cpu >= trace->cpus)
        trace->cpus = cpu + 1;
    uint64_t &last_ts_ns = state->last_ts_ns[static_cast<size_t>(cpu)];
    if (record->missed_events != 0)
        trace->losses.push_back(KernelLoss{cpu, last_ts_ns, record->ts,
                                           record->missed_events > 0 ? record->missed_events
                                                                     : -1});
    last_ts_ns = record->ts;
    if (trace->first_ns == 0 || record->ts < trace->first_ns)
        trace->first_ns = record->ts;
    if (record->ts > trace->last_ns)
        trace->last_ns = record->ts;

    int64_t id = 0;
    int64_t pid = 0;
    if (!read_number(*state, state->common_type, record, &id)
        || !read_number(*state, state->common_pid, record, &pid)) {
        state->fault = "an event at " + std::to_string(record->ts) + " ns shorter than its header";
        return -1;
    }
    if (id == state->flight_id)
        return collect_flight_period(state, record, static_cast<int32_t>(pid));
    if (id < 0 || static_cast<size_t>(id) >= state->by_id.size()
        || state->by_id[static_cast<size_t>(id)] == nullptr)
        return 0;
    const EventDecoder &decoder = *state->by_id[static_cast<size_t>(id)];
    KernelEvent event{};
    event.ts_ns = record->ts;
    event.pid = static_cast<int32_t>(pid);
    event.cpu = static_cast<uint8_t>(cpu);
    event.kind = decoder.layout->kind;
    if (!decode_event(state, decoder, record, &event)) {
        state->fault = std::string("a ") + kernel_event_name(event.kind).event + " event at "
                       + std::to_string(record->ts) + " ns shorter than its format";
        return -1;
    }
    if (event.kind == KERNEL_THREADS_MARKER && event.name == 0)
        return 0;
    trace->events.push_back(event);
    return 0;
}

static tep_format_field *find_field(tep_event *event, const char *name, bool *missing)
{
    if (name == nullptr)
        return nullptr;
    tep_format_field *field = tep_find_field(event, name);
    if (field == nullptr)
        *missing = true;
    return field;
}

static void find_decoders(tep_handle *tep, std::vector<EventDecoder> *decoders)
{
    for (const EventLayout &layout : k_layouts) {
        EventDecoder decoder{};
        decoder.layout = &layout;
        const KernelEventName &name = kernel_event_name(layout.kind);
        decoder.event = tep_find_event_by_name(tep, name.system, name.event);
        if (decoder.event != nullptr) {
            bool missing = false;
            decoder.value = find_field(decoder.event, layout.value, &missing);
            decoder.task_pid = find_field(decoder.event, layout.task_pid, &missing);
            decoder.task_prio = find_field(decoder.event, layout.task_prio, &missing);
            decoder.name = find_field(decoder.event, layout.name, &missing);
            if (missing)
                decoder.event = nullptr;
        }
        decoders->push_back(decoder);
    }
}

static const EventDecoder &decoder_of(const std::vector<EventDecoder> &decoders,
                                      KernelEventKind kind)
{
    return decoders[static_cast<size_t>(kind)];
}

// The events without which no period can be matched, those of them the recording lacks: "", "the
// event a", "the events a and b", "the events a, b and c".
static std::string missing_events(const std::vector<EventDecoder> &decoders)
{
    std::vector<std::string> missing;
    for (KernelEventKind kind : {KERNEL_SPI_SUBMIT, KERNEL_SPI_DONE, KERNEL_SCHED_SWITCH}) {
        const KernelEventName &name = kernel_event_name(kind);
        if (decoder_of(decoders, kind).event == nullptr)
            missing.push_back(std::string(name.system) + ":" + name.event);
    }
    if (missing.empty())
        return "";
    std::string text = missing.size() == 1 ? "the event " : "the events ";
    for (size_t i = 0; i < missing.size(); i++)
        text += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return text;
}

// Room for the events before they are read: growing the vector would copy a full run's 100 MB
// of events several times over. A compressed file holds some 3 bytes per event, so half its size
// covers it; an uncompressed one reserves more than it uses, which costs only address space. The
// bound keeps a huge file from asking for more than that at once.
static void reserve_events(const std::string &path, KernelTrace *trace)
{
    struct stat file;
    if (stat(path.c_str(), &file) != 0 || file.st_size <= 0)
        return;
    const size_t most = (size_t{1} << 30) / sizeof(KernelEvent);
    trace->events.reserve(std::min(static_cast<size_t>(file.st_size) / 2, most));
}

static std::string library_reason()
{
    return g_library_message.empty() ? "" : " (" + g_library_message + ")";
}

// libtracecmd also writes some messages straight to stderr ("mmap: ...", "Can not mmap file"), and
// one to stdout ("File possibly truncated"), past tep_vprint. While it reads, both streams are
// /dev/null: the GNU C library lets a program assign them. The descriptors stay as they are, so
// that a sanitizer's report still reaches the terminal.
struct QuietOutput {
    FILE *out;
    FILE *err;
    FILE *null;                    // null when /dev/null could not be opened
};

static void quiet_begin(QuietOutput *quiet)
{
    fflush(stdout);
    quiet->out = stdout;
    quiet->err = stderr;
    quiet->null = fopen("/dev/null", "we");
    if (quiet->null != nullptr) {
        stdout = quiet->null;
        stderr = quiet->null;
    }
}

static void quiet_end(QuietOutput *quiet)
{
    if (quiet->null == nullptr)
        return;
    stdout = quiet->out;
    stderr = quiet->err;
    fclose(quiet->null);
}

// The structure of the file, checked before the library sees it.
static int32_t check_layout(const std::string &path, std::string *error,
                            KernelTraceLayout *layout)
{
    // Non-blocking, so that a FIFO given as the file is refused rather than waited on.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = std::string("not a readable trace-cmd file: ") + strerror(errno);
        return -1;
    }
    std::string fault;
    int32_t result = kernel_trace_check_layout(fd, &fault, layout);
    close(fd);
    if (result != 0)
        *error = "not a readable trace-cmd file" + (fault.empty() ? "" : ": " + fault);
    return result;
}

// Kernel event ids are 16 bits wide: a format claiming more is corrupt, and would size by_id.
#define KERNEL_EVENT_ID_MAX 0xffff

// libtracecmd stops reading a CPU's events, without a word, at a chunk that does not unpack or a
// page it cannot walk: the rest of that CPU's run is missing from a file whose structure is
// whole, while the events of the others still span the run. Each CPU's records must come from
// every page of its data but the last two at most (events the kernel dropped may leave a page
// empty). "" when they do.
static std::string cut_short_cpu(const KernelTraceLayout &layout, const ReadState &state)
{
    for (size_t cpu = 0; cpu < layout.cpu_bytes.size(); cpu++) {
        const uint64_t pages = (layout.cpu_bytes[cpu] + layout.page_size - 1) / layout.page_size;
        const uint64_t read = cpu < state.pages_read.size() ? state.pages_read[cpu] : 0;
        if (read + 2 < pages)
            return "the events of CPU " + std::to_string(cpu) + " stop after " + std::to_string(read)
                   + " of its " + std::to_string(pages) + " pages";
    }
    return "";
}

static int32_t read_events(const std::string &path, const KernelTraceLayout &layout,
                           KernelTrace *trace, std::string *error)
{
    // Plugins only change how events print; the reader decodes fields itself.
    errno = 0;
    tracecmd_input *handle = tracecmd_open(path.c_str(), TRACECMD_FL_LOAD_NO_PLUGINS);
    if (handle == nullptr) {
        *error = "not a readable trace-cmd file" + library_reason();
        // libtracecmd leaves some of its errors negated in errno.
        int cause = errno < 0 ? -errno : errno;
        if (g_library_message.empty() && cause != 0)
            *error += std::string(": ") + strerror(cause);
        return -1;
    }
    tep_handle *tep = tracecmd_get_tep(handle);
    const char *clock = tracecmd_get_trace_clock(handle);
    trace->clock = clock != nullptr ? clock : "local";
    int32_t result = 0;
    std::vector<EventDecoder> decoders;
    find_decoders(tep, &decoders);
    trace->cpus = tep_get_cpus(tep) > 0 ? tep_get_cpus(tep) : 0;
    trace->has_hrtimer_start = decoder_of(decoders, KERNEL_HRTIMER_START).event != nullptr;
    auto beyond = std::find_if(decoders.begin(), decoders.end(), [](const EventDecoder &decoder) {
        return decoder.event != nullptr
               && (decoder.event->id < 0 || decoder.event->id > KERNEL_EVENT_ID_MAX);
    });
    if (beyond != decoders.end()) {
        *error = std::string("corrupt event formats: ")
                 + kernel_event_name(beyond->layout->kind).event + " has the id " + std::to_string(beyond->event->id)
                 + ", beyond the 16 bits of kernel event ids";
        result = -1;
    } else if (trace->clock != KERNEL_TRACE_CLOCK) {
        *error = "recorded with the trace clock '" + trace->clock
                 + "', not '" KERNEL_TRACE_CLOCK "' (record with trace-cmd record -C "
                 KERNEL_TRACE_CLOCK ")";
        result = -1;
    } else if (!missing_events(decoders).empty()) {
        *error = "recorded without " + missing_events(decoders);
        result = -1;
    }
    if (result == 0) {
        ReadState state{};
        state.tep = tep;
        state.same_byte_order = tep_is_file_bigendian(tep) == tep_is_local_bigendian(tep);
        state.trace = trace;
        state.page_size = layout.page_size;
        // The flight recorder's own event marks its snapshot, even where none of its events
        // survived in the buffer.
        state.flight_id = -1;
        tep_event *flight = tep_find_event_by_name(tep, KERNEL_FLIGHT_SYSTEM, KERNEL_FLIGHT_EVENT);
        state.flight_lat = flight != nullptr ? tep_find_field(flight, KERNEL_FLIGHT_FIELD) : nullptr;
        if (state.flight_lat != nullptr) {
            trace->is_snapshot = true;
            state.flight_id = flight->id;
        }
        for (const EventDecoder &decoder : decoders) {
            if (decoder.event == nullptr)
                continue;
            state.common_type = tep_find_common_field(decoder.event, "common_type");
            state.common_pid = tep_find_common_field(decoder.event, "common_pid");
            size_t id = static_cast<size_t>(decoder.event->id);
            if (id >= state.by_id.size())
                state.by_id.resize(id + 1, nullptr);
            state.by_id[id] = &decoder;
        }
        reserve_events(path, trace);
        if (state.common_type == nullptr || state.common_pid == nullptr) {
            *error = "events without the fields common_type and common_pid";
            result = -1;
        } else if (tracecmd_iterate_events(handle, nullptr, 0, collect_event, &state) < 0) {
            *error = "corrupt event data"
                     + (state.fault.empty() ? library_reason() : ": " + state.fault);
            result = -1;
        } else if (!cut_short_cpu(layout, state).empty()) {
            *error = "corrupt event data: " + cut_short_cpu(layout, state);
            result = -1;
        }
    }
    tracecmd_close(handle);
    return result;
}

// The child's answer, through a memory file: result, error, then the trace's fields and arrays.
static bool put(int fd, const void *data, size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t wrote = write(fd, bytes, size);
        if (wrote <= 0)
            return false;
        bytes += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

static bool put_text(int fd, const std::string &text)
{
    uint64_t size = text.size();
    return put(fd, &size, sizeof size) && put(fd, text.data(), text.size());
}

template <typename Record> static bool put_records(int fd, const std::vector<Record> &records)
{
    uint64_t count = records.size();
    return put(fd, &count, sizeof count)
           && put(fd, records.data(), records.size() * sizeof(Record));
}

static bool put_answer(int fd, int32_t result, const KernelTrace &trace, const std::string &error)
{
    uint8_t has_hrtimer_start = trace.has_hrtimer_start ? 1 : 0;
    uint8_t is_snapshot = trace.is_snapshot ? 1 : 0;
    uint64_t names = trace.names.size();
    bool whole = put(fd, &result, sizeof result) && put_text(fd, error)
                 && put(fd, &trace.cpus, sizeof trace.cpus)
                 && put(fd, &has_hrtimer_start, sizeof has_hrtimer_start)
                 && put(fd, &trace.first_ns, sizeof trace.first_ns)
                 && put(fd, &trace.last_ns, sizeof trace.last_ns) && put_text(fd, trace.clock)
                 && put_records(fd, trace.events) && put_records(fd, trace.losses)
                 && put_records(fd, trace.stack_frames)
                 && put(fd, &is_snapshot, sizeof is_snapshot)
                 && put_records(fd, trace.flight_periods) && put(fd, &names, sizeof names);
    for (size_t i = 0; whole && i < trace.names.size(); i++)
        whole = put_text(fd, trace.names[i]);
    return whole;
}

struct AnswerReader {
    int fd;
    uint64_t size;                 // of the memory file
    uint64_t at;
};

static bool get(AnswerReader *answer, void *out, uint64_t size)
{
    if (size > answer->size - answer->at)
        return false;
    char *bytes = static_cast<char *>(out);
    for (uint64_t done = 0; done < size;) {
        ssize_t got = pread(answer->fd, bytes + done, size - done,
                            static_cast<off_t>(answer->at + done));
        if (got <= 0)
            return false;
        done += static_cast<uint64_t>(got);
    }
    answer->at += size;
    return true;
}

static bool get_text(AnswerReader *answer, std::string *text)
{
    uint64_t size = 0;
    if (!get(answer, &size, sizeof size) || size > answer->size - answer->at)
        return false;
    text->resize(size);
    return get(answer, &(*text)[0], size);
}

template <typename Record> static bool get_records(AnswerReader *answer, std::vector<Record> *records)
{
    uint64_t count = 0;
    if (!get(answer, &count, sizeof count) || count > (answer->size - answer->at) / sizeof(Record))
        return false;
    records->resize(count);
    return get(answer, records->data(), count * sizeof(Record));
}

static bool get_answer(int fd, int32_t *result, KernelTrace *trace, std::string *error)
{
    struct stat file;
    if (fstat(fd, &file) != 0)
        return false;
    AnswerReader answer{fd, static_cast<uint64_t>(file.st_size), 0};
    uint8_t has_hrtimer_start = 0;
    uint8_t is_snapshot = 0;
    uint64_t names = 0;
    bool whole = get(&answer, result, sizeof *result) && get_text(&answer, error)
                 && get(&answer, &trace->cpus, sizeof trace->cpus)
                 && get(&answer, &has_hrtimer_start, sizeof has_hrtimer_start)
                 && get(&answer, &trace->first_ns, sizeof trace->first_ns)
                 && get(&answer, &trace->last_ns, sizeof trace->last_ns)
                 && get_text(&answer, &trace->clock) && get_records(&answer, &trace->events)
                 && get_records(&answer, &trace->losses)
                 && get_records(&answer, &trace->stack_frames)
                 && get(&answer, &is_snapshot, sizeof is_snapshot)
                 && get_records(&answer, &trace->flight_periods)
                 && get(&answer, &names, sizeof names) && names <= answer.size - answer.at;
    trace->has_hrtimer_start = has_hrtimer_start != 0;
    trace->is_snapshot = is_snapshot != 0;
    trace->names.clear();
    for (uint64_t i = 0; whole && i < names; i++) {
        trace->names.emplace_back();
        whole = get_text(&answer, &trace->names.back());
    }
    return whole && !trace->names.empty();
}

// libtracecmd and libtraceevent still trust what the structure does not say: a damaged event
// format, page header or compressed block can crash them. They read in a child process, which
// hands the records back through a memory file; a child that does not answer read a corrupt
// file. Under LeakSanitizer the child checks its leaks (those of this reader too) before it ends.
static int32_t read_in_child(const std::string &path, const KernelTraceLayout &layout,
                             KernelTrace *trace, std::string *error)
{
    int fd = memfd_create("kernel_trace", MFD_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot read it: memfd_create: ") + strerror(errno);
        return -2;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        *error = std::string("cannot read it: fork: ") + strerror(errno);
        close(fd);
        return -2;
    }
    if (child == 0) {
        // A crash of the libraries ends the child by its signal, whatever handlers this process
        // has (a sanitizer's, a fuzzer's): the parent reports it as corrupt data.
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
            signal(sig, SIG_DFL);
        QuietOutput quiet;
        quiet_begin(&quiet);
        int32_t result = read_events(path, layout, trace, error);
        quiet_end(&quiet);
        bool answered = put_answer(fd, result, *trace, *error);
        *trace = KernelTrace{};
#ifdef KERNEL_TRACE_LEAK_CHECK
        __lsan_do_leak_check();
#endif
        _exit(answered ? 0 : 2);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int32_t result = -1;
    if (WIFSIGNALED(status)) {
        *error = "corrupt data: libtracecmd crashed reading it (signal "
                 + std::to_string(WTERMSIG(status)) + ")";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0
               || !get_answer(fd, &result, trace, error)) {
        *error = "cannot read it: the reading process ended with status "
                 + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        result = -2;
    }
    close(fd);
    return result;
}

int32_t kernel_trace_read(const std::string &path, KernelTrace *trace, std::string *error)
{
    *trace = KernelTrace{};
    trace->names.emplace_back();
    g_library_message.clear();
    tracecmd_set_loglevel(TEP_LOG_WARNING);
    tep_set_loglevel(TEP_LOG_WARNING);
    KernelTraceLayout layout;
    if (check_layout(path, error, &layout) != 0)
        return -1;
    int32_t result = read_in_child(path, layout, trace, error);
    if (result != 0) {
        *trace = KernelTrace{};
        trace->names.emplace_back();
    }
    return result;
}
