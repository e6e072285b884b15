#!/bin/bash
# End-to-end runs of the Windows build of the tool without a console
# (standard input from /dev/null, output to files): it must end without
# waiting for a key and print what the Linux build prints, byte for byte once
# the C runtime's \r\n line ends are read as \n.
#   program_test.sh CASE TARVELO DEFECTIVE [RUNNER]
# CASE: default_run, loop_arguments, no_runs, usage, help, all_cpus, fault.
# RUNNER (wine) runs the programs; none: they run directly. Exit code 77:
# skipped.
set -u
case_name=$1
tool=$2
defective=$3
runner=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run PROGRAM [ARGUMENTS...]: the exit code in $code, the output in
# $tmp/out and $tmp/err with \r\n made \n.
run() {
  code=0
  timeout 120 $runner "$@" </dev/null >"$tmp/out.raw" 2>"$tmp/err.raw" || code=$?
  sed 's/\r$//' "$tmp/out.raw" >"$tmp/out"
  sed 's/\r$//' "$tmp/err.raw" >"$tmp/err"
  if [ "$code" -eq 124 ]; then fail "no end within 120 s: $*"; fi
}

expect_code() {
  if [ "$code" -ne "$1" ]; then fail "$2: exit code $code, expected $1"; fi
}

expect_no_errors_output() {
  if [ -s "$tmp/err" ]; then fail "$1: standard error is not empty:"; cat "$tmp/err"; fi
}

# expect_text FILE EXPECTED_FILE WHAT: the first line that differs, if any.
expect_text() {
  if ! cmp -s "$1" "$2"; then
    fail "$3: output differs from the expected (< got, > expected):"
    diff "$1" "$2" | head -n 10
  fi
}

status_line() { printf '%10u Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n' "$1"; }

# The output of a clean run of `count` tests, a status line every `disp`,
# `runs` runs, up to the used-time line.
clean_runs() {
  local count=$1 disp=$2 runs=$3 run
  for ((run = 0; run < runs; ++run)); do
    echo "*****  MMX multiplication test run $run ****"
    awk -v count="$count" -v disp="$disp" 'BEGIN {
      for (test = disp; test <= count; test += disp)
        printf "%10u Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n", test
      if (count % disp != 0) printf "%10u Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0\n", count
    }'
  done
}

# Checks the two closing lines of a clean run ($1: the verdict line) and
# leaves the output before them in $tmp/body.
split_clean_report() {
  local lines
  lines=$(wc -l <"$tmp/out")
  head -n $((lines - 2)) "$tmp/out" >"$tmp/body"
  if ! tail -n 2 "$tmp/out" | head -n 1 | grep -Eqx 'used time = [ 0-9]{2,}[0-9]\.[0-9]{2} s'; then
    fail "no used-time line before the end:"
    tail -n 3 "$tmp/out"
  fi
  if [ "$(tail -n 1 "$tmp/out")" != "$1" ]; then fail "last line '$(tail -n 1 "$tmp/out")', expected '$1'"; fi
  if [ -n "$(tail -c 1 "$tmp/out.raw")" ]; then fail "the output does not end with a line end"; fi
}

# --cpus=0,1 needs two CPUs; the number of those the tool may use.
cpu_count=$(nproc)

case "$case_name" in
  default_run)
    run "$tool"
    expect_code 0 "default run"
    expect_no_errors_output "default run"
    split_clean_report "no errors detected ... press any key"
    clean_runs 10000000 10000 1 >"$tmp/expected"
    expect_text "$tmp/body" "$tmp/expected" "default run"
    ;;
  loop_arguments)
    # arguments | count disp runs
    while IFS='|' read -r arguments shape; do
      # shellcheck disable=SC2086
      run "$tool" $arguments
      expect_code 0 "$arguments"
      expect_no_errors_output "$arguments"
      split_clean_report "no errors detected ... press any key"
      # shellcheck disable=SC2086
      clean_runs $shape >"$tmp/expected"
      expect_text "$tmp/body" "$tmp/expected" "$arguments"
    done <<'CASES'
25 10|25 10 1
5 0|5 4294967295 1
4 1|4 1 1
3 2 3|3 2 3
CASES
    ;;
  no_runs)
    run "$tool" 100 10 x
    expect_code 0 "100 10 x"
    printf 'used time =   0.00 s\nno errors detected ... press any key\n' >"$tmp/expected"
    expect_text "$tmp/out" "$tmp/expected" "100 10 x"
    ;;
  usage)
    run "$tool" 5 x
    expect_code 1 "5 x"
    expect_no_errors_output "5 x"
    cat >"$tmp/expected" <<'USAGE'
tarvelo V1.0 Vantor Halvorsk
tarvelo checks MMX multiplication with random numbers
tarvelo [count] [disp]
with no parameter: 10 Mio Tests, display status every 10 000 
 or parameter 1: in [1.. 4294967295], 0=4294967296 tests
 or parameter 2: display error status every [disp] tests
 ... press any key
USAGE
    expect_text "$tmp/out" "$tmp/expected" "5 x"
    ;;
  help)
    run "$tool" --help
    expect_code 0 "--help"
    if [ "$(head -n 1 "$tmp/out")" != "usage: tarvelo [options] [count] [disp] [runs]" ]; then
      fail "--help starts with '$(head -n 1 "$tmp/out")'"
    fi
    grep -q '^Exit codes:' "$tmp/out" || fail "--help does not list the exit codes"
    ;;
  all_cpus)
    run "$tool" --cpus=all --no-wait 3000 1000
    expect_code 0 "--cpus=all"
    expect_no_errors_output "--cpus=all"
    grep -Eq '^testing CPUs [0-9,-]+ at once: 3000 tests per run, 1 run$' "$tmp/out" || fail "no 'testing CPUs' line"
    summaries=$(grep -c '^CPU ' "$tmp/out")
    [ "$summaries" -eq "$cpu_count" ] || fail "$summaries CPU summaries for $cpu_count CPUs"
    if grep '^CPU ' "$tmp/out" | grep -v ':       3000 Tests  pmullw err: 0 pmulhw err: 0 pmulhuw err: 0$'; then
      fail "a CPU summary that is not clean (above)"
    fi
    split_clean_report "no errors detected"
    ;;
  fault)
    # An invalid opcode in the tests of CPU 1: that worker stops, CPU 0 finishes.
    if [ "$cpu_count" -lt 2 ]; then echo "needs two CPUs"; exit 77; fi
    export TARVELO_TEST_DEFECT=fault=1
    run "$defective" --cpus=0,1 --no-wait 20000 20000
    expect_code 2 "a faulting CPU"
    grep -q '^fault on CPU 1: EXCEPTION_ILLEGAL_INSTRUCTION after [0-9]* tests' "$tmp/out" || fail "no fault record"
    grep -Eq '^CPU +0: +20000 Tests ' "$tmp/out" || fail "CPU 0 did not finish"
    grep -Eq '^CPU +1: .*fault: EXCEPTION_ILLEGAL_INSTRUCTION' "$tmp/out" || fail "no fault in the summary of CPU 1"
    [ "$(tail -n 1 "$tmp/out")" = "oh dear, processor is defective" ] || fail "not the defective verdict"
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "--- output:"
  head -c 3000 "$tmp/out"
  exit 1
fi
echo "PASS: $case_name"
