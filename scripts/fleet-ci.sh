#!/usr/bin/env bash
# The fleet deployment against the real Slurm, on a lab cluster of three
# simulated nodes (scripts/slurm-lab.sh) in a temporary directory:
#   1. the fleet batch (deploy/slurm/tarvelo-fleet.sbatch) over all three
#      nodes writes three reports, and `tarvelo --summary` calls all clean;
#   2. the health check (deploy/slurm/tarvelo-healthcheck) with the
#      defective-processor test build on n2 only drains n2 with the reason
#      that names its failing check and CPU, and leaves n1 and n3 idle;
#   3. a node drained by someone else stays drained after a clean check.
# Before the cluster starts, tests/packaging/healthcheck_test.sh tries both
# scripts with stub scontrol and srun on what can go wrong around the tool
# (report directories it cannot write, node names that are no plain file
# names, runs killed early): nothing of that may drain a node.
# Both also write their metrics for node_exporter where configured.
# Everything is stopped by process id at the end, pass or fail.
#
#   scripts/fleet-ci.sh [BUILD_DIR]    (default: build; needs tarvelo and tests/tarvelo_defective)
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
# shellcheck source=scripts/lab-daemons.sh
source scripts/lab-daemons.sh

build="$(cd "${1:-build}" && pwd)"
tarvelo="$build/tarvelo"
defective="$build/tests/tarvelo_defective"
if [ ! -x "$tarvelo" ] || [ ! -x "$defective" ]; then
  echo "fleet-ci: build $build first" >&2
  exit 1
fi

missing=""
for package in slurmctld slurmd slurm-client munge; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  echo "installing:$missing"
  $sudo apt-get -o DPkg::Lock::Timeout=300 update -q
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends $missing
fi

echo "=== the health check and the fleet batch around the tool, with stubs for scontrol and srun"
bash tests/packaging/healthcheck_test.sh "$tarvelo" "$defective" || { echo "fleet-ci: FAILED" >&2; exit 1; }

lab="$(mktemp -d)"
chmod 755 "$lab"  # munged's socket is below it
export SLURM_CONF="$lab/cluster/slurm.conf"
passed=false
finish() {
  if ! $passed; then
    echo "fleet-ci: FAILED; the cluster and the checks said:"
    [ -f "$SLURM_CONF" ] && timeout 5 sinfo -N -o '%N|%T|%E' 2>&1
    print_logs "$lab/cluster"
    for out in "$lab"/health/*.out "$lab"/fleet-*.out; do
      [ -f "$out" ] && { echo "----- $out"; tail -n 20 "$out"; }
    done
  fi
  bash scripts/slurm-lab.sh stop "$lab/cluster" || true
  rm -rf "$lab"
}
trap finish EXIT

fail() {
  echo "fleet-ci: $*" >&2
  exit 1
}

node_line() { timeout 5 sinfo -h -n "$1" -N -o '%N|%T|%E'; }
node_state_is() { [[ "$(node_line "$1")" == "$1|$2"* ]]; }

# Until a clean report of this node's health check is in place, written
# after `since` (a file).
checked_clean() {
  local report="$lab/health/$1.json"
  [ "$report" -nt "$2" ] && "$tarvelo" --summary="$report" >/dev/null
}

started=$SECONDS
bash scripts/slurm-lab.sh start "$lab/cluster"

echo "=== the fleet batch on n1, n2, n3"
# The three simulated nodes share this machine's disk: each replaces the one
# metrics file in turn.
mkdir -p "$lab/fleet-metrics" "$lab/metrics"
(cd "$lab" && TARVELO="$tarvelo" TARVELO_REPORTS="$lab/reports" TARVELO_DURATION=20s TARVELO_COUNT=2000000 \
  TARVELO_METRICS="$lab/fleet-metrics/tarvelo.prom" timeout 90 sbatch -N 3 --wait --output="$lab/fleet-%j.out" \
  "$repo/deploy/slurm/tarvelo-fleet.sbatch") ||
  fail "the fleet batch failed"
for node in n1 n2 n3; do [ -f "$lab/reports/$node.json" ] || fail "no report of $node"; done
python3 tests/validate_report.py docs/report.schema.json "$lab"/reports/*.json ||
  fail "a fleet report does not match docs/report.schema.json"
summary="$("$tarvelo" --summary="$lab/reports")" || fail "the summary is not all clean: $summary"
echo "$summary"
[ "$(grep -c ': clean: ' <<<"$summary")" -eq 3 ] || fail "the summary does not name three clean nodes"
grep -qx 'tarvelo_run_exit_code 0' "$lab/fleet-metrics/tarvelo.prom" || fail "no clean metrics from the fleet batch"

echo "=== the health check, the processor of n2 defective on CPU 1"
mkdir -p "$lab/hc"
cp deploy/slurm/tarvelo-healthcheck "$lab/hc/"
cat >"$lab/hc/tarvelo-healthcheck.conf" <<EOF
TARVELO=$tarvelo
REPORT_DIR=$lab/health
DURATION=2s
COUNT=300000
WIDTHS=64
SLURM_CONF=$SLURM_CONF
METRICS=$lab/metrics/\$SLURMD_NODENAME.prom
if [ "\$SLURMD_NODENAME" = n2 ]; then
  TARVELO=$defective
  TARVELO_TEST_DEFECT=cpu=1
  export TARVELO_TEST_DEFECT
fi
EOF
# Added only now: a health check in slurm.conf from the start would run at
# slurmd's start, before any job.
printf 'HealthCheckProgram=%s\nHealthCheckInterval=2\n' "$lab/hc/tarvelo-healthcheck" >>"$SLURM_CONF"
touch "$lab/enabled"
timeout 20 scontrol reconfigure || fail "scontrol reconfigure failed"
expected="n2|drained|tarvelo: pmulhw at 64-bit on CPU 1; report $lab/health/n2.json"
wait_until 30 "n2 to drain" node_state_is n2 drain || true
[ "$(node_line n2)" = "$expected" ] || fail "n2: '$(node_line n2)', expected '$expected'"
for node in n1 n3; do
  wait_until 30 "a clean health check of $node" checked_clean "$node" "$lab/enabled" || fail "no clean health check of $node"
done
for node in n1 n3; do
  [ "$(node_line "$node")" = "$node|idle|none" ] || fail "$node: '$(node_line "$node")', expected idle"
done
grep -qx 'tarvelo_run_exit_code 2' "$lab/metrics/n2.prom" || fail "n2's metrics do not say exit code 2"
grep -Eqx 'tarvelo_mismatches\{cpu="1",width="64",check="pmulhw"\} [1-9][0-9]*' "$lab/metrics/n2.prom" ||
  fail "n2's metrics do not count the mismatches of CPU 1"
for node in n1 n3; do
  grep -qx 'tarvelo_run_exit_code 0' "$lab/metrics/$node.prom" || fail "$node's metrics do not say exit code 0"
done
node_line n2

echo "=== a clean health check leaves a node drained by someone else drained"
timeout 10 scontrol update NodeName=n3 State=DRAIN Reason="disk replaced" || fail "cannot drain n3"
# Two checks later, so that one ran from start to end after the drain.
for round in 1 2; do
  touch "$lab/drained-$round"
  wait_until 30 "another clean health check of n3" checked_clean n3 "$lab/drained-$round" || fail "no health check of n3"
done
[ "$(node_line n3)" = "n3|drained|disk replaced" ] || fail "n3: '$(node_line n3)', expected drained by hand"

passed=true
echo "fleet-ci: passed in $((SECONDS - started)) s"
