#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qor-probe -r and -R on real trees: the order of the walk, links, loops,
# special files, unreadable folders, the name filters, -x, every mode and
# -j, each compared with the same files named one by one; and the workers'
# guarantees on a walk.
#
# usage: tree_test.sh COMMAND...
# COMMAND is the tool, behind an emulator in a cross build.
set -u
tool=("$@")
source "$(dirname "$0")/judge.sh"

printf '\377\330\377\340\000\020JFIF\000' >jpeg_bytes
printf '\211PNG\r\n\032\n' >png_bytes

# A tree whose names sort differently by byte and by locale, with hidden
# files, a name with a newline, subfolders among files, and empty folders.
mkdir -p t/a t/a/deep/deeper t/B t/.hidden t/empty 't/sp ace'
for f in t/a.jpg t/a/1.jpg t/a/deep/deeper/z.jpg t/B/x t/.hidden/h.jpg 't/sp ace/s.jpg' t/_top; do
    cp jpeg_bytes "$f"
done
for f in t/a/2.png t/a/deep/d.png t/Z.png t/.dot; do cp png_bytes "$f"; done
cp jpeg_bytes "$(printf 't/new\nline.jpg')"
# The walk's order: byte order of each folder's entries, a folder's files
# where its name falls ("a" before "a.jpg"), depth first.
walk_order=(t/.dot t/.hidden/h.jpg t/B/x t/Z.png t/_top t/a/1.jpg t/a/2.png t/a/deep/d.png
    t/a/deep/deeper/z.jpg t/a.jpg "$(printf 't/new\nline.jpg')" 't/sp ace/s.jpg')

# Runs the tool twice, walking and with the names given, and compares
# stdout, stderr and the status.
same_as_named() {
    local name=$1 walk_args=$2
    shift 2
    # shellcheck disable=SC2086 # the options are words
    "${tool[@]}" $walk_args >out 2>err
    local status=$?
    "${tool[@]}" "$@" >want_out 2>want_err
    local want_status=$?
    if [ "$status" != "$want_status" ] || ! cmp -s out want_out || ! cmp -s err want_err; then
        fail "$name" "status $status, wanted $want_status; $(diff out want_out | head -5 | cat -v)"
    else
        passed=$((passed + 1))
    fi
}

# Every mode: the walk is the files in its order.
while IFS='|' read -r name options; do
    [ -z "$name" ] && continue
    # shellcheck disable=SC2086 # the options are words
    same_as_named "walk_$name" "$options -r t" $options "${walk_order[@]}"
done <<'MODES'
verdicts|
long_option|--recursive
check|--check
with_jpeg|-l
without_jpeg|-L
zero|-z
with_jpeg_zero|-lz
quiet|-q
MODES
# A folder named with a trailing slash keeps one slash; with no FILE the
# working folder is walked, its files named without "./".
same_as_named trailing_slash "-r t/" "${walk_order[@]}"
(cd t && "${tool[@]}" -r) >out 2>err
(cd t && "${tool[@]}" "${walk_order[@]#t/}") >want_out 2>&1
cmp -s out want_out && [ ! -s err ] && passed=$((passed + 1)) ||
    fail working_folder "$(diff out want_out | head -5)"
# Without -r a folder is told as one, and with -r standard input is still "-".
"${tool[@]}" t >out 2>err
judge folder_without_walk 2 '' '^qor-probe: t: Is a directory$' $? 1
cat jpeg_bytes | "${tool[@]}" -r - t/a/deep >out 2>err
judge walk_and_stdin 1 '-: JPEG\nt/a/deep/d.png: not JPEG\nt/a/deep/deeper/z.jpg: JPEG\n' '' $?
# A folder named in a list is walked too.
printf 't/a/deep\0t/_top\0' | "${tool[@]}" -r --files0-from=- >out 2>err
judge walk_from_list 1 't/a/deep/d.png: not JPEG\nt/a/deep/deeper/z.jpg: JPEG\nt/_top: JPEG\n' '' $?

# Links: -r follows those named only, -R every one; a loop is an error
# line, and the walk goes on. A FIFO met in a folder is skipped without a
# word, and so is a socket; named, a FIFO keeps its line. A link to
# nothing, under -R, is probed.
mkdir -p l/real
cp jpeg_bytes l/real/r.jpg
ln -s real l/link_dir
ln -s real/r.jpg l/link_file
ln -s .. l/real/up
ln -s missing l/nothing
mkfifo l/real/fifo
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' l/real/socket
timeout 20 "${tool[@]}" -r l >out 2>err
judge links_not_followed 0 'l/real/r.jpg: JPEG\n' '' $?
timeout 20 "${tool[@]}" -r l/link_dir >out 2>err
judge named_link_followed 0 'l/link_dir/r.jpg: JPEG\n' '' $?
timeout 20 "${tool[@]}" -R l >out 2>err
judge links_followed 2 'l/link_dir/r.jpg: JPEG\nl/link_file: JPEG\nl/real/r.jpg: JPEG\n' \
    '^qor-probe: l/link_dir/up: recursive directory loop$' $? 3
grep -q '^qor-probe: l/nothing: No such file or directory$' err &&
    grep -q '^qor-probe: l/real/up: recursive directory loop$' err && passed=$((passed + 1)) ||
    fail links_followed_errors "$(cat err)"
timeout 20 "${tool[@]}" -r l/real/fifo l/real >out 2>err
judge named_fifo_told 2 'l/real/r.jpg: JPEG\n' '^qor-probe: l/real/fifo: not read: a FIFO' $? 1

# The options of the walk, refused with --pass, and abbreviated as GNU's.
while IFS='|' read -r name status out err options; do
    [ -z "$name" ] && continue
    # shellcheck disable=SC2086 # the options are words
    "${tool[@]}" $options >out 2>err </dev/null
    judge "$name" "$status" "$out" "$err" $?
done <<'OPTIONS'
pass_refuses_recursive|2||^qor-probe: -r cannot be combined with --pass$|--pass -r
pass_refuses_dereference|2||^qor-probe: -R cannot be combined with --pass$|--pass -R
pass_refuses_one_file_system|2||^qor-probe: -x cannot be combined with --pass$|--pass -x
pass_refuses_filters|2||^qor-probe: --include, --exclude and --exclude-dir cannot be|--pass --exclude=a
pattern_missing|2||^qor-probe: option needs a value: '--include'$|-r t --include
abbreviated|1|t/a/deep/deeper/z.jpg\n||--recur -l --exclude-d=b* t/a/deep
OPTIONS

# The filters, as grep has them: the last pattern that matches decides,
# with none the first decides; a named FILE is matched by each tail of its
# name after a slash.
while IFS='|' read -r name status out options; do
    [ -z "$name" ] && continue
    # shellcheck disable=SC2086 # the options are words
    "${tool[@]}" $options >out 2>err
    judge "filter_$name" "$status" "$out" '' $?
done <<'FILTERS'
include|0|t/a/1.jpg\nt/a/deep/deeper/z.jpg\n|-l -r --include=*.jpg t/a
exclude|1|t/a/2.png\nt/a/deep/d.png\n|-L -r --exclude=*.jpg t/a
include_then_exclude|0|t/a/deep/deeper/z.jpg\n|-l -r --include=*.jpg --exclude=1* t/a
exclude_then_include|1|t/a/1.jpg\nt/a/deep/deeper/z.jpg\n|-l -r --exclude=*.jpg --include=*.jpg t/a
exclude_first_keeps_others|1|t/a/1.jpg: JPEG\nt/a/2.png: not JPEG\nt/a/deep/deeper/z.jpg: JPEG\n|-r --exclude=d.* t/a
exclude_dir|1|t/a/1.jpg: JPEG\nt/a/2.png: not JPEG\n|-r --exclude-dir=deep t/a
exclude_dir_named|1|t/_top: JPEG\nt/a/deep/d.png: not JPEG\nt/a/deep/deeper/z.jpg: JPEG\n|-r --exclude-dir=a t/_top t/a t/a/deep
exclude_dir_named_tail|0|t/_top: JPEG\n|-r --exclude-dir=deep t/_top t/a/deep
named_tail|1|t/Z.png: not JPEG\n|--exclude=a.jpg t/a.jpg t/Z.png
named_tail_with_slash|1|t/Z.png: not JPEG\n|--exclude=t/a.jpg t/a.jpg t/Z.png
named_whole_only|0|t/a.jpg: JPEG\n|--exclude=a t/a.jpg
include_hidden|0|t/.hidden/h.jpg\n|-l -r --include=h* t
FILTERS

# An unreadable folder is an error line, and the walk goes on. Root reads
# every folder, so the run takes a user id of its own.
mkdir -p u/closed u/open
cp jpeg_bytes u/open/o.jpg
cp jpeg_bytes u/closed/c.jpg
chmod 755 . u u/open && chmod 644 u/open/o.jpg && chmod 000 u/closed
# The tool, and the library beside it that its run path names, are copied
# where that user can reach them.
as_user=("${tool[@]}")
if [ "$(id -u)" = 0 ]; then
    mkdir -p reachable/tools
    binary=${tool[${#tool[@]} - 1]}
    cp "$binary" reachable/tools/
    cp -P "$(dirname "$binary")"/../libqor.so* reachable/
    chmod -R a+rX reachable
    as_user=(env ASAN_OPTIONS=detect_leaks=0 setpriv --reuid=$((50000 + $$ % 10000))
        --regid=65534 --clear-groups "${tool[@]:0:${#tool[@]}-1}"
        "$PWD/reachable/tools/$(basename "$binary")")
fi
for jobs in 1 3; do
    "${as_user[@]}" -j "$jobs" -r u >out 2>err
    judge "unreadable_folder_jobs_$jobs" 2 'u/open/o.jpg: JPEG\n' \
        '^qor-probe: u/closed: Permission denied$' $? 1
done
chmod 755 u/closed

# -x: a folder on another file system is not entered. A link to a folder
# in /dev/shm, its own file system, stands for a mount point.
if other=$(mktemp -d -p /dev/shm 2>/dev/null) &&
    [ "$(stat -c %d "$other")" != "$(stat -c %d .)" ]; then
    mkdir x
    cp jpeg_bytes "$other/far.jpg"
    cp jpeg_bytes x/near.jpg
    ln -s "$other" x/mount
    "${tool[@]}" -R -x x >out 2>err
    judge one_file_system 0 'x/near.jpg: JPEG\n' '' $?
    "${tool[@]}" -R x >out 2>err
    judge other_file_system 0 'x/mount/far.jpg: JPEG\nx/near.jpg: JPEG\n' '' $?
    rm -rf "$other"
else
    echo "SKIP one_file_system: no other file system in /dev/shm"
fi

# -j: a tree big enough for workers, with files of every kind and error
# lines among them, is told as -j 1 tells it, stdout and stderr together too.
mkdir -p w
for i in $(seq 1 30); do
    mkdir -p "w/d$i/sub"
    for j in $(seq 1 12); do
        case $(((i + j) % 4)) in
        0) cp png_bytes "w/d$i/f$j" ;;
        1) : >"w/d$i/sub/e$j" ;;
        *) cp jpeg_bytes "w/d$i/f$j" ;;
        esac
    done
    [ $((i % 7)) = 0 ] && ln -s .. "w/d$i/sub/loop"
done
"${tool[@]}" -R -j 1 w >serial_out 2>serial_err
serial_status=$?
"${tool[@]}" -R -j 1 w >serial_both 2>&1
for jobs in 2 4 0; do
    "${tool[@]}" -R -j "$jobs" w >out 2>err
    status=$?
    if [ "$status" != "$serial_status" ] || ! cmp -s out serial_out || ! cmp -s err serial_err; then
        fail "walk_jobs_$jobs" "status $status; $(diff out serial_out | head -5)"
    else
        passed=$((passed + 1))
    fi
    "${tool[@]}" -R -j "$jobs" w >out 2>&1
    cmp -s out serial_both && passed=$((passed + 1)) ||
        fail "walk_jobs_${jobs}_interleaved" "$(diff out serial_both | head -5)"
done
[ "$serial_status" = 2 ] && [ "$(wc -l <serial_err)" = 4 ] && passed=$((passed + 1)) ||
    fail walk_jobs_reference "status $serial_status, $(wc -l <serial_err) error lines"

# Workers killed during a walk leave their chunks to the parent: one waits
# for a FIFO's writer (-s), named first, when they are killed.
mkfifo fifo
"${tool[@]}" -s -R -j 4 fifo w >out 2>err &
parent=$!
kill_workers "$parent"
printf '\377\330' | timeout 20 sh -c 'cat >fifo'
wait "$parent"
status=$?
{ echo 'fifo: JPEG' && cat serial_out; } >want
judge_file walk_workers_killed 2 want 'recursive directory loop$' "$status" 4

report tree_test
