# shellcheck shell=bash
# Sourced by test.sh: what a CTest run skipped, read from the JUnit file `ctest --output-junit`
# writes. A skipped test gives its reason in its output: GoogleTest prints it on the line after
# "FILE:LINE: Skipped", a script that exits with 77 prints "SKIP: REASON".

# ctest_skips JUNIT: prints "SKIPPED of TOTAL tests skipped", then for each reason, most frequent
# first, "  COUNT: REASON" and the names of its tests, indented. Prints nothing when none skipped.
ctest_skips() {
    awk '
        function text(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
            gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
            return s
        }
        function close_case() {
            if (name == "" || !skipped)
                return
            if (reason == "")
                reason = "no reason given"
            if (!(reason in count))
                order[++reasons] = reason
            count[reason]++
            names[reason] = names[reason] "    " name "\n"
            n_skipped++
        }
        /<testcase / {
            close_case()
            name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name); name = text(name)
            skipped = $0 ~ /status="notrun"/; reason = ""; after_skipped = 0; total++
            next
        }
        # The first line of output follows its opening tag.
        { sub(/^[ \t]*<system-out>/, "") }
        skipped && reason == "" && after_skipped { reason = text($0); next }
        skipped && reason == "" && /: Skipped$/ { after_skipped = 1; next }
        skipped && reason == "" && /^SKIP: / { reason = text(substr($0, 7)) }
        END {
            close_case()
            if (n_skipped == 0)
                exit
            printf "%d of %d tests skipped\n", n_skipped, total
            # By count, most first; ties keep the order the reasons came in.
            for (i = 2; i <= reasons; i++) {
                key = order[i]
                for (j = i - 1; j >= 1 && count[order[j]] < count[key]; j--)
                    order[j + 1] = order[j]
                order[j + 1] = key
            }
            for (i = 1; i <= reasons; i++)
                printf "  %d: %s\n%s", count[order[i]], order[i], names[order[i]]
        }
    ' "$1"
}
