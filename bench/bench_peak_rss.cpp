// Runs a command and writes its peak resident memory to standard error. The kernel keeps a
// process's high-water mark across exec, so the command is started from this small process and not
// from a script's interpreter, whose own resident size would count.
#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fputs("usage: bench_peak_rss COMMAND [ARGUMENT...]\n", stderr);
        return 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        perror("bench_peak_rss: execvp");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        perror("bench_peak_rss");
        return 1;
    }
    fprintf(stderr, "peak RSS %ld KiB\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
