#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the packages twice, with scripts/package: in a clone of the
# repository, and in a tree without git history at a path of another
# length that holds spaces, as a release unpacked in a user's folder is.
# Each package must be the same bytes in both: nothing of the build's
# path, time or order, nor of the history, gets into them. Both trees hold
# what is committed; from a tree that is itself without history, both are
# copies of its sources. scripts/sources, which the test command and the
# packages take the tree's files from, lists the same files in both.
# PACKAGES, when given, are those that scripts/package just built from
# REPOSITORY's own tree: when that is a git checkout with nothing changed
# or added, its files are a clone's, and so they stand for the clone's
# packages, which are not built again.
#
# usage: reproducible_test.sh REPOSITORY [PACKAGES]
set -uo pipefail
repository=$(cd "$1" && pwd)
built=${2:+$(cd "$2" && pwd)}
source "$(dirname "$0")/judge.sh"
clone=$work/a
release="$work/My Projects/qor 1.x"
# Another length than the repository's path, where the packages given
# were built.
[ "${#release}" != "${#repository}" ] || release="$release.0"

in_git() { [ "$(git -C "$repository" rev-parse --show-toplevel 2>/dev/null)" = "$repository" ]; }
copy_sources() {
    mkdir -p "$1" && (cd "$repository" && scripts/sources | tar --null -T - -cf -) | tar -xf - -C "$1"
}
package_in() { "$1/scripts/package" --no-lintian "$1/out" >/dev/null; }
unchanged() { [ -z "$(git -C "$repository" status --porcelain)" ]; }
reused=
if [ -n "$built" ] && in_git && unchanged; then reused=$built; fi
built_in_clone() {
    if in_git; then git clone -q --no-hardlinks "$repository" "$clone"; else copy_sources "$clone"; fi ||
        return 1
    if [ -n "$reused" ]; then
        mkdir -p "$clone/out" && cp "$reused"/*.deb "$clone/out/"
    else
        package_in "$clone"
    fi
}
built_without_history() {
    if in_git; then
        mkdir -p "$release" && git -C "$repository" archive HEAD | tar -x -C "$release"
    else
        copy_sources "$release"
    fi && [ ! -e "$release/.git" ] && package_in "$release"
}
same_packages() {
    local deb count=0
    for deb in "$clone"/out/*.deb; do
        cmp "$deb" "$release/out/$(basename "$deb")" || return 1
        count=$((count + 1))
    done
    [ "$count" = 7 ] && [ "$(ls "$release"/out/*.deb | wc -l)" = 7 ]
}
# Both trees were built in: build/ is ignored, out/ left out here.
sources_in() { (cd "$1" && scripts/sources | tr '\0' '\n' | grep -v '^out/'); }
same_sources() {
    local listed
    listed=$(sources_in "$clone") && [ "$(echo "$listed" | grep -c '^scripts/test$')" = 1 ] &&
        [ "$listed" = "$(sources_in "$release")" ]
}

check "packages built in ${reused:+$repository, whose files are those of }a clone, $clone" built_in_clone
check "packages built without git history in $release" built_without_history
check "the seven packages are the same bytes" same_packages
check "scripts/sources lists the same files with and without git history" same_sources
report reproducible_test
