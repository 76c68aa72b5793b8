#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs vantrel on one thread, on N threads and as N independent one-thread
# processes, alternately, in scratch directories, and prints each run's k per
# second of wall clock (the whole run), then the medians and the speed-up of
# each over one thread.  In the one-pass entries (61, 521) N threads get N
# times the k range of one thread, so that each thread has a whole run's
# work, and each of the N processes the range of one thread: the processes
# are what this machine gives N independent runs at once (its shared caches,
# memory and clock), the ceiling for the threads.  The sweep gives every run
# the same range.  The load average is printed before and after each entry;
# on a machine shared with other work, say so beside the figures.
# Usage: bench/threads.sh [rounds] [threads...] [-- entries...]
#   entries: 61, 521 and sweep (n = 5..1000, k 2..10^5); default all three.
#   61:KEND or 521:KEND sets a one-pass entry's kEnd for one thread.
#   BASELINE=program adds a one-thread run of another build to each round.
#   CLOCK=scalar or CLOCK=ifma adds to each round a register loop
#   (bench/clock_loop) on one core and as N copies at once: N copies' speed-up
#   is what the clock gives N cores with nothing else shared.
# Besides the medians of the rates, each speed-up is also given as the median
# of the rounds' own ratios, which a baseline that swings between rounds
# disturbs less.  Each speed-up of N threads is N x busy x cost: busy is the
# processor time of the run over N times its wall clock (what the program
# keeps its threads at work), cost the processor time per k of one thread
# over that of the N threads (what the clock and the shared caches give each
# core while the others work).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-3}"
shift $(($# > 0 ? 1 : 0))
counts=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do counts+=("$1"); shift; done
[ $# -gt 0 ] && shift
entries=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(4)
[ ${#entries[@]} -gt 0 ] || entries=(61 521 sweep)
bash "$root/scripts/build.sh" build >/dev/null
program="$root/build/apps/vantrel"
clockMode="${CLOCK:-}"
case "$clockMode" in
  ""|scalar|ifma) ;;
  *) echo "CLOCK is scalar or ifma" >&2; exit 2 ;;
esac
[ -z "$clockMode" ] || cmake --build "$root/build" --target clock_loop >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-threads-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Starts one run in a fresh directory: program, threads ("" for none given),
# nStart, nEnd, kEnd.
start_run() {
  local bin="$1" threads="$2" nStart="$3" nEnd="$4" kEnd="$5" dir
  dir="$(mktemp -d "$work/run-XXXXXX")"
  printf 'kStart=2\nkEnd=%s\nnStart=%s\nnEnd=%s\n' "$kEnd" "$nStart" "$nEnd" > "$dir/zemrak.ini"
  local options=()
  [ -z "$threads" ] || options=(-t "$threads")
  ( (cd "$dir" && "$bin" "${options[@]}" > console.txt) || { echo "a run failed: $dir" >&2; exit 1; }
    rm -rf "$dir" ) &
}

# The k of the range per wall second of copies runs at once: copies,
# program, threads, nStart, nEnd, kEnd.
rate() {
  local copies="$1" bin="$2" threads="$3" nStart="$4" nEnd="$5" kEnd="$6" start end i
  start=$(date +%s%N)
  local pids=()
  for i in $(seq 1 "$copies"); do
    start_run "$bin" "$threads" "$nStart" "$nEnd" "$kEnd"
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i"; done
  end=$(date +%s%N)
  # The processor time of the runs (this subshell's children), per k in ns;
  # times itself must not run in a pipe's subshell, which has no children.
  times > "$work/times.last"
  awk -v k="$((kEnd - 1))" -v passes="$((nEnd - nStart + 1))" -v copies="$copies" '
    function seconds(t) { split(t, a, "m"); return a[1] * 60 + a[2] }
    NR == 2 { printf "%.4f\n", 1e9 * (seconds($1) + seconds($2)) / (copies * k * passes) }' "$work/times.last" > "$work/cpu.last"
  awk -v k="$((kEnd - 1))" -v passes="$((nEnd - nStart + 1))" -v copies="$copies" -v ns="$((end - start))" \
    'BEGIN { printf "%.0f\n", copies * k * passes / (ns / 1e9) }'
}

# The blocks per second of copies register loops at once, each for seconds.
clock_rate() {
  local copies="$1" seconds="$2" i pids=()
  for i in $(seq 1 "$copies"); do
    "$root/build/bench/clock_loop" "$clockMode" "$seconds" > "$work/clock.$i" 2>/dev/null &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i"; done
  cat "$work"/clock.* | awk '{ s += $1 } END { printf "%.0f\n", s }'
  rm -f "$work"/clock.*
}

# The median of the numbers on standard input, printed with the format $1.
median() { sort -g | awk -v f="${1:-%.0f\n}" '{ v[NR] = $1 } END { printf f, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load() { cut -d ' ' -f 1-3 /proc/loadavg; }
speedup() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", a / b }'; }

for entry in "${entries[@]}"; do
  name="${entry%%:*}"
  case "$name" in
    61) nStart=61; nEnd=61; kEnd=5000000000 ;;     # about 7 s on one thread
    521) nStart=521; nEnd=521; kEnd=300000000 ;;   # about 13 s on one thread
    sweep) nStart=5; nEnd=1000; kEnd=100000 ;;     # about 20 s on one thread
    *) echo "unknown entry $entry" >&2; exit 2 ;;
  esac
  if [ "$entry" != "$name" ]; then
    [ "$name" != sweep ] || { echo "the sweep's range is fixed" >&2; exit 2; }
    kEnd="${entry#*:}"
  fi
  onePass=$([ "$name" = sweep ] && echo false || echo true)
  echo "$name: k 2..$kEnd for one thread, load average $(load) before"
  : > "$work/one.txt"; : > "$work/base.txt"; : > "$work/c1.txt"
  for t in "${counts[@]}"; do
    : > "$work/t$t.txt"; : > "$work/p$t.txt"; : > "$work/c$t.txt"
    : > "$work/rt$t.txt"; : > "$work/rp$t.txt"; : > "$work/rc$t.txt"
    : > "$work/bt$t.txt"; : > "$work/ct$t.txt"; : > "$work/cp$t.txt"
  done
  for round in $(seq 1 "$rounds"); do
    oneRate="$(rate 1 "$program" "" "$nStart" "$nEnd" "$kEnd" | tee -a "$work/one.txt")"
    oneCpu="$(cat "$work/cpu.last")"
    line="$name round $round: 1 thread $oneRate"
    if [ -n "${BASELINE:-}" ]; then
      line="$line, baseline $(rate 1 "$BASELINE" "" "$nStart" "$nEnd" "$kEnd" | tee -a "$work/base.txt")"
    fi
    for t in "${counts[@]}"; do
      threadsEnd="$kEnd"
      if [ "$onePass" = true ]; then
        threadsEnd=$((t * (kEnd - 1) + 1))  # t times the k of one thread
        m="$(rate "$t" "$program" "" "$nStart" "$nEnd" "$kEnd" | tee -a "$work/p$t.txt")"
        ratio "$m" "$oneRate" >> "$work/rp$t.txt"
        cost="$(ratio "$oneCpu" "$(cat "$work/cpu.last")" | tee -a "$work/cp$t.txt")"
        line="$line, $t procs $m (cost $cost)"
      fi
      m="$(rate 1 "$program" "$t" "$nStart" "$nEnd" "$threadsEnd" | tee -a "$work/t$t.txt")"
      ratio "$m" "$oneRate" >> "$work/rt$t.txt"
      cpu="$(cat "$work/cpu.last")"
      busy="$(awk -v c="$cpu" -v r="$m" -v t="$t" 'BEGIN { printf "%.4f\n", c * r / (t * 1e9) }' | tee -a "$work/bt$t.txt")"
      cost="$(ratio "$oneCpu" "$cpu" | tee -a "$work/ct$t.txt")"
      line="$line, $t threads $m (busy $busy, cost $cost)"
    done
    echo "$line k/s"
    if [ -n "$clockMode" ]; then
      # As long as a one-thread run, so that the clock settles as it does there.
      seconds="$(awk -v k="$((kEnd - 1))" -v p="$((nEnd - nStart + 1))" -v r="$oneRate" 'BEGIN { s = k * p / r; printf "%.1f", s < 3 ? 3 : s }')"
      clockOne="$(clock_rate 1 "$seconds" | tee -a "$work/c1.txt")"
      line="$name round $round: $clockMode loop 1 copy $clockOne"
      for t in "${counts[@]}"; do
        m="$(clock_rate "$t" "$seconds" | tee -a "$work/c$t.txt")"
        ratio "$m" "$clockOne" >> "$work/rc$t.txt"
        line="$line, $t copies $m"
      done
      echo "$line blocks/s"
    fi
  done
  one="$(median < "$work/one.txt")"
  line="$name median: 1 thread $one"
  if [ -n "${BASELINE:-}" ]; then
    base="$(median < "$work/base.txt")"
    line="$line, baseline $base ($(awk -v a="$one" -v b="$base" 'BEGIN { printf "%+.1f%%", 100 * (a / b - 1) }'))"
  fi
  for t in "${counts[@]}"; do
    if [ "$onePass" = true ]; then
      m="$(median < "$work/p$t.txt")"
      line="$line, $t procs $m ($(speedup "$m" "$one"))"
    fi
    m="$(median < "$work/t$t.txt")"
    line="$line, $t threads $m ($(speedup "$m" "$one"))"
  done
  echo "$line k/s"
  line="$name median of the rounds' speed-ups:"
  for t in "${counts[@]}"; do
    [ "$onePass" != true ] || line="$line $t procs $(median %.2fx < "$work/rp$t.txt"),"
    line="$line $t threads $(median %.2fx < "$work/rt$t.txt"),"
    [ -z "$clockMode" ] || line="$line $t loop copies $(median %.2fx < "$work/rc$t.txt"),"
  done
  echo "${line%,}"
  line="$name median of the rounds' busy and cost:"
  for t in "${counts[@]}"; do
    [ "$onePass" != true ] || line="$line $t procs cost $(median %.3f < "$work/cp$t.txt"),"
    line="$line $t threads busy $(median %.3f < "$work/bt$t.txt") cost $(median %.3f < "$work/ct$t.txt"),"
  done
  echo "${line%,}"
  echo "$name: load average $(load) after"
done
