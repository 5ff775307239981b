#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end tests of qor-probe as a user runs it: verdicts and exit status
# on files, standard input and --pass, errors, escaped names, -j, terminals,
# and big or sparse inputs.
#
# usage: tool_test.sh SAMPLES_DIR COMMAND...
# COMMAND is the tool, behind an emulator in a cross build.
set -u
samples=$1
shift
tool=("$@")
source "$(dirname "$0")/judge.sh"

# Fixtures whose answers are known: the random ones get a first byte that
# no JPEG has, or the JPEG marker.
printf '\377\330\377\340\000\020JFIF\000' >jpeg
cp jpeg jpeg2
printf '\211PNG\r\n\032\n' >png
printf 'plain text\n' >text
: >empty
printf '\377' >one
printf '\377\330' >two
mkdir dir
{ printf '\377\330'; head -c 5000000 /dev/urandom; } >big_jpeg
{ printf '\000'; head -c 3000000 /dev/urandom; } >big_other
# For --check: a whole image, the same cut short of its end-of-image
# marker, and one whose first marker after start-of-image is broken.
cp "$samples/ring.jpg" whole
head -c -2 whole >cut
{ printf '\377\330\377\000'; tail -c +5 whole; } >broken
{ cat whole && printf 'abc'; } >trailing
{ cat whole && printf 'a'; } >trailing1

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
marker_only|0|two: JPEG\n||two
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
jobs_short|1|jpeg: JPEG\npng: not JPEG\n||-j 2 jpeg png
jobs_joined|1|jpeg: JPEG\npng: not JPEG\n||-j2 jpeg png
jobs_long|1|jpeg: JPEG\npng: not JPEG\n||--jobs=3 jpeg png
jobs_per_cpu|1|jpeg: JPEG\npng: not JPEG\n||--jobs 0 jpeg png
jobs_not_a_number|2||^qor-probe: invalid number of jobs '2x'$|-j 2x jpeg
jobs_missing|2||^qor-probe: option needs a value: '-j'$|jpeg -j
jobs_at_int_max|1|jpeg: JPEG\npng: not JPEG\n||-j 2147483647 jpeg png
jobs_past_int_max|2||^qor-probe: invalid number of jobs '2147483648'$|-j 2147483648 jpeg
grouped_quiet_jobs|1|||-qj2 jpeg png
grouped_jobs_value_last|1|||-qj 2 jpeg png
grouped_jobs_takes_rest|2||^qor-probe: invalid number of jobs '2q'$|-j2q jpeg
grouped_unknown|2||^qor-probe: invalid option 'y'$|-qy jpeg
quiet_usage_error_still_said|2||^qor-probe: unrecognized option '--bogus'$|-q --bogus jpeg
with_jpeg|2|jpeg\njpeg2\n|^qor-probe: missing: No such|-l jpeg png missing jpeg2 empty
without_jpeg|2|png\nempty\n|^qor-probe: missing: No such|--files-without-jpeg jpeg png missing jpeg2 empty
with_jpeg_all_jpeg|0|jpeg\n||--files-with-jpeg jpeg
without_jpeg_all_jpeg|0|||-L jpeg
last_of_l_and_L|1|png\n||-l -L jpeg png
zero|1|jpeg: JPEG\0png: not JPEG\0||-z jpeg png
with_jpeg_zero|1|jpeg\0||-lz jpeg png
without_jpeg_zero_quiet|1|||-qLz jpeg png
pass_takes_stdin_operand|1||^-: not JPEG$|--pass -
pass_takes_no_list|2||reads standard input only|--pass --files0-from=jpeg
list_with_operand|2||^qor-probe: extra operand 'jpeg': FILE operands cannot be combined with --files0-from$|--files0-from=jpeg jpeg
list_missing|2||^qor-probe: nolist: No such file or directory$|--files0-from=nolist
list_value_missing|2||^qor-probe: option needs a value: '--files0-from'$|--files0-from
long_option_no_value|2||^qor-probe: option takes no value: '--quiet=1'$|--quiet=1 jpeg
long_option_abbreviated|1|jpeg\n||--files-with-j jpeg png
long_option_abbreviated_value|1|jpeg: JPEG\npng: not JPEG\n||--jo=2 jpeg png
long_option_ambiguous|2||^qor-probe: ambiguous option '--files'$|--files jpeg
pass_refuses_with_jpeg|2||^qor-probe: -l cannot be combined with --pass$|--pass -l
pass_refuses_without_jpeg|2||^qor-probe: -L cannot be combined with --pass$|--pass -L
pass_refuses_zero|2||^qor-probe: -z cannot be combined with --pass$|--pass -z
pass_refuses_jobs|2||^qor-probe: -j cannot be combined with --pass$|--pass -j 1
pass_refuses_special_files|2||^qor-probe: -s cannot be combined with --pass$|-s --pass
pass_refuses_json|2||^qor-probe: --json cannot be combined with --pass$|--pass --json
pass_refuses_progress|2||^qor-probe: --progress cannot be combined with --pass$|--pass --progress
json_refuses_quiet|2||^qor-probe: -q cannot be combined with --json$|--json -q jpeg
json_refuses_with_jpeg|2||^qor-probe: -l cannot be combined with --json$|--json -l jpeg
json_refuses_without_jpeg|2||^qor-probe: -L cannot be combined with --json$|-L --json jpeg
json_refuses_zero|2||^qor-probe: -z cannot be combined with --json$|--json -z jpeg
trailing_needs_check|2||^qor-probe: --trailing needs --check$|--trailing jpeg
progress_not_on_a_file|1|jpeg: JPEG\npng: not JPEG\n||--progress jpeg png
character_device|2|jpeg: JPEG\n|^qor-probe: /dev/null: not read: a character device \(-s reads it\)$|jpeg /dev/null
character_device_read|1|/dev/null: not JPEG\n||-s /dev/null
version|0|qor-probe 1.3.0\n||--version
check_whole|0|whole: JPEG\n||--check whole
check_abbreviated|0|whole: JPEG\n||--chec whole
check_kinds|1|whole: JPEG\ncut: truncated JPEG\nbroken: corrupt JPEG\npng: not JPEG\nempty: not JPEG\n||--check whole cut broken png empty
check_marker_only|1|two: truncated JPEG\n||--check two
check_with_jpeg|1|whole\n||--check -l whole cut broken
check_without_jpeg_zero|1|cut\0broken\0png\0||--check -Lz whole cut broken png
check_quiet|1|||--check -q whole cut
check_trouble|2|whole: JPEG\n|^qor-probe: missing: No such file or directory$|--check whole missing
check_trailing|1|whole: JPEG\ntrailing: JPEG (3 trailing bytes)\ntrailing1: JPEG (1 trailing byte)\ncut: truncated JPEG\n||--check --trailing whole trailing trailing1 cut
check_trailing_asked_only|0|trailing: JPEG\n||--check trailing
json|2|{"path":"jpeg","verdict":"jpeg","size":11}\n{"path":"png","verdict":"not jpeg","size":8}\n{"path":"missing","verdict":"error","error":"No such file or directory"}\n{"counts":{"jpeg":1,"not jpeg":1,"error":1}}\n||--json jpeg png missing
json_check|1|{"path":"trailing","verdict":"whole","size":2054,"end":2051}\n{"path":"cut","verdict":"truncated","size":2049}\n{"path":"broken","verdict":"corrupt","size":2051}\n{"path":"empty","verdict":"not jpeg","size":0}\n{"counts":{"whole":1,"truncated":1,"corrupt":1,"not jpeg":1,"error":0}}\n||--json --check trailing cut broken empty
check_not_with_pass|2||^qor-probe: --check cannot be combined with --pass$|--check --pass
CASES

# --check reads standard input on from where the last check stopped: past
# the first image's end, the second begins; and the answers are the same
# from a list, and from workers, as from one by one.
cat whole cut | "${tool[@]}" --check - - >out 2>err
judge check_stdin_twice 1 '-: JPEG\n-: truncated JPEG\n' '' $?
# A whole image's end is an offset in the file, so that size - end is what
# trails it: of standard input read from where it stood, past what came
# before it, and of each image when it is named twice.
cat png whole trailing >after_png
{ head -c "$(wc -c <png)" >/dev/null && "${tool[@]}" --check --trailing --json - - -; } <after_png >out 2>err
judge check_stdin_offsets 1 '{"path":"-","verdict":"whole","size":4113,"end":2059}\n{"path":"-","verdict":"whole","size":4113,"end":4110}\n{"path":"-","verdict":"not jpeg","size":4113}\n{"counts":{"whole":2,"truncated":0,"corrupt":0,"not jpeg":1,"error":0}}\n' '' $?
{ head -c "$(wc -c <png)" >/dev/null && "${tool[@]}" --check --trailing - -; } <after_png >out 2>err
judge check_stdin_trailing 0 '-: JPEG (2054 trailing bytes)\n-: JPEG (3 trailing bytes)\n' '' $?
for i in $(seq 100); do printf 'whole\0cut\0broken\0png\0'; done >check_list
# shellcheck disable=SC2046 # one name a word
"${tool[@]}" --check $(tr '\0' ' ' <check_list) >check_serial 2>err
"${tool[@]}" --check -j 4 --files0-from=check_list >check_workers 2>err
status=$?
[ "$status" = 1 ] && [ ! -s err ] && cmp -s check_serial check_workers && [ "$(grep -c ': truncated JPEG$' check_workers)" = 100 ] &&
    [ "$(grep -c ': corrupt JPEG$' check_workers)" = 100 ] && passed=$((passed + 1)) ||
    fail check_workers "status $status; $(diff check_serial check_workers | head -5)"

# A usage error that quotes an argument escapes it, as an error line does.
"${tool[@]}" -j $'1\n2' jpeg >out 2>err
judge usage_error_escaped 2 '' "^\\\\qor-probe: invalid number of jobs '1\\\\n2'$" $?
"${tool[@]}" $'--bo\rgus' >out 2>err
judge usage_error_escaped_option 2 '' "^\\\\qor-probe: unrecognized option '--bo\\\\rgus'$" $?

# A name longer than the output buffer (16 KiB), escaped or not, is
# written whole.
long=$(head -c 20000 /dev/zero | tr '\0' a)
"${tool[@]}" "$long" >out 2>err
status=$?
printf 'qor-probe: %s: File name too long\n' "$long" >want_err
cmp -s err want_err && [ "$status" = 2 ] && [ ! -s out ] && passed=$((passed + 1)) ||
    fail long_name_whole "status $status, stderr of $(wc -c <err) bytes, not $(wc -c <want_err)"
"${tool[@]}" "$long"$'\n'"$long" >out 2>err
status=$?
printf '\\qor-probe: %s\\n%s: File name too long\n' "$long" "$long" >want_err
cmp -s err want_err && [ "$status" = 2 ] && passed=$((passed + 1)) ||
    fail long_escaped_name_whole "status $status, stderr of $(wc -c <err) bytes, not $(wc -c <want_err)"

"${tool[@]}" --help >out 2>err
grep -q '^Usage: qor-probe \[OPTION\]... \[FILE\]...$' out && grep -q -- '--pass' out &&
    [ ! -s err ] && passed=$((passed + 1)) || fail help "$(cat out err)"

# Standard input: a pipe, a redirected file, "-" among files and twice
# (one stream: the second probe sees what the first handed back), a writer
# that trickles, and no standard input at all.
printf '\377\330x' | "${tool[@]}" >out 2>err
judge stdin_pipe 0 '-: JPEG\n' '' $?
"${tool[@]}" - <png >out 2>err
judge stdin_redirected 1 '-: not JPEG\n' '' $?
"${tool[@]}" jpeg - png <jpeg >out 2>err
judge stdin_among_files 1 'jpeg: JPEG\n-: JPEG\npng: not JPEG\n' '' $?
cat jpeg | "${tool[@]}" - - >out 2>err
judge stdin_twice 0 '-: JPEG\n-: JPEG\n' '' $?
cat png | "${tool[@]}" - jpeg - >out 2>err
judge stdin_twice_among_files 1 '-: not JPEG\njpeg: JPEG\n-: not JPEG\n' '' $?
"${tool[@]}" <&- >out 2>err
judge stdin_closed 2 '' '^qor-probe: -: Bad file descriptor$' $?

# A name with a newline, a carriage return or a backslash is escaped, and
# its line starts with a backslash, so that no name can forge a line of its
# own, nor overwrite one on a terminal.
forged=$'a\nb: JPEG'
printf 'x' >"$forged"
cp jpeg 'back\slash'
cp png $'over\rwrite'
"${tool[@]}" "$forged" 'back\slash' $'over\rwrite' jpeg >out 2>err
judge escaped_names 1 '\\a\\nb: JPEG: not JPEG\n\\back\\\\slash: JPEG\n\\over\\rwrite: not JPEG\njpeg: JPEG\n' '' $?
"${tool[@]}" $'gone\nb: JPEG' >out 2>err
judge escaped_error 2 '' '^\\qor-probe: gone\\nb: JPEG: No such file or directory$' $? 1

# -j: many files of every kind, escaped names and standard input among
# them; stdout, stderr, both together and the status are those of -j 1.
mkdir many
many=() want_status=0
: >many_want
for i in $(seq 1 400); do
    case $((i % 7)) in
    0) f=many/missing$i want="qor-probe: $f: No such file or directory" want_status=2 ;;
    1 | 4) f=many/jpeg$i want="$f: JPEG" && cp jpeg "$f" ;;
    2) f=many/dir$i want="qor-probe: $f: Is a directory" want_status=2 && mkdir "$f" ;;
    3) f=- want="-: JPEG" ;;
    5) f=$(printf 'many/new\nline%d' "$i") want="\\many/new\\nline$i: not JPEG" && : >"$f" ;;
    *) f=many/png$i want="$f: not JPEG" && cp png "$f" ;;
    esac
    many+=("$f")
    printf '%s\n' "$want" >>many_want
done
grep -v '^qor-probe' many_want >want
cat jpeg | "${tool[@]}" -j 1 "${many[@]}" >out 2>err
judge_file jobs_serial_reference "$want_status" want '^qor-probe: many/missing7: No such' $?
mv out serial_out && mv err serial_err
# Checks the last run's status, stdout and stderr against that reference.
judge_like_serial() {
    if [ "$2" != "$want_status" ] || ! cmp -s out serial_out || ! cmp -s err serial_err; then
        fail "$1" "status $2; $(diff out serial_out | head -5) $(diff err serial_err | head -5)"
    else
        passed=$((passed + 1))
    fi
}
for jobs in 1 2 5 0; do
    cat jpeg | "${tool[@]}" -j "$jobs" "${many[@]}" >out 2>err
    judge_like_serial "jobs_$jobs" $?
    cat jpeg | "${tool[@]}" -j "$jobs" "${many[@]}" >out 2>&1
    cmp -s out many_want && passed=$((passed + 1)) ||
        fail "jobs_${jobs}_interleaved" "$(diff out many_want | head -5)"
done
# With standard input closed, "-" is a bad descriptor under -j too, not the
# pipe that brings the workers' answers back.
"${tool[@]}" -j 1 "${many[@]}" <&- >serial_out 2>&1
"${tool[@]}" -j 4 "${many[@]}" <&- >out 2>&1
cmp -s out serial_out && grep -q '^qor-probe: -: Bad file descriptor$' out &&
    passed=$((passed + 1)) || fail jobs_stdin_closed "$(diff out serial_out | head -5)"

# A list of the same names (--files0-from), from a file or a pipe, gives
# the lines that the operands give, with or without workers; "-" in a list
# read from a file is standard input.
printf '%s\0' "${many[@]}" >many_list
cat jpeg | "${tool[@]}" "${many[@]}" >serial_out 2>serial_err
for jobs in 1 2 5; do
    cat jpeg | "${tool[@]}" -j "$jobs" --files0-from=many_list >out 2>err
    judge_like_serial "list_jobs_$jobs" $?
done
grep -zv '^-$' many_list | "${tool[@]}" -j 3 --files0-from=- >out 2>&1
grep -v '^-: ' many_want | cmp -s out - && passed=$((passed + 1)) ||
    fail list_from_stdin_jobs "$(grep -v '^-: ' many_want | diff out - | head -5)"

# A list's bad entries are error lines in their place, and the run goes on:
# an empty name, and "-" when the list is standard input. The last name
# needs no NUL.
printf '\0jpeg\0-\0\0png' | "${tool[@]}" --files0-from=- >out 2>err
judge list_bad_entries 2 'jpeg: JPEG\npng: not JPEG\n' \
    "^qor-probe: -:1: invalid zero-length file name$" $? 3
grep -q "^qor-probe: -:3: '-' is not allowed in a list of names read from standard input$" err &&
    grep -q '^qor-probe: -:4: invalid zero-length file name$' err &&
    passed=$((passed + 1)) || fail list_bad_entries_named "$(cat err)"
"${tool[@]}" --files0-from=dir >out 2>err
judge list_unreadable 2 '' '^qor-probe: dir: Is a directory$' $? 1

# The list is never read as a FILE: not by a name of standard input's
# pipe when the list is standard input, however the list is named, nor by
# its own name when it is a FIFO (-s). The names after it are all probed.
mkfifo list_fifo
while IFS='|' read -r name args entry err; do
    [ -z "$name" ] && continue
    if [ "$args" = fifo ]; then
        { printf 'jpeg\0%s\0' "$entry"; sleep 0.3; printf 'png\0'; } >list_fifo &
        timeout 20 "${tool[@]}" -s --files0-from=list_fifo >out 2>err
        status=$?
        wait
    else
        # shellcheck disable=SC2086 # the arguments are words
        { printf 'jpeg\0%s\0' "$entry"; sleep 0.3; printf 'png\0'; } |
            timeout 20 "${tool[@]}" $args >out 2>err
        status=$?
    fi
    judge "$name" 2 'jpeg: JPEG\npng: not JPEG\n' "$err" "$status" 1
done <<'CASES'
list_stdin_named_in_list|--files0-from=-|/dev/stdin|^qor-probe: /dev/stdin: not read: the list of names being read$
list_stdin_by_descriptor_jobs|-j 2 --files0-from=-|/dev/fd/0|^qor-probe: /dev/fd/0: not read: the list of names being read$
list_named_stdin_dash|--files0-from=/dev/stdin|-|^qor-probe: /dev/stdin:2: '-' is not allowed in a list of names read from standard input$
list_fifo_named_in_itself|fifo|list_fifo|^qor-probe: list_fifo: not read: the list of names being read$
CASES

# With standard input closed, the list's descriptor is kept off it: "-"
# in the list is a bad descriptor, not the list read on.
printf -- '-\0jpeg\0' >dash_list
for jobs in 1 2; do
    "${tool[@]}" -j "$jobs" --files0-from=dash_list <&- >out 2>err
    judge "list_stdin_closed_jobs_$jobs" 2 'jpeg: JPEG\n' '^qor-probe: -: Bad file descriptor$' $? 1
done

# A million names, a few hundred files named many times over; a fixture
# cheap enough for every build.
mkdir million
for i in $(seq 0 299); do
    if [ $((i % 3)) = 0 ]; then cp png "million/f$i"; else cp jpeg "million/f$i"; fi
done
awk 'BEGIN { for (i = 0; i < 1000000; i++) printf "million/f%d%c", i % 300, 0 }' >million_list
awk 'BEGIN { for (i = 0; i < 1000000; i++)
    printf "million/f%d: %s\n", i % 300, i % 300 % 3 ? "JPEG" : "not JPEG" }' >million_want
for jobs in 1 4; do
    "${tool[@]}" -j "$jobs" --files0-from=- <million_list >out 2>err
    judge_file "list_million_jobs_$jobs" 1 million_want '' $?
done

# Special files: a FIFO with no writer, found as a glob finds it, is told
# as not read at once, among the others and under -j. (-s reads it: see
# the ways in, below.)
mkfifo fifo
timeout 20 "${tool[@]}" jpeg fifo png >out 2>err
judge fifo_not_read 2 'jpeg: JPEG\npng: not JPEG\n' \
    '^qor-probe: fifo: not read: a FIFO \(-s reads it\)$' $? 1
timeout 20 "${tool[@]}" -j 4 many/jpeg* fifo many/png* >out 2>err
judge_file fifo_not_read_jobs 2 <("${tool[@]}" many/jpeg* many/png*) \
    '^qor-probe: fifo: not read: a FIFO' $? 1
timeout 20 "${tool[@]}" --files0-from=- < <(printf 'fifo\0jpeg') >out 2>err
judge fifo_not_read_list 2 'jpeg: JPEG\n' '^qor-probe: fifo: not read: a FIFO' $? 1
# /dev/stdin is standard input as "-" is: the same verdict for both.
cat jpeg | timeout 20 "${tool[@]}" /dev/stdin - /dev/fd/0 >out 2>err
judge stdin_names_agree 0 '/dev/stdin: JPEG\n-: JPEG\n/dev/fd/0: JPEG\n' '' $?
# A descriptor open for writing only, such as a pipe's write end, is not
# read: opened by name it would wait for the tool's own writes. A glob of
# /dev/fd/* that finds it never hangs either.
timeout 20 "${tool[@]}" /dev/fd/5 jpeg 5> >(cat >/dev/null) >out 2>err
judge descriptor_write_only 2 'jpeg: JPEG\n' \
    '^qor-probe: /dev/fd/5: not read: a descriptor not open for reading$' $? 1
exec 5> >(cat >/dev/null)
timeout 20 "${tool[@]}" /dev/fd/* </dev/null >out 2>err
status=$?
exec 5>&-
[ "$status" = 2 ] && grep -qx 'qor-probe: /dev/fd/5: not read: a descriptor not open for reading' err &&
    passed=$((passed + 1)) || fail descriptor_glob "status $status; $(cat out err)"

# Every way in, in every mode, meets a writer slower than the reader: the
# bytes of a FILE, and a list's names, come in pieces, cut inside the
# start-of-image marker and inside a name. Each way gives the lines that
# a regular file gives in that mode, or, for a list, that the same names
# as operands give; the names are those at the edges of what a name holds.
trickle() { # FILE: its first byte, a pause, up to byte 13, a pause, the rest
    head -c 1 "$1" && sleep 0.03 && head -c 13 "$1" | tail -c +2 && sleep 0.03 &&
        tail -c +14 "$1"
}
modes=('' -l -L -z -q --json --check '--check -Lz' '--check --json')
# A FILE that arrives slowly: "trailing" in every mode, "cut" in the
# check's. The lines it should get are a regular file's, with the way's
# name, and the size that a file which is not regular has not.
for i in "${!modes[@]}"; do
    for file in trailing cut; do
        # shellcheck disable=SC2086 # the mode is words
        "${tool[@]}" ${modes[$i]} "$file" >"want_${file}_$i" 2>&1
        echo "status $?" >>"want_${file}_$i"
    done
done
mkfifo way_fifo
# name | how the tool is run on it
while IFS='|' read -r way how; do
    [ -z "$way" ] && continue
    for i in "${!modes[@]}"; do
        mode=${modes[$i]}
        for file in trailing cut; do
            [ "$file" = cut ] && [ "${mode#--check}" = "$mode" ] && continue
            sed -z "s|$file|$way|; s|\"size\":[0-9]*|\"size\":null|" "want_${file}_$i" >want
            # shellcheck disable=SC2086 # the mode is words
            case $how in
            pipe) trickle "$file" | timeout 20 "${tool[@]}" $mode "$way" >out 2>&1 ;;
            descriptor) timeout 20 "${tool[@]}" $mode "$way" 3< <(trickle "$file") >out 2>&1 ;;
            fifo)
                trickle "$file" >way_fifo &
                timeout 20 "${tool[@]}" -s $mode "$way" >out 2>&1
                ;;
            esac
            echo "status $?" >>out
            wait
            cmp -s out want && passed=$((passed + 1)) ||
                fail "way_${how}_${way}_${file}_mode_$mode" "$(cat -v out) instead of $(cat -v want)"
        done
    done
done <<'WAYS'
-|pipe
/dev/stdin|pipe
/dev/fd/3|descriptor
/proc/self/fd/3|descriptor
way_fifo|fifo
WAYS
# A list that arrives slowly, in three pieces cut inside names, in the
# modes that write names each their own way: the lines that the same
# names give as operands.
edge_names=($'new\nline' 'back\slash' $'car\rriage' -dash 'sp ace' $'not utf-8 \377'
    "$(printf 'long%.0s' $(seq 60))" trailing: missing dir)
edge_files=(whole cut png empty jpeg broken whole two)
for i in "${!edge_files[@]}"; do cp "${edge_files[$i]}" "${edge_names[$i]}"; done
printf '%s\0' "${edge_names[@]}" >edge_list
list_modes=('' -lz -q --json '--check -L')
for i in "${!list_modes[@]}"; do
    # shellcheck disable=SC2086 # the mode is words
    "${tool[@]}" ${list_modes[$i]} -- "${edge_names[@]}" >"want_list_$i" 2>"want_list_err_$i"
    echo "status $?" >>"want_list_$i"
done
list_trickle() { head -c 7 edge_list && sleep 0.03 && head -c 40 edge_list | tail -c +8 &&
    sleep 0.03 && tail -c +41 edge_list; }
# how it is named | how it comes | options
while IFS='|' read -r name how options; do
    [ -z "$name" ] && continue
    for i in "${!list_modes[@]}"; do
        mode=${list_modes[$i]}
        # shellcheck disable=SC2086 # the mode and options are words
        case $how in
        file) timeout 20 "${tool[@]}" $mode $options --files0-from="$name" >out 2>err ;;
        pipe) list_trickle | timeout 20 "${tool[@]}" $mode $options --files0-from="$name" >out 2>err ;;
        descriptor) timeout 20 "${tool[@]}" $mode $options --files0-from="$name" 3< <(list_trickle) >out 2>err ;;
        fifo)
            list_trickle >way_fifo &
            timeout 20 "${tool[@]}" $mode $options --files0-from="$name" >out 2>err
            ;;
        esac
        echo "status $?" >>out
        wait
        cmp -s out "want_list_$i" && cmp -s err "want_list_err_$i" && passed=$((passed + 1)) ||
            fail "way_list_${how}_${options}_mode_$mode" "$(cat -v out err | head -c 300)"
    done
done <<'LISTS'
edge_list|file|
edge_list|file|-j 2
-|pipe|
-|pipe|-j 2
/dev/stdin|pipe|
/dev/fd/3|descriptor|
way_fifo|fifo|-j 2
LISTS
# The same names found by a walk (-r), each folder's in byte order, give
# the lines that they give as operands in that order, in every mode.
mkdir edge_tree
for i in "${!edge_files[@]}"; do cp "${edge_files[$i]}" "edge_tree/${edge_names[$i]}"; done
mapfile -d '' walked < <(printf 'edge_tree/%s\0' "${edge_names[@]:0:${#edge_files[@]}}" |
    LC_ALL=C sort -z)
for mode in "${list_modes[@]}"; do
    # shellcheck disable=SC2086 # the mode is words
    "${tool[@]}" $mode -- "${walked[@]}" >want 2>want_err
    echo "status $?" >>want
    for jobs in 1 2; do
        # shellcheck disable=SC2086 # the mode is words
        "${tool[@]}" $mode -j "$jobs" -r edge_tree >out 2>err
        echo "status $?" >>out
        cmp -s out want && cmp -s err want_err && passed=$((passed + 1)) ||
            fail "way_walk_jobs_${jobs}_mode_$mode" "$(diff out want | cat -v | head -c 300)"
    done
done

# --json gives each name back byte for byte, read as Python's
# surrogateescape reads it: valid UTF-8 of every length as it is, control
# characters, quotes and backslashes escaped, and every byte that is not
# part of valid UTF-8 (a stray continuation byte, an overlong form, a
# surrogate, a code point past U+10FFFF, a sequence cut short) as \udcXX.
json_names=($'caf\303\251 \342\202\254 \360\237\223\267' $'tab\tnew\nline\001"q"\\' $'stray \200'
    $'overlong \300\200' $'surrogate \355\240\200' $'past \364\220\200\200' $'cut \342\202'
    $'latin-1 \351t\351')
for name in "${json_names[@]}"; do cp whole "$name"; done
"${tool[@]}" --json --check "${json_names[@]}" missing >out 2>err
status=$?
printf '%s\0' "${json_names[@]}" missing >want
/usr/bin/python3 - out want <<'PY' >check.log 2>&1
import json, os, sys
lines = open(sys.argv[1], "rb").read().split(b"\n")
names = open(sys.argv[2], "rb").read().split(b"\0")[:-1]
assert lines[-1] == b"", "the last record ends with a newline"
records = [json.loads(line) for line in lines[:-1]]
for name, record in zip(names, records):
    assert os.fsencode(record["path"]) == name, (record["path"], name)
    want = ["path", "verdict", "size", "end"] if name != b"missing" else ["path", "verdict", "error"]
    assert list(record) == want, list(record)
assert records[-1] == {"counts": {"whole": len(names) - 1, "truncated": 0, "corrupt": 0,
                                  "not jpeg": 0, "error": 1}}, records[-1]
assert len(records) == len(names) + 1
PY
[ "$status" = 2 ] && [ ! -s err ] && [ ! -s check.log ] && passed=$((passed + 1)) ||
    fail json_names_round_trip "status $status; $(cat err check.log)"

# A signal to the parent of -j leaves no worker behind, not even one that
# waits for a FIFO's writer (-s).
mkdir signal
for i in $(seq 1 200); do cp jpeg "signal/f$i"; done
"${tool[@]}" -s -j 4 fifo signal/f* >/dev/null 2>&1 &
parent=$!
workers=$(workers_of "$parent")
kill -TERM "$parent"
wait "$parent"
left=
for worker in $workers; do
    for _ in $(seq 1 50); do
        state=$(awk '{ print $3 }' "/proc/$worker/stat" 2>/dev/null)
        [ -z "$state" ] || [ "$state" = Z ] && break
        sleep 0.1
    done
    [ -z "$state" ] || [ "$state" = Z ] || left="$left $worker"
done
[ -n "$workers" ] && [ -z "$left" ] && passed=$((passed + 1)) ||
    fail signal_leaves_no_worker "workers '$workers', left behind:$left"
# A worker left behind waits for a writer: this one lets it go.
timeout 1 sh -c ': >fifo' 2>/dev/null

# When fork fails (a process limit: no worker starts, or some do), the
# chunks that no worker took are probed by the parent: the same lines as
# without workers. Root has no process limit, so the run takes a user id
# of its own. An emulator holds a thread of its own in every process, which
# counts, and which a worker starts only after its fork: the parent's next
# fork may come first and take the thread's room, so that the emulator, not
# the tool, fails and says so. Behind one, only the case of no worker runs,
# whose limit the emulated parent alone fills. The leak checker of a
# sanitizer build would need one at the end, and is left out; a coverage
# build writes its profile where that user may.
# The tool, and the library beside it that its run path names, are
# copied where that user can reach them: the build tree may lie in a
# folder that only its owner can enter.
chmod 755 .
mkdir limited_profiles && chmod 1777 limited_profiles
mkdir -p reachable/tools
binary=${tool[${#tool[@]} - 1]}
cp "$binary" reachable/tools/
cp -P "$(dirname "$binary")"/../libqor.so* reachable/
reachable_tool=("${tool[@]:0:${#tool[@]}-1}" "$PWD/reachable/tools/$(basename "$binary")")
extra_threads=$((${#tool[@]} > 1 ? 1 : 0))
fork_limits=(0 2)
[ "$extra_threads" = 0 ] || fork_limits=(0)
for workers in "${fork_limits[@]}"; do
    limited=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
        "LLVM_PROFILE_FILE=$PWD/limited_profiles/%p.profraw"
        bash -c 'ulimit -u "$0" && exec "$@"' $((1 + extra_threads + workers)) "${reachable_tool[@]}")
    [ "$(id -u)" = 0 ] && limited=(setpriv --reuid=$((50000 + $$ % 10000)) --regid=65534
        --clear-groups "${limited[@]}")
    cat jpeg | "${limited[@]}" -j 8 "${many[@]}" >out 2>err
    judge_like_serial "fork_fails_after_$workers" $?
done

# Workers that die leave their chunks to the parent, which probes them in
# their turn: here one waits for a FIFO's writer (-s) when it is killed,
# and the parent then waits for it too.
"${tool[@]}" -s -j 4 fifo signal/f* >out 2>err &
parent=$!
kill_workers "$parent"
printf '\377\330' | timeout 20 sh -c 'cat >fifo'
wait "$parent"
status=$?
{ echo 'fifo: JPEG' && "${tool[@]}" signal/f*; } >want
judge_file workers_killed 0 want '' "$status"

# --pass hands on every byte, the probed ones included, and tells the
# verdict on standard error.
while IFS='|' read -r input status verdict; do
    cat "$input" | "${tool[@]}" --pass >out 2>err
    judge_file "pass_$input" "$status" "$input" "^-: $verdict$" $?
done <<'CASES'
empty|1|not JPEG
one|1|not JPEG
two|0|JPEG
jpeg|0|JPEG
png|1|not JPEG
big_jpeg|0|JPEG
big_other|1|not JPEG
CASES

# A writer that trickles; bounded on its own, since a filter that waits
# for more than it needs would hang here.
head -c 40 big_jpeg >slow
for i in $(seq 1 40); do
    head -c "$i" slow | tail -c 1
    sleep 0.01
done | timeout 60 "${tool[@]}" --pass >out 2>err
status=$?
if [ "$status" = 124 ]; then
    fail pass_trickled "no end within 60 s of a trickled input"
else
    judge_file pass_trickled 0 slow '^-: JPEG$' "$status"
fi

# Output and messages that cannot be written are trouble; the data still
# goes through when only the verdict is lost.
"${tool[@]}" --pass <big_jpeg >/dev/full 2>err
status=$?
: >out
judge pass_full_output 2 '' '^qor-probe: write error: No space left on device$' "$status"
"${tool[@]}" --pass <jpeg >out 2>/dev/full
status=$?
: >err
judge_file pass_verdict_lost 2 jpeg '' "$status"
"${tool[@]}" --pass <dir >out 2>err
judge pass_unreadable_input 2 '' '^qor-probe: -: Is a directory$' $? 1
"${tool[@]}" jpeg >/dev/full 2>err
judge verdicts_full_output 2 '' '^qor-probe: write error: No space left on device$' $?
# As coreutils' close_stdout has it: a closed standard output is an error
# only when something was to be written to it.
: >out
"${tool[@]}" -q jpeg >&- 2>err
judge stdout_closed_unused 0 '' '' $?
"${tool[@]}" jpeg >&- 2>err
judge stdout_closed_used 2 '' '^qor-probe: write error: Bad file descriptor$' $? 1
# The write error is about no FILE: -q still says it.
"${tool[@]}" -q --version >/dev/full 2>err
judge quiet_write_error 2 '' '^qor-probe: write error: No space left on device$' $? 1
"${tool[@]}" -q --pass <jpeg >/dev/full 2>err
judge quiet_pass_write_error 2 '' '^qor-probe: write error: No space left on device$' $? 1
# With SIGPIPE ignored, a reader that is gone ends the run at the first
# failed write, told once, even with an endless list, with or without
# workers.
for jobs in 1 4; do
    (
        trap '' PIPE
        yes jpeg 2>/dev/null | tr '\n' '\0' 2>/dev/null |
            timeout 20 "${tool[@]}" -j "$jobs" --files0-from=- 2>err | true
        exit "${PIPESTATUS[2]}"
    )
    status=$?
    : >out
    judge "reader_gone_sigpipe_ignored_jobs_$jobs" 2 '' '^qor-probe: write error: Broken pipe$' "$status" 1
done

# Standard output onto standard input's own file: refused before a byte
# is written, as cat refuses.
# (A file size limit bounds the damage if it is not refused.)
cp jpeg own
(
    ulimit -f 1000
    exec "${tool[@]}" --pass <own >>own 2>err
)
status=$?
cmp -s own jpeg && : >out || echo changed >out
judge pass_onto_own_input 2 '' '^qor-probe: -: input file is output file$' "$status"
# As cat, it copies when nothing of the input is left to overwrite: a file
# that the shell emptied for the output.
: >own_empty
"${tool[@]}" --pass <own_empty >own_empty 2>err
status=$?
: >out
judge pass_onto_own_empty_input 1 '' '^-: not JPEG$' "$status"

# The own-input check compares the device too: a file on another file
# system with the same inode number is not the input. Two fresh tmpfs
# mounts, in a namespace of the test's own, give their first files the
# same number.
mkdir mount_a mount_b
unshare -rm bash -c '
    mount -t tmpfs none mount_a && mount -t tmpfs none mount_b || exit 77
    cp jpeg mount_a/in && cp png mount_b/out
    [ "$(stat -c %i mount_a/in)" = "$(stat -c %i mount_b/out)" ] || exit 77
    "$@" --pass <mount_a/in >>mount_b/out 2>err
    status=$?
    cat png jpeg | cmp -s - mount_b/out || exit 3
    exit $status' own "${tool[@]}"
status=$?
if [ "$status" = 77 ]; then
    echo "SKIP pass_same_inode_other_device: no two tmpfs mounts with equal inode numbers here"
else
    : >out
    judge pass_same_inode_other_device 0 '' '^-: JPEG$' "$status"
fi

# A reader that goes away ends the tool as it ends cat.
"${tool[@]}" --pass <big_jpeg 2>/dev/null | head -c 1 >/dev/null
tool_status=${PIPESTATUS[0]}
cat big_jpeg | head -c 1 >/dev/null
cat_status=${PIPESTATUS[0]}
[ "$tool_status" = "$cat_status" ] && passed=$((passed + 1)) ||
    fail pass_reader_gone "status $tool_status, cat's $cat_status"

# Sources that deliver as they please, driven from Python: each chunk goes
# out as it arrives, one end-of-file from a terminal ends --pass (after a
# line, or before anything), and a byte read before a terminal hangs up is
# written before the error.
# Every wait is bounded; a bound that runs out is the failure.
python3 - "${tool[@]}" <<'PY'
import contextlib, fcntl, os, pty, re, select, struct, subprocess, sys, termios, threading, time, tty

tool = sys.argv[1:]
passed = failed = 0

def check(name, ok, why):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {name}: {why}")

def read_until(fd, want, seconds=30):
    got = b""
    deadline = time.monotonic() + seconds
    while not got.endswith(want) and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            got += chunk
    return got

# Writes data to the tool's standard input, and reads its output until want.
def send(proc, data, want):
    proc.stdin.write(data)
    proc.stdin.flush()
    return read_until(proc.stdout.fileno(), want)

# A pseudo-terminal, raw or not, closed at the end of the block.
@contextlib.contextmanager
def terminal(raw=False):
    master, slave = pty.openpty()
    if raw:
        tty.setraw(slave)
    try:
        yield master, slave
    finally:
        os.close(slave)
        os.close(master)

def finish(proc, seconds=30):
    try:
        return proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None

def unread(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCINQ, b"\0\0\0\0"))[0]

def wait_for_unread(fd, count, seconds=30):
    deadline = time.monotonic() + seconds
    while unread(fd) != count and time.monotonic() < deadline:
        time.sleep(0.01)
    return unread(fd) == count

# A pipe whose writer pauses with the line written: the line comes out
# before the input ends.
proc = subprocess.Popen(tool + ["--pass"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
got = send(proc, b"hello\n", b"hello\n")
proc.stdin.close()
rest = proc.stdout.read()
status = finish(proc)
check("pass_line_before_input_ends", got == b"hello\n" and rest == b"" and status == 1,
      f"got {got!r} while the writer paused, then {rest!r}, status {status}")
proc.stderr.close()

# On a terminal one end-of-file (^D) ends the input: after a line, before
# anything, and for every "-" after the probe that met it.
for name, args, keys, want in [
        ("pass_terminal_one_eof", ["--pass"], b"hello\n\x04", b"hello\n"),
        ("pass_empty_terminal_one_eof", ["--pass"], b"\x04", b""),
        ("stdin_thrice_terminal_one_eof", ["-", "-", "-"], b"\x04", b"-: not JPEG\n" * 3)]:
    with terminal() as (master, slave):
        proc = subprocess.Popen(tool + args, stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        os.write(master, keys)
        status = finish(proc)
        out = proc.stdout.read() if status is not None else b""
        check(name, out == want and status == 1,
              f"got {out!r}, status {status}" + (" (still running after one ^D)" if status is None else ""))

# A raw terminal holding the byte 0xFF, which hangs up once the tool has
# read it: the byte goes out, then the error, status 2. A hangup before a
# read begins would give that read an end instead, so the terminal hangs
# up once the byte is out and the tool is back in its read.
with terminal(raw=True) as (master, slave):
    os.write(master, b"\xff")
    arrived = wait_for_unread(slave, 1)
    proc = subprocess.Popen(tool + ["--pass"], stdin=slave, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    taken = wait_for_unread(slave, 0)
    passed_on = read_until(proc.stdout.fileno(), b"\xff")
    time.sleep(0.5)
status = finish(proc)
out, err = proc.communicate() if status is not None else (b"", b"")
out = passed_on + out
check("pass_byte_before_hangup",
      arrived and taken and out == b"\xff" and status == 2 and
      err == b"qor-probe: -: Input/output error\n",
      f"stdout {out!r}, stderr {err!r}, status {status}")

# --pass writes its first byte at once, and tells the verdict before the
# bytes that complete the probe's: on one pipe for both, the order shows.
proc = subprocess.Popen(tool + ["--pass"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT)
first = send(proc, b"\xff", b"\xff")
second = send(proc, b"\xd8rest", b"rest")
proc.stdin.close()
rest = proc.stdout.read()
status = finish(proc)
check("pass_first_byte_then_verdict",
      first == b"\xff" and second == b"-: JPEG\n\xd8rest" and rest == b"" and status == 0,
      f"got {first!r}, then {second!r}, then {rest!r}, status {status}")

# A terminal: "a" then one ^D passes "a" at once; as cat, the next ^D ends.
with terminal() as (master, slave):
    proc = subprocess.Popen(tool + ["--pass"], stdin=slave, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    os.write(master, b"a\x04")
    got = read_until(proc.stdout.fileno(), b"a")
    running = proc.poll() is None
    os.write(master, b"\x04")
    status = finish(proc)
check("pass_terminal_byte_at_once", got == b"a" and running and status == 1,
      f"got {got!r}, running {running}, status {status}")

# Verdicts on a terminal go out line by line; on a pipe they are gathered
# until the end. Standard input, named second, is held open meanwhile.
with terminal(raw=True) as (master, slave):
    proc = subprocess.Popen(tool + ["jpeg", "-"], stdin=subprocess.PIPE, stdout=slave,
                            stderr=subprocess.DEVNULL)
    got = read_until(master, b"jpeg: JPEG\n")
    proc.stdin.close()
    rest = read_until(master, b"-: not JPEG\n")
    status = finish(proc)
check("terminal_line_at_once",
      got == b"jpeg: JPEG\n" and rest == b"-: not JPEG\n" and status == 1,
      f"got {got!r} while standard input was open, then {rest!r}, status {status}")
proc = subprocess.Popen(tool + ["jpeg", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL)
early = select.select([proc.stdout], [], [], 1.0)[0]
proc.stdin.close()
out = proc.stdout.read()
status = finish(proc)
check("pipe_lines_batched",
      not early and out == b"jpeg: JPEG\n-: not JPEG\n" and status == 1,
      f"a line came early: {bool(early)}, got {out!r}, status {status}")

# A list from a slow producer gets its answers as it goes, with or
# without workers.
for jobs in ["1", "2"]:
    proc = subprocess.Popen(tool + ["-j", jobs, "--files0-from=-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    got = send(proc, b"jpeg\0", b"jpeg: JPEG\n")
    more = send(proc, b"png\0", b"png: not JPEG\n")
    proc.stdin.close()
    rest = proc.stdout.read()
    status = finish(proc)
    check(f"list_answered_as_it_goes_jobs_{jobs}",
          got == b"jpeg: JPEG\n" and more == b"png: not JPEG\n" and rest == b"" and status == 1,
          f"got {got!r}, then {more!r}, then {rest!r}, status {status}")

# A terminal among the files is not read.
with terminal() as (master, slave):
    name = os.ttyname(slave)
    proc = subprocess.Popen(tool + [name, "jpeg"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    status = finish(proc)
    out, err = proc.communicate() if status is not None else (b"", b"")
check("terminal_not_read",
      status == 2 and out == b"jpeg: JPEG\n" and
      err == f"qor-probe: {name}: not read: a character device (-s reads it)\n".encode(),
      f"stdout {out!r}, stderr {err!r}, status {status}")

# --progress on a terminal: a line of the files done of those named, their
# rate, the bytes read under --check and the time left, drawn at most four
# times a second and cleared at the end. A FILE from a pipe that stays
# quiet a while lets a draw come. On standard error alone, or with the
# verdicts on the same terminal, taken off for each of their lines.
whole = open("whole", "rb").read()
draw = re.compile(rb"\r([^\r\x1b]+)\x1b\[K")
for verdicts_too in [False, True]:
    with terminal(raw=True) as (master, slave):
        read_end, write_end = os.pipe()
        started = time.monotonic()
        proc = subprocess.Popen(
            tool + ["--check", "--progress", "whole", "whole", f"/dev/fd/{read_end}", "whole"],
            stdin=subprocess.DEVNULL, stdout=slave if verdicts_too else subprocess.PIPE,
            stderr=slave, pass_fds=[read_end])
        os.close(read_end)
        time.sleep(0.6)
        os.write(write_end, whole)
        os.close(write_end)
        out = b"" if verdicts_too else proc.stdout.read()
        status = finish(proc)
        elapsed = time.monotonic() - started
        lines = (b"whole: JPEG\n" * 2 + f"/dev/fd/{read_end}: JPEG\n".encode() +
                 b"whole: JPEG\n")
        screen = read_until(master, lines if verdicts_too else b"\r\x1b[K", 10)
    draws = draw.findall(screen)
    last_clear = screen.rfind(b"\r\x1b[K")
    check(f"progress_on_terminal{'_with_verdicts' if verdicts_too else ''}",
          status == 0 and (screen if verdicts_too else out + screen).count(b"JPEG") == 4 and
          draw.sub(b"", screen).replace(b"\r\x1b[K", b"") == (lines if verdicts_too else b"") and
          (verdicts_too or out == lines) and last_clear >= 0 and
          not draw.search(screen, last_clear + 4) and
          any(re.fullmatch(rb"\d of 4 files, \d+/s, \d\.\d KiB read, \d:\d\d left", d)
              for d in draws) and
          len(set(draws)) <= elapsed / 0.25 + 1,
          f"status {status}, stdout {out!r}, terminal {screen!r} in {elapsed:.2f} s")

# However quickly the files come, at most four draws a second: names fed
# for a second through a list, as fast as they are taken.
with terminal(raw=True) as (master, slave):
    proc = subprocess.Popen(tool + ["--progress", "--files0-from=-"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=slave)
    drawn = []
    reader = threading.Thread(target=lambda: drawn.append(read_until(master, b"\r\x1b[K", 30)))
    reader.start()
    started = time.monotonic()
    while time.monotonic() - started < 1:
        proc.stdin.write(b"whole\0" * 100)
        proc.stdin.flush()
    proc.stdin.close()
    status = finish(proc)
    elapsed = time.monotonic() - started
    reader.join()
draws = draw.findall(drawn[0])
check("progress_draws_at_most_four_a_second",
      status == 0 and 1 <= len(draws) <= elapsed / 0.25 + 1,
      f"status {status}, {len(draws)} draws in {elapsed:.2f} s")

# A list cut off by a read error: a terminal that hangs up after "png\0text"
# fails the read after them. "text" may be the start of a longer name, and
# is not probed; the error is told in its place.
for jobs in ["1", "2"]:
    master, slave = pty.openpty()
    tty.setraw(slave)
    os.write(slave, b"png\0text")
    os.close(slave)
    proc = subprocess.Popen(tool + ["-j", jobs, "-Lz", "--files0-from=-"], stdin=master,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    status = finish(proc)
    out, err = proc.communicate() if status is not None else (b"", b"")
    os.close(master)
    check(f"list_read_error_drops_cut_name_jobs_{jobs}",
          status == 2 and out == b"png\0" and err == b"qor-probe: -: Input/output error\n",
          f"stdout {out!r}, stderr {err!r}, status {status}")

# The tool's own standard output and error, pipes handed over by name, are
# not read: reading them would wait for its own lines.
proc = subprocess.Popen(tool + ["/dev/fd/1", "jpeg", "/dev/fd/2"], stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
status = finish(proc, 10)
out, err = proc.communicate() if status is not None else (b"", b"")
why = b"not read: the output of qor-probe itself\n"
check("own_output_not_read",
      status == 2 and out == b"jpeg: JPEG\n" and
      err == b"qor-probe: /dev/fd/1: " + why + b"qor-probe: /dev/fd/2: " + why,
      f"stdout {out!r}, stderr {err!r}, status {status}")

print(f"python: {passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
PY
py_status=$?
# Its own lines count its cases; here it is one step.
[ "$py_status" = 0 ] && passed=$((passed + 1)) || fail sources_from_python "status $py_status"

# The probe reads one buffer of a file, not the file: a terabyte of sparse
# file is answered at once. Bounded on its own: a full read would take hours.
printf '\377\330' >sparse
truncate -s 1T sparse
timeout 60 "${tool[@]}" sparse >out 2>err
status=$?
if [ "$status" = 124 ]; then
    fail sparse_terabyte "no answer within 60 s: the whole file is being read"
else
    judge sparse_terabyte 0 'sparse: JPEG\n' '' "$status"
fi

# Natively, strace shows the reads themselves: each file gets exactly one
# read(2), whatever its size, from 2 bytes to a terabyte. (Under an emulator
# it would show the emulator's reads, so a cross build leaves it out.)
if [ -n "${QOR_STRACE-}" ]; then
    "$QOR_STRACE" -e trace=openat,read,close -o trace "${tool[@]}" -q two big_jpeg sparse
    # Each opened file's name with the number of reads of its descriptor.
    reads=$(awk '
        /^openat\(.*"(two|big_jpeg|sparse)"/ { fd = $NF; name = $2; count[name] = 0; next }
        fd != "" && index($0, "read(" fd ",") == 1 { count[name]++ }
        fd != "" && index($0, "close(" fd ")") == 1 { fd = "" }
        END { for (n in count) print n, count[n] }' trace | sort | tr '\n' ' ')
    [ "$reads" = '"big_jpeg", 1 "sparse", 1 "two", 1 ' ] && passed=$((passed + 1)) ||
        fail one_read_per_file "reads per file: $reads"
fi

# The bundled samples say what the README says they do.
(cd "$samples" && "${tool[@]}" ring.jpg ring.png note.txt empty one-byte-ff) >out 2>err
judge samples 1 'ring.jpg: JPEG\nring.png: not JPEG\nnote.txt: not JPEG\nempty: not JPEG\none-byte-ff: not JPEG\n' '' $?

report tool_test
