#include "output/report_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

int32_t report_write_file(const std::string &path, const std::string &text, std::string *error)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        *error = std::string("cannot open: ") + strerror(errno);
        return -1;
    }
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    int write_errno = errno;
    if (fclose(file) != 0 && written) {
        written = false;
        write_errno = errno;
    }
    if (!written) {
        *error = std::string("cannot write: ") + strerror(write_errno);
        return -1;
    }
    return 0;
}
