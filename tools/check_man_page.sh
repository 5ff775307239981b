#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks qor-probe's man page: groff renders it without a warning, and its
# OPTIONS are those that --help lists, from the tool's one table of
# options: the same tags ("-j, --jobs=N"), in the same order.
#   usage: check_man_page.sh GROFF PAGE COMMAND...
groff=$1 page=$2
shift 2
warnings=$("$groff" -man -ww -z "$page" 2>&1) || { echo "groff failed: $warnings"; exit 1; }
[ -z "$warnings" ] || { echo "groff warns: $warnings"; exit 1; }

tag='(-[a-zA-Z], )?--[a-z0-9-]+(=[A-Z]+)?'
# An option's tag stands at column 2 or 6; its help's lines further in.
help_tags=$("$@" --help | grep -oE "^ {2,6}$tag" | sed 's/^ *//')
[ -n "$help_tags" ] || { echo "no options found in --help"; exit 1; }
page_tags=$("$groff" -man -Tascii -P-cbou "$page" 2>/dev/null |
    sed -n '/^OPTIONS/,/^[A-Z]/p' | grep -oE "^       $tag" | sed 's/^ *//')
if [ "$help_tags" != "$page_tags" ]; then
    echo "the options of --help (<) and of $page (>) differ:"
    printf '%s\n' "$help_tags" >"${TMPDIR:-/tmp}/help_tags.$$"
    printf '%s\n' "$page_tags" | diff "${TMPDIR:-/tmp}/help_tags.$$" -
    rm -f "${TMPDIR:-/tmp}/help_tags.$$"
    exit 1
fi
echo "man page: the $(printf '%s\n' "$help_tags" | wc -l) options of --help, in its order"
