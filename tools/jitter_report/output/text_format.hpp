#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends printf-style text to *out, whatever its length.
void append_format(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_vformat(std::string *out, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when the byte there does
// not start one (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF); the
// character's code point in *code_point when it is not null and the sequence is well formed.
size_t utf8_sequence_length(std::string_view text, size_t i, uint32_t *code_point = nullptr);

// Characters no output carries as they are: the controls a terminal acts on (C0, DEL and C1) and
// U+FFFE and U+FFFF, which XML 1.0 cannot hold.
bool code_point_is_unsafe(uint32_t code_point);

// Text such as a file name made safe for one line of a terminal and for every file the tool
// writes: unsafe characters (above), bytes that are not UTF-8 and the backslash itself are written
// as \xNN, byte by byte (a backslash as \\); printable UTF-8 stays as it is. Every label and file
// name the tool prints or writes goes through it, or, in JSON, through json_string.
std::string text_printable(std::string_view text);
