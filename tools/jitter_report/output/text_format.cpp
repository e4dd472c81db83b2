#include "output/text_format.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

void append_vformat(std::string *out, const char *format, va_list args)
{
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

size_t utf8_sequence_length(std::string_view text, size_t i)
{
    unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    uint32_t code = 0;
    uint32_t lowest = 0;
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
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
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
        size_t length = utf8_sequence_length(text, i);
        // U+0080 to U+009F are the C1 controls, encoded as C2 80 to C2 9F.
        bool is_c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        if (length == 0 || c < 0x20 || c == 0x7f) {
            append_hex_escape(&out, c);
            i++;
        } else if (is_c1) {
            append_hex_escape(&out, c);
            append_hex_escape(&out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else if (c == '\\') {
            out += "\\\\";
            i++;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}
