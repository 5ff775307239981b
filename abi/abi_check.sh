#!/bin/sh
# SPDX-License-Identifier: MIT
# Compares the built library's ABI with the committed baseline and fails on
# any difference. abidiff's exit status is a set of bits: 1 and 2 say that
# it could not compare, 4 that the ABI changed, 8 that the change breaks
# callers (a removed function). A change of a return or parameter type sets
# 4 alone, so 4 fails too; so do added functions: a new function goes into
# a new version node, and the baseline is refreshed in the same commit.
#
# usage: abi_check.sh ABIDIFF BASELINE LIBRARY PUBLIC_HEADERS_DIR
set -u
abidiff=$1 baseline=$2 library=$3 headers=$4
refresh="refresh the baseline with scripts/abi-update"
if [ ! -f "$baseline" ]; then
    echo "abi_check: no baseline $baseline; $refresh" >&2
    exit 1
fi
status=0
report=$("$abidiff" --headers-dir2 "$headers" --drop-private-types "$baseline" "$library" 2>&1) ||
    status=$?
if [ "$status" = 0 ]; then
    echo "abi_check: $library has the ABI of $(basename "$baseline")"
    exit 0
fi
echo "$report"
if [ $((status & 3)) != 0 ]; then
    echo "abi_check: abidiff could not compare (status $status)" >&2
elif [ $((status & 8)) != 0 ]; then
    echo "abi_check: INCOMPATIBLE: the library breaks callers built against the baseline" >&2
elif echo "$report" | grep -Eq '^Functions changes summary: 0 Removed, 0 Changed(.*)?, [1-9][0-9]* Added' &&
    echo "$report" | grep -Eq '^Variables changes summary: 0 Removed, 0 Changed(.*)?, 0 Added'; then
    echo "abi_check: functions were added: after a release they go in a new version node;" \
        "$refresh in the same commit" >&2
else
    echo "abi_check: the ABI changed (a type of a function or of its arguments); if that is meant," \
        "it needs a new SONAME; $refresh" >&2
fi
exit 1
