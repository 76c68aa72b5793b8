#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm on a real single-node Slurm started here on 127.0.0.1 (munged,
# slurmctld, slurmd, all under the scratch folder and stopped by pid), a node
# of 2 CPUs with low MaxArraySize and MaxJobCount: split, submit in batches,
# a second submit that adds nothing, --max-running over two arrays, cancel one
# array while its chunk runs, status of the cancelled chunks, resubmit with the
# remembered options, a farm larger than MaxJobCount in one command, a time
# limit after a checkpoint; each merge must equal one process over the whole
# range.  Exits 77 (skipped) with the reason when a daemon cannot start here.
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

# One node of two CPUs; arrays of at most 3 tasks (MaxArraySize 4), at most
# 12 jobs in the controller, ended ones kept for 30 s.  Nothing listens beyond
# 127.0.0.1.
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
MaxJobCount=12
MinJobAge=30
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
NodeName=localhost NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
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
SingleRun "$reference" "$scratch/single" 2 3000000 5 64 2
Expect "the reference range has many divisors" 1 "$([ "$(LineCount "$scratch/single/factors.txt")" -ge 30 ] && echo 1)"

farm="$scratch/farm"
"$VF_FARM" split --chunks 6 --filter-primes 2 "$farm" 2 3000000 5 64 >/dev/null
cd "$scratch"

# Running: how many array tasks of the given job name Slurm runs right now.
Running() {
  squeue -h -r -n "$1" -t RUNNING -o %i 2>/dev/null | wc -l | tr -d ' '
}

# 1. Six chunks in two arrays of three, read from the cluster, one at a time
# over the farm, with options for sbatch that must come back on the
# resubmission.  The node has two CPUs: only the farm's limit keeps the
# second array from running beside the first.
Capture "$VF_FARM" slurm --submit --max-running 1 --time 30 "$farm" -- --comment=vantrel-farm-test
Expect "submit: status" 0 "$status"
ExpectContains "submit: batches within MaxArraySize" \
  "Wrote 2 job arrays for the 6 chunks not done, at most 3 tasks each (MaxArraySize 4), 1 at a time:" "$out"
jobs="$(printf '%s\n' "$out" | sed -n 's/^Submitted .* as job \([0-9]*\)\.$/\1/p' | tr '\n' ' ')"
# shellcheck disable=SC2086  # one word per job
set -- $jobs
Expect "submit: two jobs" 2 "$#"
first="${1:-0}"
second="${2:-0}"
Expect "the farm keeps its job ids" "$first $second" "$(awk '{ print $1 }' "$farm/slurm.jobs" | sort -un | tr '\n' ' ' | sed 's/ $//')"
jobName="$(sed -n 's/^jobName=//p' "$farm/slurm.ini")"
ExpectContains "the second array waits for the first" "Dependency=afterany:${first}_*" \
  "$(scontrol show job "$second" 2>/dev/null | tr ' ' '\n' | grep '^Dependency=' || true)"
touch "$scratch/sampling"
(
  most=0
  while [ -f "$scratch/sampling" ]; do
    now="$(Running "$jobName")"
    [ "$now" -le "$most" ] || { most="$now"; echo "$most" >"$scratch/most-running"; }
    sleep 0.2
  done
) &
sampler=$!

# A second submit while all six are queued or running adds nothing.
Capture "$VF_FARM" slurm --submit "$farm"
Expect "second submit: status" 0 "$status"
ExpectContains "second submit: says why" "All 6 chunks of $farm not done are queued or running already; nothing submitted." "$out"
Expect "second submit: no job" "" "$(printf '%s\n' "$out" | grep '^Submitted' || true)"
Expect "second submit: the queue holds six tasks" 6 "$(squeue -h -r -n "$jobName" -o %i | wc -l | tr -d ' ')"

# ChunkRunningPastCheckpoint chunk: the chunk holds its lock and its current
# attempt has written a checkpoint.
ChunkRunningPastCheckpoint() {
  [ -f "$1/running/owner" ] && awk '/^--- vantrel-farm: .* started on / { seen = 0 }
    /Tested to / { seen = 1 } END { exit !seen }' "$1/output.log" 2>/dev/null
}

# 2. Cancel the first array while its first chunk runs: that chunk must stop
# at a checkpoint and give up its lock; the array's other two never start,
# and status tells they were cancelled.
WaitFor "first chunk running past a checkpoint" ChunkRunningPastCheckpoint "$farm/chunk-0001" || true
scancel "$first"
ArrayGone() { [ -z "$(squeue -h -r -j "$first" -o %i 2>/dev/null)" ]; }
WaitFor "end of the first array" ArrayGone || true
Capture "$VF_FARM" status "$farm"
for name in chunk-0002 chunk-0003; do
  ExpectContains "status: $name was cancelled" "$(printf '%-12s' "$name") k" "$(printf '%s\n' "$out" | grep "cancelled by Slurm (job ${first}_" || true)"
done
ExpectContains "status: chunk-0001 was cancelled while it ran" "cancelled by Slurm (job ${first}_1" \
  "$(printf '%s\n' "$out" | grep '^chunk-0001' || true)"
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
  "Wrote $farm/vantrel-farm.sbatch: one array task for each of the 3 chunks not done, 1 at a time." "$out"
again="$(printf '%s\n' "$out" | sed -n 's/^Submitted .* as job \([0-9]*\)\.$/\1/p')"
Expect "resubmit: one job" 1 "$(printf '%s\n' "$again" | grep -c .)"
details="$(scontrol show job "$again" 2>/dev/null || true)"
ExpectContains "resubmit: the remembered time limit" "TimeLimit=00:30:00" "$details"
ExpectContains "resubmit: the remembered sbatch option" "Comment=vantrel-farm-test" "$details"
WaitFor "end of the resubmitted array" NoJobs || true
rm -f "$scratch/sampling"
wait "$sampler" 2>/dev/null || true
Expect "--max-running 1 over two arrays: never two tasks at once" 1 "$(cat "$scratch/most-running" 2>/dev/null || echo 0)"
ExpectContains "chunk-0001 resumed from its checkpoint" "Restarting range of k" "$(cat "$farm/chunk-0001/output.log")"
Capture "$VF_FARM" status "$farm"
ExpectContains "status at the end" "total: 6 chunks, 6 done, 0 running, 0 interrupted, 0 failed, 0 not started; 100.0% of the range done" "$out"
"$VF_FARM" merge "$farm" >/dev/null
ExpectSameFile "merge after scancel and resubmission = one process" "$scratch/single/factors.txt" "$farm/factors.txt"
ExpectSameRecord "merged record after scancel and resubmission = one process" "$scratch/single/results.jsonl" "$farm/results.jsonl"

# 4. A farm of more chunks than the controller holds jobs (MaxJobCount 12):
# one command submits what fits and a follow-up job submits the rest.
SingleRun "$reference" "$scratch/single-large" 2 40000 5 40 2
large="$scratch/large"
"$VF_FARM" split --chunks 20 --filter-primes 2 "$large" 2 40000 5 40 >/dev/null
Capture "$VF_FARM" slurm --submit --time 30 "$large"
Expect "large: status" 0 "$status"
ExpectContains "large: a follow-up job for the rest" "submits the rest when these end." "$out"
WaitFor "end of the large farm" NoJobs || true
Capture "$VF_FARM" status "$large"
ExpectContains "large: all done with one command" "total: 20 chunks, 20 done" "$out"
Expect "large: each chunk ran once" 20 "$(cat "$large"/chunk-*/output.log | grep -c '^--- vantrel-farm: .* started on ')"
"$VF_FARM" merge "$large" >/dev/null 2>&1 || Fail "large: merge failed"
ExpectSameFile "large: merge = one process" "$scratch/single-large/factors.txt" "$large/factors.txt"
ExpectSameRecord "large: merged record = one process" "$scratch/single-large/results.jsonl" "$large/results.jsonl"

# 5. A time limit with the programs' own checkpoint interval: the signal
# before the limit stops the chunk at a checkpoint, and Slurm never has to
# end it for its time.  Slurm looks at time limits every half minute or so:
# the signal 100 s before a limit of 2 min comes at its first look.
long="$scratch/long"
"$VF_FARM" split --chunks 1 --filter-primes 2 "$long" 2 100000000000 61 64 >/dev/null
Capture env VANTREL_PROGRAM="$VF_BASIC" "$VF_FARM" slurm --submit --time 2 --signal B:TERM@100 "$long"
Expect "time limit: status" 0 "$status"
limited="$(printf '%s\n' "$out" | sed -n 's/^Submitted .* as job \([0-9]*\)\.$/\1/p')"
WaitFor "end of the time-limited job" NoJobs || true
ExpectContains "time limit: stopped at a checkpoint" "Stopped by signal 15; zemrak.ini resumes the run" \
  "$(cat "$long/chunk-0001/output.log")"
Expect "time limit: the checkpoint is in zemrak.ini" 1 "$(grep -c '^kCurrent=[1-9]' "$long/chunk-0001/zemrak.ini")"
[ -f "$long/chunk-0001/interrupted" ] || Fail "time limit: no interrupted marker"
Capture "$VF_FARM" status "$long"
ExpectContains "time limit: status tells where it resumes" "resumes at n=61" "$out"
case "$(scontrol show job "$limited" 2>/dev/null | tr ' ' '\n' | grep '^JobState=' || true)" in
  *TIMEOUT*)
    Fail "time limit: Slurm ended the job for its time: the signal came too late"
    scontrol show job "$limited" >&2 || true
    tail -n 5 "$long/chunk-0001/output.log" >&2 || true
    ;;
esac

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
