// A child for the tests of tests/support, built for the target so that it runs under the emulator
// of a cross build like every other built executable. Each argument is one step, done in order:
//   env NAME        writes "NAME=value" or "NAME unset" to standard output
//   fds             writes which of the descriptors 0, 1 and 2 were open at the start, as
//                   "fds 0 1 2", to standard output or, when that is closed, to standard error
//   cat             copies standard input to standard output
//   cwd             writes the working directory
//   err TEXT        writes TEXT to standard error
//   kill SIGNAL     ends itself with that signal number
//   exit STATUS     ends with that exit status
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    std::string open_fds = "fds";
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            open_fds += " " + std::to_string(fd);
    for (int i = 1; i < argc; i++) {
        std::string step = argv[i];
        const char *arg = i + 1 < argc ? argv[i + 1] : "";
        if (step == "env") {
            const char *value = std::getenv(arg);
            if (value != nullptr)
                std::printf("%s=%s\n", arg, value);
            else
                std::printf("%s unset\n", arg);
            i++;
        } else if (step == "fds") {
            std::fprintf(fcntl(1, F_GETFD) != -1 ? stdout : stderr, "%s\n", open_fds.c_str());
        } else if (step == "cat") {
            for (int c; (c = std::getchar()) != EOF;)
                std::putchar(c);
        } else if (step == "cwd") {
            char dir[PATH_MAX];
            std::printf("%s\n", getcwd(dir, sizeof dir) != nullptr ? dir : "?");
        } else if (step == "err") {
            std::fprintf(stderr, "%s\n", arg);
            i++;
        } else if (step == "kill") {
            std::fflush(nullptr);
            std::raise(std::atoi(arg));
            i++;
        } else if (step == "exit") {
            std::fflush(nullptr);
            std::exit(std::atoi(arg));
        } else {
            std::fprintf(stderr, "child_probe: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
