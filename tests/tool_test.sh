#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end tests of qor-probe as a user runs it: verdicts and exit status
# on files, standard input and --pass, errors, and big or sparse inputs.
#
# usage: tool_test.sh SAMPLES_DIR COMMAND...
# COMMAND is the tool, behind an emulator in a cross build.
set -u
samples=$1
shift
tool=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
passed=0 failed=0

fail() {
    echo "FAIL $1: $2"
    failed=$((failed + 1))
}

# Checks the last run: status, exact standard output (printf %b escapes),
# and standard error, empty or matching an extended regex.
judge() {
    local name=$1 want_status=$2 want_out=$3 want_err=$4 status=$5
    if [ "$status" != "$want_status" ]; then
        fail "$name" "status $status, wanted $want_status; stderr: $(cat err)"
    elif ! cmp -s out <(printf '%b' "$want_out"); then
        fail "$name" "stdout was '$(cat out)'"
    elif [ -z "$want_err" ] && [ -s err ]; then
        fail "$name" "unexpected stderr '$(cat err)'"
    elif [ -n "$want_err" ] && ! grep -Eq "$want_err" err; then
        fail "$name" "stderr '$(cat err)' does not match '$want_err'"
    else
        passed=$((passed + 1))
    fi
}

printf '\377\330\377\340\000\020JFIF\000' >jpeg
cp jpeg jpeg2
printf '\211PNG\r\n\032\n' >png
printf 'plain text\n' >text
: >empty
printf '\377' >one
mkdir dir

# name | status | stdout | stderr pattern | arguments (standard input is empty)
while IFS='|' read -r name status out err args; do
    [ -z "$name" ] && continue
    # shellcheck disable=SC2086 # the arguments are words
    "${tool[@]}" $args >out 2>err </dev/null
    judge "$name" "$status" "$out" "$err" $?
done <<'CASES'
jpeg|0|jpeg: JPEG\n||jpeg
png|1|png: not JPEG\n||png
text|1|text: not JPEG\n||text
empty|1|empty: not JPEG\n||empty
one_byte|1|one: not JPEG\n||one
all_jpeg|0|jpeg: JPEG\njpeg2: JPEG\n||jpeg jpeg2
mixed|1|jpeg: JPEG\npng: not JPEG\nempty: not JPEG\none: not JPEG\n||jpeg png empty one
missing_among_good|2|jpeg: JPEG\npng: not JPEG\n|^qor-probe: missing: No such file or directory$|jpeg missing png
directory_among_good|2|jpeg: JPEG\n|^qor-probe: dir: Is a directory$|dir jpeg
quiet_jpeg|0|||-q jpeg
quiet_not_jpeg|1|||--quiet jpeg png
quiet_trouble|2|||-q jpeg missing
options_after_files|1|||jpeg png -q
double_dash_ends_options|2||^qor-probe: -q: No such file or directory$|-- -q
bad_option|2||^Usage: qor-probe |--bogus jpeg
pass_takes_no_file|2||reads standard input only|--pass jpeg
version|0|qor-probe 1.0.0\n||--version
CASES

"${tool[@]}" --help >out 2>err
grep -q '^Usage: qor-probe \[OPTION\]... \[FILE\]...$' out && grep -q -- '--pass' out &&
    [ ! -s err ] && passed=$((passed + 1)) || fail help "$(cat out err)"

# Standard input: a pipe, a redirected file, "-" among files, a writer that
# trickles, and no standard input at all.
printf '\377\330x' | "${tool[@]}" >out 2>err
judge stdin_pipe 0 '-: JPEG\n' '' $?
"${tool[@]}" - <png >out 2>err
judge stdin_redirected 1 '-: not JPEG\n' '' $?
"${tool[@]}" jpeg - png <jpeg >out 2>err
judge stdin_among_files 1 'jpeg: JPEG\n-: JPEG\npng: not JPEG\n' '' $?
{ printf '\377'; sleep 0.2; printf '\330'; } | "${tool[@]}" >out 2>err
judge stdin_trickled 0 '-: JPEG\n' '' $?
"${tool[@]}" <&- >out 2>err
judge stdin_closed 2 '' '^qor-probe: -: Bad file descriptor$' $?

# --pass hands on every byte, the probed ones included.
{ printf '\377\330'; head -c 5000000 /dev/urandom; } >big_jpeg
head -c 3000000 /dev/urandom >big_other
printf '\377\330' >two
for input in empty one two jpeg png big_jpeg big_other; do
    want=1 verdict='not JPEG'
    [ "$(head -c 2 "$input" | od -An -tx1 | tr -d ' ')" = ffd8 ] && want=0 verdict=JPEG
    cat "$input" | "${tool[@]}" --pass >out 2>err
    status=$?
    if cmp -s out "$input"; then
        : >out
        judge "pass_$input" "$want" '' "^-: $verdict$" "$status"
    else
        fail "pass_$input" "output differs from input"
    fi
done
head -c 40 big_jpeg >slow
for i in $(seq 1 40); do
    head -c "$i" slow | tail -c 1
    sleep 0.01
done | "${tool[@]}" --pass >out 2>err
status=$?
cmp -s out slow && : >out || fail pass_trickled "output differs from input"
judge pass_trickled 0 '' '^-: JPEG$' "$status"

"${tool[@]}" --pass <big_jpeg >/dev/full 2>err
status=$?
: >out
judge pass_full_output 2 '' '^qor-probe: write error: No space left on device$' "$status"
"${tool[@]}" --pass <dir >out 2>err
judge pass_unreadable_input 2 '' '^qor-probe: -: Is a directory$' $?
[ "$(wc -l <err)" = 1 ] && passed=$((passed + 1)) || fail pass_unreadable_once "$(cat err)"
"${tool[@]}" jpeg >/dev/full 2>err
judge verdicts_full_output 2 '' '^qor-probe: write error: No space left on device$' $?

# A reader that goes away ends the tool as it ends cat.
"${tool[@]}" --pass <big_jpeg 2>/dev/null | head -c 1 >/dev/null
tool_status=${PIPESTATUS[0]}
cat big_jpeg | head -c 1 >/dev/null
cat_status=${PIPESTATUS[0]}
[ "$tool_status" = "$cat_status" ] && passed=$((passed + 1)) ||
    fail pass_reader_gone "status $tool_status, cat's $cat_status"

# The probe reads one buffer of a file, not the file: a terabyte of sparse
# file is answered at once (the test's time limit catches a full read).
printf '\377\330' >sparse
truncate -s 1T sparse
"${tool[@]}" sparse >out 2>err
judge sparse_terabyte 0 'sparse: JPEG\n' '' $?

# Natively, strace shows the reads themselves: one read(2) of one buffer.
# (Under an emulator it would show the emulator's reads, so a cross build
# leaves it out.)
if [ -n "${QOR_STRACE-}" ]; then
    "$QOR_STRACE" -e trace=openat,read -o trace "${tool[@]}" sparse >out 2>err
    fd=$(sed -n 's/^openat(.*"sparse".*= \([0-9]*\)$/\1/p' trace)
    sed -n '/^openat(.*"sparse"/,$p' trace | grep "^read($fd," >reads || true
    if [ -n "$fd" ] && [ "$(wc -l <reads)" = 1 ] && grep -Eq ', ([0-9]+)\) = \1$' reads; then
        passed=$((passed + 1))
    else
        fail sparse_one_read "reads of descriptor '$fd': $(cat reads)"
    fi
fi

# The bundled samples say what the README says they do.
(cd "$samples" && "${tool[@]}" ring.jpg ring.png note.txt empty one-byte-ff) >out 2>err
judge samples 1 'ring.jpg: JPEG\nring.png: not JPEG\nnote.txt: not JPEG\nempty: not JPEG\none-byte-ff: not JPEG\n' '' $?

echo "tool_test: $passed passed, $failed failed"
[ "$failed" = 0 ]
