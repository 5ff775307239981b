#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a prefix chosen only now, builds two consumers
# against the install (C through pkg-config, C++ through find_package) and
# runs them and the installed qor-probe on a JPEG and a non-JPEG stream;
# then moves the whole prefix and checks that it still works.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jpeg=$source/samples/ring.jpg
other=$source/samples/ring.png

cmake --install "$build" --prefix "$work/prefix" >/dev/null

check_prefix() {
    local prefix=$1
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    [ "$(readlink "$prefix/lib/libqor.so")" = libqor.so.1 ]
    [ -f "$prefix/include/qor/jpg.h" ] && [ -f "$prefix/include/qor/qor_stream.h" ]

    # C, through pkg-config: the worked example that passes standard input on.
    # shellcheck disable=SC2046 # pkg-config's output is flags
    cc -std=c11 -Wall -Werror $(pkg-config --cflags qor) "$source/examples/pass_stdin.c" \
        $(pkg-config --libs qor) -Wl,-rpath,"$(pkg-config --variable=libdir qor)" -o "$work/pass_stdin"
    "$work/pass_stdin" <"$jpeg" >"$work/out" 2>"$work/err"
    cmp "$work/out" "$jpeg" && [ "$(cat "$work/err")" = JPEG ]
    status=0
    "$work/pass_stdin" <"$other" >"$work/out" 2>"$work/err" || status=$?
    cmp "$work/out" "$other" && [ "$(cat "$work/err")" = "not JPEG" ] && [ "$status" = 1 ]

    # C++, through find_package(qor CONFIG).
    rm -rf "$work/consumer"
    cmake -S "$source/tests/consumer" -B "$work/consumer" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/consumer" >/dev/null
    [ "$("$work/consumer/probe_memory" "$jpeg")" = JPEG ]
    [ "$("$work/consumer/probe_memory" "$other" || true)" = "not JPEG" ]

    # The installed tool finds the installed library.
    [ "$("$prefix/bin/qor-probe" "$jpeg")" = "$jpeg: JPEG" ]
}

check_prefix "$work/prefix"
echo "install_test: installed into $work/prefix and used it"
mv "$work/prefix" "$work/moved"
check_prefix "$work/moved"
echo "install_test: moved the prefix and used it again"
echo "install_test: 2 passed, 0 failed"
