#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

// Appends printf-style text to *out, whatever its length.
void append_format(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_vformat(std::string *out, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when the byte there does
// not start one (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t utf8_sequence_length(std::string_view text, size_t i);

// Text such as a file name made safe for one line of a terminal: control characters (C0, DEL and
// C1), bytes that are not UTF-8 and the backslash itself are written as \xNN (a backslash as \\);
// printable UTF-8 stays as it is.
std::string text_printable(std::string_view text);
