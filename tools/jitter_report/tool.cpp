/*
 * Prints each message as a "%s" argument, so percent signs in it stay literal.
 */
#include "tool.hpp"

#include <cstdio>

void tool_error(const std::string &message)
{
    fprintf(stderr, TOOL_NAME ": %s\n", message.c_str());
}
