#!/bin/sh
# The generated man page renders without a warning from groff, and its
# SYNOPSIS is the usage line of --help (help2man only makes one from a line
# it recognises).
#   man_page_test.sh MAN_PAGE TARVELO
set -u
man_page=$1 tarvelo=$2
rendered=$(mktemp) warnings=$(mktemp)
trap 'rm -f "$rendered" "$warnings"' EXIT
MANWIDTH=200 man --warnings -l -P cat "$man_page" >"$rendered" 2>"$warnings" || { echo "FAIL: man cannot render $man_page"; exit 1; }
if [ -s "$warnings" ]; then
    echo "FAIL: warnings while rendering:"; cat "$warnings"; exit 1
fi
# EXIT STATUS is one list: from code 0 to code 3 nothing but the codes and
# their indented descriptions.
broken=$(sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$rendered" |
    awk '/^ +0 / { inside = 1 } inside && NF && !/^       [0-3] / && !/^              / { print } /^ +3 / { exit }')
if [ -n "$broken" ]; then
    echo "FAIL: the list of exit codes is broken by:"; echo "$broken"; exit 1
fi
# Times measured on some machine belong to the README's Speed section.
if tr -s ' \n' '  ' <"$rendered" | grep -Eo '[^.;(]*on [0-9]+ CPUs[^.;)]*'; then
    echo "FAIL: a figure measured on some number of CPUs"; exit 1
fi
usage=$("$tarvelo" --help | sed -n '1s/^[Uu]sage: *//p')
synopsis=$(sed -n '/^SYNOPSIS/{n;s/^ *//;p;q}' "$rendered")
if [ -z "$usage" ] || [ "$synopsis" != "$usage" ]; then
    echo "FAIL: SYNOPSIS is '$synopsis', the usage line of --help '$usage'"; exit 1
fi
echo "PASS: man page"
