#pragma once

#include <string>

// The record file: one line per event on the node, appended with write(2) so
// that every line is on disk even if the process ends abruptly.
int sim_record_open(const std::string &path);   // descriptor, or -1 (errno set)
void sim_record_write(int fd, const std::string &text);

// " = R" for a result, " = -1 ENAME" for a negative errno.
std::string sim_record_result(long result);

// Lower-case hex of len bytes, "-" for no buffer.
std::string sim_record_hex(const unsigned char *data, unsigned long len);
