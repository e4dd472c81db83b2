#pragma once

#include <cstdint>
#include <cstdio>

#include "program_facts.hpp"

// The temporary file beside it that the save renames into place: the file name, a dot and six
// letters or digits, like mkstemp's names.
#define TRACE_TMP_NAME_SIZE sizeof(TRACE_FILE_NAME ".XXXXXX")

struct TraceHandle {
    uint8_t *p;                    // trace buffer of TRACE_MEM_SIZE bytes, or null
    int32_t p_index;               // bytes of text in the buffer; where the next line goes
    int32_t fd;                    // file made ready by trace_jitter_prepare, or -1
    FILE *pFile;                   // stream of the last trace_jitter_save
    char tmp_name[TRACE_TMP_NAME_SIZE]; // the temporary fd writes; empty: fd rewrites the file
};

// All times in microseconds. A minimum of 1 with a maximum of 0 means no sample yet: after any
// sample the minimum is at most the maximum.
struct TraceJitter {
    uint64_t timestamp_us;         // cleared by t_jitter_init, never set afterwards
    uint64_t timestamp_us_last;    // time of the previous sample given to t_jitter_stat
    int32_t time_jitter_now_trace; // latest jitter sample
    int32_t time_jitter_now;       // |time_jitter_min| + time_jitter_max
    int32_t time_jitter_max;       // largest jitter sample so far
    int32_t time_jitter_min;       // smallest jitter sample so far
    int32_t time_exec_begin;       // low 32 bits of the time the measured work began
    int32_t time_exec_now;         // latest execution time
    int32_t time_exec_max;         // largest execution time so far
    int32_t time_exec_min;         // smallest execution time so far
    int8_t skip;                   // samples t_jitter_stat still has to ignore
};

int32_t t_jitter_init(TraceJitter *pJitter);
int32_t t_jitter_deinit(TraceJitter *pJitter);
int32_t t_jitter_begin(TraceJitter *pJitter, uint64_t now_us);
int32_t t_jitter_end(TraceJitter *pJitter, uint64_t now_us);
int32_t t_jitter_stat(TraceJitter *pJitter, uint64_t now_us, uint64_t period_us);

// 0, or -1 when the buffer cannot be allocated (p stays null). No file is made ready yet.
int32_t trace_init(TraceHandle *pTrace);
int32_t trace_deinit(TraceHandle *pTrace);
// Writes one trace line, the same bytes as "%lu, %d, %d, %d, %d, %d, %d\n" of the timestamp and
// the record's exec now, max, min and jitter now, max, min, to `line`, which has room for
// TRACE_LINE_MAX characters. Returns the number of characters; no zero byte is added.
int32_t trace_jitter_format(char *line, uint64_t timestamp_us, const TraceJitter *pJitter);
// Appends the line of trace_jitter_format with the time of clk_now_us(), followed by a zero byte
// that the next line overwrites. Returns 0, or -1 once the trace is full (or there is no buffer); a
// trace that is already full is not written to again.
int32_t trace_jitter_flush(TraceHandle *pTrace, TraceJitter *pJitter);
// Makes the file the save will write ready, so that a directory the trace cannot be saved in is
// found before the run. First names, one "[WARN] " line each, the temporaries an unfinished save
// left beside TRACE_FILE_NAME, and leaves them. Then creates the temporary beside TRACE_FILE_NAME
// with mode 0666 (the umask and a default ACL apply as to a plain create); where the directory
// refuses new files, opens an existing writable TRACE_FILE_NAME instead, which is not changed
// until the save. Returns 0, or -1 after the save's "[ERROR] " line.
int32_t trace_jitter_prepare(TraceHandle *pTrace);
// Writes the trace to the file trace_jitter_prepare made ready (preparing it first if that was not
// called), syncs it and renames it over TRACE_FILE_NAME, then syncs the directory. A replaced
// file's permission bits, and where this process may give them its owner and group, pass on.
// Rewritten in place, the file is truncated, written and synced. Returns 0, or -1 after an
// "[ERROR] " line naming the file and the system's error text; a temporary that holds the complete
// trace but could not be renamed is kept, and the line names it.
int32_t trace_jitter_save(TraceHandle *pTrace, TraceJitter *pJitter);
