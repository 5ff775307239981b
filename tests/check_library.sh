#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the shape of the built library and tool with binutils, for the
# host or a cross build alike:
# - the library exports the functions of the version map (abi/qor.map),
#   unmangled, each in its node, and nothing else; it has a SONAME, no text
#   relocations, and needs only the C library;
# - no object of the library holds writable data (.data, .bss, their
#   small and named variants) or thread-local data: the library keeps no
#   state but in the streams that callers own;
# - the probe's object holds no data of its own at all, at any
#   optimisation level;
# - the library and the tool have no run path but one relative to
#   themselves ($ORIGIN): no empty entry, which the loader reads as the
#   current directory, and no build directory;
# - the hardening that the build turned on shows in both binaries: a
#   read-only GOT (RELRO) bound at load time (BIND_NOW), stack canaries, CET
#   on x86, and a position-independent tool.
# A sanitizer or coverage build (--instrumented) links its runtime and adds
# its own counters and descriptors to every object: there the library may
# also need the sanitizer runtimes, and the objects are checked for named
# objects of their own rather than for empty data sections.
#
# usage: check_library.sh --library LIB --map MAP --probe-object OBJ
#            [--tool EXE] [--binutils PREFIX] [--instrumented]
#            [--hardening stack-protector,relro-now,cet,pie]
#            [--header PATTERN]... [--] OBJ...
# The OBJs are the library's objects (the probe's among them). Each
# --header is a pattern that a line of the library's ELF header must match
# (class, byte order, machine).
set -eu
prefix='' library='' map='' probe_object='' tool='' instrumented=0 hardening='' headers=''
while [ $# -gt 0 ]; do
    case $1 in
    --binutils) prefix=$2; shift ;;
    --library) library=$2; shift ;;
    --map) map=$2; shift ;;
    --probe-object) probe_object=$2; shift ;;
    --tool) tool=$2; shift ;;
    --instrumented) instrumented=1 ;;
    --hardening) hardening=$2; shift ;;
    --header) headers="$headers
$2"; shift ;;
    --) shift; break ;;
    -*) echo "check_library: unknown argument $1" >&2 && exit 2 ;;
    *) break ;;
    esac
    shift
done
[ -n "$library" ] && [ -n "$map" ] && [ -n "$probe_object" ] && [ $# -gt 0 ] || {
    echo "check_library: --library, --map, --probe-object and the objects are required" >&2
    exit 2
}
failed=0 checked=''
fail() { echo "check_library: $*" >&2; failed=1; }
passed() { checked="$checked${checked:+, }$*"; }
wants() { case ",$hardening," in *",$1,"*) return 0 ;; esac; return 1; }

# The public API, each function in its version node, as the map has it.
expected=$(awk -f "$(dirname "$0")/../abi/exports.awk" "$map" | awk '{print $1 "@@" $2}' | sort)
[ -n "$expected" ] || { echo "check_library: $map lists no export" >&2; exit 2; }
# Defined dynamic symbols, the version nodes' own absolute symbols left out.
exported=$("${prefix}readelf" --dyn-syms -W "$library" |
    awk '$5 ~ /GLOBAL|WEAK/ && $7 != "UND" && $7 != "ABS" {print $8}' | sort)
if [ "$exported" = "$expected" ]; then
    passed "exports the API of $(basename "$map")"
else
    fail "exports differ from the version map $map:
 missing: $(echo "$expected" | grep -vxF -e "$exported" | tr '\n' ' ')
 extra: $(echo "$exported" | grep -vxF -e "$expected" | tr '\n' ' ')"
fi

dynamic=$("${prefix}readelf" -dW "$library")
if echo "$dynamic" | grep -Eq '\(SONAME\) +Library soname: \[libqor\.so\.[0-9]+\]'; then
    passed "SONAME"
else
    fail "no SONAME"
fi
if echo "$dynamic" | grep -q 'TEXTREL'; then fail "text relocations"; else passed "no text relocations"; fi

# Only the C library; a sanitizer build also pulls in its runtimes.
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED) *Shared library: \[\(.*\)\]/\1/p')
allowed='^libc\.so\.[0-9]+$'
[ "$instrumented" = 1 ] && allowed='^(libc|lib[a-z]*san|libstdc\+\+|libm|libgcc_s|libdl|libpthread|librt)\.so\.[0-9]+$'
others=$(echo "$needed" | grep -Ev "$allowed" || true)
if [ -n "$others" ]; then
    fail "the library needs more than the C library: $(echo "$others" | tr '\n' ' ')"
elif ! echo "$needed" | grep -Eq '^libc\.so\.[0-9]+$'; then
    fail "the library does not name the C library among its NEEDED entries"
else
    passed "needs only libc"
fi

# Mutable state: no object of the library has writable or thread-local
# data. (.data.rel.ro is written by the loader only, then made read-only.)
# An instrumented build's objects have the runtime's counters and
# descriptors; there each object's own named objects are looked at.
instrumentation='^(__(asan|ubsan|tsan|sancov|llvm|prof|covrec|odr_asan)|___asan|\.L)'
writable_data() {
    if [ "$instrumented" = 0 ]; then
        "${prefix}readelf" -SW "$1" | sed 's/^ *\[ *[0-9]*\] *//' |
            awk '$1 ~ /^\.(s?data|s?bss|l?data|l?bss|tdata|tbss|sdata2|sbss2)([.].*)?$/ &&
                 $1 !~ /^\.data\.rel\.ro/ && $5 !~ /^0+$/ {print $1}'
    else
        "${prefix}nm" "$1" | awk -v skip="$instrumentation" \
            'NF == 3 && $2 ~ /^[bBdDgGsSvV]$/ && $3 !~ skip {print $3}'
    fi
    # Thread-local objects, under any section name.
    "${prefix}readelf" -sW "$1" | awk '$4 == "TLS" && $7 != "UND" {print $8 " (TLS)"}'
}
mutable=$(for object in "$@"; do
    writable_data "$object" | sed "s|^|$(basename "$object"): |"
done)
if [ -z "$mutable" ]; then
    passed "no writable data in the $# objects"
else
    fail "objects with writable data: $(echo "$mutable" | tr '\n' ' ')"
fi

# The probe's object: the two signature bytes are immediates, and nothing
# else is kept either: no read-only data either.
if [ "$instrumented" = 0 ]; then
    data=$("${prefix}objdump" -h "$probe_object" |
        awk '$2 ~ /^\.(s?data|rodata|s?bss|tdata|tbss)/ && $3 !~ /^0+$/ {print $2, $3}')
else
    data=$("${prefix}nm" "$probe_object" | awk -v skip="$instrumentation" \
        'NF == 3 && $2 ~ /^[bBdDgGrRsSvV]$/ && $3 !~ skip {print $3}')
fi
if [ -z "$data" ]; then passed "the probe holds no data"; else fail "the probe's object holds data: $data"; fi

# Run paths: the loader reads an empty entry as the current directory, and
# a build directory may be anyone's; only $ORIGIN-relative ones are safe.
bad_run_path=0
for binary in "$library" ${tool:+"$tool"}; do
    run_path=$("${prefix}readelf" -dW "$binary" | sed -n 's/.*(R\(UN\)\{0,1\}PATH) *Library r[a-z]*path: \[\(.*\)\]$/\2/p')
    [ -n "$run_path" ] || continue
    echo "$run_path" | tr ':' '\n' | grep -Evq '^\$ORIGIN(/|$)' &&
        fail "$binary: a run path entry other than \$ORIGIN: [$run_path]" && bad_run_path=1
done
[ "$bad_run_path" = 1 ] || passed "run paths relative to \$ORIGIN only"

# Offsets past 2 GiB: the library and the tool are built with a 64-bit
# off_t, so they call the 64-bit-offset forms of the C library's file
# functions (open64, lseek64, fstat64), which a 32-bit target needs. (An
# instrumented build links a runtime of its own, which calls what it likes.)
if [ "$instrumented" = 0 ]; then
    short_offsets=$(for binary in "$library" ${tool:+"$tool"}; do
        "${prefix}nm" -D --undefined-only "$binary" | awk '{sub("@.*", "", $2); print $2}' |
            grep -Ex '(open|openat|lseek|fstat|stat|lstat|pread|ftruncate)' || true
    done)
    if [ -z "$short_offsets" ]; then
        passed "64-bit file offsets"
    else
        fail "32-bit file offsets: $(echo "$short_offsets" | tr '\n' ' ')"
    fi
fi

elf_header=$("${prefix}readelf" -h "$library")
while IFS= read -r pattern; do
    [ -n "$pattern" ] || continue
    echo "$elf_header" | grep -Eq "$pattern" || fail "ELF header has no line matching '$pattern'"
done <<EOF
$headers
EOF

# Hardening, in the library and in the tool.
if wants relro-now; then
    for binary in "$library" ${tool:+"$tool"}; do
        "${prefix}readelf" -lW "$binary" | grep -q GNU_RELRO || fail "$binary: no RELRO segment"
        "${prefix}readelf" -dW "$binary" | grep -Eq '\((FLAGS|FLAGS_1)\) .*\b(BIND_)?NOW\b' ||
            fail "$binary: symbols are not bound at load time (no BIND_NOW)"
    done
    passed "full RELRO (RELRO + BIND_NOW)"
fi
# The probe reads into an array on its stack and passes its address on: a
# function that -fstack-protector-strong always guards. So its object must
# call the canary's failure handler, whatever else the compiler chose; the
# linked binaries must carry that call through to the C library's handler
# (through __stack_chk_fail_local on 32-bit PowerPC).
if wants stack-protector; then
    "${prefix}readelf" -sW "$probe_object" | grep -Eq ' UND __stack_chk_fail(_local)?$' ||
        fail "the probe's object has no stack canary"
    for binary in "$library" ${tool:+"$tool"}; do
        "${prefix}readelf" --dyn-syms -W "$binary" | grep -Eq ' UND __stack_chk_fail(@|$)' ||
            fail "$binary: no stack protector (no reference to __stack_chk_fail)"
    done
    passed "stack protector"
fi
# -fcf-protection marks each object for IBT and SHSTK and opens every
# function that may be called indirectly with an endbr64 landing pad. The
# linker keeps the mark only when every input has it, and a C library whose
# start files lack it drops it from the linked binaries (as Debian's does),
# so the check looks at the probe's object and at the entry points.
if wants cet; then
    "${prefix}readelf" -n "$probe_object" | grep -q 'x86 feature: IBT, SHSTK' ||
        fail "the probe's object is not marked for CET (IBT, SHSTK)"
    endbr() { "${prefix}objdump" -d --no-show-raw-insn --disassemble="$2" "$1" | grep -A1 "<$2>:" | grep -q endbr64; }
    endbr "$library" jpg_validate || fail "$library: jpg_validate has no endbr64 landing pad"
    [ -z "$tool" ] || endbr "$tool" main || fail "$tool: main has no endbr64 landing pad"
    passed "CET (IBT landing pads, SHSTK-marked objects)"
fi
if wants pie && [ -n "$tool" ]; then
    if "${prefix}readelf" -h "$tool" | grep -Eq 'Type: +DYN' &&
        "${prefix}readelf" -dW "$tool" | grep -Eq '\(FLAGS_1\) .*\bPIE\b'; then
        passed "a PIE tool"
    else
        fail "$tool is not a position-independent executable"
    fi
fi

[ "$failed" = 0 ] && echo "check_library: $checked"
exit "$failed"
