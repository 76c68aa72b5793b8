#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm on a real single-node Slurm started here on 127.0.0.1 (munged,
# slurmctld, slurmd, all under the scratch folder and stopped by pid): split,
# submit in batches within the cluster's MaxArraySize, cancel one array while
# its chunk runs, resubmit with the remembered options, merge; the merge must
# equal one process over the whole range.  Exits 77 (skipped) with the reason
# when a daemon cannot start here.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
: "${VF_QUICK:?}" "${VF_BUILD:?}"
VANTREL_PROGRAM="$VF_QUICK"
export VANTREL_PROGRAM

daemons=""
StopCluster() {
  if [ -n "$daemons" ]; then
    squeue -h -o %A 2>/dev/null | xargs -r scancel 2>/dev/null || true
  fi
  for pid in $daemons; do kill "$pid" 2>/dev/null || true; done
  for pid in $daemons; do
    waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
  done
  daemons=""
}
trap 'StopCluster; rm -rf "$scratch"' EXIT

[ "$(id -u)" -eq 0 ] || Skip "slurmd runs jobs as their user only when started as root"
for tool in munged mungekey slurmctld slurmd sbatch scontrol squeue scancel runuser; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
    Skip "no $tool (the Debian packages slurm-wlm and munge)"
done
PATH="$PATH:/usr/sbin"
id munge >/dev/null 2>&1 || Skip "no munge user (the Debian package munge)"

# munged runs as its own user and checks the folders on the way to its
# socket: the scratch folder must be open to it.
cluster="$scratch/slurm"
mkdir -p "$cluster/munge" "$cluster/state" "$cluster/spool"
chmod 755 "$scratch" "$cluster"
mungekey -c -k "$cluster/munge/munge.key" || Skip "mungekey cannot make a key"
chown -R munge:munge "$cluster/munge"
chmod 755 "$cluster/munge"
socket="$cluster/munge/munge.socket.2"
runuser -u munge -- munged -F --socket="$socket" --key-file="$cluster/munge/munge.key" \
  --pid-file="$cluster/munge/munged.pid" --log-file="$cluster/munge/munged.log" \
  --seed-file="$cluster/munge/munged.seed" >"$cluster/munged.out" 2>&1 &
daemons="$!"
waited=0
until [ -S "$socket" ]; do
  kill -0 "$daemons" 2>/dev/null || Skip "munged does not start: $(tail -n 2 "$cluster/munged.out" | tr '\n' ' ')"
  waited=$((waited + 1))
  [ "$waited" -lt 100 ] || Skip "munged made no socket within 10 s"
  sleep 0.1
done

# One node of one CPU, so the chunks run one after the other; arrays of at
# most 3 tasks (MaxArraySize 4).  Nothing listens beyond 127.0.0.1.
WriteConf() {
  cat >"$cluster/slurm.conf" <<EOF
ClusterName=vantrel-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$1
SlurmdPort=$(($1 + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/slurmctld.log
SlurmdLogFile=$cluster/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
KillWait=30
MaxArraySize=4
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
NodeName=localhost NodeAddr=127.0.0.1 CPUs=1 State=UNKNOWN
PartitionName=farm Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
}
SLURM_CONF="$cluster/slurm.conf"
export SLURM_CONF

# NodeIdle: the node has registered and waits for work.
NodeIdle() {
  [ "$(sinfo -h -n localhost -o %t 2>/dev/null)" = idle ]
}

base=$(( ($$ % 2000) * 10 + 31000 ))
up=0
for port in $base $((base + 2)) $((base + 4)); do
  WriteConf "$port"
  rm -rf "$cluster/state"/* "$cluster/spool"/*
  slurmctld -D -i >"$cluster/slurmctld.out" 2>&1 &
  controller=$!
  slurmd -D -N localhost >"$cluster/slurmd.out" 2>&1 &
  node=$!
  waited=0
  while kill -0 "$controller" 2>/dev/null && kill -0 "$node" 2>/dev/null && [ "$waited" -lt 300 ]; do
    if NodeIdle; then up=1; break; fi
    sleep 0.1
    waited=$((waited + 1))
  done
  if [ "$up" -eq 1 ]; then daemons="$node $controller $daemons"; break; fi
  kill "$node" "$controller" 2>/dev/null || true
  wait "$node" "$controller" 2>/dev/null || true
done
[ "$up" -eq 1 ] || Skip "slurmctld and slurmd do not come up: $(tail -n 2 "$cluster/slurmctld.log" "$cluster/slurmd.log" 2>/dev/null | tr '\n' ' ')"
Expect "the cluster's MaxArraySize" "MaxArraySize            = 4" "$(scontrol show config | grep '^MaxArraySize')"

# NoJobs: the queue is empty.
NoJobs() {
  [ -z "$(squeue -h -o %A 2>/dev/null)" ]
}

# WaitFor what command...: polls the command for at most 300 s.
WaitFor() {
  what="$1"; shift
  waited=0
  until "$@"; do
    waited=$((waited + 1))
    if [ "$waited" -ge 3000 ]; then Fail "no $what within 300 s"; return 1; fi
    sleep 0.1
  done
}

# The reference: one process over the whole range, with many divisors.
reference="$VF_BUILD/apps/vantrel"
[ -x "$reference" ] || reference="$VF_BASIC"
SingleRun "$reference" "$scratch/single" 2 2000000 5 64 2
Expect "the reference range has many divisors" 1 "$([ "$(LineCount "$scratch/single/factors.txt")" -ge 50 ] && echo 1)"

farm="$scratch/farm"
"$VF_FARM" split --chunks 6 --filter-primes 2 "$farm" 2 2000000 5 64 >/dev/null
cd "$scratch"

# 1. Six chunks in arrays of three, read from the cluster, with options for
# sbatch that must come back on the resubmission.
Capture "$VF_FARM" slurm --submit --time 30 "$farm" -- --comment=vantrel-farm-test
Expect "submit: status" 0 "$status"
ExpectContains "submit: batches within MaxArraySize" \
  "Wrote 2 job arrays for the 6 chunks not done, at most 3 tasks each (MaxArraySize 4):" "$out"
jobs="$(printf '%s\n' "$out" | sed -n 's/^Submitted .* as job \([0-9]*\)\.$/\1/p' | tr '\n' ' ')"
# shellcheck disable=SC2086  # one word per job
set -- $jobs
Expect "submit: two jobs" 2 "$#"
first="${1:-0}"

# ChunkRunningPastCheckpoint chunk: the chunk holds its lock and its current
# attempt has written a checkpoint.
ChunkRunningPastCheckpoint() {
  [ -f "$1/running/owner" ] && awk '/^--- vantrel-farm: .* started on / { seen = 0 }
    /Tested to / { seen = 1 } END { exit !seen }' "$1/output.log" 2>/dev/null
}

# 2. Cancel the first array while its first chunk runs: that chunk must stop
# at a checkpoint and give up its lock; the array's other two never start.
WaitFor "first chunk running past a checkpoint" ChunkRunningPastCheckpoint "$farm/chunk-0001" || true
scancel "$first"
WaitFor "end of every job" NoJobs || true
chunk="$farm/chunk-0001"
[ ! -e "$chunk/running" ] || Fail "chunk-0001 kept its lock after scancel"
[ ! -e "$chunk/done" ] || Fail "chunk-0001 is done although its array was cancelled"
[ -f "$chunk/interrupted" ] || Fail "chunk-0001 has no interrupted marker after scancel"
ExpectContains "chunk-0001 stopped at a checkpoint" "Stopped by signal 15; zemrak.ini resumes the run" \
  "$(cat "$chunk/output.log")"
for name in chunk-0002 chunk-0003; do
  [ ! -e "$farm/$name/output.log" ] || Fail "$name ran although its array was cancelled"
done
for name in chunk-0004 chunk-0005 chunk-0006; do
  [ -f "$farm/$name/done" ] || Fail "$name of the second array is not done"
done
Capture "$VF_FARM" status "$farm"
ExpectContains "status after the cancel" "total: 6 chunks, 3 done, 0 running, 1 interrupted, 0 failed, 2 not started" "$out"
Expect "job output goes to the logs folder" 4 "$(find "$farm/logs" -name 'slurm-*.out' | wc -l | tr -d ' ')"
Expect "no job output in the farm folder" "" "$(find "$farm" -maxdepth 1 -name 'slurm-*')"

# 3. A bare resubmission: one array for the three chunks left, with the time
# limit and the sbatch option of the first write.
Capture "$VF_FARM" slurm --submit "$farm"
Expect "resubmit: status" 0 "$status"
ExpectContains "resubmit: one array for the rest" \
  "Wrote $farm/vantrel-farm.sbatch: one array task for each of the 3 chunks not done." "$out"
again="$(printf '%s\n' "$out" | sed -n 's/^Submitted .* as job \([0-9]*\)\.$/\1/p')"
Expect "resubmit: one job" 1 "$(printf '%s\n' "$again" | grep -c .)"
details="$(scontrol show job "$again" 2>/dev/null || true)"
ExpectContains "resubmit: the remembered time limit" "TimeLimit=00:30:00" "$details"
ExpectContains "resubmit: the remembered sbatch option" "Comment=vantrel-farm-test" "$details"
WaitFor "end of the resubmitted array" NoJobs || true
ExpectContains "chunk-0001 resumed from its checkpoint" "Restarting range of k" "$(cat "$farm/chunk-0001/output.log")"
Capture "$VF_FARM" status "$farm"
ExpectContains "status at the end" "total: 6 chunks, 6 done, 0 running, 0 interrupted, 0 failed, 0 not started; 100.0% of the range done" "$out"
"$VF_FARM" merge "$farm" >/dev/null
ExpectSameFile "merge after scancel and resubmission = one process" "$scratch/single/factors.txt" "$farm/factors.txt"

# 4. A whole run of two chunks at a time inside one batch job, cancelled:
# Slurm signals every process of the job and GNU parallel forwards its own
# signal on top, a burst the program must take as one stop.  The program
# here checkpoints every 30 s and its passes are long, so a checkpoint in a
# chunk can only come from that stop: every chunk that was running must have
# one.
wide="$scratch/wide"
"$VF_FARM" split --chunks 4 "$wide" 2 400000000000 61 61 >/dev/null
job="$(VANTREL_PROGRAM="$VF_BASIC" sbatch --parsable -o "$scratch/wide.out" --wrap "exec '$VF_FARM' run -j 2 '$wide'")"
# TwoChunksInTheirPass: two chunks hold their locks and have begun the pass.
TwoChunksInTheirPass() {
  running=0
  for chunk in "$wide"/chunk-*; do
    if [ -f "$chunk/running/owner" ] && grep -q '^Testing for n = 61$' "$chunk/output.log" 2>/dev/null; then
      running=$((running + 1))
    fi
  done
  [ "$running" -eq 2 ]
}
WaitFor "two chunks of the batch job in their pass" TwoChunksInTheirPass || true
were=""
for chunk in "$wide"/chunk-*; do
  [ ! -f "$chunk/running/owner" ] || were="$were $chunk"
done
sleep 1
scancel "$job"
WaitFor "end of the cancelled run" NoJobs || true
Expect "two chunks were running at the cancel" 2 "$(echo $were | wc -w | tr -d ' ')"
for chunk in $were; do
  name="$(basename "$chunk")"
  [ ! -e "$chunk/running" ] || Fail "$name kept its lock after the cancel"
  [ -f "$chunk/interrupted" ] || Fail "$name has no interrupted marker after the cancel"
  ExpectContains "$name wrote its checkpoint" "kCurrent=" "$(cat "$chunk/zemrak.ini")"
  ExpectContains "$name stopped at its checkpoint" "Stopped by signal" "$(cat "$chunk/output.log")"
done

Finish
