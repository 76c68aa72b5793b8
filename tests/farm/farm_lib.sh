# SPDX-License-Identifier: GPL-3.0-or-later
# Helpers of the vantrel-farm tests, sourced by each: a scratch folder, checks
# that count failures, and single-process reference runs.
# ctest passes the programs in VF_FARM (the build's vantrel-farm), VF_BASIC and
# VF_QUICK (vantrel-basic with a short checkpoint interval).
# shellcheck shell=sh
set -eu
LC_ALL=C
export LC_ALL
: "${VF_FARM:?}" "${VF_BASIC:?}"
unset VANTREL_PROGRAM

# The tree's programs only: the folders of PATH that hold an installed vantrel,
# vantrel-basic or vantrel-farm are left out, so that vantrel-farm can find no
# program but those beside it.
tree_path=""
old_ifs="$IFS"
IFS=:
for folder in $PATH; do
  case "$folder" in '' | .) continue ;; esac
  [ -e "$folder/vantrel" ] || [ -e "$folder/vantrel-basic" ] || [ -e "$folder/vantrel-farm" ] ||
    tree_path="${tree_path:+$tree_path:}$folder"
done
IFS="$old_ifs"
PATH="$tree_path"
export PATH
# The tree's version, as its programs print it, for records and consoles made
# up by the tests.
version="$("$VF_BASIC" --version | sed 's/^[^ ]* //')"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-farm-test.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
failures=0
checks=0

Fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# Expect what expected actual
Expect() {
  checks=$((checks + 1))
  if [ "$2" != "$3" ]; then
    Fail "$1"
    printf '  expected: %s\n  actual:   %s\n' "$2" "$3" >&2
  fi
}

# ExpectContains what needle haystack
ExpectContains() {
  checks=$((checks + 1))
  case "$3" in
    *"$2"*) ;;
    *) Fail "$1: no [$2] in:"; printf '%s\n' "$3" >&2 ;;
  esac
}

# ExpectSameFile what expected-file actual-file
ExpectSameFile() {
  checks=$((checks + 1))
  if ! cmp -s "$2" "$3"; then
    Fail "$1: $3 differs from $2"
    diff "$2" "$3" >&2 || true
  fi
}

Finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures of $checks checks failed"
    exit 1
  fi
  echo "all $checks checks passed"
}

# Ends a test that cannot run here, with the reason; ctest counts status 77
# as skipped.
Skip() {
  echo "skipped: $*"
  exit 77
}

# WriteRange file kStart kEnd nStart nEnd FilterPrimes
WriteRange() {
  printf 'kStart=%s\nkEnd=%s\nnStart=%s\nnEnd=%s\nFilterPrimes=%s\n' "$2" "$3" "$4" "$5" "$6" >"$1"
}

# SingleRun program dir kStart kEnd nStart nEnd FilterPrimes: one process over
# the whole range; its factors.txt (made empty when nothing was found) is the
# reference a farm must reproduce.
SingleRun() {
  mkdir -p "$2"
  WriteRange "$2/zemrak.ini" "$3" "$4" "$5" "$6" "$7"
  (cd "$2" && "$1" >console) || { Fail "the single run in $2 ended with status $?"; return 0; }
  [ -f "$2/factors.txt" ] || : >"$2/factors.txt"
}

# Count of chunk folders of a farm.
ChunkCount() {
  find "$1" -maxdepth 1 -type d -name 'chunk-*' | wc -l | tr -d ' '
}

# Count of lines of a file (0 when it does not exist).
LineCount() {
  if [ -f "$1" ]; then wc -l <"$1" | tr -d ' '; else echo 0; fi
}

# Runs a command, keeping its status in `status` and its output in `out`.
# shellcheck disable=SC2034  # read by the tests
Capture() {
  status=0
  out="$("$@" 2>&1)" || status=$?
}

# RecordFigures file: per line of a search record (a program's or a farm's
# merged one), the figures that add up over chunks and that a farm must
# reproduce: n, canonical, checksum and the divisors, by n.
RecordFigures() {
  sed 's/.*"n":\([0-9]*\),.*"canonical":\([0-9]*\),"checksum":"\([0-9a-f]*\)","divisors":\(\[[^]]*\]\).*/\1 \2 \3 \4/' "$1" | sort -n
}

# ExpectSameRecord what single-record farm-record
ExpectSameRecord() {
  checks=$((checks + 1))
  RecordFigures "$2" >"$scratch/.figures.expected"
  RecordFigures "$3" >"$scratch/.figures.actual"
  if [ ! -s "$scratch/.figures.expected" ] || ! cmp -s "$scratch/.figures.expected" "$scratch/.figures.actual"; then
    Fail "$1: the record of $3 differs from $2"
    diff "$scratch/.figures.expected" "$scratch/.figures.actual" >&2 || true
  fi
}
