#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the packages twice, with scripts/package, in two clones of the
# repository at paths of different lengths, and checks that each package
# is the same bytes in both: nothing of the build's path, time or order
# gets into them. The clones hold what is committed.
#
# usage: reproducible_test.sh REPOSITORY
set -uo pipefail
repository=$(cd "$1" && pwd)
source "$(dirname "$0")/judge.sh"

build_in() {
    git clone -q --no-hardlinks "$repository" "$1" &&
        "$1/scripts/package" --no-lintian "$1/out" >/dev/null
}
same_packages() {
    local deb count=0
    for deb in "$work"/a/out/*.deb; do
        cmp "$deb" "$work/the/other/clone/out/$(basename "$deb")" || return 1
        count=$((count + 1))
    done
    [ "$count" = 7 ] && [ "$(ls "$work"/the/other/clone/out/*.deb | wc -l)" = 7 ]
}

check "packages built in $work/a" build_in "$work/a"
check "packages built in $work/the/other/clone" build_in "$work/the/other/clone"
check "the seven packages are the same bytes" same_packages
report reproducible_test
