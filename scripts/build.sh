# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts: builds what a script needs, on demand, in the
# preset's build tree (build/PRESET), configuring the tree first when it
# has not been. What the build says (errors only) goes to standard error,
# so that a script's standard output stays its own.
#   build_targets PRESET TARGET...

build_targets() {
    local preset=$1 source_dir
    shift
    source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    if [ ! -f "$source_dir/build/$preset/build.ninja" ]; then
        (cd "$source_dir" && cmake --preset "$preset" >/dev/null)
    fi
    cmake --build "$source_dir/build/$preset" --parallel 8 --target "$@" -- --quiet >&2
}
