#!/bin/sh
# Runs a Windows program under Wine with a console: on a pseudo-terminal of
# its own (script), where Wine gives it a console of the terminal. Exits with
# the program's exit code; its output is shown without the terminal's
# control sequences.
#   on_console.sh WINE PROGRAM [ARGUMENTS...]
set -eu
command=""
for word in "$@"; do command="$command '$word'"; done
status=0
script -qec "$command" /dev/null </dev/null >"${TMPDIR:-/tmp}/on_console.$$" 2>&1 || status=$?
esc=$(printf '\033')
bel=$(printf '\007')
sed -e "s/$esc\[K//g" -e "s/$esc\[[0-9]*C/ /g" -e "s/$esc\][^$bel]*$bel//g" -e "s/$esc\[[0-9;?]*[A-Za-z]//g" \
    -e 's/\r//g' "${TMPDIR:-/tmp}/on_console.$$"
rm -f "${TMPDIR:-/tmp}/on_console.$$"
exit "$status"
