# shellcheck shell=bash
# Shared by slurm-lab.sh and exporter-lab.sh (sourced, bash): daemons started
# in a directory of their own, recorded by process id and stopped by it.

# The TCP ports that some socket uses now, one per line.
ports_in_use() {
  local _ local_address _rest
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | while read -r _ local_address _rest; do
    case "$local_address" in *:*) echo $((16#${local_address##*:})) ;; esac
  done
}

# pick_port VAR: sets VAR to a TCP port that no socket uses now, nor one
# picked before by this shell.
pick_port() {
  local _candidate _used
  _used="$(ports_in_use)"
  for _ in $(seq 200); do
    _candidate=$((20000 + RANDOM % 40000))
    if ! grep -qx "$_candidate" <<<"$_used" && [[ " ${picked_ports:-} " != *" $_candidate "* ]]; then
      picked_ports="${picked_ports:-} $_candidate"
      printf -v "$1" "%s" "$_candidate"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# When the process started (clock ticks since boot): with its id, this names
# one process, so that an id the system has handed on is left alone.
start_time_of() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  # shellcheck disable=SC2086 # split into its fields
  set -- $stat
  echo "${20}"
}

# start_daemon DIR NAME COMMAND...: runs COMMAND (a daemon in its foreground
# mode) detached from the terminal, output to DIR/log/NAME.log, its process
# id and start time in DIR/pids/NAME.
start_daemon() {
  local dir="$1" name="$2" pid
  shift 2
  mkdir -p "$dir/log" "$dir/pids"
  setsid "$@" </dev/null >>"$dir/log/$name.log" 2>&1 &
  pid=$!
  echo "$pid $(start_time_of "$pid")" >"$dir/pids/$name"
}

# True while the process recorded as NAME still runs.
daemon_alive() {
  local recorded pid started
  recorded="$(cat "$1/pids/$2" 2>/dev/null)" || return 1
  read -r pid started <<<"$recorded"
  [ -n "$pid" ] && [ -n "$started" ] && [ "$(start_time_of "$pid")" = "$started" ] &&
    ! grep -q '^State:.*zombie' "/proc/$pid/status" 2>/dev/null
}

# stop_daemon DIR NAME: SIGTERM, up to 10 s to end, then SIGKILL.
stop_daemon() {
  local dir="$1" name="$2" pid
  if daemon_alive "$dir" "$name"; then
    read -r pid _ <"$dir/pids/$name"
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      daemon_alive "$dir" "$name" || break
      sleep 0.1
    done
    if daemon_alive "$dir" "$name"; then
      echo "$name (pid $pid) did not end on SIGTERM: SIGKILL" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$dir/pids/$name"
}

# wait_until SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.1 s.
wait_until() {
  local seconds="$1" what="$2"
  shift 2
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$end" ]; then
      echo "timed out after ${seconds} s waiting for $what" >&2
      return 1
    fi
    sleep 0.1
  done
}

# Every log of DIR, for a failure's diagnosis.
print_logs() {
  local log
  for log in "$1"/log/*.log; do
    [ -f "$log" ] || continue
    echo "----- $log"
    tail -n 40 "$log"
  done
}
