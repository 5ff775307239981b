#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a prefix chosen only now, builds two consumers
# against the install (C through pkg-config, C++ through find_package) and
# runs them and the installed qor-probe on a JPEG and a non-JPEG stream;
# then moves the whole prefix and checks that it still works. No installed
# binary has a run path: the consumers and the tool find a shared library
# outside the loader's directories through LD_LIBRARY_PATH. An install to
# /usr (into a staging root, as a package's build does it) gives a qor.pc
# whose flags are -lqor alone. LIBDIR and BINDIR are the build's, relative
# to the prefix (lib/x86_64-linux-gnu for the prefix /usr); GENERATOR is
# the build's CMake generator, which builds the C++ consumer too. KIND is
# shared, or static for a build with -DBUILD_SHARED_LIBS=OFF: then the
# consumers link libqor.a, the C one with -static through pkg-config
# --static.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR LIBDIR BINDIR GENERATOR [KIND]
set -uo pipefail
build=$1 source=$2 libdir=$3 bindir=$4 generator=$5 kind=${6:-shared}
source "$(dirname "$0")/judge.sh"
jpeg=$source/samples/ring.jpg
other=$source/samples/ring.png

# The checks' steps, each a function that fails on its first false step.
library_installed() {
    if [ "$kind" = static ]; then
        [ -f "$prefix/$libdir/libqor.a" ] && [ ! -e "$prefix/$libdir/libqor.so" ]
    else
        [ "$(readlink "$prefix/$libdir/libqor.so")" = libqor.so.1 ] &&
            [ -f "$prefix/$libdir/libqor.so.1" ] && [ ! -e "$prefix/$libdir/libqor.a" ]
    fi
}
# readelf -d of each installed ELF file names no RPATH or RUNPATH.
no_run_paths() {
    local file found=0
    for file in "$prefix/$bindir/qor-probe" "$prefix/$libdir"/libqor.so.*; do
        [ -f "$file" ] || continue
        found=$((found + 1))
        ! readelf -dW "$file" | grep -E 'R(UN)?PATH' || return 1
    done
    [ "$found" -gt 0 ]
}
headers_installed() { [ -f "$prefix/include/qor/jpg.h" ] && [ -f "$prefix/include/qor/qor_stream.h" ]; }
pkg_config_paths() {
    [ "$(pkg-config --variable=libdir qor)" -ef "$prefix/$libdir" ] &&
        [ "$(pkg-config --variable=includedir qor)" -ef "$prefix/include" ]
}
# C, through pkg-config: the worked example that passes standard input on.
c_consumer_builds() {
    if [ "$kind" = static ]; then
        # shellcheck disable=SC2046 # pkg-config's output is flags
        cc -std=c11 -Wall -Werror -static $(pkg-config --static --cflags qor) \
            "$source/examples/pass_stdin.c" $(pkg-config --static --libs qor) -o "$work/pass_stdin" &&
            ! readelf -lW "$work/pass_stdin" | grep INTERP >/dev/null
    else
        # shellcheck disable=SC2046 # pkg-config's output is flags
        cc -std=c11 -Wall -Werror $(pkg-config --cflags qor) "$source/examples/pass_stdin.c" \
            $(pkg-config --libs qor) -o "$work/pass_stdin"
    fi
}
c_consumer_passes_jpeg() {
    "$work/pass_stdin" <"$jpeg" >"$work/out" 2>"$work/err" &&
        cmp "$work/out" "$jpeg" && [ "$(cat "$work/err")" = JPEG ]
}
c_consumer_passes_other() {
    local status=0
    "$work/pass_stdin" <"$other" >"$work/out" 2>"$work/err" || status=$?
    cmp "$work/out" "$other" && [ "$(cat "$work/err")" = "not JPEG" ] && [ "$status" = 1 ]
}
# C++, through find_package(qor CONFIG).
cxx_consumer_builds() {
    rm -rf "$work/consumer"
    cmake -S "$source/tests/consumer" -B "$work/consumer" -G "$generator" \
        -DCMAKE_PREFIX_PATH="$prefix" && cmake --build "$work/consumer"
}
cxx_consumer_probes() {
    [ "$("$work/consumer/probe_memory" "$jpeg")" = JPEG ] &&
        [ "$("$work/consumer/probe_memory" "$other" || true)" = "not JPEG" ] || return 1
    # A static consumer carries the library in itself.
    [ "$kind" = shared ] || ! readelf -dW "$work/consumer/probe_memory" | grep 'NEEDED.*libqor' >/dev/null
}
# The installed tool finds the installed library.
tool_runs() { [ "$("$prefix/$bindir/qor-probe" "$jpeg")" = "$jpeg: JPEG" ]; }

# Installed to /usr in a staging root: qor.pc names /usr, and pkg-config
# leaves the system's directories out of the flags.
staged_flags() { PKG_CONFIG_PATH=$work/root/usr/$libdir/pkgconfig pkg-config "$@" qor | sed 's/ *$//'; }
system_pkg_config() {
    DESTDIR=$work/root cmake --install "$build" --prefix /usr --component development &&
        grep -qx 'prefix=/usr' "$work/root/usr/$libdir/pkgconfig/qor.pc" &&
        [ "$(staged_flags --libs)" = -lqor ] && [ -z "$(staged_flags --cflags)" ] &&
        [ "$(staged_flags --static --libs)" = -lqor ]
}

check_prefix() {
    local where=$1
    prefix=$2
    export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
    export LD_LIBRARY_PATH=$prefix/$libdir
    check "$where: $kind library in $libdir" library_installed
    check "$where: no run path in the installed binaries" no_run_paths
    check "$where: headers in include/qor" headers_installed
    check "$where: qor.pc names the prefix's libdir and includedir" pkg_config_paths
    check "$where: C consumer builds through pkg-config" c_consumer_builds
    check "$where: C consumer passes a JPEG on" c_consumer_passes_jpeg
    check "$where: C consumer passes a non-JPEG on" c_consumer_passes_other
    check "$where: C++ consumer builds through find_package" cxx_consumer_builds
    check "$where: C++ consumer probes" cxx_consumer_probes
    check "$where: installed qor-probe runs" tool_runs
}

check "cmake --install" cmake --install "$build" --prefix "$work/prefix"
[ "$failed" = 0 ] || { report install_test; exit 1; }
check_prefix installed "$work/prefix"
mv "$work/prefix" "$work/moved"
check_prefix moved "$work/moved"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH
check "installed to /usr: qor.pc gives -lqor alone" system_pkg_config
report install_test
