#!/usr/bin/env bash
# The bash completion, loaded the way bash-completion loads it, on a table of
# command lines; and its options against the ones --help lists, so that an
# option added to the tool without its completion fails here.
#   completion_test.sh COMPLETION_FILE TARVELO
set -uo pipefail
completion_file=$1 tarvelo=$2
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || exit 1
source "$completion_file" || exit 1
compopt() { :; } # outside a real completion it only complains
failures=0

# Completes the words of $1 (split as bash splits them at its word breaks,
# here given with spaces: "--width=6" is "--width = 6"); prints the sorted
# candidates on one line.
complete_words() {
    local -a COMP_WORDS
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *' ' ]] && COMP_WORDS+=("")
    local COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    local COMP_LINE="${COMP_WORDS[*]}" COMP_POINT
    COMP_LINE=${COMP_LINE// = /=}
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tarvelo tarvelo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}

expect() {
    local got
    got=$(complete_words "$1")
    if [[ $got != "$2" ]]; then
        echo "FAIL: '$1' completes to '$got', expected '$2'"
        failures=$((failures + 1))
    fi
}

options_in_help=$("$tarvelo" --help | sed -n 's/^  \(--[a-z-]*=\{0,1\}\).*/\1/p' | sort | paste -sd ' ')
[[ -n $options_in_help ]] || { echo "FAIL: no options found in --help"; exit 1; }
expect "tarvelo --" "$options_in_help"
expect "tarvelo 1000 --" "$options_in_help"

# The checks as the tool names them in its message for an unknown one.
read -ra checks <<<"$("$tarvelo" --checks=none --no-wait 2>&1 | sed -n 's/.*or a list of //p' | tr -d ',')"
((${#checks[@]})) || { echo "FAIL: no checks found in the message for an unknown one"; exit 1; }
all_check_items=$(printf '%s\n' all classic "${checks[@]}" | sort | paste -sd ' ')
after_pmaddwd=$(printf 'pmaddwd,%s\n' classic "${checks[@]}" | grep -vx pmaddwd,pmaddwd | sort | paste -sd ' ')

online_cpus=$(_tarvelo_online_cpus | paste -sd ' ')
expected_cpus=$(printf '%s\n' all $online_cpus | sort | paste -sd ' ')
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
touch "$reports/run1.json" "$reports/run2.json" "$reports/other.txt" "$reports/node.prom"

# command line                    candidates
while IFS='|' read -r line candidates; do
    expect "$line" "$candidates"
done <<EOF2
tarvelo --wi|--width=
tarvelo --no|--no-wait
tarvelo --width = |128 256 512 64 all
tarvelo --width = 6|64
tarvelo --width = 64,|64,128 64,256 64,512
tarvelo --width = 128,64,|128,64,256 128,64,512
tarvelo --width = 64,1|64,128
tarvelo --checks = |$all_check_items
tarvelo --checks = pmadd|pmaddubsw pmaddwd
tarvelo --checks = pmaddwd,|$after_pmaddwd
tarvelo --checks = cl|classic
tarvelo --cpus = |$expected_cpus
tarvelo --cpus = a|all
tarvelo --cpus = 0,a|
tarvelo --cpus = 0,1,|$(printf '0,1,%s\n' $online_cpus | grep -v '^0,1,[01]$' | sort | paste -sd ' ')
tarvelo --resume-from = 2|256:
tarvelo --report = $reports/run|$reports/run1.json $reports/run2.json
tarvelo --metrics = $reports/no|$reports/node.prom
tarvelo --duration = |
tarvelo --quiet --width = 5|512
tarvelo --summary = $reports --|--help --no-wait --version
tarvelo --no-wait --summary = $reports -|--help --no-wait --version
tarvelo --exhaustive --|$(tr ' ' '\n' <<<"$options_in_help" | grep -vx -e --from= -e --pattern= | paste -sd ' ')
tarvelo --pattern = |all alone bursty mixed steady switching
tarvelo --pattern = alone,|alone,bursty alone,mixed alone,steady alone,switching
tarvelo --pattern = s|steady switching
tarvelo --exhaustive --f|
EOF2

# The kernel's list of online CPUs, expanded.
online_expected=$(awk -F, '{ for (i = 1; i <= NF; i++) { n = split($i, r, "-"); for (c = r[1]; c <= r[n]; c++) print c } }' \
    /sys/devices/system/cpu/online | paste -sd ' ')
[[ $online_cpus == "$online_expected" ]] || { echo "FAIL: online CPUs '$online_cpus', expected '$online_expected'"; failures=$((failures + 1)); }

if ((failures)); then exit 1; fi
echo "PASS: bash completion"
