#!/usr/bin/env bash
# A Slurm cluster of three simulated nodes (n1, n2, n3) on this machine, in a
# directory of its own: munged, slurmctld and one slurmd per node (-N), all
# on 127.0.0.1, each recorded by process id and stopped by it. The nodes
# share the machine's CPUs. Needs Debian's slurmctld, slurmd, slurm-client
# and munge.
#
#   scripts/slurm-lab.sh start DIR     bring the cluster up (DIR is created)
#   scripts/slurm-lab.sh stop DIR      cancel its jobs and stop its daemons
#
# Clients find the cluster through SLURM_CONF=DIR/slurm.conf (start prints
# the line to paste). DIR keeps the logs (DIR/log) after stop.
set -euo pipefail
# shellcheck source=scripts/lab-daemons.sh
source "$(dirname "$0")/lab-daemons.sh"

nodes="n1 n2 n3"

usage() {
  echo "usage: $0 start DIR | stop DIR" >&2
  exit 1
}

# The hardware line of `slurmd -C` without its NodeName, so that the
# simulated nodes claim exactly the real machine.
hardware_fields() {
  slurmd -C | head -n 1 | tr ' ' '\n' | grep -E '^(CPUs|Boards|SocketsPerBoard|CoresPerSocket|ThreadsPerCore|RealMemory)=' |
    tr '\n' ' '
}

write_config() {
  local dir="$1" ctld_port="$2" user hardware node port
  user="$(id -un)"
  hardware="$(hardware_fields)"
  cat >"$dir/slurm.conf" <<EOF
# The lab cluster of scripts/slurm-lab.sh: everything in $dir, on 127.0.0.1.
ClusterName=tarvelo-lab
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd-%n.pid
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/linear
SchedulerType=sched/builtin
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
# sbatch --wait polls after 2, 8 and 32 s unless finished jobs go this soon.
MinJobAge=2
KillWait=2
InactiveLimit=0
EOF
  for node in $nodes; do
    pick_port port
    echo "NodeName=$node NodeHostname=$(hostname) NodeAddr=127.0.0.1 Port=$port $hardware" >>"$dir/slurm.conf"
  done
  echo "PartitionName=lab Nodes=n[1-3] Default=YES MaxTime=INFINITE State=UP" >>"$dir/slurm.conf"
  : >"$dir/plugstack.conf"
}

all_nodes_idle() {
  [ "$(timeout 5 sinfo -h -N -o '%N %T' 2>/dev/null | grep -c ' idle$')" -eq 3 ]
}

# A start that failed: what the daemons said, and none of them left running.
give_up() {
  print_logs "$1"
  stop "$1"
  exit 1
}

start() {
  local dir="$1" ctld_port node
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  if daemon_alive "$dir" slurmctld; then
    echo "a cluster already runs in $dir" >&2
    exit 1
  fi
  # munged wants its socket reachable by every user: DIR and each directory
  # above it searchable by all (mktemp -d makes 0700 directories).
  chmod 755 "$dir"
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/run" "$dir/log"
  chmod 700 "$dir/munge"
  [ -f "$dir/munge/munge.key" ] || mungekey --create --keyfile="$dir/munge/munge.key"
  chmod 600 "$dir/munge/munge.key"
  chmod 755 "$dir/munge"
  start_daemon "$dir" munged munged -F --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
    --pid-file="$dir/munge/munged.pid" --seed-file="$dir/munge/munged.seed"
  wait_until 10 "munged's socket" test -S "$dir/munge/munge.socket" || give_up "$dir"

  pick_port ctld_port
  write_config "$dir" "$ctld_port"
  export SLURM_CONF="$dir/slurm.conf"
  start_daemon "$dir" slurmctld slurmctld -D -i -f "$SLURM_CONF"
  for node in $nodes; do
    mkdir -p "$dir/spool/$node"
    start_daemon "$dir" "slurmd-$node" slurmd -D -N "$node" -f "$SLURM_CONF"
  done
  if ! wait_until 30 "three idle nodes" all_nodes_idle; then
    timeout 5 sinfo -N -o '%N %T %E' || true
    give_up "$dir"
  fi
  echo "cluster up: nodes $nodes; for its clients:"
  echo "export SLURM_CONF=$SLURM_CONF"
}

no_jobs() { [ -z "$(timeout 5 squeue -h -o %i 2>/dev/null)" ]; }

stop() {
  local dir="$1" node jobs
  dir="$(cd "$dir" && pwd)"
  export SLURM_CONF="$dir/slurm.conf"
  if daemon_alive "$dir" slurmctld; then
    jobs="$(timeout 10 squeue -h -o %i 2>/dev/null || true)"
    if [ -n "$jobs" ]; then
      # shellcheck disable=SC2086
      timeout 10 scancel $jobs || true
      wait_until 15 "the jobs to end" no_jobs || true
    fi
  fi
  for node in $nodes; do stop_daemon "$dir" "slurmd-$node"; done
  stop_daemon "$dir" slurmctld
  stop_daemon "$dir" munged
}

[ $# -eq 2 ] || usage
case "$1" in
  start) start "$2" ;;
  stop) stop "$2" ;;
  *) usage ;;
esac
