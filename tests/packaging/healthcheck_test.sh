#!/usr/bin/env bash
# The Slurm scripts of deploy/slurm against what can go wrong around the tool,
# with stubs for scontrol and srun that record what they were asked:
#  - the health check drains only on the tool's own verdict (exit code 2 from
#    a run that really ran, or a report of this run that says defective);
#    a report directory it cannot write, a node name that is no plain file
#    name, a tool that is missing or killed leave the node as it is, write
#    nothing outside the report directory and leave no older report behind;
#  - the fleet batch refuses the same node names and removes the nodes' old
#    reports before the run.
# The cases that need a small tmpfs (read-only, no free inodes, no free space)
# run where mount works (as root) and are skipped, saying so, elsewhere; the
# read-only one falls back to a directory without write permission.
#
#   healthcheck_test.sh TARVELO DEFECTIVE_TARVELO
set -u
repo=$(cd "$(dirname "$0")/../.." && pwd)
tarvelo=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
defective=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d)
chmod 755 "$work"
mounts=()
cleanup() {
  local mount
  for mount in "${mounts[@]}"; do umount "$mount" 2>/dev/null; done
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $case_name: $*"; failures=$((failures + 1)); }

# Stand-ins for the tool: each forwards --summary to the real one.
make_tool() {
  local name=$1 body=$2
  cat >"$work/$name" <<EOF
#!/bin/sh
case "\$1" in --summary=*) exec "$tarvelo" "\$@" ;; esac
$body
EOF
  chmod +x "$work/$name"
}
# A defective report, as a run that found CPU 1 defective writes it.
TARVELO_TEST_DEFECT=cpu=1 setsid -w "$defective" --cpus=all --width=64 --quiet --no-wait \
  --report="$work/defective.json" 20000 0 1 </dev/null >/dev/null 2>&1
[ "$("$tarvelo" --summary="$work/defective.json" | head -n 1)" = "defective: defective: pmulhw at 64-bit on CPU 1" ] ||
  { echo "FAIL: the defective build wrote no defective report"; exit 1; }
# Writes that report, then fails as a tool that ends badly after its tests.
# shellcheck disable=SC2016 # expanded by the stand-in
make_tool report-then-1 'for arg; do case "$arg" in --report=*) cp '"$work"'/defective.json "${arg#--report=}" ;; esac; done
exit 1'
# Killed before it wrote anything.
make_tool killed 'kill -KILL $$'

# A small tmpfs at DIR with OPTIONS, or false where mount does not work.
mount_tmpfs() {
  mount -t tmpfs -o "$2" tarvelo-test "$1" 2>/dev/null || return 1
  mounts+=("$1")
}

# The report directory DIR made as SETUP says; 77: not possible here.
prepare() {
  local setup=$1 dir=$2
  mkdir -p "$dir"
  case "$setup" in
    plain) ;;
    read-only)
      if [ "$(id -u)" -eq 0 ]; then mount_tmpfs "$dir" ro,size=1m || return 77; else chmod 555 "$dir"; fi ;;
    no-inodes) mount_tmpfs "$dir" size=1m,nr_inodes=1 || return 77 ;;
    no-space) mount_tmpfs "$dir" size=4k || return 77 ;;
    dir-as-out) mkdir "$dir/n1.out" ;;
    dir-as-report) mkdir "$dir/n1.json" ;;
    old-defective) cp "$work/defective.json" "$dir/n2.json"; echo "old output" >"$dir/n2.out" ;;
    *) echo "unknown setup $setup"; exit 1 ;;
  esac
}

tool_path() {
  case "$1" in
    clean) echo "$tarvelo" ;;
    defective) echo "$defective" ;;
    missing) echo /nonexistent/tarvelo ;;
    *) echo "$work/$1" ;;
  esac
}

# name | node (CTRL: a name with a newline and ESC) | report directory | tool |
# the expected scontrol call ("" for none; @DIR@ the report directory)
drain_n2="update NodeName=n2 State=DRAIN Reason=tarvelo: pmulhw at 64-bit on CPU 1; report @DIR@/n2.json"
health_cases=(
  "clean run|n1|plain|clean|"
  "defective run|n2|plain|defective|$drain_n2"
  "defective report, the tool then fails|n2|plain|report-then-1|$drain_n2"
  "read-only report directory|n1|read-only|clean|"
  "read-only report directory, defective tool|n1|read-only|defective|"
  "no free inodes|n1|no-inodes|clean|"
  "no free space|n1|no-space|clean|"
  "a directory in the way of NODE.out|n1|dir-as-out|clean|"
  "a directory in the way of NODE.json|n1|dir-as-report|clean|"
  "node name holding /|rack1/n1|plain|clean|"
  "node name ../escape|../escape|plain|clean|"
  "node name starting with .|.n1|plain|clean|"
  "node name with control characters|CTRL|plain|clean|"
  "run killed early after a defective one|n2|old-defective|killed|"
  "tool missing after a defective run|n2|old-defective|missing|"
)

for entry in "${health_cases[@]}"; do
  IFS='|' read -r case_name node setup tool expected <<<"$entry"
  failures_before=$failures
  [ "$node" = CTRL ] && node=$'n1\n\033[2Jn2'
  c=$(mktemp -d "$work/case.XXXXXX")
  mkdir "$c/hc"
  dir=$c/reports
  prepare "$setup" "$dir"
  prepared=$?
  if [ "$prepared" -eq 77 ]; then echo "SKIP: $case_name (needs mount)"; continue; fi
  [ "$prepared" -eq 0 ] || { fail "cannot prepare $setup"; continue; }
  cp "$repo/deploy/slurm/tarvelo-healthcheck" "$c/hc/"
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%s/calls\n' "$c" >"$c/hc/scontrol"
  chmod +x "$c/hc/scontrol"
  cat >"$c/hc/tarvelo-healthcheck.conf" <<EOF
TARVELO=$(tool_path "$tool")
SCONTROL=$c/hc/scontrol
REPORT_DIR=$dir
DURATION=5s
COUNT=20000
WIDTHS=64
TARVELO_TEST_DEFECT=cpu=1
export TARVELO_TEST_DEFECT
EOF
  env -i SLURMD_NODENAME="$node" setsid -w "$c/hc/tarvelo-healthcheck" </dev/null >"$c/hc/stdout" 2>"$c/hc/stderr"
  status=$?
  calls=$(cat "$c/calls" 2>/dev/null)
  expected=${expected//@DIR@/$dir}
  [ "$calls" = "$expected" ] || fail "scontrol was called with '$calls', expected '$expected'"
  if [ -z "$expected" ] && [ "$tool" = clean ] && [ "$setup" = plain ] && [ "$node" = n1 ]; then
    [ "$status" -eq 0 ] || fail "exit code $status, expected 0"
  elif [ -z "$expected" ]; then
    if [ "$status" -eq 0 ] || [ ! -s "$c/hc/stderr" ]; then fail "exit code $status without a line in the log"; fi
  fi
  outside=$(find "$c" -mindepth 1 -not -path "$dir" -not -path "$dir/*" -not -path "$c/hc" -not -path "$c/hc/*" \
    -not -path "$c/calls")
  if [ -n "$outside" ] || [ -e "$work/escape.json" ]; then fail "written outside the report directory: $outside"; fi
  if [ "$setup" = old-defective ]; then
    [ ! -e "$dir/n2.json" ] || fail "the last run's report is still there"
    grep -q "old output" "$dir/n2.out" 2>/dev/null && fail "the last run's output is still there"
  fi
  [ "$failures" -eq "$failures_before" ] && echo "PASS: health check: $case_name"
done

# The fleet batch, its srun running the task once for each node name of the
# allocation, here: exit code the worst of the tasks' (2 before the others).
mkdir "$work/bin"
cat >"$work/bin/scontrol" <<'EOF'
#!/bin/sh
[ "$1 $2" = "show hostnames" ] && printf '%s\n' $FLEET_NODES
EOF
cat >"$work/bin/srun" <<'EOF'
#!/bin/sh
while [ "$1" != /bin/sh ]; do shift; done
worst=0
for node in $FLEET_NODES; do
  SLURMD_NODENAME=$node "$@"
  status=$?
  if [ "$status" -eq 2 ] || { [ "$worst" -ne 2 ] && [ "$status" -ne 0 ]; }; then worst=$status; fi
done
exit "$worst"
EOF
chmod +x "$work/bin/scontrol" "$work/bin/srun"

# name | nodes | tool | exit code | reports there afterwards | reports absent afterwards
fleet_cases=(
  "clean nodes|n1 n2|clean|0|n1 n2|"
  "a node named ../escape among clean ones|n1 ../escape|clean|1|n1|../escape"
  "a node named .n2 among clean ones|n1 .n2|clean|1|n1|.n2"
  "runs killed early after defective ones|n1 n2|killed|1||n1 n2"
)
for entry in "${fleet_cases[@]}"; do
  IFS='|' read -r case_name nodes tool expected_status present absent <<<"$entry"
  failures_before=$failures
  c=$(mktemp -d "$work/fleet.XXXXXX")
  mkdir "$c/reports"
  for node in n1 n2; do cp "$work/defective.json" "$c/reports/$node.json"; done
  (cd "$c" && env PATH="$work/bin:$PATH" FLEET_NODES="$nodes" SLURM_JOB_NODELIST=lab TARVELO="$(tool_path "$tool")" \
    TARVELO_REPORTS="$c/reports" TARVELO_DURATION=5s TARVELO_COUNT=20000 setsid -w bash "$repo/deploy/slurm/tarvelo-fleet.sbatch" \
    </dev/null >"$c/stdout" 2>"$c/stderr")
  status=$?
  [ "$status" -eq "$expected_status" ] || fail "exit code $status, expected $expected_status: $(cat "$c/stderr")"
  for node in $present; do
    [[ "$("$tarvelo" --summary="$c/reports/$node.json" | head -n 1)" == "$node: clean: "* ]] ||
      fail "no clean report of $node"
  done
  for node in $absent; do [ ! -e "$c/reports/$node.json" ] || fail "$c/reports/$node.json is there"; done
  outside=$(find "$c" -mindepth 1 -not -path "$c/reports" -not -path "$c/reports/*" -not -name stdout -not -name stderr)
  if [ -n "$outside" ] || [ -e "$work/escape.json" ]; then fail "written outside the report directory: $outside"; fi
  [ "$failures" -eq "$failures_before" ] && echo "PASS: fleet batch: $case_name"
done

[ "$failures" -eq 0 ] || { echo "FAIL: $failures failures"; exit 1; }
echo "PASS: the Slurm scripts"
