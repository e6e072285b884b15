#!/bin/bash
# The Windows build of the tool on a console (Wine's console of a
# pseudo-terminal, from script), typed at like a user would.
#   console_program_test.sh CASE WINE TARVELO
# CASE: key_ends_the_wait (at the end it waits for a key, and a key ends it
# with the run's exit code), ctrl_c_stops_the_sweep (Ctrl+C ends the
# exhaustive sweep cleanly, with the point to resume from).
set -u
case_name=$1
runner=$2
tool=$3
tmp=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*"
  echo "--- the console showed:"
  shown | tail -n 20
  exit 1
}

# start ARGUMENTS...: the tool on a terminal of its own, its keyboard the
# FIFO on descriptor 3 (held open, so that the terminal's input never ends).
start() {
  local command="'$runner' '$tool'" word
  for word in "$@"; do command="$command '$word'"; done
  mkfifo "$tmp/keys"
  exec 3<>"$tmp/keys"
  script -qec "$command" /dev/null <"$tmp/keys" >"$tmp/out" 2>&1 &
  pid=$!
}

# What the console showed, without the terminal's control sequences.
shown() {
  sed -e 's/\x1b\[K\x1b\[1C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1b\][^\x07]*\x07//g' "$tmp/out" | tr '\r' '\n'
}

# wait_for TEXT: until the console shows it (at most a minute) or the tool ends.
wait_for() {
  for ((i = 0; i < 600; ++i)); do
    shown | grep -qF "$1" && return 0
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  shown | grep -qF "$1"
}

# ending WHAT: the tool must end within half a minute; its exit code in $code.
ending() {
  for ((i = 0; i < 300; ++i)); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  kill -0 $pid 2>/dev/null && fail "$1"
  code=0
  wait $pid || code=$?
  pid=""
}

case "$case_name" in
  key_ends_the_wait)
    start 3 1
    wait_for 'no errors detected ... press any key' || fail "no prompt for a key"
    sleep 1
    kill -0 $pid 2>/dev/null || fail "ended without waiting for a key"
    printf 'x' >&3
    ending "a key press did not end the wait"
    [ "$code" -eq 0 ] || fail "exit code $code after the key"
    ;;
  ctrl_c_stops_the_sweep)
    start --exhaustive --no-wait
    wait_for ' rows (' || fail "no progress of the sweep"
    printf '\003' >&3
    ending "Ctrl+C did not stop the sweep"
    # It ends as Ctrl+C ends a console program (STATUS_CONTROL_C_EXIT), not with 0.
    [ "$code" -ne 0 ] || fail "exit code 0 after Ctrl+C: the parent cannot see the interruption"
    shown | grep -q 'the sweep stopped by SIGINT before the end: resume with --resume-from=64:[1-9]' ||
      fail "no resume point"
    shown | grep -q '^no errors detected$' || fail "no verdict"
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
echo "PASS: $case_name"
