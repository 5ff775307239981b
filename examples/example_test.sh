#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one example as a user does, on the samples and on inputs made here,
# through pipes, terminals and failing files, and checks its output, its
# standard error and its exit status.
#
# usage: example_test.sh SAMPLES_DIR EXAMPLE COMMAND...
# EXAMPLE is decode_jpeg, probe_stdio, pass_stdin, check_files or check_upload;
# COMMAND runs it,
# behind an emulator in a cross build.
set -u
samples=$1 example=$2
shift 2
run=("$@")
source "$(dirname "$0")/../tests/judge.sh"

# Runs the example with standard input on a new terminal, types a line and
# then one end-of-file (^D), or ^D alone (WHAT is "line" or "nothing"), and
# waits, at most 30 s, for it to end; prints its exit status, or "hung".
on_terminal() {
    python3 - "$1" "${run[@]}" <<'PY'
import os, pty, sys, time
typed = {"line": b"ab\n\x04", "nothing": b"\x04"}[sys.argv[1]]
pid, terminal = pty.fork()
if pid == 0:
    try:
        os.execvp(sys.argv[2], sys.argv[2:])
    finally:
        os._exit(127)
os.write(terminal, typed)
os.set_blocking(terminal, False)
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    try:
        os.read(terminal, 4096)  # what it echoes and writes, drained
    except OSError:
        pass
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print(os.waitstatus_to_exitcode(status))
        sys.exit(0)
    time.sleep(0.05)
os.kill(pid, 9)
print("hung")
PY
}

# Runs the example with standard input on a raw terminal that holds the
# byte 0xFF and hangs up once the example has read it (its next read fails
# with EIO); standard output and error go to the files out and err. Prints
# its exit status, or "hung".
hangup_after_byte() {
    python3 - "${run[@]}" <<'PY'
import fcntl, os, pty, struct, subprocess, sys, termios, time, tty
terminal, line = pty.openpty()
tty.setraw(line)
os.write(terminal, b"\xff")
def unread():
    return struct.unpack("i", fcntl.ioctl(line, termios.FIONREAD, b"\0" * 4))[0]
def wait_until(count):
    deadline = time.monotonic() + 30
    while unread() != count and time.monotonic() < deadline:
        time.sleep(0.05)
wait_until(1)
with open("out", "wb") as out, open("err", "wb") as err:
    child = subprocess.Popen(sys.argv[1:], stdin=line, stdout=out, stderr=err)
wait_until(0)
os.close(line)
os.close(terminal)
try:
    print(child.wait(timeout=30))
except subprocess.TimeoutExpired:
    child.kill()
    print("hung")
PY
}

# The first bytes of a JPEG image, then random bytes: big, and known to be
# JPEG by its first two bytes.
{ printf '\377\330'; head -c 300000 /dev/urandom; } >big_jpeg
size_of() { wc -c <"$1" | tr -d ' '; }
mkdir dir
# The first half of a whole image, and one with no image between its
# markers.
ring=$(size_of "$samples/ring.jpg")
head -c $((ring / 2)) "$samples/ring.jpg" >half.jpg
printf '\377\330\377\331' >no_image.jpg

case $example in
decode_jpeg)
    # A pipe cannot seek: the decoder reads on from the probed stream.
    cat "$samples/ring.jpg" | "${run[@]}" >out 2>err
    judge ring_piped 0 '-: JPEG 96x64x3\n' '' $?
    { head -c 1 "$samples/ring.jpg"; sleep 0.2; tail -c +2 "$samples/ring.jpg"; } |
        "${run[@]}" >out 2>err
    judge ring_trickled 0 '-: JPEG 96x64x3\n' '' $?
    "${run[@]}" "$samples/ring.jpg" >out 2>err
    judge ring_file 0 "$samples/ring.jpg: JPEG 96x64x3\n" '' $?
    "${run[@]}" - <"$samples/ring.png" >out 2>err
    judge png 1 '-: not JPEG\n' '' $?
    cat "$samples/note.txt" | "${run[@]}" >out 2>err
    judge text_piped 1 '-: not JPEG\n' '' $?
    "${run[@]}" <"$samples/empty" >out 2>err
    judge empty 1 '-: not JPEG\n' '' $?
    # JPEG's first marker, then no image: the probe says yes, libjpeg no.
    printf '\377\330not an image' | "${run[@]}" >out 2>err
    judge signature_only 2 '' '^decode_jpeg: -: .+' $?
    "${run[@]}" <dir >out 2>err
    judge unreadable 2 '' '^decode_jpeg: -: Is a directory$' $?
    "${run[@]}" missing >out 2>err
    judge missing 2 '' '^decode_jpeg: missing: No such file or directory$' $?
    ;;
probe_stdio)
    png=$(size_of "$samples/ring.png")
    text=$(size_of "$samples/note.txt") big=$(size_of big_jpeg)
    cat "$samples/ring.jpg" | "${run[@]}" >out 2>err
    judge ring_piped 0 "-: JPEG, size $ring\n" '' $?
    cat "$samples/ring.png" | "${run[@]}" - >out 2>err
    judge png_piped 1 "-: not JPEG, size $png\n" '' $?
    { printf '\377'; sleep 0.2; printf '\330x'; } | "${run[@]}" >out 2>err
    judge trickled 0 '-: JPEG, size 3\n' '' $?
    cat big_jpeg | "${run[@]}" >out 2>err
    judge big_piped 0 "-: JPEG, size $big\n" '' $?
    (cd "$samples" && "${run[@]}" ring.jpg note.txt empty one-byte-ff) >out 2>err
    judge samples 1 "ring.jpg: JPEG, size $ring\nnote.txt: not JPEG, size $text\nempty: not JPEG, size 0\none-byte-ff: not JPEG, size 1\n" '' $?
    # fread fails on a directory: the callback's -1 and its errno reach
    # the caller through the stream.
    "${run[@]}" dir big_jpeg >out 2>err
    judge unreadable 2 "big_jpeg: JPEG, size $big\n" '^probe_stdio: dir: Is a directory$' $?
    "${run[@]}" missing >out 2>err
    judge missing 2 '' '^probe_stdio: missing: No such file or directory$' $?
    ;;
pass_stdin)
    # The input piped in, the status and the verdict on standard error;
    # the output is the input.
    piped() {
        local name
        name=piped_$(basename "$1")
        cat "$1" | "${run[@]}" >out 2>err
        judge_file "$name" "$2" "$1" "^$3$" $?
    }
    piped "$samples/ring.jpg" 0 JPEG
    piped "$samples/ring.png" 1 'not JPEG'
    piped "$samples/empty" 1 'not JPEG'
    piped big_jpeg 0 JPEG
    # Each chunk goes out as it comes: the writer waits, on a fifo, until
    # the first line is out (at most 30 s), and only then ends the input.
    mkfifo gate
    { printf 'hello\n'; cat gate; } | "${run[@]}" >out 2>err &
    filter=$!
    for _ in $(seq 300); do
        cmp -s out <(printf 'hello\n') && break
        sleep 0.1
    done
    cmp -s out <(printf 'hello\n') && passed=$((passed + 1)) ||
        fail held_back "the first line was not passed on while the writer waited"
    timeout 30 sh -c ': >gate'
    wait "$filter"
    judge gated_input 1 'hello\n' '^not JPEG$' $?
    "${run[@]}" <big_jpeg >/dev/full 2>err
    status=$?
    : >out
    judge full_output 2 '' '^pass_stdin: write error: No space left on device$' "$status"
    "${run[@]}" <dir >out 2>err
    judge unreadable 2 '' '^pass_stdin: -: Is a directory$' $?
    [ "$(wc -l <err)" = 1 ] && passed=$((passed + 1)) || fail unreadable_once "$(cat err)"
    # The byte read before the terminal hung up goes out before the error.
    status=$(hangup_after_byte)
    judge byte_before_hangup 2 '\377' '^pass_stdin: -: Input/output error$' "$status"
    # One end-of-file from a terminal ends it, after a line or before any
    # byte (the probe met that end; the stream keeps it for the next read).
    for typed in line nothing; do
        status=$(on_terminal "$typed")
        [ "$status" = 1 ] && passed=$((passed + 1)) ||
            fail "terminal_eof_after_$typed" "status '$status', wanted 1 after one end-of-file"
    done
    ;;
check_files)
    { cat "$samples/ring.jpg"; printf 'tail'; } >tailed.jpg
    (cd "$samples" && "${run[@]}" ring.jpg ring.png empty) >out 2>err
    judge samples 1 'ring.jpg: JPEG\nring.png: not JPEG\nempty: not JPEG\n' '' $?
    "${run[@]}" "$samples/ring.jpg" tailed.jpg >out 2>err
    judge whole 0 "$samples/ring.jpg: JPEG\ntailed.jpg: JPEG, 4 bytes follow\n" '' $?
    "${run[@]}" half.jpg no_image.jpg >out 2>err
    judge broken 1 'half.jpg: truncated JPEG\nno_image.jpg: corrupt JPEG\n' '' $?
    "${run[@]}" dir "$samples/ring.jpg" missing >out 2>err
    judge unreadable 2 "$samples/ring.jpg: JPEG\n" '^check_files: (dir: Is a directory|missing: No such file or directory)$' $? 2
    ;;
check_upload)
    # The tables name files in the scratch folder: a path there holds no
    # space, wherever the samples are.
    cp "$samples/ring.jpg" "$samples/ring.png" "$samples/empty" .
    while read -r name input want verdict; do
        cat "$input" | "${run[@]}" >out 2>err
        judge "$name" "$want" "$verdict" '' $?
    done <<CASES
whole ring.jpg 0 whole JPEG, $ring bytes\n
half half.jpg 1 truncated JPEG\n
png ring.png 1 not JPEG\n
empty empty 1 not JPEG\n
CASES
    { cat "$samples/ring.jpg"; printf 'tail'; } | "${run[@]}" >out 2>err
    judge trailing 0 "whole JPEG, $ring bytes\n4 bytes follow the image\n" '' $?
    # The verdict comes as soon as the bytes decide it, while the sender
    # waits on a fifo (at most 30 s) before it sends the rest. The verdict
    # is read from the example's own output, a fifo made anew for each run
    # that only the example writes, so nothing that an earlier run wrote
    # can be taken for it (a file polled while the shell had yet to empty
    # it held the earlier verdict). Each case follows one whose verdict
    # differs, then all again with the example started a second late: the
    # wait is for the example's own line, not for whatever output there is.
    told_early() {
        local name=$1 bytes=$2 status=$3 verdict=$4 tail=$5 told rest
        shift 5
        rm -f gate told && mkfifo gate told
        { cat "$bytes"; cat gate; printf 'more'; } | "$@" >told 2>err &
        checker=$!
        exec {told}<told
        IFS= read -r -t 30 line <&"$told" || line="(nothing in 30 s)"
        [ "$line" = "$verdict" ] && passed=$((passed + 1)) ||
            fail "told_early_$name" "'$line' while the sender waited, wanted '$verdict'"
        timeout 30 sh -c ': >gate'
        wait "$checker"
        [ $? = "$status" ] && passed=$((passed + 1)) || fail "status_$name" "wanted $status"
        rest=$(timeout 30 cat <&"$told")
        exec {told}<&-
        [ "$rest" = "$tail" ] && passed=$((passed + 1)) || fail "rest_$name" "'$rest' after the verdict, wanted '$tail'"
    }
    late=(sh -c 'sleep 1 && exec "$@"' late "${run[@]}")
    whole="whole JPEG, $ring bytes" follow="4 bytes follow the image"
    told_early whole ring.jpg 0 "$whole" "$follow" "${run[@]}"
    told_early corrupt no_image.jpg 1 "corrupt JPEG" "" "${run[@]}"
    told_early whole_late ring.jpg 0 "$whole" "$follow" "${late[@]}"
    told_early corrupt_late no_image.jpg 1 "corrupt JPEG" "" "${late[@]}"
    # A socket that brings the image in pieces, a pause between them.
    python3 - "$samples/ring.jpg" "${run[@]}" >out 2>err <<'PY'
import socket, subprocess, sys, time
ours, theirs = socket.socketpair()
child = subprocess.Popen(sys.argv[2:], stdin=theirs)
theirs.close()
data = open(sys.argv[1], "rb").read()
for at in range(0, len(data), 500):
    ours.sendall(data[at:at + 500])
    time.sleep(0.05)
ours.close()
sys.exit(child.wait(timeout=30))
PY
    judge socket 0 "whole JPEG, $ring bytes\n" '' $?
    "${run[@]}" <dir >out 2>err
    judge unreadable 2 '' '^check_upload: -: Is a directory$' $?
    ;;
*)
    echo "example_test.sh: no example '$example'" >&2
    exit 2
    ;;
esac

report "example_test $example"
