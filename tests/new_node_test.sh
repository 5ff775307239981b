#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Adds a function in a new version node to a scratch copy of the tree, as
# docs/packaging.md says to: the node after the newest one in abi/qor.map,
# the project's version raised to that node's release, the baselines
# written anew by scripts/abi-update. Then check_library and abi_check
# pass in both architectures' builds, the library's symbols file gives
# the function the new version, and a program that calls it depends on
# libqor1 at that version, where one that calls only the older functions
# does not.
#
# usage: new_node_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
source "$(dirname "$0")/judge.sh"
tree=$work/tree
added=qor_added_in_a_new_node

newest=$(awk -f "$source_dir/abi/exports.awk" "$source_dir/abi/qor.map" | awk 'END {print $2}')
major=${newest#QOR_} major=${major%%.*} minor=${newest##*.}
node=QOR_$major.$((minor + 1)) version=$major.$((minor + 1)).0

copy_tree() {
    mkdir -p "$tree" && (cd "$source_dir" && scripts/sources | tar --null -T - -cf -) | tar -xf - -C "$tree"
}
# The version header gives the project its version; the Python package
# and the changelog's new entry the same.
raise_version() {
    local header=$tree/include/qor/qor_version.h changelog=$tree/debian/changelog
    sed -i -E -e "s/^(#define QOR_VERSION_MINOR )[0-9]+$/\\1$((minor + 1))/" \
        -e "s/^(#define QOR_VERSION_PATCH )[0-9]+$/\\10/" \
        -e "s/^(#define QOR_VERSION_STRING )\"[0-9.]+\"$/\\1\"$version\"/" "$header" &&
        grep -q "^#define QOR_VERSION_STRING \"$version\"$" "$header" &&
        grep -q "^#define QOR_VERSION_MINOR $((minor + 1))$" "$header" &&
        sed -i -E "s/^version = \"[0-9.]+\"$/version = \"$version\"/" "$tree/python/pyproject.toml" &&
        printf 'qor (%s-1) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n\n' "$version" "$version" \
            "$(dpkg-parsechangelog -l"$changelog" -SMaintainer)" "$(dpkg-parsechangelog -l"$changelog" -SDate)" |
        cat - "$changelog" >"$work/changelog" && mv "$work/changelog" "$changelog"
}
# The steps of docs/packaging.md: the function declared with its contract
# and defined, its node in the map, the project's version and the
# changelog's entry, the baselines.
add_function() {
    sed -i "/^QOR_API int jpg_validate(/a\\
\\
/* Returns 0: a function added in $node. */\\
QOR_API int $added(void);" "$tree/include/qor/jpg.h" &&
        printf '\nint %s(void)\n{\n    return 0;\n}\n' "$added" >>"$tree/formats/jpeg/jpg.cpp" &&
        printf '\n%s {\n    global:\n        %s;\n} %s;\n' "$node" "$added" "$newest" >>"$tree/abi/qor.map" &&
        raise_version &&
        "$tree/scripts/abi-update"
}
library_checks_pass() {
    local preset=$1
    cmake --build "$tree/build/$preset" --target qor qor-probe -- --quiet &&
        (cd "$tree" && ctest --preset "$preset" -R '^(check_library|abi_check)$' | tee "$work/ctest.log") &&
        grep -q '100% tests passed, 0 tests failed out of 2' "$work/ctest.log"
}
# The amd64 packages alone: the checks below read no other, and the
# powerpc library's exports are held to the map by its check_library above.
packages_built() {
    SOURCE_DATE_EPOCH=0 "$tree/scripts/package" --no-lintian --amd64-only "$work/packages" >/dev/null
}
symbols_give_new_version() {
    local symbols
    symbols=$(dpkg-deb -I "$work"/packages/libqor1_"$version"-1_amd64.deb symbols) || return 1
    echo "$symbols"
    echo "$symbols" | grep -qx " $added@$node $version" &&
        echo "$symbols" | grep -qx " jpg_validate@QOR_1.0 1.0.0"
}
# dpkg-shlibdeps on two programs, against the packages unpacked as a
# package build lays them out.
depends_of() {
    printf '#include <qor/jpg.h>\nint main(void) { return %s; }\n' "$1" >"$work/program.c" &&
        cc -I"$work/unpacked/usr/include" "$work/program.c" \
            -L"$work/unpacked/usr/lib/x86_64-linux-gnu" -lqor -o "$work/debian/program/usr/bin/program" &&
        (cd "$work" && dpkg-shlibdeps -O debian/program/usr/bin/program 2>/dev/null) |
        tr ',' '\n' | grep -o 'libqor1[^,]*'
}
programs_depend() {
    local deb
    mkdir -p "$work/debian/program/usr/bin" && : >"$work/debian/control" &&
        dpkg-deb -R "$work"/packages/libqor1_"$version"-1_amd64.deb "$work/debian/libqor1" || return 1
    for deb in "$work"/packages/libqor{1,-dev}_"$version"-1_amd64.deb; do
        dpkg-deb -x "$deb" "$work/unpacked" || return 1
    done
    rm "$work/unpacked/usr/lib/x86_64-linux-gnu/libqor.a" &&
        [ "$(depends_of "$added()")" = "libqor1 (>= $version)" ] &&
        [ "$(depends_of "jpg_validate(0)")" = "libqor1 (>= 1.0.0)" ]
}

check "a scratch copy of the tree" copy_tree
check "$added in $node, version $version, baselines by scripts/abi-update" add_function
check "check_library and abi_check pass (release)" library_checks_pass release
check "check_library and abi_check pass (ppc)" library_checks_pass ppc
check "packages of version $version" packages_built
check "the symbols file gives $added the version $version" symbols_give_new_version
check "a program calling $added depends on libqor1 (>= $version)" programs_depend
report new_node_test
