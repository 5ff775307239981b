#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the packages twice, with scripts/package: in a clone of the
# repository, and in a tree without git history at a path of another
# length that holds spaces, as a release unpacked in a user's folder is.
# Each package must be the same bytes in both: nothing of the build's
# path, time or order, nor of the history, gets into them. Both trees hold
# what is committed.
#
# usage: reproducible_test.sh REPOSITORY
set -uo pipefail
repository=$(cd "$1" && pwd)
source "$(dirname "$0")/judge.sh"
clone=$work/a
release="$work/My Projects/qor 1.x"

package_in() { "$1/scripts/package" --no-lintian "$1/out" >/dev/null; }
built_in_clone() { git clone -q --no-hardlinks "$repository" "$clone" && package_in "$clone"; }
built_without_history() {
    mkdir -p "$release" && git -C "$repository" archive HEAD | tar -x -C "$release" &&
        [ ! -e "$release/.git" ] && package_in "$release"
}
same_packages() {
    local deb count=0
    for deb in "$clone"/out/*.deb; do
        cmp "$deb" "$release/out/$(basename "$deb")" || return 1
        count=$((count + 1))
    done
    [ "$count" = 7 ] && [ "$(ls "$release"/out/*.deb | wc -l)" = 7 ]
}

check "packages built in a clone, $clone" built_in_clone
check "packages built without git history in $release" built_without_history
check "the seven packages are the same bytes" same_packages
report reproducible_test
