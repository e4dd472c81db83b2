#pragma once

#include <string>

// What every part of the tool says to its user in the same way: its name and exit statuses.
#define TOOL_NAME "jitter_report"
#define EXIT_WITHIN_LIMITS 0
#define EXIT_ERROR 1
#define EXIT_LIMIT_EXCEEDED 2

// Every error of the tool is one line on standard error, starting with the tool's name.
void tool_error(const std::string &message);
