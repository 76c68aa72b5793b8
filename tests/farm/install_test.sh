#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installation: cmake --install into a scratch prefix puts the programs and
# vantrel-farm into bin and their manual pages, compressed, into share/man/man1,
# and nothing else; the installed programs work from there, also through a
# symbolic link to vantrel-farm in another folder.
# ctest passes VF_CMAKE and VF_BUILD (the build folder) as well.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"
: "${VF_CMAKE:?}" "${VF_BUILD:?}"

prefix="$scratch/prefix"
Capture "$VF_CMAKE" --install "$VF_BUILD" --prefix "$prefix"
Expect "cmake --install: status" 0 "$status"
[ "$status" -eq 0 ] || printf '%s\n' "$out" >&2

programs="vantrel-basic"
if [ -x "$VF_BUILD/apps/vantrel" ]; then programs="vantrel $programs"; fi
for name in $programs vantrel-check vantrel-farm vantrel-farm-data; do
  [ -x "$prefix/bin/$name" ] || Fail "bin/$name is not installed"
done
for page in vantrel vantrel-basic vantrel-check vantrel-farm; do
  [ -f "$prefix/share/man/man1/$page.1.gz" ] || Fail "share/man/man1/$page.1.gz is not installed"
done
for page in vantrel vantrel-farm; do
  file="$scratch/$page.1"
  gzip -dc "$prefix/share/man/man1/$page.1.gz" > "$file"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES; do
    grep -q "^\.SH \"*$section" "$file" || Fail "$page.1 has no $section section"
  done
  Expect "$page.1 carries the programs' version" "\"vantrel $version\"" \
    "$(sed -n 's/^\.TH [^ ]* 1 "[^"]*" \("[^"]*"\).*/\1/p' "$file")"
  Expect "$page.1 has no placeholder left" "" "$(grep '@[A-Z_]*@' "$file" || true)"
  # groff, where present, must format the page without a warning.
  if command -v groff >/dev/null 2>&1; then
    Expect "$page.1 formats cleanly" "" "$(groff -man -ww -z "$file" 2>&1)"
  fi
done
# What only the Debian package carries (copyright, changelogs, lintian
# overrides) stays out of a plain install.
expected="$(for name in $programs vantrel-check vantrel-farm vantrel-farm-data; do echo "./bin/$name"; done
  for page in vantrel vantrel-basic vantrel-check vantrel-farm vantrel-farm-data; do echo "./share/man/man1/$page.1.gz"; done)"
Expect "the prefix holds the programs and their pages alone" "$(printf '%s\n' "$expected" | sort)" \
  "$(cd "$prefix" && find . ! -type d | sort)"
Expect "vantrel-basic.1.gz is the page of both programs" "vantrel.1.gz" "$(readlink "$prefix/share/man/man1/vantrel-basic.1.gz")"

# The installed vantrel-farm finds the installed programs beside it, with
# nothing of the build tree on PATH.
PATH="/usr/bin:/bin"
export PATH
Capture "$prefix/bin/vantrel-farm" selftest
Expect "installed selftest: status" 0 "$status"
ExpectContains "installed selftest: the programs from the prefix" "pass  vantrel-basic" "$out"

SingleRun "$prefix/bin/vantrel-basic" "$scratch/single" 2 3001 8 20 2
"$prefix/bin/vantrel-farm" split --chunks 3 --filter-primes 2 "$scratch/farm" 2 3001 8 20 >/dev/null
Capture "$prefix/bin/vantrel-farm" run --no-progress -j 2 "$scratch/farm"
Expect "installed run: status" 0 "$status"
ExpectContains "installed run ran the installed program" "vantrel-farm: $prefix/bin/" "$(cat "$scratch/farm/chunk-0001/output.log")"
"$prefix/bin/vantrel-farm" merge "$scratch/farm" >/dev/null
ExpectSameFile "installed farm's merge = one process" "$scratch/single/factors.txt" "$scratch/farm/factors.txt"
# verify --witnesses finds the installed checker beside the installed farm.
Capture "$prefix/bin/vantrel-farm" verify --witnesses "$scratch/farm"
Expect "installed verify --witnesses: status" 0 "$status"
ExpectContains "installed verify --witnesses: the installed checker" "with $prefix/bin/vantrel-check." "$out"

# Reached through symbolic links in other folders (absolute, relative, a link
# to a link), vantrel-farm still finds the programs beside the script itself.
mkdir -p "$scratch/links/deeper"
ln -s "$prefix/bin/vantrel-farm" "$scratch/links/absolute"
ln -s ../../prefix/bin/vantrel-farm "$scratch/links/deeper/relative"
ln -s deeper/relative "$scratch/links/chained"
for link in absolute deeper/relative chained; do
  Capture "$scratch/links/$link" selftest
  Expect "selftest through the link $link: status" 0 "$status"
  ExpectContains "selftest through the link $link: the programs beside the script" "pass  vantrel-basic" "$out"
done

Finish
