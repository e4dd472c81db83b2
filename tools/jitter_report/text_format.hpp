#pragma once

#include <string>

// Appends printf-style text to *out, whatever its length.
void append_format(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

