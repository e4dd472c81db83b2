#pragma once

#include <cstdint>
#include <string>

// Writes text to the file at path, replacing it. Returns 0, or -1 with the reason in *error.
int32_t report_write_file(const std::string &path, const std::string &text, std::string *error);
