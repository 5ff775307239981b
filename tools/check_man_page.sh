#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks qor-probe's man page: groff renders it without a warning, and
# every option that --help lists appears in it.
#   usage: check_man_page.sh GROFF PAGE COMMAND...
groff=$1 page=$2
shift 2
warnings=$("$groff" -man -ww -z "$page" 2>&1) || { echo "groff failed: $warnings"; exit 1; }
[ -z "$warnings" ] || { echo "groff warns: $warnings"; exit 1; }

text=$("$groff" -man -Tascii -P-cbou "$page" 2>/dev/null)
options=$("$@" --help | grep -oE '^ +(-[a-zA-Z], )?--[a-z0-9-]+' | grep -oE -- '--?[a-zA-Z0-9-]+')
[ -n "$options" ] || { echo "no options found in --help"; exit 1; }
missing=0 count=0
for option in $options; do
    count=$((count + 1))
    if ! printf '%s\n' "$text" | grep -qE -- "(^|[^a-zA-Z0-9-])$option([^a-zA-Z0-9-]|$)"; then
        echo "option $option of --help is missing from $page"
        missing=$((missing + 1))
    fi
done
echo "man page: $count options of --help checked, $missing missing"
[ "$missing" = 0 ]
