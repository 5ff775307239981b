# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts: builds what a script needs, on demand, in the
# preset's build tree (build/PRESET), configuring the tree first when it
# has not been. The build is silent unless it fails; then what it said goes
# to standard error, so that a script's standard output stays its own.
#   build_targets PRESET TARGET...
#   build_lean TARGET...

build_targets() {
    local preset=$1 source_dir said
    shift
    source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    if [ ! -f "$source_dir/build/$preset/build.ninja" ]; then
        said=$(cd "$source_dir" && cmake --preset "$preset" 2>&1) || { echo "$said" >&2; return 1; }
    fi
    said=$(cmake --build "$source_dir/build/$preset" --parallel 8 --target "$@" -- --quiet 2>&1) ||
        { echo "$said" >&2; return 1; }
}

# The same in the lean build's tree (build/lean): the library and the tool
# only, with no test, benchmark or example, so that it needs nothing but
# CMake, a compiler and Ninja.
build_lean() {
    local source_dir said
    source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    if [ ! -f "$source_dir/build/lean/build.ninja" ]; then
        said=$(cmake -S "$source_dir" -B "$source_dir/build/lean" -G Ninja \
            -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF 2>&1) || { echo "$said" >&2; return 1; }
    fi
    said=$(cmake --build "$source_dir/build/lean" --parallel 8 --target "$@" -- --quiet 2>&1) ||
        { echo "$said" >&2; return 1; }
}
