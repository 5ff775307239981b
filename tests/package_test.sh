#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the powerpc packages that scripts/package built: unpacks libqor1
# and qor-probe with dpkg-deb -x, as dpkg would lay them out, and runs the
# unpacked qor-probe under qemu-ppc on the samples, with the loader pointed
# at the unpacked multiarch libdir. The tool carries no run path: in /usr
# the loader finds the library by itself.
#
# usage: package_test.sh PACKAGES_DIR SAMPLES_DIR
set -uo pipefail
packages=$(realpath "$1") samples=$(realpath "$2")
sysroot=/usr/powerpc-linux-gnu
triplet=powerpc-linux-gnu
source "$(dirname "$0")/judge.sh"

unpack() {
    local deb
    for deb in "$packages"/libqor1_*_powerpc.deb "$packages"/qor-probe_*_powerpc.deb; do
        [ -f "$deb" ] && dpkg-deb -x "$deb" "$work/unpacked" || return 1
    done
}
laid_out() {
    [ -f "$work/unpacked/usr/lib/$triplet/libqor.so.1" ] && [ -x "$work/unpacked/usr/bin/qor-probe" ] &&
        [ -f "$work/unpacked/usr/share/doc/libqor1/copyright" ]
}
big_endian_powerpc() {
    powerpc-linux-gnu-readelf -h "$work/unpacked/usr/bin/qor-probe" | grep -Eq 'Machine: +PowerPC$' &&
        powerpc-linux-gnu-readelf -h "$work/unpacked/usr/bin/qor-probe" | grep -q 'big endian'
}
no_run_path() { ! powerpc-linux-gnu-readelf -d "$work/unpacked/usr/bin/qor-probe" | grep -Eq 'RPATH|RUNPATH'; }
probes_samples() {
    local out status=0
    out=$(cd "$samples" && qemu-ppc -L "$sysroot" -E "LD_LIBRARY_PATH=$work/unpacked/usr/lib/$triplet" \
        "$work/unpacked/usr/bin/qor-probe" ring.jpg ring.png note.txt empty one-byte-ff) || status=$?
    echo "$out"
    [ "$out" = "ring.jpg: JPEG
ring.png: not JPEG
note.txt: not JPEG
empty: not JPEG
one-byte-ff: not JPEG" ] && [ "$status" = 1 ]
}
probes_stdin() {
    [ "$(qemu-ppc -L "$sysroot" -E "LD_LIBRARY_PATH=$work/unpacked/usr/lib/$triplet" \
        "$work/unpacked/usr/bin/qor-probe" - <"$samples/ring.jpg")" = "-: JPEG" ]
}

check "dpkg-deb -x libqor1 and qor-probe (powerpc)" unpack
check "library in /usr/lib/$triplet, tool in /usr/bin, copyright file" laid_out
check "qor-probe is 32-bit big-endian PowerPC" big_endian_powerpc
check "qor-probe has no run path" no_run_path
check "qor-probe under qemu-ppc gives each sample's verdict" probes_samples
check "qor-probe under qemu-ppc probes standard input" probes_stdin
report package_test
