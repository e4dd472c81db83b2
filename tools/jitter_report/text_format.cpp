/*
 * Formats into a stack buffer first, then again straight into the string when the text does not
 * fit.
 */
#include "text_format.hpp"

#include <cstdarg>
#include <cstdio>

void append_format(std::string *out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs this copy.
    va_copy(again, args);
    char buffer[256];
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    if (length > 0 && static_cast<size_t>(length) < sizeof buffer) {
        out->append(buffer, static_cast<size_t>(length));
    } else if (length > 0) {
        size_t start = out->size();
        // The extra byte takes the terminating NUL, which pop_back drops.
        out->resize(start + static_cast<size_t>(length) + 1);
        vsnprintf(&(*out)[start], static_cast<size_t>(length) + 1, format, again);
        out->pop_back();
    }
    va_end(again);
    va_end(args);
}
