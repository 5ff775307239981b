# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts: builds what a script needs, on demand, in a build
# tree of the project, configuring the tree first when it has not been. The
# build is silent unless it fails; then what it said goes to standard
# error, so that a script's standard output stays its own.
#   build_targets PRESET TARGET...   in the preset's tree, build/PRESET
#   build_lean TARGET...             in build/lean: the library and the tool
#                                    only, with no test, benchmark or
#                                    example, so that it needs nothing but
#                                    CMake, a compiler and a build tool

qor_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Runs a command and keeps what it says to itself, unless it fails.
quietly() {
    local said
    said=$("$@" 2>&1) || { echo "$said" >&2; return 1; }
}

# Builds TARGETs in TREE; a tree with no cache yet is configured first with
# the rest of the words before "--".
build_in() {
    local tree=$1 configure=()
    shift
    while [ "$1" != -- ]; do configure+=("$1") && shift; done
    shift
    if [ ! -f "$tree/CMakeCache.txt" ]; then
        quietly cmake -S "$qor_source_dir" "${configure[@]}" || return 1
    fi
    # make and ninja both take --quiet.
    quietly cmake --build "$tree" --parallel 8 --target "$@" -- --quiet
}

build_targets() {
    local preset=$1
    shift
    build_in "$qor_source_dir/build/$preset" --preset "$preset" -- "$@"
}

# A tree that the README's install steps made is taken as it is, whatever
# its generator; a new one gets Ninja.
build_lean() {
    build_in "$qor_source_dir/build/lean" -B "$qor_source_dir/build/lean" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -- "$@"
}
