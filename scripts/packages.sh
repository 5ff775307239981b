# SPDX-License-Identifier: MIT
# Sourced by the scripts: installs the Debian packages that a build needs
# when they are missing (as root, through apt-get), or names them and fails.

require_packages() {
    local missing=() package
    for package in "$@"; do
        if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)" != "ii " ]; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "qor: missing Debian packages; install them with:" >&2
        echo "    sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "qor: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

# What the lean build needs (-DBUILD_TESTING=OFF: the library and the
# tool): CMake, a compiler and a build tool.
lean_packages=(cmake ninja-build g++)
# What the builds of the library and its tests need on the host;
# abigail-tools for the ABI check, on in the release and ppc presets;
# GoogleTest built for the host (libgtest-dev) and its sources, built for
# the target in the cross build.
build_packages=(cmake ninja-build g++ binutils libgtest-dev googletest libjpeg-dev libarchive-dev libbenchmark-dev pkgconf strace groff abigail-tools python3)
# The cross build for 32-bit big-endian PowerPC and its emulator.
ppc_packages=(g++-powerpc-linux-gnu qemu-user)
# The checks beyond the builds: the packages, lintian,
# static analysis and memcheck.
check_packages=(dpkg-dev file lintian clang-tidy-14 valgrind)
# What scripts/bench adds: the peers it times the check against (jpeginfo,
# djpeg, ImageMagick's identify), matplotlib, which draws its charts, and
# photos that a package ships (UKUI's wallpapers, under /usr/share).
bench_packages=(jpeginfo libjpeg-turbo-progs imagemagick python3-matplotlib ukui-wallpapers)
# What scripts/package needs: debhelper and dh-python, and what
# debian/control's Build-Depends name.
package_packages=(dpkg-dev debhelper dh-python cmake ninja-build g++ libarchive-dev pkgconf python3-build python3-setuptools python3-wheel)
# The Python package's wheel, built offline with Debian's /usr/bin/python3.
wheel_packages=(python3 python3-build python3-setuptools python3-wheel)
# Its tests and type check: pytest, Pillow as a peer decoder, a Dask cluster
# reading over fsspec's HTTP file system (aiohttp, requests), mypy,
# torchvision whose ImageFolder takes qor.is_whole; pip installs the wheel
# in the package test. filetype is what scripts/bench times qor.is_jpeg
# against.
python_packages=(python3-pytest python3-pil python3-dask python3-distributed python3-fsspec
    python3-aiohttp python3-requests mypy python3-pip python3-torchvision python3-filetype)
