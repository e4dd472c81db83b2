// Runs a command as the unprivileged user nobody (uid and gid 65534, no supplementary groups), so
// that it has neither root's capabilities nor any real-time scheduling allowance. The guest's
// busybox cannot do this: its setpriv changes no ids, and its su needs a user database and a shell
// in between. Exec keeps the process id, so the caller signals the program itself.
#include <cstdio>

#include <grp.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "run_unprivileged: usage: run_unprivileged COMMAND [ARG...]\n");
        return 2;
    }
    const gid_t nobody_gid = 65534;
    const uid_t nobody_uid = 65534;
    // Group first: once the user id is dropped the group can no longer be changed.
    if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0) {
        perror("run_unprivileged: drop to nobody");
        return 2;
    }
    execv(argv[1], argv + 1);
    perror("run_unprivileged: execv");
    return 2;
}
