#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes the symbols file of the library's Debian package from the version
# map: each export at the version that first shipped its node. This is
# where a version node is tied to a package version: node QOR_X.Y ships
# first in release X.Y.0, so a binary that calls a function of QOR_1.1
# depends on libqor1 (>= 1.1.0). A node newer than the project's version
# is an error: the release that ships it must carry its number.
#
# With --shlibs it writes the shlibs line instead, at the newest node's
# version, for the tools that read no symbols file.
#
# usage: symbols.sh [--shlibs] MAP PROJECT_VERSION [PACKAGE]
set -eu
shlibs=0
[ "$1" != --shlibs ] || { shlibs=1; shift; }
map=$1 version=$2
major=${version%%.*}
package=${3:-libqor$major}
exports=$(awk -f "$(dirname "$0")/exports.awk" "$map")
[ -n "$exports" ] || { echo "symbols.sh: $map exports nothing" >&2; exit 1; }

node_version() { echo "${1#QOR_}.0"; }
if [ "$shlibs" = 1 ]; then
    echo "libqor $major $package (>= $(node_version "$(echo "$exports" | awk 'END {print $2}')"))"
    exit 0
fi

echo "libqor.so.$major $package #MINVER#"
echo "* Build-Depends-Package: libqor-dev"
for node in $(echo "$exports" | awk '{print $2}' | awk '!seen[$0]++'); do
    case $node in
    QOR_[0-9]*.[0-9]*) ;;
    *) echo "symbols.sh: version node $node is not named QOR_MAJOR.MINOR" >&2; exit 1 ;;
    esac
    since=$(node_version "$node")
    if dpkg --compare-versions "$since" gt "$version"; then
        echo "symbols.sh: version node $node is newer than the project's version $version;" \
            "the release that adds it is $since" >&2
        exit 1
    fi
    echo " $node@$node $since"
    echo "$exports" | awk -v node="$node" -v since="$since" '$2 == node {print " " $1 "@" node " " since}'
done
