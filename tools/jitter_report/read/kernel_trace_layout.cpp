// The structure of a trace-cmd file, checked against the file itself before libtracecmd reads it.
// The two layouts are trace-cmd's own (its trace-cmd.dat.v6(5) and trace-cmd.dat.v7(5) pages):
// version 6 is one header after another up to a table of each CPU's data; version 7 is a chain of
// options sections that point at the other sections, some of them compressed.
#include "read/kernel_trace_layout.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "read/kernel_trace.hpp"

// The options libtracecmd acts on, by their ids in the file.
enum TraceCmdOption : uint16_t {
    // Besides being an option, id 0 is the id an options section carries in its header, so
    // check_version_7 passes OPTION_DONE to check_section. In version 6 it is a bare end mark with
    // no size after it.
    OPTION_DONE = 0,
    OPTION_DATE = 1,
    OPTION_CPUSTAT = 2,
    // This value is also the id of the section a version-7 buffer option points at, which is how
    // check_buffer_option can hand it to check_section.
    OPTION_BUFFER = 3,
    OPTION_TRACECLOCK = 4,
    OPTION_UNAME = 5,
    OPTION_HOOK = 6,
    OPTION_OFFSET = 7,
    OPTION_CPUCOUNT = 8,
    OPTION_VERSION = 9,
    OPTION_PROCMAPS = 10,
    OPTION_TIME_SHIFT = 12,
    OPTION_GUEST = 13,
    OPTION_STRINGS = 15,
    // check_options treats the ids from this one up to OPTION_CMDLINES, 16 to 21, as a range: in
    // version 7 each of them holds the offset of a section with the same id. The ids in between
    // have no name here but are checked too, so the order of the values matters.
    OPTION_HEADER_INFO = 16,
    OPTION_CMDLINES = 21,
    OPTION_BUFFER_TEXT = 22,
};

// The widths are 2 + 2 + 4 + 8 bytes, so the flags lie at offset 2 and the size at offset 8, where
// check_section reads them. The description at offset 4 is not read. The size counts only what
// follows these 16 bytes.
#define SECTION_HEADER_SIZE 16u       // id, flags, description, size
#define SECTION_COMPRESSED 1u
#define OPTIONS_SECTIONS_MAX 64       // trace-cmd writes two or three
#define OPTION_TEXT_MAX (1u << 20)    // a string option: cpu stats, uname, a version

// State that one walk carries from check to check. Each take_ function reads at `at` and moves it
// only on success, after the bytes were found to fit, so `at` does not pass file_size and
// file_size - at cannot wrap. The byte order, long size and page size come from the file's header
// and must be set before either version's walk starts. check_buffer_option narrows a copy to one
// option by lowering file_size.
struct LayoutCursor {
    int fd;
    uint64_t file_size;
    uint64_t at;                   // where the next take reads
    bool big_endian;               // of the numbers in the file
    uint32_t long_size;            // 4 or 8: the width of a page's commit field
    uint64_t page_size;            // of the ring buffer's pages
    uint32_t cpus;                 // the CPU count that sizes the version-6 CPU table
    bool top_buffer;               // version 7: the top instance's event data was found
    bool trace_clock;              // a TRACECLOCK option: version 6 repeats the clock after the
                                   // CPU table
    KernelTraceLayout *layout;     // how much event data each CPU of the top instance has
    std::string fault;             // the first thing that does not fit
};

// Returns false so that a check can report and give up in one statement. An outer check may call
// it again with a more general message, for example check_block after number_at failed; the first
// call wins, so the message from closest to the problem is the one reported.
static bool fail(LayoutCursor *cursor, const std::string &fault)
{
    if (cursor->fault.empty())
        cursor->fault = fault;
    return false;
}

// The test subtracts because offset and size come from the file and their sum can wrap. In a file
// of 1000 bytes, offset 900 with size 2^64 - 1 would add up to 899 and seem to fit; here the size
// is compared with the 100 bytes left. The first half of the test keeps the subtraction from going
// below zero.
static bool fits(const LayoutCursor &cursor, uint64_t offset, uint64_t size)
{
    return offset <= cursor.file_size && size <= cursor.file_size - offset;
}

// All reads of the file come through here. It uses pread, so the descriptor's own position stays
// where the caller had it, and offsets may be visited in any order.
static bool read_at(LayoutCursor *cursor, uint64_t offset, void *out, size_t size,
                    const char *what)
{
    if (!fits(*cursor, offset, size))
        return fail(cursor, std::string("it ends inside ") + what + " (truncated?)");
    auto *bytes = static_cast<char *>(out);
    size_t done = 0;
    // pread may return fewer bytes than asked, so the rest is asked for again. A return of 0 is
    // possible even after the fit test, if the file shrank since its size was taken, and has to
    // end the loop, which would otherwise not advance.
    while (done < size) {
        ssize_t got = pread(cursor->fd, bytes + done, size - done,
                            static_cast<off_t>(offset + done));
        if (got <= 0)
            return fail(cursor, std::string("it ends inside ") + what + " (truncated?)");
        done += static_cast<size_t>(got);
    }
    return true;
}

// Builds the value from its most significant byte down, so the host's byte order plays no part.
// The bytes 10 02 (hex) give 0x0210 in a little-endian file, where k runs 1, 0, and 0x1002 in a
// big-endian one, where k runs 0, 1.
static uint64_t decode(const LayoutCursor &cursor, const unsigned char *bytes, size_t size)
{
    uint64_t value = 0;
    for (size_t i = 0; i < size; i++) {
        size_t k = cursor.big_endian ? i : size - 1 - i;
        value = value << 8 | bytes[k];
    }
    return value;
}

// Reads a number without moving the cursor, for offsets that options and tables point at. The size
// must be at most 8, the room in `bytes`; callers pass constants or long_size, which is checked to
// be 4 or 8 before the walk. On failure *value is left as it was.
static bool number_at(LayoutCursor *cursor, uint64_t offset, size_t size, uint64_t *value,
                      const char *what)
{
    unsigned char bytes[8];
    if (!read_at(cursor, offset, bytes, size, what))
        return false;
    *value = decode(*cursor, bytes, size);
    return true;
}

// Reads the number at the cursor and steps over it. A failed read leaves the cursor in place.
static bool take_number(LayoutCursor *cursor, size_t size, uint64_t *value, const char *what)
{
    if (!number_at(cursor, cursor->at, size, value, what))
        return false;
    cursor->at += size;
    return true;
}

// Steps over data whose content is not looked at. The size is tested before it is added, so a huge
// one from the file can neither wrap `at` nor push it past the end.
static bool skip(LayoutCursor *cursor, uint64_t size, const char *what)
{
    if (!fits(*cursor, cursor->at, size))
        return fail(cursor, std::string(what) + " runs past the end of the file (truncated?)");
    cursor->at += size;
    return true;
}

// A block of data led by its size, `width` bytes wide.
static bool skip_sized(LayoutCursor *cursor, size_t width, const char *what)
{
    uint64_t size = 0;
    return take_number(cursor, width, &size, what) && skip(cursor, size, what);
}

// A NUL-terminated string of at most `most` bytes before its NUL.
static bool take_string(LayoutCursor *cursor, size_t most, std::string *text, const char *what)
{
    text->clear();
    for (;;) {
        char c = 0;
        if (!read_at(cursor, cursor->at, &c, 1, what))
            return false;
        cursor->at++;
        if (c == '\0')
            return true;
        // The NUL is looked for before the length, so a string of exactly `most` bytes passes.
        // With most = 8, eight characters and a NUL are taken, and a ninth character fails. The
        // limit also bounds how far a file without NULs is read.
        if (text->size() == most)
            return fail(cursor, std::string(what) + " is not a string of at most "
                                    + std::to_string(most) + " bytes");
        text->push_back(c);
    }
}

// Compares `size` bytes including the literal's NUL where the caller counts it: "header_page" has
// 11 letters and is passed as 12. The size must not exceed the 16 bytes of the buffer. The cursor
// moves only on a match.
static bool take_literal(LayoutCursor *cursor, const char *literal, size_t size, const char *what)
{
    char bytes[16];
    if (!read_at(cursor, cursor->at, bytes, size, what))
        return false;
    if (memcmp(bytes, literal, size) != 0)
        return fail(cursor, std::string("no ") + what + " where the file version puts it");
    cursor->at += size;
    return true;
}

// A count of entries of at least `entry_size` bytes each that must all lie in the rest of the
// file.
static bool take_count(LayoutCursor *cursor, size_t size, uint64_t entry_size, uint64_t *count,
                       const char *what)
{
    if (!take_number(cursor, size, count, what))
        return false;
    // Dividing the room avoids a product that could wrap. With 100 bytes left and entries of 20, a
    // count of 5 passes and 6 fails. Loops over the count are thereby bounded by the file's size,
    // whatever number the file gives. entry_size must not be 0.
    if (*count > (cursor->file_size - cursor->at) / entry_size)
        return fail(cursor, std::string(what) + " of " + std::to_string(*count)
                                + " more than the rest of the file holds");
    return true;
}

// A block of compressed data: its compressed and unpacked sizes lead it.
static bool check_block(LayoutCursor *cursor, uint64_t offset, uint64_t room, const char *what)
{
    // `room` is what the enclosing section or CPU data has left from offset on, including the 8
    // bytes of the two sizes. With a room of 100, at most 92 packed bytes pass. Nothing is
    // unpacked here: the unpacked size is the one the file claims, and it is held to the limit
    // because a reader allocates by it.
    uint64_t packed = 0;
    uint64_t unpacked = 0;
    if (room < 8 || !number_at(cursor, offset, 4, &packed, what)
        || !number_at(cursor, offset + 4, 4, &unpacked, what))
        return fail(cursor, std::string("it ends inside ") + what + " (truncated?)");
    if (packed > room - 8)
        return fail(cursor, std::string(what) + " runs past its end (truncated?)");
    if (unpacked > KERNEL_TRACE_BLOCK_MAX)
        return fail(cursor, std::string(what) + " unpacks to " + std::to_string(unpacked)
                                + " bytes, more than the "
                                + std::to_string(KERNEL_TRACE_BLOCK_MAX) + " the reader takes");
    return true;
}

// A section's header at offset: its id and that it fits the file. Returns its size and flags.
static bool check_section(LayoutCursor *cursor, uint64_t offset, uint64_t id, uint64_t *size,
                          uint64_t *flags)
{
    // The first read shows that offset lies within the file, so the small sums after it cannot
    // wrap even when an option gave a wild offset. Only then is the size from the header used.
    uint64_t found = 0;
    if (!number_at(cursor, offset, 2, &found, "a section header")
        || !number_at(cursor, offset + 2, 2, flags, "a section header")
        || !number_at(cursor, offset + 8, 8, size, "a section header"))
        return false;
    if (found != id)
        return fail(cursor, "the section at byte " + std::to_string(offset) + " is not the one its "
                                "option points at");
    if (!fits(*cursor, offset + SECTION_HEADER_SIZE, *size))
        return fail(cursor, "the section at byte " + std::to_string(offset)
                                + " runs past the end of the file (truncated?)");
    // The section's size becomes the room of the block, so the packed data must end inside the
    // section and not just inside the file.
    if ((*flags & SECTION_COMPRESSED) != 0)
        return check_block(cursor, offset + SECTION_HEADER_SIZE, *size, "a compressed section");
    return true;
}

// Both limits matter to the callers: a count of 0 would leave nothing to read, and the upper limit
// bounds the CPU tables and the `seen` list.
static bool check_cpu_count(LayoutCursor *cursor, uint64_t cpus)
{
    if (cpus == 0 || cpus > KERNEL_TRACE_CPUS_MAX)
        return fail(cursor, std::to_string(cpus) + " CPUs, not 1 to "
                                + std::to_string(KERNEL_TRACE_CPUS_MAX));
    return true;
}

// The ring buffer's pages of uncompressed event data: a timestamp, then the commit (the bytes of
// events that follow, in the low 27 bits), which libtraceevent walks without comparing it with the
// page.
static bool check_pages(LayoutCursor *cursor, uint64_t cpu, uint64_t offset, uint64_t size)
{
    // A page header is the 8-byte timestamp and a commit of long_size bytes. With pages of 4096
    // and a long size of 8 it takes 16 bytes, and the commit may be at most 4080.
    const uint64_t header = 8 + cursor->long_size;
    // The caller has shown that the whole range fits the file, so the sums do not wrap and the
    // reads below stay in the file. The step must not be 0, which the header check ensures by
    // refusing page sizes under 1024.
    for (uint64_t page = offset; page < offset + size; page += cursor->page_size) {
        uint64_t commit = 0;
        // The last page may be shorter than the others, so its commit is held against the bytes
        // that are really left. For 5000 bytes in pages of 4096, the second page has a room of
        // 904.
        const uint64_t room = std::min(cursor->page_size, offset + size - page);
        if (room < header)
            return fail(cursor, "the event data of CPU " + std::to_string(cpu)
                                    + " ends inside a page header");
        number_at(cursor, page + 8, cursor->long_size, &commit, "a page header");
        // The mask drops the bits above the low 27, which are not part of the length. A flag set
        // there would otherwise make a good page look far too large.
        if ((commit & ((1u << 27) - 1)) > room - header)
            return fail(cursor, "a page of CPU " + std::to_string(cpu) + " at byte "
                                    + std::to_string(page) + " holds more than a page");
    }
    return true;
}

// Grows the list as CPUs turn up, in whatever order the table names them, and CPUs passed over get
// 0. CPUs without data are not noted, so the list can be shorter than the CPU count: if only CPU 2
// has data, it holds three entries.
static void note_cpu_bytes(LayoutCursor *cursor, uint64_t cpu, uint64_t bytes)
{
    std::vector<uint64_t> &cpu_bytes = cursor->layout->cpu_bytes;
    if (cpu_bytes.size() <= cpu)
        cpu_bytes.resize(cpu + 1, 0);
    cpu_bytes[cpu] = bytes;
}

// One CPU's event data: where the table says it lies, and in a compressed file its chunks. The
// size of the top instance's (top) is noted.
static bool check_cpu_data(LayoutCursor *cursor, uint64_t cpu, uint64_t offset, uint64_t size,
                           bool compressed, bool top)
{
    // An idle CPU has no data, so its offset is not looked at and no size is noted for it.
    if (size == 0)
        return true;
    if (!fits(*cursor, offset, size))
        return fail(cursor, "the event data of CPU " + std::to_string(cpu)
                                + " runs past the end of the file (truncated?)");
    if (!compressed) {
        if (top)
            note_cpu_bytes(cursor, cpu, size);
        return check_pages(cursor, cpu, offset, size);
    }
    // The size counts the chunks, not the count of them before them.
    uint64_t chunks = 0;
    // The size leaves out the 4-byte chunk count, so 4 more bytes must fit. The addition cannot
    // wrap because the size alone was found to fit above.
    if (!fits(*cursor, offset, size + 4)
        || !number_at(cursor, offset, 4, &chunks, "compressed event data"))
        return fail(cursor, "the event data of CPU " + std::to_string(cpu)
                                + " runs past the end of the file (truncated?)");
    uint64_t at = offset + 4;
    const uint64_t end = at + size;
    // Each chunk takes at least the 8 bytes of its two sizes, so 40 bytes can hold at most 5. This
    // rejects a wild count before the loop begins.
    if (chunks > (end - at) / 8)
        return fail(cursor, "the event data of CPU " + std::to_string(cpu) + " counts more "
                                "chunks than it holds");
    uint64_t unpacked_size = 0;
    // Each chunk gets the rest of this CPU's data as its room, and so cannot reach into the next
    // CPU's. With 40 bytes, a first chunk of 12 packed bytes takes 20 and leaves 20 for the
    // second.
    for (uint64_t i = 0; i < chunks; i++) {
        if (!check_block(cursor, at, end - at, "a chunk of event data"))
            return false;
        uint64_t packed = 0;
        uint64_t unpacked = 0;
        // check_block has just read the same two numbers, so these reads are not tested again.
        number_at(cursor, at, 4, &packed, "a chunk of event data");
        number_at(cursor, at + 4, 4, &unpacked, "a chunk of event data");
        unpacked_size += unpacked;
        at += 8 + packed;
    }
    // The noted size is the sum of the unpacked chunks, so that compressed and uncompressed files
    // give the reader the same measure. It is noted only once every chunk has passed.
    if (top)
        note_cpu_bytes(cursor, cpu, unpacked_size);
    return true;
}

// The data of a string option must hold its NUL: libtracecmd reads it as a C string.
static bool check_text_option(LayoutCursor *cursor, uint64_t offset, uint64_t size)
{
    // The size is tested before the string is allocated, so that a wrong one cannot ask for
    // gigabytes. An empty option is refused as it has no room for a NUL.
    if (size == 0 || size > OPTION_TEXT_MAX)
        return fail(cursor, "a text option of " + std::to_string(size) + " bytes");
    std::string data(size, '\0');
    if (!read_at(cursor, offset, &data[0], size, "an option"))
        return false;
    if (data.find('\0') == std::string::npos)
        return fail(cursor, "a text option without its terminating NUL");
    return true;
}

// A BUFFER option: an instance's data. Version 7 adds its clock, page size and CPU table.
static bool check_buffer_option(LayoutCursor *cursor, uint16_t id, uint64_t offset, uint64_t size,
                                bool sections)
{
    // The copy ends where the option ends, so reads through it cannot run on into the next option
    // even where the file goes on. Faults land in the copy and have to be handed to the real
    // cursor. The data the option points at lies elsewhere in the file and is therefore checked
    // through `cursor`.
    LayoutCursor option = *cursor;
    option.file_size = offset + size;
    option.at = offset;
    uint64_t data_offset = 0;
    std::string name;
    std::string clock;
    bool whole = take_number(&option, 8, &data_offset, "a buffer option")
                 && take_string(&option, 4096, &name, "a buffer option's instance name");
    if (whole && sections)
        whole = take_string(&option, 4096, &clock, "a buffer option's trace clock");
    if (!whole)
        return fail(cursor, option.fault);
    // Version 7 points at a section, so its header has to fit as well; in version 6 only the
    // offset itself is tested.
    if (!fits(*cursor, data_offset, sections ? SECTION_HEADER_SIZE : 0))
        return fail(cursor, "a buffer option points past the end of the file (truncated?)");
    if (!sections)
        return true;
    // An empty name means the top instance. Text data there leaves no events to report on, so the
    // file is refused; a named instance with text is passed over.
    if (id == OPTION_BUFFER_TEXT) {
        if (name.empty())
            return fail(cursor, "a latency trace, which holds no events");
        return true;
    }
    uint64_t section_size = 0;
    uint64_t flags = 0;
    if (!check_section(cursor, data_offset, OPTION_BUFFER, &section_size, &flags))
        return false;
    uint64_t page_size = 0;
    uint64_t cpus = 0;
    // A row of the table is 4 + 8 + 8 = 20 bytes, for the CPU, its offset and its size. take_count
    // measures against the end of the option, which is why the reads in the loop below need no
    // test of their own.
    if (!take_number(&option, 4, &page_size, "a buffer option")
        || !take_count(&option, 4, 20, &cpus, "a buffer option's CPU count"))
        return fail(cursor, option.fault);
    if (!check_cpu_count(cursor, cpus))
        return false;
    std::vector<bool> seen(KERNEL_TRACE_CPUS_MAX, false);
    for (uint64_t i = 0; i < cpus; i++) {
        uint64_t cpu = 0;
        uint64_t cpu_offset = 0;
        uint64_t cpu_size = 0;
        take_number(&option, 4, &cpu, "a CPU table");
        take_number(&option, 8, &cpu_offset, "a CPU table");
        take_number(&option, 8, &cpu_size, "a CPU table");
        // The range is tested first because `seen` has just KERNEL_TRACE_CPUS_MAX entries. A CPU
        // named twice would replace the size noted for it before.
        if (cpu >= KERNEL_TRACE_CPUS_MAX || seen[cpu])
            return fail(cursor, "the CPU table names CPU " + std::to_string(cpu)
                                    + (cpu < KERNEL_TRACE_CPUS_MAX ? " twice" : ""));
        seen[cpu] = true;
        if (!check_cpu_data(cursor, cpu, cpu_offset, cpu_size,
                            (flags & SECTION_COMPRESSED) != 0, name.empty()))
            return false;
    }
    // Set only after the whole table has passed. check_version_7 refuses a file in which no buffer
    // option got this far for the top instance.
    if (name.empty())
        cursor->top_buffer = true;
    return true;
}

// The options from cursor->at up to their DONE (version 6: an id of 0; version 7: the DONE option,
// whose offset of the next options section it returns in *next).
static bool check_options(LayoutCursor *cursor, uint64_t end, bool sections, uint64_t *next)
{
    *next = 0;
    for (;;) {
        uint64_t id = 0;
        uint64_t size = 0;
        // `end` is the end of the section in version 7 and the end of the file in version 6. It
        // needs its own test, as the reads themselves stop only at the end of the file.
        if (cursor->at + 2 > end)
            return fail(cursor, "the options run past their end (truncated?)");
        take_number(cursor, 2, &id, "an option");
        // In version 6 the end mark is these 2 bytes alone. Reading a size after it would take 4
        // bytes of the CPU table that follows.
        if (!sections && id == OPTION_DONE)
            return true;
        if (cursor->at + 4 > end || !take_number(cursor, 4, &size, "an option"))
            return fail(cursor, "the options run past their end (truncated?)");
        const uint64_t data = cursor->at;
        if (size > end - data)
            return fail(cursor, "an option of " + std::to_string(size)
                                    + " bytes runs past the end of its options (truncated?)");
        // The cursor moves on to the next option before this one is looked at. The cases therefore
        // read at `data`, and an option with more bytes than its case reads is still stepped over
        // whole.
        cursor->at += size;
        bool good = true;
        uint64_t value = 0;
        switch (id) {
        // Only version 7 gets here, since version 6 returned above. An offset of 0 in *next ends
        // the chain of options sections.
        case OPTION_DONE:
            if (size < 8)
                return fail(cursor, "an options section without the offset of the next");
            return number_at(cursor, data, 8, next, "an option");
        case OPTION_TRACECLOCK:
            cursor->trace_clock = true;
            good = check_text_option(cursor, data, size);
            break;
        case OPTION_DATE:
        case OPTION_CPUSTAT:
        case OPTION_UNAME:
        case OPTION_OFFSET:
        case OPTION_VERSION:
            good = check_text_option(cursor, data, size);
            break;
        case OPTION_HOOK:
        case OPTION_PROCMAPS:
        case OPTION_TIME_SHIFT:
        case OPTION_GUEST:
            return fail(cursor, "option " + std::to_string(id) + " of trace-cmd (event hooks, "
                                "process maps or host-guest timing), which the reader does not "
                                "take");
        case OPTION_CPUCOUNT:
            if (size < 4)
                return fail(cursor, "a CPU count option of " + std::to_string(size) + " bytes");
            number_at(cursor, data, 4, &value, "an option");
            good = check_cpu_count(cursor, value);
            // Replaces the count from the version-6 header, and so decides how many rows
            // check_version_6 reads from the CPU table.
            cursor->cpus = static_cast<uint32_t>(value);
            break;
        case OPTION_BUFFER:
        case OPTION_BUFFER_TEXT:
            good = check_buffer_option(cursor, static_cast<uint16_t>(id), data, size, sections);
            break;
        default:
            // Here the option holds the offset of a section, whose header must carry the option's
            // own id. Other unknown options are stepped over by their size.
            if (sections && id >= OPTION_HEADER_INFO && id <= OPTION_CMDLINES && size >= 8) {
                uint64_t section_size = 0;
                uint64_t flags = 0;
                good = number_at(cursor, data, 8, &value, "an option")
                       && check_section(cursor, value, id, &section_size, &flags);
            }
            break;
        }
        if (!good)
            return false;
    }
}

// Follows the fixed order of the version-6 headers. Each part is found only by stepping over the
// one before it, so none can be left out or moved.
static bool check_version_6(LayoutCursor *cursor)
{
    uint64_t count = 0;
    std::string name;
    // A format is led by an 8-byte size, hence at least 8 bytes each. An event system takes at
    // least 5, the NUL of its name and a 4-byte count of formats.
    if (!take_literal(cursor, "header_page", 12, "header_page")
        || !skip_sized(cursor, 8, "header_page")
        || !take_literal(cursor, "header_event", 13, "header_event")
        || !skip_sized(cursor, 8, "header_event")
        || !take_count(cursor, 4, 8, &count, "a count of ftrace formats"))
        return false;
    for (uint64_t i = 0; i < count; i++)
        if (!skip_sized(cursor, 8, "an ftrace format"))
            return false;
    uint64_t systems = 0;
    if (!take_count(cursor, 4, 5, &systems, "a count of event systems"))
        return false;
    for (uint64_t i = 0; i < systems; i++) {
        if (!take_string(cursor, 4096, &name, "an event system's name")
            || !take_count(cursor, 4, 8, &count, "a count of event formats"))
            return false;
        for (uint64_t k = 0; k < count; k++)
            if (!skip_sized(cursor, 8, "an event format"))
                return false;
    }
    uint64_t cpus = 0;
    if (!skip_sized(cursor, 4, "kallsyms") || !skip_sized(cursor, 4, "the printk formats")
        || !skip_sized(cursor, 8, "the command lines")
        || !take_number(cursor, 4, &cpus, "the CPU count") || !check_cpu_count(cursor, cpus))
        return false;
    cursor->cpus = static_cast<uint32_t>(cpus);
    char kind[10];
    // Looks at the next 10 bytes without moving the cursor, because the options are optional here.
    // If they are present, the walk goes through them and looks again at what follows, which must
    // then be the CPU table.
    if (!read_at(cursor, cursor->at, kind, sizeof kind, "the CPU table"))
        return false;
    if (memcmp(kind, "options  ", sizeof kind) == 0) {
        cursor->at += sizeof kind;
        uint64_t next = 0;
        if (!check_options(cursor, cursor->file_size, false, &next)
            || !read_at(cursor, cursor->at, kind, sizeof kind, "the CPU table"))
            return false;
    }
    if (memcmp(kind, "latency  ", sizeof kind) == 0)
        return fail(cursor, "a latency trace, which holds no events");
    if (!take_literal(cursor, "flyrecord", sizeof kind, "CPU table"))
        return false;
    // The version-6 table has no CPU ids: the row's position is the CPU. Its data is uncompressed
    // and belongs to the top instance.
    for (uint64_t cpu = 0; cpu < cursor->cpus; cpu++) {
        uint64_t offset = 0;
        uint64_t size = 0;
        if (!take_number(cursor, 8, &offset, "the CPU table")
            || !take_number(cursor, 8, &size, "the CPU table")
            || !check_cpu_data(cursor, cpu, offset, size, false, true))
            return false;
    }
    if (cursor->trace_clock)
        return skip_sized(cursor, 8, "the trace clock after the CPU table");
    return true;
}

// Two passes over the sections: first in file order, then along the chain of options, which is how
// the event data is reached. An options offset of 0 skips the chain and ends in the fault for
// missing event data.
static bool check_version_7(LayoutCursor *cursor)
{
    std::string name;
    std::string version;
    uint64_t options = 0;
    if (!take_string(cursor, 64, &name, "the compression's name")
        || !take_string(cursor, 64, &version, "the compression's version")
        || !take_number(cursor, 8, &options, "the offset of the options"))
        return false;
    // libtracecmd first walks every section one after the other for the strings that name them.
    uint64_t at = cursor->at;
    while (at + SECTION_HEADER_SIZE <= cursor->file_size) {
        uint64_t id = 0;
        uint64_t size = 0;
        uint64_t flags = 0;
        number_at(cursor, at, 2, &id, "a section header");
        // The id passed in is the one just read, so the comparison in check_section holds and only
        // the size and any compressed block are tested. Each round moves on by at least the 16
        // bytes of the header, so the loop ends. Fewer than 16 bytes left at the end of the file
        // are ignored.
        if (!check_section(cursor, at, id, &size, &flags))
            return false;
        at += SECTION_HEADER_SIZE + size;
    }
    std::vector<uint64_t> visited;
    while (options != 0) {
        // An offset seen before would lead round for ever, so it is a fault, and so is a 65th
        // section.
        if (visited.size() == OPTIONS_SECTIONS_MAX
            || std::find(visited.begin(), visited.end(), options) != visited.end())
            return fail(cursor, "its options sections run in a loop");
        visited.push_back(options);
        uint64_t size = 0;
        uint64_t flags = 0;
        if (!check_section(cursor, options, OPTION_DONE, &size, &flags))
            return false;
        if ((flags & SECTION_COMPRESSED) != 0)
            return fail(cursor, "a compressed options section, which trace-cmd never writes");
        cursor->at = options + SECTION_HEADER_SIZE;
        // `options` is both the section being walked and the place for the offset of the next.
        // That works because its value is already in `visited` and in cursor->at before
        // check_options sets it to 0.
        if (!check_options(cursor, cursor->at + size, true, &options))
            return false;
    }
    if (!cursor->top_buffer)
        return fail(cursor, "it holds no event data");
    return true;
}

// Reads the part of the header both versions share, then leaves the rest to the walk of the
// version. *layout is filled in on the way, so after a failure it may hold part of the sizes.
int32_t kernel_trace_check_layout(int fd, std::string *error, KernelTraceLayout *layout)
{
    *layout = KernelTraceLayout{};
    // The walk rests on a known size and on reads at any offset, which a pipe or a device does not
    // give.
    struct stat file;
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        *error = "not a regular file";
        return -1;
    }
    LayoutCursor cursor{};
    cursor.fd = fd;
    cursor.layout = layout;
    cursor.file_size = static_cast<uint64_t>(file.st_size);
    std::string version;
    char magic[10];
    unsigned char endian_long[2];
    uint64_t page_size = 0;
    // Anything else is no trace-cmd file at all, which the caller words.
    if (!read_at(&cursor, 0, magic, sizeof magic, "its magic")
        || memcmp(magic, "\x17\x08\x44tracing", sizeof magic) != 0) {
        error->clear();
        return -1;
    }
    cursor.at = sizeof magic;
    bool good = take_string(&cursor, 8, &version, "its version")
                && read_at(&cursor, cursor.at, endian_long, 2, "its header");
    if (good) {
        cursor.at += 2;
        // The byte order has to be set before the page size is taken, the first number that
        // depends on it.
        cursor.big_endian = endian_long[0] != 0;
        cursor.long_size = endian_long[1];
        good = take_number(&cursor, 4, &page_size, "its header");
        cursor.page_size = page_size;
        layout->page_size = page_size;
    }
    // These limits must hold before the walk: number_at has room for 8 bytes, and check_pages
    // steps by the page size. A power of two shares no bit with the number below it: 4096 & 4095
    // is 0, while 5000 & 4999 is 4992.
    if (good && (endian_long[0] > 1 || (endian_long[1] != 4 && endian_long[1] != 8)
                 || page_size < 1024 || page_size > (1u << 20)
                 || (page_size & (page_size - 1)) != 0))
        good = fail(&cursor, "a header that is not trace-cmd's");
    if (good && version == "6")
        good = check_version_6(&cursor);
    else if (good && version == "7")
        good = check_version_7(&cursor);
    else if (good)
        good = fail(&cursor, "file version " + version + ", not 6 or 7");
    if (good)
        return 0;
    *error = cursor.fault;
    return -1;
}
