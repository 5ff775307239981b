#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the shape of the built library and tool with binutils, for the
# host or a cross build alike:
# - the library exports the public functions unmangled, each in the version
#   node that first shipped it, and nothing else; it has a SONAME, no text relocations,
#   and needs only the C library;
# - the probe's object holds no data of its own, at any optimisation level;
# - the hardening that the build turned on shows in both binaries: a
#   read-only GOT (RELRO) bound at load time (BIND_NOW), stack canaries, CET
#   on x86, and a position-independent tool.
# A sanitizer or coverage build (--instrumented) links its runtime and adds
# its own counters and descriptors to every object: there the library may
# also need the sanitizer runtimes, and the probe is checked for named
# objects of its own rather than for empty data sections.
#
# usage: check_library.sh --library LIB --probe-object OBJ [--tool EXE]
#            [--binutils PREFIX] [--instrumented]
#            [--hardening stack-protector,relro-now,cet,pie]
#            [--header PATTERN]...
# Each --header is a pattern that a line of the library's ELF header must
# match (class, byte order, machine).
set -eu
prefix='' library='' probe_object='' tool='' instrumented=0 hardening='' headers=''
while [ $# -gt 0 ]; do
    case $1 in
    --binutils) prefix=$2; shift ;;
    --library) library=$2; shift ;;
    --probe-object) probe_object=$2; shift ;;
    --tool) tool=$2; shift ;;
    --instrumented) instrumented=1 ;;
    --hardening) hardening=$2; shift ;;
    --header) headers="$headers
$2"; shift ;;
    *) echo "check_library: unknown argument $1" >&2 && exit 2 ;;
    esac
    shift
done
[ -n "$library" ] && [ -n "$probe_object" ] || {
    echo "check_library: --library and --probe-object are required" >&2
    exit 2
}
failed=0 checked=''
fail() { echo "check_library: $*" >&2; failed=1; }
passed() { checked="$checked${checked:+, }$*"; }
wants() { case ",$hardening," in *",$1,"*) return 0 ;; esac; return 1; }

# The public API, each function in the version node that first shipped it.
expected=$({ sed 's/$/@@QOR_1.1/' <<'EOF'
jpg_check
jpg_check_buffer
EOF
sed 's/$/@@QOR_1.0/' <<'EOF'
jpg_validate
qor_stream_callback_open
qor_stream_close
qor_stream_error
qor_stream_fd_open
qor_stream_file_open
qor_stream_memory_open
qor_stream_read
qor_stream_read_some
qor_stream_ungetc
EOF
} | sort)
# Defined dynamic symbols, the version node's own absolute symbol left out.
exported=$("${prefix}readelf" --dyn-syms -W "$library" |
    awk '$5 ~ /GLOBAL|WEAK/ && $7 != "UND" && $7 != "ABS" {print $8}' | sort)
if [ "$exported" = "$expected" ]; then
    passed "exports the API in QOR_1.0 and QOR_1.1"
else
    fail "exports differ from the public API in version nodes QOR_1.0 and QOR_1.1:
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

# The probe's object: the two signature bytes are immediates, and nothing
# else is kept either. In a plain build every data section is empty; an
# instrumented build has sections of its own, but no object of the probe's.
if [ "$instrumented" = 0 ]; then
    data=$("${prefix}objdump" -h "$probe_object" |
        awk '$2 ~ /^\.(s?data|rodata|s?bss|tdata|tbss)/ && $3 !~ /^0+$/ {print $2, $3}')
else
    data=$("${prefix}nm" "$probe_object" |
        awk 'NF == 3 && $2 ~ /^[bBdDgGrRsSvV]$/ && $3 !~ /^(__(asan|ubsan|tsan|sancov|llvm|prof|covrec)|___asan|\.L)/ {print $3}')
fi
if [ -z "$data" ]; then passed "the probe holds no data"; else fail "the probe's object holds data: $data"; fi

# Offsets past 2 GiB: the library and the tool are built with a 64-bit
# off_t, so they call the 64-bit-offset forms of the C library's file
# functions (open64, lseek64, fstat64), which a 32-bit target needs. (An
# instrumented build links a runtime of its own, which calls what it likes.)
if [ "$instrumented" = 0 ]; then
    short_offsets=$(for binary in "$library" $tool; do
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
binaries="$library${tool:+ $tool}"
if wants relro-now; then
    for binary in $binaries; do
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
    for binary in $binaries; do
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
