# SPDX-License-Identifier: MIT
# Sourced by the shell tests: runs them in a scratch directory, removed at
# exit, checks each run of a command, counting passes and failures, and
# finds and kills the workers of a -j run.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
passed=0 failed=0

fail() {
    echo "FAIL $1: $2"
    failed=$((failed + 1))
}

# Checks the last run: its status, its standard output against the file
# want_out, and its standard error, empty or with a line matching an
# extended regex (and, when err_lines is given, that many lines).
judge_file() {
    local name=$1 want_status=$2 want_out=$3 want_err=$4 status=$5 err_lines=${6-}
    if [ "$status" != "$want_status" ]; then
        fail "$name" "status $status, wanted $want_status; stderr: $(cat err)"
    elif ! cmp -s out "$want_out"; then
        fail "$name" "stdout was '$(cat -v out | head -c 300)'"
    elif [ -z "$want_err" ] && [ -s err ]; then
        fail "$name" "unexpected stderr '$(cat err)'"
    elif [ -n "$want_err" ] && ! grep -Eq "$want_err" err; then
        fail "$name" "stderr '$(cat err)' does not match '$want_err'"
    elif [ -n "$err_lines" ] && [ "$(wc -l <err)" != "$err_lines" ]; then
        fail "$name" "stderr has $(wc -l <err) lines, not $err_lines: '$(cat err)'"
    else
        passed=$((passed + 1))
    fi
}

# The same, with standard output given as a string of printf %b escapes.
judge() {
    printf '%b' "$3" >want
    judge_file "$1" "$2" want "$4" "$5" "${6-}"
}

# Runs one named check, a command that fails on its first false step, with
# what it says kept aside; a failure is told by name, with what it said,
# and the rest go on.
check() {
    local name=$1
    shift
    if "$@" >"$work/check.log" 2>&1; then
        passed=$((passed + 1))
    else
        fail "$name" "$(sed 's/^/    /' "$work/check.log")"
    fi
}

# The worker processes of a -j run in the background: waits until it has
# started some, lets it start the rest, and prints their ids.
workers_of() {
    for _ in $(seq 1 100); do
        [ -n "$(pgrep -P "$1")" ] && break
        sleep 0.1
    done
    sleep 0.5
    pgrep -P "$1"
}

# Kills the workers of a -j run with SIGKILL and waits until each has
# exited: one killed in its open of a FIFO counts as a reader until then,
# and a writer that came meanwhile would lose its bytes with it.
kill_workers() {
    local workers pid
    workers=$(workers_of "$1")
    # shellcheck disable=SC2086 # the workers' ids are words
    kill -KILL $workers
    for pid in $workers; do
        for _ in $(seq 1 200); do
            [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null || break
            sleep 0.05
        done
    done
}

# Prints the closing count for the test NAME; succeeds when nothing failed.
report() {
    echo "$1: $passed passed, $failed failed"
    [ "$failed" = 0 ]
}
