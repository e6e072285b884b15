#!/usr/bin/env bash
# Prometheus's node_exporter with only its textfile collector, on 127.0.0.1,
# in a directory of its own, recorded by process id and stopped by it: the
# collector publishes every *.prom file in DIR/textfiles (or TEXTFILES).
# Needs Debian's prometheus-node-exporter and curl.
#
#   scripts/exporter-lab.sh start DIR [TEXTFILES]   start it (DIR is created)
#   scripts/exporter-lab.sh stop DIR                stop it
#
# start prints the address to scrape; it is also in DIR/url.
set -euo pipefail
# shellcheck source=scripts/lab-daemons.sh
source "$(dirname "$0")/lab-daemons.sh"

usage() {
  echo "usage: $0 start DIR [TEXTFILES] | stop DIR" >&2
  exit 1
}

exporter="$(command -v prometheus-node-exporter || command -v node_exporter || echo prometheus-node-exporter)"

answers() { curl -fsS -o /dev/null "$1"; }

start() {
  local dir="$1" textfiles="${2:-}" port url
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  textfiles="${textfiles:-$dir/textfiles}"
  mkdir -p "$textfiles"
  if daemon_alive "$dir" node_exporter; then
    echo "node_exporter already runs in $dir" >&2
    exit 1
  fi
  # A port another program takes in the meantime costs one more try.
  for _ in 1 2 3; do
    pick_port port
    url="http://127.0.0.1:$port/metrics"
    start_daemon "$dir" node_exporter "$exporter" --web.listen-address="127.0.0.1:$port" \
      --collector.disable-defaults --collector.textfile --collector.textfile.directory="$textfiles"
    if wait_until 20 "node_exporter at $url" answers "$url"; then
      echo "$url" >"$dir/url"
      echo "node_exporter up, publishing $textfiles: $url"
      return 0
    fi
    stop_daemon "$dir" node_exporter
  done
  print_logs "$dir"
  exit 1
}

[ $# -ge 2 ] || usage
case "$1" in
  start) [ $# -le 3 ] || usage; start "$2" "${3:-}" ;;
  stop) [ $# -eq 2 ] || usage; stop_daemon "$(cd "$2" && pwd)" node_exporter ;;
  *) usage ;;
esac
