# shellcheck shell=bash
# Sourced: the scripts' command lines. A script's help is its header comment, so that the text a
# reader finds at the top and the text --help prints cannot drift apart.

# script_help SCRIPT: prints SCRIPT's header comment (the comment lines after the first line, up to
# the first line that is not a comment) without the comment signs. Fails when standard output
# cannot take it (awk only warns), as the programs' --help does.
script_help() {
    local text
    text=$(awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$1") &&
        printf '%s\n' "$text"
}

# script_help_if_asked SCRIPT [ARG...]: prints SCRIPT's help and exits with status 0 when the first
# ARG is -h or --help (1 when it could not be written).
script_help_if_asked() {
    case ${2:-} in
    -h | --help) script_help "$1" || exit 1; exit 0 ;;
    esac
}

# board_stage_dirs SCRIPT BUILD_NAME CACHE_NAME WORK_NAME CACHE_DEFAULT [ARG...]: reads a board
# stage's command line (--build-dir DIR, --cache-dir DIR, -h) and sets BUILD_DIR (default:
# BUILD_NAME under the repository, `repo`), CACHE_DIR (default: CACHE_DEFAULT, else CACHE_NAME
# under the build dir) and WORK_DIR (WORK_NAME under the build dir), each absolute and made. -h
# prints SCRIPT's help and exits; an unknown argument or a missing directory exits with status 2.
board_stage_dirs() {
    local script=$1 build_name=$2 cache_name=$3 work_name=$4 cache=$5
    shift 5
    BUILD_DIR=$repo/$build_name
    while [ $# -gt 0 ]; do
        case $1 in
        --build-dir | --cache-dir)
            if [ $# -lt 2 ]; then
                echo "$(basename "$script"): $1 expects a directory" >&2
                exit 2
            fi
            if [ "$1" = --build-dir ]; then BUILD_DIR=$2; else cache=$2; fi
            shift 2
            ;;
        -h | --help) script_help "$script" || exit 1; exit 0 ;;
        *) echo "$(basename "$script"): unknown argument: $1" >&2; exit 2 ;;
        esac
    done
    mkdir -p "$BUILD_DIR"
    BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
    CACHE_DIR=${cache:-$BUILD_DIR/$cache_name}
    mkdir -p "$CACHE_DIR"
    CACHE_DIR=$(cd "$CACHE_DIR" && pwd)
    WORK_DIR=$BUILD_DIR/$work_name
    mkdir -p "$WORK_DIR"
}
