#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qor-probe --check reads a file it opens as a read(2) loop does: reads of
# 128 KiB, none past the image's end-of-image marker, and no seek, no
# fcntl and no small first read; named, listed, walked and with workers.
# strace shows the reads, so the test runs natively only.
#
# usage: check_read_test.sh SAMPLES_DIR STRACE TOOL
set -u
samples=$1 strace=$2 tool=$3
source "$(dirname "$0")/judge.sh"

# An image whose end-of-image marker lies past two reads: four comment
# segments of 64 KiB before the sample's own segments.
{
    printf '\377\330'
    for _ in 1 2 3 4; do
        printf '\377\376\377\377'
        head -c 65533 /dev/zero | tr '\0' c
    done
    tail -c +3 "$samples/ring.jpg"
} >long.jpg
# The same with trailing bytes, and cut short of its end.
{ cat long.jpg && head -c 300000 /dev/zero; } >trailing.jpg
head -c -2 long.jpg >cut.jpg
mkdir tree && cp long.jpg tree/

# The calls of one run on the file's descriptors, as strace follows them:
# "read ASKED GOT", "lseek" and "fcntl" lines.
reads_of() {
    local file=$1
    shift
    "$strace" -f -P "$file" -e trace=read,lseek,fcntl -o trace "$tool" "$@" >out 2>err
    sed -nE 's/^[0-9]+ +read\([0-9]+, .*, ([0-9]+)\) += ([0-9-]+).*$/read \1 \2/p
        s/^[0-9]+ +(lseek|fcntl)\(.*$/\1/p' trace
}

# name | file | want (the calls on the file's descriptor, one a line) | arguments
while IFS='|' read -r name file want args; do
    [ -z "$name" ] && continue
    # shellcheck disable=SC2086 # the arguments are words
    reads_of "$file" $args >calls
    printf '%b' "$want" >want_calls
    cmp -s calls want_calls && passed=$((passed + 1)) ||
        fail "$name" "calls: $(tr '\n' ';' <calls) wanted: $(tr '\n' ';' <want_calls)"
done <<'CASES'
named|long.jpg|read 131072 131072\nread 131072 131072\nread 131072 2055\n|--check long.jpg
trailing_bytes_not_read|trailing.jpg|read 131072 131072\nread 131072 131072\nread 131072 131072\n|--check trailing.jpg
cut_read_to_its_end|cut.jpg|read 131072 131072\nread 131072 131072\nread 131072 2053\nread 131072 0\n|--check cut.jpg
walked|tree/long.jpg|read 131072 131072\nread 131072 131072\nread 131072 2055\n|--check -r tree
walked_with_workers|tree/long.jpg|read 131072 131072\nread 131072 131072\nread 131072 2055\n|--check -j 2 -r tree
CASES
printf 'long.jpg\0' | reads_of long.jpg --check --files0-from=- >calls
[ "$(grep -c '^read 131072 ' calls)" = 3 ] && [ "$(wc -l <calls)" = 3 ] && passed=$((passed + 1)) ||
    fail listed "calls: $(tr '\n' ';' <calls)"
"$tool" --check long.jpg trailing.jpg cut.jpg >out 2>err
judge verdicts 1 'long.jpg: JPEG\ntrailing.jpg: JPEG\ncut.jpg: truncated JPEG\n' '' $?

report check_read_test
