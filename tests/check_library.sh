#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the shape of the built library with binutils: it exports the public
# functions unmangled and nothing else, has a SONAME and no text
# relocations, and the probe's object holds no data of any kind. Any further
# arguments are patterns that lines of the library's ELF header must match
# (class, byte order, machine), for a cross build.
#
# usage: check_library.sh BINUTILS_PREFIX LIBRARY PROBE_OBJECT [HEADER_PATTERN]...
set -eu
prefix=$1 library=$2 probe_object=$3
shift 3
failed=0
fail() { echo "check_library: $*" >&2; failed=1; }

expected='jpg_validate
qor_stream_close
qor_stream_error
qor_stream_fd_open
qor_stream_file_open
qor_stream_memory_open
qor_stream_read
qor_stream_ungetc'
exported=$("${prefix}nm" -D --defined-only "$library" | awk '{print $3}' | sort)
[ "$exported" = "$expected" ] || fail "exports differ from the public API:
$exported"

dynamic=$("${prefix}readelf" -d "$library")
echo "$dynamic" | grep -Eq '\(SONAME\) +Library soname: \[libqor\.so\.[0-9]+\]' || fail "no SONAME"
if echo "$dynamic" | grep -q 'TEXTREL'; then fail "text relocations"; fi

data=$("${prefix}objdump" -h "$probe_object" |
    awk '$2 ~ /^\.(s?data|rodata|s?bss|tdata|tbss)/ && $3 !~ /^0+$/ {print $2, $3}')
[ -z "$data" ] || fail "the probe's object holds data: $data"

elf_header=$("${prefix}readelf" -h "$library")
for pattern in "$@"; do
    echo "$elf_header" | grep -Eq "$pattern" || fail "ELF header has no line matching '$pattern'"
done

[ "$failed" = 0 ] && echo "check_library: $library exports the API, has a SONAME, no text relocations; the probe holds no data"
exit "$failed"
