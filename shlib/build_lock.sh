# shellcheck shell=bash
# Sourced by the scripts that build into a folder a second invocation would build into too (run.sh's
# build-run, test.sh's build-test/<stage>, the static arm64 tree): two builds writing the same files
# at once break each other (ar: unable to copy file), so the second one waits for the first.

# build_lock DIR WHO: takes an exclusive lock on the build folder DIR (made if missing), waiting for
# the build that holds it and saying so on standard error under the name WHO. The lock's descriptor
# is left in BUILD_LOCK_FD; closing it (exec {BUILD_LOCK_FD}>&-) or the end of the shell releases
# the lock.
build_lock() {
    mkdir -p "$1"
    exec {BUILD_LOCK_FD}>>"$1/.build.lock"
    if ! flock -n "$BUILD_LOCK_FD"; then
        echo "$2: another build is using $1; waiting for it to finish" >&2
        flock "$BUILD_LOCK_FD"
        echo "$2: $1 is free; going on" >&2
    fi
}
