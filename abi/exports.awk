# SPDX-License-Identifier: MIT
# Reads the version map abi/qor.map and prints each exported name with its
# version node, "NAME NODE", one a line, in the map's order. The map is the
# one list of the library's API: the build links with it, and
# check_library, the symbols file and the fuzz target's renamed stream
# layer all read it through this script.
#   usage: awk -f abi/exports.awk abi/qor.map
function take_comments(line,    kept, at) {
    kept = ""
    while (line != "") {
        if (in_comment) {
            at = index(line, "*/")
            if (!at)
                return kept
            line = substr(line, at + 2)
            in_comment = 0
        } else {
            at = index(line, "/*")
            if (!at)
                return kept line
            kept = kept substr(line, 1, at - 1)
            line = substr(line, at + 2)
            in_comment = 1
        }
    }
    return kept
}
{
    line = take_comments($0)
    gsub(/[{};:]/, " & ", line)
    n = split(line, words, /[ \t]+/)
    for (i = 1; i <= n; i++)
        if (words[i] != "")
            tokens[++count] = words[i]
}
# A node is NAME { global: NAME; ... local: *; } PARENT; with PARENT optional.
END {
    for (i = 1; i <= count; i++) {
        node = tokens[i]
        if (tokens[++i] != "{") {
            print "exports.awk: no { after the node " node > "/dev/stderr"
            exit 1
        }
        section = ""
        for (i++; i <= count && tokens[i] != "}"; i++) {
            if (tokens[i + 1] == ":") {
                section = tokens[i++]
            } else if (tokens[i] != ";" && section == "global") {
                print tokens[i], node
            }
        }
        while (i <= count && tokens[i] != ";")
            i++
    }
}
