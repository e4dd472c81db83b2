/*
 * Appends printf-style text to strings and makes arbitrary bytes printable. utf8_sequence_length
 * is the base: it measures and decodes one sequence and returns 0 for a malformed one.
 * text_printable then uses that length and code_point_is_unsafe to choose between copying and
 * escaping.
 */
#include "output/text_format.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

void append_vformat(std::string *out, const char *format, va_list args)
{
    // vasprintf() allocates a buffer of the needed size, so there is no truncation; it must be
    // released with free().
    char *text = nullptr;
    int length = vasprintf(&text, format, args);
    // On failure the pointer is left undefined and nothing was allocated.
    if (length < 0)
        return;
    out->append(text, static_cast<size_t>(length));
    free(text);
}

// A C variadic function for the printf format checks that its attribute gives every call.
void append_format(std::string *out, const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    append_vformat(out, format, args);
    va_end(args);
}

size_t utf8_sequence_length(std::string_view text, size_t i, uint32_t *code_point)
{
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // Set before validation, so a return of 0 leaves the lead byte here.
    if (code_point != nullptr)
        *code_point = lead;
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    uint32_t code = 0;
    uint32_t lowest = 0;
    // lowest is the smallest code point that needs this many bytes. For c3 a9 the lead gives 3,
    // and 3 << 6 | 0x29 is 0xe9.
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        code = lead & 0x1f;
        lowest = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        code = lead & 0x0f;
        lowest = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        code = lead & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < length)
        return 0;
    for (size_t k = 1; k < length; k++) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3f);
    }
    // Rejects overlong forms (c0 80 decodes to 0, below 0x80), values beyond Unicode and UTF-16
    // surrogates.
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    if (code_point != nullptr)
        *code_point = code;
    return length;
}

bool code_point_is_unsafe(uint32_t code_point)
{
    return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) || code_point == 0xfffe
           || code_point == 0xffff;
}

static void append_hex_escape(std::string *out, unsigned char c)
{
    append_format(out, "\\x%02x", c);
}

std::string text_printable(std::string_view text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t code_point = 0;
        size_t length = utf8_sequence_length(text, i, &code_point);
        if (length == 0) {
            append_hex_escape(&out, c);
            i++;
        } else if (code_point_is_unsafe(code_point)) {
            // Escapes the stored bytes, not the code point: U+0085 becomes \xc2\x85.
            for (size_t k = 0; k < length; k++)
                append_hex_escape(&out, static_cast<unsigned char>(text[i + k]));
            i += length;
        } else if (c == '\\') {
            // Doubled so that a backslash in the text cannot be mistaken for the start of an
            // escape.
            out += "\\\\";
            i++;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}
