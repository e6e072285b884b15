#!/bin/bash
# A fleet run of tarvelo: one check on each allocated node, on all of its
# CPUs, every vector width and every check the tool has (--checks=all), time-boxed; one JSON report per node, named
# after the node, in one directory. Submit with the nodes to check:
#
#   sbatch -N 64 deploy/slurm/tarvelo-fleet.sbatch
#   sbatch -N 3 --wait --export=ALL,TARVELO=/opt/tarvelo/bin/tarvelo,TARVELO_REPORTS=/shared/fleet-1 \
#     deploy/slurm/tarvelo-fleet.sbatch
#
# then read every node's report at once:
#
#   tarvelo --summary=/shared/fleet-1     # exit 0 all clean, 2 some node failed
#
# The report directory must be shared by the nodes (or collected from them
# afterwards). Settings, from the environment at submission:
#   TARVELO          the tool on the nodes          (default /usr/local/bin/tarvelo)
#   TARVELO_REPORTS  the report directory           (default ./tarvelo-reports-JOBID)
#   TARVELO_DURATION the time box of each node      (default 10m)
#   TARVELO_COUNT    tests per run on each CPU, at each width (default 1000000000).
#                    The widths run one after the other and the time box
#                    ends the run wherever it is, so choose the count such
#                    that every width fits into the time box.
#   TARVELO_METRICS  the result for node_exporter's textfile collector on each
#                    node, a path on the node's own disk such as
#                    /var/lib/prometheus/node-exporter/tarvelo.prom (default: none)
#SBATCH --job-name=tarvelo-fleet
#SBATCH --exclusive
#SBATCH --ntasks-per-node=1
#SBATCH --output=tarvelo-fleet-%j.out
set -u
tarvelo="${TARVELO:-/usr/local/bin/tarvelo}"
reports="${TARVELO_REPORTS:-${SLURM_SUBMIT_DIR:-.}/tarvelo-reports-${SLURM_JOB_ID:-0}}"
duration="${TARVELO_DURATION:-10m}"
count="${TARVELO_COUNT:-1000000000}"
metrics="${TARVELO_METRICS:-}"
mkdir -p "$reports" || exit 1

# A node name becomes a file name in the report directory: one that could
# leave the directory, hide there or garble the output is refused.
plain_node_name() {
  case "$1" in
    "" | */* | .* | *[[:cntrl:]]*) return 1 ;;
  esac
}
nodes=()
status=0
for node in $(scontrol show hostnames "$SLURM_JOB_NODELIST"); do
  if ! plain_node_name "$node"; then
    echo "tarvelo-fleet: a node name of the allocation is no plain file name (it holds '/' or a control character, or starts with '.'); that node is not checked" >&2
    status=1
    continue
  fi
  nodes+=("$node")
  # A report from an earlier run in this directory would be read as this one's.
  rm -f "$reports/$node.json" || { echo "tarvelo-fleet: cannot remove the last report of $node" >&2; exit 1; }
done

# All CPUs of the node to its task, where every node has the same number
# ("16(x64)"); on mixed nodes the exclusive allocation has to do.
case "${SLURM_JOB_CPUS_PER_NODE:-,}" in
  *,*) cpus_per_task=() ;;
  *) cpus_per_task=(--cpus-per-task="${SLURM_JOB_CPUS_PER_NODE%%(*}") ;;
esac
# One task per node, and a failing node does not stop the others.
# SLURMD_NODENAME is each task's own node (several nodes may share a host
# name). srun's exit code is the worst of the nodes': 2 if any found its
# processor defective.
# shellcheck disable=SC2016 # expanded by the task's shell
srun --ntasks-per-node=1 "${cpus_per_task[@]}" --kill-on-bad-exit=0 /bin/sh -c '
  case "$SLURMD_NODENAME" in
    "" | */* | .* | *[[:cntrl:]]*)
      echo "tarvelo-fleet: the node name is no plain file name; this node is not checked" >&2
      exit 1
      ;;
  esac
  report="$2/$SLURMD_NODENAME.json"
  # Also where the directory is not shared: no earlier report survives a run that ends early.
  mkdir -p "$2" && rm -f "$report" &&
    exec "$0" --cpus=all --width=all --checks=all --duration="$1" --quiet --no-wait --report="$report" ${4:+"--metrics=$4"} "$3" 0 1' \
  "$tarvelo" "$duration" "$reports" "$count" "$metrics"
srun_status=$?
# The worst of the nodes' exit codes and a refused name's 1: 2 before 1.
if [ "$srun_status" -eq 2 ] || [ "$status" -eq 0 ]; then status=$srun_status; fi
# A node without a report would look like no node at all to the summary.
for node in "${nodes[@]}"; do
  if [ ! -f "$reports/$node.json" ]; then
    echo "tarvelo-fleet: no report from $node" >&2
    [ "$status" -eq 2 ] || status=1
  fi
done
echo "reports in $reports; summary: $tarvelo --summary=$reports"
exit "$status"
