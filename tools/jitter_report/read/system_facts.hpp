#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The file of the system a run measured, as spi_jitter_system writes it beside the trace.
#define SYSTEM_FACTS_FILE "system.txt"
// Ten facts take well under a kilobyte; a kernel command line may take up to a few.
#define SYSTEM_FACTS_SIZE_MAX 65536

// One "name value" line: the name of lower-case letters, digits and '-', the value the rest of
// the line after one space (any text).
struct SystemFact {
    std::string name;
    std::string value;
};

// Reads the facts of path in their order. Returns 0; or -1 with one line in *error (without the
// file's name): the file cannot be opened or read (errno's words), is larger than
// SYSTEM_FACTS_SIZE_MAX, or a line is no "name value" ("LINE: expected ...").
int32_t system_facts_read(const std::string &path, std::vector<SystemFact> *facts,
                          std::string *error);
