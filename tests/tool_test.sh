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
jobs_missing|2||^qor-probe: missing number of jobs after '-j'$|jpeg -j
version|0|qor-probe 1.1.0\n||--version
CASES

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
{ printf '\377'; sleep 0.2; printf '\330'; } | "${tool[@]}" >out 2>err
judge stdin_trickled 0 '-: JPEG\n' '' $?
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
for jobs in 1 2 5 0; do
    cat jpeg | "${tool[@]}" -j "$jobs" "${many[@]}" >out 2>err
    status=$?
    if [ "$status" != "$want_status" ] || ! cmp -s out serial_out || ! cmp -s err serial_err; then
        fail "jobs_$jobs" "status $status; $(diff out serial_out | head -5) $(diff err serial_err | head -5)"
    else
        passed=$((passed + 1))
    fi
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
import fcntl, os, pty, select, struct, subprocess, sys, termios, time, tty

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
proc.stdin.write(b"hello\n")
proc.stdin.flush()
got = read_until(proc.stdout.fileno(), b"hello\n")
proc.stdin.close()
rest = proc.stdout.read()
status = finish(proc)
check("pass_line_before_input_ends", got == b"hello\n" and rest == b"" and status == 1,
      f"got {got!r} while the writer paused, then {rest!r}, status {status}")
proc.stderr.close()

# A terminal: a line, then one end-of-file (^D) ends --pass.
master, slave = pty.openpty()
proc = subprocess.Popen(tool + ["--pass"], stdin=slave, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL)
os.write(master, b"hello\n")
got = read_until(proc.stdout.fileno(), b"hello\n")
os.write(master, b"\x04")
status = finish(proc)
check("pass_terminal_one_eof", got == b"hello\n" and status == 1,
      f"got {got!r}, status {status}" + (" (still running after one ^D)" if status is None else ""))
os.close(slave)
os.close(master)

# A terminal whose first key is end-of-file: the probe meets it, and it ends
# --pass as well.
master, slave = pty.openpty()
proc = subprocess.Popen(tool + ["--pass"], stdin=slave, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL)
os.write(master, b"\x04")
status = finish(proc)
out = proc.stdout.read() if status is not None else b""
check("pass_empty_terminal_one_eof", out == b"" and status == 1,
      f"got {out!r}, status {status}" + (" (still running after one ^D)" if status is None else ""))
os.close(slave)
os.close(master)

# The same end ends every "-" after the probe that met it.
master, slave = pty.openpty()
proc = subprocess.Popen(tool + ["-", "-", "-"], stdin=slave, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL)
os.write(master, b"\x04")
status = finish(proc)
out = proc.stdout.read() if status is not None else b""
check("stdin_thrice_terminal_one_eof", out == b"-: not JPEG\n" * 3 and status == 1,
      f"got {out!r}, status {status}" + (" (still running after one ^D)" if status is None else ""))
os.close(slave)
os.close(master)

# A raw terminal holding the byte 0xFF, which hangs up once the tool has
# read it: the byte goes out, then the error, status 2.
master, slave = pty.openpty()
tty.setraw(slave)
os.write(master, b"\xff")
arrived = wait_for_unread(slave, 1)
proc = subprocess.Popen(tool + ["--pass"], stdin=slave, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
taken = wait_for_unread(slave, 0)
os.close(slave)
os.close(master)
status = finish(proc)
out, err = proc.communicate() if status is not None else (b"", b"")
check("pass_byte_before_hangup",
      arrived and taken and out == b"\xff" and status == 2 and
      err == b"qor-probe: -: Input/output error\n",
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
