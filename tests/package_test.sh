#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the packages that scripts/package built, for amd64 and powerpc:
# - their control files: Multi-Arch, the library's symbols and shlibs files
#   and ldconfig trigger, no maintainer scripts, Depends from the symbols,
#   each at a version, libc6 at the newest GLIBC_ node that the binary
#   needs;
# - their binaries: no run path, no .comment, libqor.a in libqor-dev;
# - both architectures' libqor1 and libqor-dev installed side by side into
#   a private dpkg root (nothing is installed on the machine itself), then
#   removed, leaving nothing behind, as Debian's own libraries do;
# - the powerpc libqor1 and qor-probe unpacked with dpkg-deb -x, as dpkg
#   would lay them out, and the unpacked qor-probe run under qemu-ppc on
#   the samples, with the loader pointed at the unpacked multiarch libdir.
#   The tool carries no run path: in /usr the loader finds the library.
# - python3-qor (all) installed into the same root beside libqor1, and the
#   wheel installed by pip into a folder of its own: qor imported from
#   each by /usr/bin/python3 (Debian's), the library found by its soname.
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
    powerpc-linux-gnu-readelf -h "$work/unpacked/usr/bin/qor-probe" | grep -E 'Machine: +PowerPC$' >/dev/null &&
        powerpc-linux-gnu-readelf -h "$work/unpacked/usr/bin/qor-probe" | grep 'big endian' >/dev/null
}
no_run_path() { ! powerpc-linux-gnu-readelf -d "$work/unpacked/usr/bin/qor-probe" | grep -E 'RPATH|RUNPATH' >/dev/null; }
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

debs=()
for arch in amd64 powerpc; do
    for package in libqor1 libqor-dev qor-probe; do debs+=("$packages/$package"_*_$arch.deb); done
done
all_six() { [ "${#debs[@]}" = 6 ] && ls "${debs[@]}" >/dev/null; }
multi_arch() {
    local deb want
    for deb in "${debs[@]}"; do
        case $(basename "$deb") in qor-probe_*) want=foreign ;; *) want=same ;; esac
        [ "$(dpkg-deb -f "$deb" Multi-Arch)" = "$want" ] || { echo "$deb: not Multi-Arch: $want"; return 1; }
    done
}
# The library's package: its symbols file, shlibs and the trigger; no
# package has a maintainer script.
control_files() {
    local deb want members
    for deb in "${debs[@]}"; do
        want="control md5sums"
        case $(basename "$deb") in libqor1_*) want="control md5sums shlibs symbols triggers" ;; esac
        members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed -n 's|^\./\(.\)|\1|p' | sort | tr '\n' ' ')
        [ "$members" = "$want " ] || { echo "$deb: control files $members, not $want"; return 1; }
    done
    [ "$(dpkg-deb -I "$packages"/libqor1_*_amd64.deb triggers | grep -v '^#')" = "activate-noawait ldconfig" ]
}
# qor-probe holds the library's code: it calls into no libqor.so, and its
# package depends on no libqor1.
tool_depends() {
    local deb
    for deb in "$packages"/qor-probe_*.deb; do
        rm -rf "$work/tool" && dpkg-deb -x "$deb" "$work/tool" || return 1
        ! readelf --dyn-syms -W "$work/tool/usr/bin/qor-probe" | grep -q '@QOR_' || return 1
        ! dpkg-deb -f "$deb" Depends | grep -q libqor1 || return 1
    done
}
# Every dependency names the version that it needs, on both architectures.
depends_versioned() {
    local deb entry
    for deb in "${debs[@]}"; do
        while IFS= read -r entry; do
            [[ $entry =~ \(.+\)$ ]] || { echo "$deb: '$entry' has no version"; return 1; }
        done < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//')
    done
}
# The C library at the release of the newest GLIBC_ node that the binary
# needs, on both architectures: not at the cross toolchain's own release,
# which its shlibs file would give a cross build (see debian/cross-symbols).
libc_at_newest_node() {
    local deb readelf newest depends
    for deb in "${debs[@]}"; do
        case $(basename "$deb") in libqor-dev_*) continue ;; esac
        rm -rf "$work/x" && dpkg-deb -x "$deb" "$work/x" || return 1
        readelf=readelf
        case $deb in *_powerpc.deb) readelf=powerpc-linux-gnu-readelf ;; esac
        newest=$("$readelf" -V -W "$work"/x/usr/bin/qor-probe "$work"/x/usr/lib/*/libqor.so.*.* 2>/dev/null |
            sed -n 's/.*Name: GLIBC_\([0-9.]*\) .*/\1/p' | sort -uV | tail -n 1)
        depends=$(dpkg-deb -f "$deb" Depends)
        [ -n "$newest" ] && [[ ", $depends," == *", libc6 (>= $newest),"* ]] ||
            { echo "$(basename "$deb"): $depends; wanted libc6 (>= $newest)"; return 1; }
    done
}
binaries_clean() {
    local deb elf readelf
    for deb in "${debs[@]}"; do
        rm -rf "$work/x" && dpkg-deb -x "$deb" "$work/x" || return 1
        readelf=readelf
        case $deb in *_powerpc.deb) readelf=powerpc-linux-gnu-readelf ;; esac
        for elf in "$work"/x/usr/bin/qor-probe "$work"/x/usr/lib/*/libqor.so.*.*; do
            [ -f "$elf" ] || continue
            ! "$readelf" -dW "$elf" | grep -E 'R(UN)?PATH' || { echo "$elf: run path"; return 1; }
            ! "$readelf" -SW "$elf" | grep -F ' .comment' || { echo "$elf: .comment"; return 1; }
        done
    done
}
static_library_shipped() {
    dpkg-deb -c "$packages"/libqor-dev_*_amd64.deb | grep ' ./usr/lib/x86_64-linux-gnu/libqor.a$' >/dev/null &&
        dpkg-deb -c "$packages"/libqor-dev_*_powerpc.deb | grep ' ./usr/lib/powerpc-linux-gnu/libqor.a$' >/dev/null
}
# The packaged qor.pc names /usr: the target's pkg-config, which leaves
# out its own libdir, gives -lqor alone, static too, and no -I.
pkg_config_plain() {
    local deb libdir flags
    for deb in "$packages"/libqor-dev_*.deb; do
        rm -rf "$work/dev" && dpkg-deb -x "$deb" "$work/dev" || return 1
        libdir=$(cd "$work/dev" && echo usr/lib/*-linux-gnu)
        flags=$(PKG_CONFIG_LIBDIR="$work/dev/$libdir/pkgconfig" PKG_CONFIG_SYSTEM_LIBRARY_PATH="/$libdir" \
            pkg-config --libs --cflags qor && PKG_CONFIG_LIBDIR="$work/dev/$libdir/pkgconfig" \
            PKG_CONFIG_SYSTEM_LIBRARY_PATH="/$libdir" pkg-config --static --libs qor)
        [ "$(echo "$flags" | xargs)" = "-lqor -lqor" ] || { echo "$(basename "$deb"): '$flags'"; return 1; }
    done
}

# A private dpkg root: its own database and its own /usr.
root=$work/root
in_root() { dpkg --root="$root" --force-not-root --force-script-chrootless --log=/dev/null "$@"; }
state() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${db:Status-Abbrev}' "$1" 2>/dev/null; }
side_by_side() {
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" &&
        touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available" &&
        in_root --add-architecture powerpc &&
        in_root --force-depends -i "$packages"/libqor1_*_amd64.deb "$packages"/libqor1_*_powerpc.deb \
            "$packages"/libqor-dev_*_amd64.deb "$packages"/libqor-dev_*_powerpc.deb || return 1
    local package
    for package in libqor1:amd64 libqor1:powerpc libqor-dev:amd64 libqor-dev:powerpc; do
        [ "$(state "$package")" = "ii " ] || { echo "$package: state '$(state "$package")'"; return 1; }
    done
    ls "$root"/usr/lib/powerpc-linux-gnu/libqor.so.1.* "$root"/usr/lib/x86_64-linux-gnu/libqor.so.1.* &&
        [ -f "$root/usr/include/qor/jpg.h" ]
}
# python3-qor: arch all, its Depends, the maintainer scripts that
# byte-compile its modules; installed beside libqor1, qor imported from the
# root with the loader pointed at the root's libdir.
python_control() {
    local deb=("$packages"/python3-qor_*_all.deb) members
    [ "$(dpkg-deb -f "${deb[0]}" Architecture)" = all ] &&
        [ "$(dpkg-deb -f "${deb[0]}" Depends)" = "python3:any, libqor1 (>= 1.2.0)" ] || return 1
    members=$(dpkg-deb --ctrl-tarfile "${deb[0]}" | tar -t | sed -n 's|^\./\(.\)|\1|p' | sort | tr '\n' ' ')
    [ "$members" = "control md5sums postinst prerm " ] || { echo "control files $members"; return 1; }
}
# Imports qor with Debian's interpreter, writing no byte code, from the
# folder $1, with the environment that follows; checks a sample and tells
# where qor came from.
import_qor() {
    local folder=$1
    shift
    env -u QOR_LIBRARY "$@" PYTHONPATH="$folder" /usr/bin/python3 -B -c '
import sys, qor
assert qor.check(sys.argv[1]) is qor.Verdict.WHOLE and qor.is_jpeg(sys.argv[1])
assert qor.what(sys.argv[2]) is None and [r["verdict"] for r in qor.scan(sys.argv[1:])] == ["jpeg", "not jpeg"]
print(qor.__file__)' "$samples/ring.jpg" "$samples/ring.png"
}
python_installed() {
    local where
    in_root --force-depends -i "$packages"/python3-qor_*_all.deb || return 1
    [ "$(state python3-qor)" = "ii " ] || return 1
    where=$(import_qor "$root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu") &&
        [ "$where" = "$root/usr/lib/python3/dist-packages/qor/__init__.py" ]
}
wheel_installed() {
    local where
    /usr/bin/python3 -m pip install -q --no-index --no-deps --no-compile --target "$work/wheel" \
        "$packages"/qor-*-py3-none-any.whl || return 1
    where=$(import_qor "$work/wheel" LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu") &&
        [ "$where" = "$work/wheel/qor/__init__.py" ]
}
removed_leaves_nothing() {
    in_root --force-depends --remove python3-qor libqor-dev:amd64 libqor-dev:powerpc libqor1:amd64 libqor1:powerpc ||
        return 1
    local package
    for package in python3-qor libqor1:amd64 libqor1:powerpc libqor-dev:amd64 libqor-dev:powerpc; do
        case $(state "$package") in "" | "un ") ;; *) echo "$package: state '$(state "$package")'"; return 1 ;; esac
    done
    [ -z "$(find "$root/usr" -type f)" ]
}
host_untouched() { ! dpkg-query -W libqor1 libqor-dev qor-probe python3-qor 2>/dev/null | grep . >/dev/null; }

check "six packages, amd64 and powerpc" all_six
check "Multi-Arch: same for the library's packages, foreign for the tool" multi_arch
check "symbols, shlibs and the ldconfig trigger; no maintainer scripts" control_files
check "qor-probe holds the library and depends on no libqor1" tool_depends
check "every dependency names a version" depends_versioned
check "libc6 at the newest GLIBC_ node that the binary needs" libc_at_newest_node
check "no run path and no .comment in the binaries" binaries_clean
check "libqor-dev ships libqor.a" static_library_shipped
check "qor.pc gives -lqor alone" pkg_config_plain
check "both architectures' libqor1 and libqor-dev installed side by side" side_by_side
check "python3-qor: all, on libqor1 (>= 1.2.0), byte-compiled by its maintainer scripts" python_control
check "python3-qor installed beside them: qor imported from the root" python_installed
check "the wheel installed by pip: qor imported from its folder" wheel_installed
check "removing them leaves nothing behind" removed_leaves_nothing
check "nothing installed on the machine itself" host_untouched
check "dpkg-deb -x libqor1 and qor-probe (powerpc)" unpack
check "library in /usr/lib/$triplet, tool in /usr/bin, copyright file" laid_out
check "qor-probe is 32-bit big-endian PowerPC" big_endian_powerpc
check "qor-probe has no run path" no_run_path
check "qor-probe under qemu-ppc gives each sample's verdict" probes_samples
check "qor-probe under qemu-ppc probes standard input" probes_stdin
report package_test
