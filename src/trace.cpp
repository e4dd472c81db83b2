#include "trace.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat_clock.hpp"

static_assert(TRACE_FULL_SIZE + TRACE_LINE_MAX + 1 <= TRACE_MEM_SIZE,
              "the line that crosses the limit must fit behind it");

static bool t_jitter_has_sample(int32_t min, int32_t max)
{
    return !(min == 1 && max == 0);
}

// The first sample sets both extremes; later ones widen them.
static void t_jitter_update_range(int32_t sample, int32_t *min, int32_t *max)
{
    if (!t_jitter_has_sample(*min, *max)) {
        *min = sample;
        *max = sample;
        return;
    }
    if (sample > *max)
        *max = sample;
    if (sample < *min)
        *min = sample;
}

int32_t t_jitter_init(TraceJitter *pJitter)
{
    *pJitter = TraceJitter{};
    pJitter->time_exec_min = 1;
    pJitter->time_jitter_min = 1;
    pJitter->skip = TRACE_JITTER_SKIP;
    return 0;
}

int32_t t_jitter_deinit(TraceJitter *pJitter)
{
    (void)pJitter;
    return 0;
}

int32_t t_jitter_begin(TraceJitter *pJitter, uint64_t now_us)
{
    pJitter->time_exec_begin = static_cast<int32_t>(static_cast<uint32_t>(now_us));
    return 0;
}

int32_t t_jitter_end(TraceJitter *pJitter, uint64_t now_us)
{
    // Wrap-around arithmetic on the low 32 bits stays right when they wrap between begin and end.
    int32_t exec_us = static_cast<int32_t>(static_cast<uint32_t>(now_us)
                                           - static_cast<uint32_t>(pJitter->time_exec_begin));
    pJitter->time_exec_now = exec_us;
    t_jitter_update_range(exec_us, &pJitter->time_exec_min, &pJitter->time_exec_max);
    return 0;
}

int32_t t_jitter_stat(TraceJitter *pJitter, uint64_t now_us, uint64_t period_us)
{
    if (pJitter->skip != 0) {
        pJitter->timestamp_us_last = now_us;
        pJitter->skip--;
        return 0;
    }
    int32_t jitter_us = static_cast<int32_t>(static_cast<uint32_t>(now_us)
                                             - static_cast<uint32_t>(period_us)
                                             - static_cast<uint32_t>(pJitter->timestamp_us_last));
    t_jitter_update_range(jitter_us, &pJitter->time_jitter_min, &pJitter->time_jitter_max);
    pJitter->time_jitter_now_trace = jitter_us;
    // In 32-bit wrap-around arithmetic like the samples: the magnitude of INT32_MIN and the sum of
    // two large extremes do not fit a signed 32-bit value.
    uint32_t jitter_min = static_cast<uint32_t>(pJitter->time_jitter_min);
    uint32_t jitter_min_magnitude = pJitter->time_jitter_min < 0 ? 0u - jitter_min : jitter_min;
    pJitter->time_jitter_now = static_cast<int32_t>(
        jitter_min_magnitude + static_cast<uint32_t>(pJitter->time_jitter_max));
    pJitter->timestamp_us_last = now_us;
    return 0;
}

int32_t trace_init(TraceHandle *pTrace)
{
    pTrace->p = static_cast<uint8_t *>(malloc(TRACE_MEM_SIZE));
    if (pTrace->p == nullptr)
        return -1;
    memset(pTrace->p, 0, TRACE_MEM_SIZE);
    return 0;
}

int32_t trace_deinit(TraceHandle *pTrace)
{
    free(pTrace->p);
    pTrace->p = nullptr;
    return 0;
}

int32_t trace_jitter_format(char *line, uint64_t timestamp_us, const TraceJitter *pJitter)
{
    // Without the printf machinery, which costs several times as much on the real-time thread.
    char *out = line;
    char *end = line + TRACE_LINE_MAX;
    const int32_t fields[] = {
        pJitter->time_exec_now,         pJitter->time_exec_max,   pJitter->time_exec_min,
        pJitter->time_jitter_now_trace, pJitter->time_jitter_max, pJitter->time_jitter_min,
    };
    out = std::to_chars(out, end, timestamp_us).ptr;
    for (int32_t field : fields) {
        *out++ = ',';
        *out++ = ' ';
        out = std::to_chars(out, end, field).ptr;
    }
    *out++ = '\n';
    return static_cast<int32_t>(out - line);
}

int32_t trace_jitter_flush(TraceHandle *pTrace, TraceJitter *pJitter)
{
    if (pTrace->p == nullptr || pTrace->p_index >= TRACE_FULL_SIZE)
        return -1;
    char *line = reinterpret_cast<char *>(pTrace->p) + pTrace->p_index;
    int32_t line_size = trace_jitter_format(line, clk_now_us(), pJitter);
    line[line_size] = '\0';
    pTrace->p_index += line_size;
    return pTrace->p_index >= TRACE_FULL_SIZE ? -1 : 0;
}

// Reports `err` for the save and removes the temporary file, if there is one yet.
static int32_t trace_save_failed(const char *tmp_name, int err)
{
    if (tmp_name != nullptr)
        unlink(tmp_name);
    printf("[ERROR] cannot save " TRACE_FILE_NAME ": %s\n", strerror(err));
    return -1;
}

// The same permissions as a file created by fopen(..., "w"): 0666 less the umask. Reading the
// umask means setting it; only this thread runs while the trace is saved.
static mode_t trace_file_mode(void)
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

int32_t trace_jitter_save(TraceHandle *pTrace, TraceJitter *pJitter)
{
    (void)pJitter;
    // Written beside the old file and renamed over it, so that a failed or interrupted save never
    // leaves a partial trace in place of a good one, and a symbolic link at the name is replaced
    // rather than written through.
    char tmp_name[] = TRACE_FILE_NAME ".XXXXXX";
    int fd = mkstemp(tmp_name);
    if (fd < 0)
        return trace_save_failed(nullptr, errno);
    if (fchmod(fd, trace_file_mode()) != 0 || (pTrace->pFile = fdopen(fd, "w")) == nullptr) {
        int err = errno;
        close(fd);
        return trace_save_failed(tmp_name, err);
    }
    size_t text_size = static_cast<size_t>(pTrace->p_index);
    bool written = (text_size == 0 || fwrite(pTrace->p, 1, text_size, pTrace->pFile) == text_size)
                   && fflush(pTrace->pFile) == 0 && fsync(fd) == 0;
    int err = errno;
    if (fclose(pTrace->pFile) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written)
        return trace_save_failed(tmp_name, err);
    if (rename(tmp_name, TRACE_FILE_NAME) != 0)
        return trace_save_failed(tmp_name, errno);
    return 0;
}
