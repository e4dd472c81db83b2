# shellcheck shell=bash
# Sourced by run_system_test.sh after tests/shlib/checks.sh: the checks of its own scenarios, the
# run without a device node and the run under the instruction-counting clock. Needs JITTER_REPORT,
# the host's jitter_report.

# Without the node: the open error, then per period one failed message and one failed output
# test, all in pairs, the warning once (possibly followed by the period in progress), the count of
# failed periods right before release, then release.
nonode_stdout_sound() {
    awk '
        NR == 1 { if ($0 != "[INFO] Start") exit 1; next }
        NR == 2 { if ($0 != "[ERROR] open(spi)") exit 1; next }
        $0 == "[WARN] sig = 2" { warns++; next }
        /^\[ERROR\] device not set up, [0-9]+ of [0-9]+ periods failed$/ { summary = NR; next }
        $0 == "[INFO] spi_mcu_deinit()" { if (summary != NR - 1) exit 1; deinit = NR; next }
        $0 == "[INFO] Exit" { if (deinit != NR - 1) exit 1; exited = NR; next }
        deinit { exit 1 }
        expect_fail { if ($0 != "[ERROR] output test FAIL!") exit 1; expect_fail = 0; pairs++; next }
        $0 == "[ERROR] ioctl(SPI_IOC_MESSAGE(2))" { expect_fail = 1; next }
        { exit 1 }
        END { if (warns != 1 || !exited || expect_fail || pairs == 0) exit 1 }
    ' "$1"
}

nonode_pairs() {
    grep -c '^\[ERROR\] output test FAIL!$' "$1" || true
}

# Under the instruction-counting clock each exchange costs the same and every period ends on its
# grid point: the execution time and the jitter keep the truncation of the clock to whole
# microseconds, plus now and then a few us where the guest had other work (seen up to 10, for
# instance while the init script reads the threads' state). A cycle that slept for a period instead
# of to a deadline would drift by its execution time (about 75 us) every period. From
# jitter_report's figures, prints what breaks the rules, nothing when all hold:
#  - execution times all within 20 us of each other;
#  - every jitter sample within 50 us;
#  - the last line's timestamp (lines - 1) periods after the first within 50 us.
icount_violations() {
    local flat name figure problems=() joined='' problem
    local period periods duration exec_min exec_max jitter_samples jitter_min jitter_max
    flat=$(trace_flat "$1") || { echo "$flat"; return; }
    for name in period periods duration exec-min exec-max jitter-samples jitter-min jitter-max; do
        figure=${name//-/_}
        printf -v "$figure" '%s' "$(flat_figure "$flat" "$name")"
    done
    # A trace of three lines or fewer has no jitter sample, and "-" for its jitter figures.
    [ "$jitter_samples" != 0 ] || { jitter_min=0; jitter_max=0; }
    for figure in period periods duration exec_min exec_max jitter_samples jitter_min jitter_max; do
        if ! [[ ${!figure} =~ ^-?[0-9]+$ ]]; then
            echo "${figure//_/-} '${!figure}' in jitter_report's figures"
            return
        fi
    done
    local drift=$((duration - (periods - 1) * period))
    ((exec_max - exec_min <= 20)) || problems+=("execution times from $exec_min to $exec_max us")
    ((${jitter_min#-} <= 50 && ${jitter_max#-} <= 50)) \
        || problems+=("jitter from $jitter_min to $jitter_max us")
    ((${drift#-} <= 50)) || problems+=("grid drifted by $drift us over $periods lines")
    for problem in "${problems[@]}"; do
        joined+=${joined:+; }$problem
    done
    [ -z "$joined" ] || echo "$joined"
}

icount_sound() { [ -f "$1" ] && [ -z "$(icount_violations "$1")" ]; }

# check_soak DIR: the soak the guest ran, its folder in DIR/soak.tar: it ended with status 0 after
# at least three whole runs, every line of its manifest ended, --keep 1 kept one trace of the runs
# with periods, and the host's jitter_report pools it, every period of the manifest's runs (at
# least three of them with a trace), with gaps between them.
check_soak() {
    local dir=$1 flat manifest_periods ended runs kept traced
    rm -rf "$dir/dir"
    tar -xf "$dir/soak.tar" -C "$dir" 2>/dev/null || true
    check "the soak ended with status 0 ($(cat "$dir/stderr" 2>/dev/null))" file_is "$dir/status" 0
    ended=$(awk 'NR > 1 && NF == 7' "$dir/dir/manifest" 2>/dev/null | wc -l)
    runs=$(awk 'NR > 1' "$dir/dir/manifest" 2>/dev/null | wc -l)
    check "at least three runs, every line of the manifest ended ($ended of $runs)" \
        test "$ended" -ge 3 -a "$ended" = "$runs"
    # A run that left no periods failed, and the soak keeps what it wrote besides the one trace
    # --keep 1 asks for: its SIGTERM came before the program's first period.
    kept=$(awk 'NR > 1 && $5 != "-" { print $1 }' "$dir/dir/manifest" 2>/dev/null \
        | while read -r run; do [ ! -f "$dir/dir/$run/trace_jitter.csv" ] || echo "$run"; done | wc -l)
    check "--keep 1 kept one trace of the runs with periods ($kept)" test "$kept" = 1
    flat=$("$JITTER_REPORT" --soak "$dir/dir" --flat 2>&1) || true
    # A run the SIGTERM reached before its program could take it left no trace ("-" for its
    # periods): there is nothing of it to pool.
    traced=$(awk 'NR > 1 && NF == 7 && $5 != "-"' "$dir/dir/manifest" 2>/dev/null | wc -l)
    manifest_periods=$(awk 'NR > 1 { n += $5 } END { print n + 0 }' "$dir/dir/manifest" 2>/dev/null)
    check "jitter_report pools every period of the runs with a trace ($(flat_figure "$flat" runs) of $traced runs, $(flat_figure "$flat" periods) of $manifest_periods periods)" \
        test "$traced" -ge 3 -a "$(flat_figure "$flat" runs)" = "$traced" \
        -a "$(flat_figure "$flat" periods)" = "$manifest_periods"
    check "the gaps between the runs are measured, coverage $(flat_figure "$flat" coverage) %" \
        awk -v gap="$(flat_figure "$flat" gap-max)" -v c="$(flat_figure "$flat" coverage)" \
        'BEGIN { exit !(gap > 0 && c > 0 && c < 100) }'
}
