#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm run over real ssh logins: two sshd on 127.0.0.1 started here,
# the second in a UTS namespace of its own so that its tasks run on another
# host name.  Ctrl-C to the run, then SIGKILL to a second run's whole group,
# then a third run; each interruption must end every remote chunk the way a
# local one ends, and the merge must equal one process over the whole range.
# Exits 77 (skipped) with the reason when sshd cannot start here.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
: "${VF_QUICK:?}" "${VF_BUILD:?}"
VANTREL_PROGRAM="$VF_QUICK"
export VANTREL_PROGRAM

daemons=""
trap 'for pid in $daemons; do kill "$pid" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT

sshd="$(command -v sshd 2>/dev/null || echo /usr/sbin/sshd)"
[ -x "$sshd" ] || Skip "no sshd (the Debian package openssh-server)"
command -v ssh >/dev/null 2>&1 || Skip "no ssh client"
# sshd wants its privilege-separation folder even when it runs unprivileged.
[ -d /run/sshd ] || mkdir -p /run/sshd 2>/dev/null || Skip "cannot make /run/sshd for sshd"

keys="$scratch/ssh"
mkdir "$keys"
ssh-keygen -q -t ed25519 -N '' -f "$keys/host" || Skip "ssh-keygen cannot make a host key"
ssh-keygen -q -t ed25519 -N '' -f "$keys/user"
cp "$keys/user.pub" "$keys/authorized_keys"
chmod 600 "$keys/host" "$keys/user" "$keys/authorized_keys"
user="$(id -un)"

# StartSshd name port [wrapper...]: an sshd in the foreground of a background
# job, listening on 127.0.0.1:port only, key logins only.  Succeeds once it
# listens.
StartSshd() {
  name="$1"; port="$2"; shift 2
  cat >"$keys/$name.conf" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $keys/host
AuthorizedKeysFile $keys/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PidFile $keys/$name.pid
EOF
  "$@" "$sshd" -D -e -f "$keys/$name.conf" >"$keys/$name.log" 2>&1 &
  daemons="$daemons $!"
  waited=0
  while ! grep -q 'Server listening' "$keys/$name.log" 2>/dev/null; do
    kill -0 "$!" 2>/dev/null || return 1
    waited=$((waited + 1))
    [ "$waited" -lt 100 ] || return 1
    sleep 0.1
  done
}

# A free port is found by trying: sshd exits at once when the port is taken.
base=$(( ($$ % 2000) * 10 + 30000 ))
portA=""
for port in $base $((base + 1)) $((base + 2)) $((base + 3)); do
  if StartSshd hostA "$port"; then portA="$port"; break; fi
done
[ -n "$portA" ] || Skip "sshd does not start: $(tail -n 3 "$keys/hostA.log" | tr '\n' ' ')"

# The second host: the same sshd under another host name.
portB=""
hostB=""
if unshare --uts true 2>/dev/null; then
  for port in $((base + 4)) $((base + 5)) $((base + 6)); do
    if StartSshd hostB "$port" unshare --uts sh -c 'hostname farm-node2 && exec "$@"' sh; then
      portB="$port"; hostB=hostB; break
    fi
  done
fi
[ -n "$portB" ] || echo "note: no second host name here (unshare --uts failed); both logins reach this host"

# Ports and keys go in a Host entry of an ssh config, the form the README
# gives; the run names it with --ssh.
cat >"$keys/config" <<EOF
Host hostA
  Port $portA
Host hostB
  Port ${portB:-$portA}
Host *
  HostName 127.0.0.1
  User $user
  IdentityFile $keys/user
  IdentitiesOnly yes
  UserKnownHostsFile /dev/null
  StrictHostKeyChecking no
  BatchMode yes
  LogLevel ERROR
EOF
ssh="ssh -F $keys/config"
# shellcheck disable=SC2086  # $ssh is a command and its options
Capture $ssh hostA uname -n
Expect "a login over the first sshd" "0 $(uname -n)" "$status $out"
if [ -n "$hostB" ]; then
  # shellcheck disable=SC2086  # as above
  Capture $ssh hostB uname -n
  Expect "a login over the second sshd" "0 farm-node2" "$status $out"
fi

# FarmProcesses farm: the processes whose folder or command line lies in the
# farm, one "pid command" a line; empty when nothing of the farm runs.
FarmProcesses() {
  for proc in /proc/[0-9]*; do
    pid="${proc#/proc/}"
    [ "$pid" != "$$" ] || continue
    where="$(readlink "$proc/cwd" 2>/dev/null || true)"
    line="$({ tr '\0' ' ' <"$proc/cmdline"; } 2>/dev/null || true)"
    case "$where/ $line" in
      "$1"/* | *" $1"/*) printf '%s %s\n' "$pid" "$line" ;;
    esac
  done
}

# StartRun farm output: vantrel-farm run over both logins, one chunk a host,
# as a process group of its own (see interrupt_test.sh for the perl).
StartRun() {
  # shellcheck disable=SC2016  # perl's own variables
  setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die "exec: $!"' \
    "$VF_FARM" run --no-progress --ssh "$ssh" --sshlogin 1/hostA,1/hostB "$1" >"$2" 2>&1 &
  runner=$!
}

# WaitFor what command...: polls the command for at most 120 s.
WaitFor() {
  what="$1"; shift
  waited=0
  until "$@"; do
    waited=$((waited + 1))
    if [ "$waited" -ge 1200 ]; then Fail "no $what within 120 s"; return 1; fi
    sleep 0.1
  done
}

# Two chunks held at once, each past a checkpoint of its current attempt
# (a progress line after the last start line in its console log).
TwoRunningWithCheckpoints() {
  count=0
  for chunk in "$farm"/chunk-*; do
    if [ -f "$chunk/running/owner" ] && awk '/^--- vantrel-farm: .* started on / { seen = 0 }
        /Tested to / { seen = 1 } END { exit !seen }' "$chunk/output.log" 2>/dev/null; then
      count=$((count + 1))
    fi
  done
  [ "$count" -ge 2 ] || ! kill -0 "$runner" 2>/dev/null
}

NothingOfTheFarmRuns() {
  [ -z "$(FarmProcesses "$farm")" ]
}

# The reference: one process, many divisors (n from 5 to 64 has dozens below
# k = 2,000,000).  FilterPrimes=2 lets every candidate through the sieve.
reference="$VF_BUILD/apps/vantrel"
[ -x "$reference" ] || reference="$VF_BASIC"
SingleRun "$reference" "$scratch/single" 2 2000000 5 64 2
Expect "the reference range has many divisors" 1 "$([ "$(LineCount "$scratch/single/factors.txt")" -ge 50 ] && echo 1)"

farm="$scratch/farm"
"$VF_FARM" split --chunks 4 --filter-primes 2 "$farm" 2 2000000 5 64 >/dev/null

# 1. Ctrl-C: SIGINT to the run's group while a chunk runs on each host.
StartRun "$farm" "$scratch/run1"
WaitFor "two chunks running past a checkpoint" TwoRunningWithCheckpoints || true
held=""
hosts=""
for chunk in "$farm"/chunk-*; do
  if owner="$(cat "$chunk/running/owner" 2>/dev/null)"; then
    held="$held ${chunk##*/}"
    hosts="$hosts ${owner%% *}"
  fi
done
kill -INT "-$runner" 2>/dev/null || Fail "the first run ended before it could be interrupted"
status=0
wait "$runner" || status=$?
Expect "Ctrl-C: status (128 + SIGINT)" 130 "$status"
ExpectContains "Ctrl-C: how to go on" "run again to finish the rest" "$(cat "$scratch/run1")"
Expect "nothing of the farm runs once run has returned" "" "$(FarmProcesses "$farm")"
[ -z "$hostB" ] || ExpectContains "a chunk ran on the second host" "farm-node2" "$hosts"
# shellcheck disable=SC2086  # one word per chunk
Expect "two chunks were running at the interrupt" 2 "$(printf '%s\n' $held | grep -c .)"
for name in $held; do
  chunk="$farm/$name"
  [ ! -e "$chunk/running" ] || Fail "$name kept its lock after Ctrl-C"
  [ ! -e "$chunk/zemrak.ini.tmp" ] || Fail "$name left zemrak.ini.tmp after Ctrl-C"
  [ -f "$chunk/interrupted" ] || Fail "$name has no interrupted marker after Ctrl-C"
  [ ! -e "$chunk/done" ] || Fail "$name is done although it was interrupted"
  ExpectContains "$name: the program itself got the TERM" "Stopped by signal 15; zemrak.ini resumes the run" \
    "$(cat "$chunk/output.log")"
done
Capture "$VF_FARM" status "$farm"
for name in $held; do
  ExpectContains "status of $name after Ctrl-C" "$name   k" "$(printf '%s\n' "$out" | grep "interrupted, resumes at")"
done

# 2. SIGKILL to the whole group of a second run: parallel and the ssh
# clients die at once; the remote tasks must still stop their programs at a
# checkpoint and give up their locks.
StartRun "$farm" "$scratch/run2"
WaitFor "two chunks running past a checkpoint again" TwoRunningWithCheckpoints || true
killed=""
for chunk in "$farm"/chunk-*; do
  [ ! -f "$chunk/running/owner" ] || killed="$killed ${chunk##*/}"
done
kill -KILL "-$runner" 2>/dev/null || Fail "the second run ended before it could be killed"
wait "$runner" 2>/dev/null || true
if WaitFor "end of every process of the farm after SIGKILL" NothingOfTheFarmRuns; then
  for name in $killed; do
    chunk="$farm/$name"
    if [ -e "$chunk/running" ]; then
      Fail "$name kept its lock after SIGKILL of the run"
      { cat "$chunk/running/owner" "$chunk/interrupted" "$chunk/done"; tail -n 5 "$chunk/output.log"; } >&2 2>/dev/null || true
    fi
    # A chunk may have got to its end just as the run was killed.
    [ -f "$chunk/interrupted" ] || [ -f "$chunk/done" ] || Fail "$name has no interrupted marker after SIGKILL of the run"
  done
else
  FarmProcesses "$farm" >&2
fi
Expect "chunks were running at the SIGKILL" 1 "$([ -n "$killed" ] && echo 1)"

# 3. The last run finishes the rest, every interrupted chunk from its own
# checkpoint.
StartRun "$farm" "$scratch/run3"
status=0
wait "$runner" || status=$?
Expect "last run: status" 0 "$status"
ExpectContains "last run: finished" "All 4 chunks are done" "$(cat "$scratch/run3")"
for name in $held $killed; do
  ExpectContains "$name resumed from a checkpoint" "Restarting range of k" "$(cat "$farm/$name/output.log")"
done
"$VF_FARM" merge "$farm" >/dev/null
ExpectSameFile "merge after Ctrl-C and SIGKILL over ssh = one process" "$scratch/single/factors.txt" "$farm/factors.txt"
ExpectSameRecord "merged record after Ctrl-C and SIGKILL over ssh = one process" "$scratch/single/results.jsonl" "$farm/results.jsonl"

Finish
