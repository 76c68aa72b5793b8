#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package as a buildd, a packager and a user meet it:
# dpkg-buildpackage builds it from a clean copy of the tree, twice in two
# folders, and the two packages are the same bytes; lintian -EviIL +pedantic
# finds nothing but what debian/ overrides; the programs carry the hardening
# of dpkg-buildflags; and installed with dpkg into a scratch root, the
# autopkgtest's commands pass from there, after which a purge leaves no trace.
# ctest passes VF_SOURCE (the tree) and VF_BUILD (a build folder) beside the
# farm's VF_*.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm/farm_lib.sh"
: "${VF_SOURCE:?}" "${VF_BUILD:?}"

for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null 2>&1 || Fail "$tool is not installed (scripts/setup.sh tests installs it)"
done
[ "$failures" -eq 0 ] || { Finish; exit 1; }
if grep -q '^CMAKE_CROSSCOMPILING:.*=\(ON\|TRUE\|1\)' "$VF_BUILD/CMakeCache.txt" 2>/dev/null ||
  grep -q '^CMAKE_TOOLCHAIN_FILE:' "$VF_BUILD/CMakeCache.txt" 2>/dev/null; then
  Skip "a cross build: the package is built by dpkg-buildpackage for this machine's architecture"
fi

# dpkg-buildpackage builds from the tree whatever this build is: once, in
# the plain build's suite, is enough.
if grep -q '^VANTREL_SANITIZE:BOOL=ON' "$VF_BUILD/CMakeCache.txt" 2>/dev/null; then
  Skip "a sanitizer build: the package test runs in the plain build's suite"
fi

# CopyTree folder: the tree as a clean checkout holds it, no build folder.
CopyTree() {
  mkdir -p "$1"
  if git -C "$VF_SOURCE" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$VF_SOURCE" && git ls-files -z --cached --others --exclude-standard |
      xargs -0 sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\n" "$f"; done' sh |
      tar -c -T - -f -) | tar -x -C "$1"
  else
    (cd "$VF_SOURCE" && tar -c --exclude='./build*' --exclude='./obj-*' --exclude=./.git -f - .) | tar -x -C "$1"
  fi
}

jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -le 4 ] || jobs=4
# Build folder: dpkg-buildpackage -us -uc -b in a copy of one snapshot of
# the tree, as a buildd runs it.
CopyTree "$scratch/snapshot"
Build() {
  mkdir -p "$1"
  cp -a "$scratch/snapshot" "$1/vantrel"
  Capture env DEB_BUILD_OPTIONS="parallel=$jobs" sh -c 'cd "$1" && dpkg-buildpackage -us -uc -b' sh "$1/vantrel"
  Expect "dpkg-buildpackage in $1: status" 0 "$status"
  [ "$status" -eq 0 ] || printf '%s\n' "$out" | tail -n 40 >&2
}
Build "$scratch/first"
Build "$scratch/second/deeper"
set -- "$scratch/first"/vantrel_*.deb
Expect "one package of the programs" 1 "$#"
[ -f "$1" ] || { Finish; exit 1; }
deb="$1"
Expect "the package's version is the programs' (CMake's project())" "$version" \
  "$(dpkg-deb --field "$deb" Version | sed 's/-[^-]*$//')"
Expect "the upstream changelog's newest entry is this version" "$version" \
  "$(sed -n 's/^## *//p' "$VF_SOURCE/CHANGES.md" | head -n 1)"

# Reproducible: SOURCE_DATE_EPOCH from debian/changelog, no build path or
# time in the bytes.
for first in "$scratch/first"/*.deb; do
  second="$scratch/second/deeper/$(basename "$first")"
  checks=$((checks + 1))
  if ! cmp -s "$first" "$second"; then
    Fail "$(basename "$first") differs between two builds in two folders"
    dpkg-deb -R "$first" "$scratch/differ/first" && dpkg-deb -R "$second" "$scratch/differ/second" &&
      diff -r "$scratch/differ/first" "$scratch/differ/second" >&2 || true
  fi
done

# lintian with every tag shown: nothing but what debian/ overrides, with its
# reasons there.
Capture lintian -EviIL +pedantic --fail-on error,warning,info,pedantic,experimental "$scratch/first"/vantrel_*.changes
Expect "lintian -EviIL +pedantic: status" 0 "$status"
Expect "lintian -EviIL +pedantic: no tag" "" "$(printf '%s\n' "$out" | grep '^[EWIPX]:' || true)"
[ "$status" -eq 0 ] || printf '%s\n' "$out" | grep '^[EWIPX]:' >&2

# The files, and the documents under /usr/share/doc/vantrel.
contents="$(dpkg-deb --contents "$deb")"
for file in usr/bin/vantrel usr/bin/vantrel-basic usr/bin/vantrel-farm \
  usr/share/man/man1/vantrel.1.gz usr/share/man/man1/vantrel-farm.1.gz \
  usr/share/doc/vantrel/copyright usr/share/doc/vantrel/changelog.Debian.gz \
  usr/share/doc/vantrel/changelog.gz usr/share/doc/vantrel/README.md.gz \
  usr/share/doc/vantrel/examples/zemrak.ini; do
  ExpectContains "the package holds $file" " ./$file" "$contents"
done
ExpectContains "vantrel-basic's page links to vantrel's" "./usr/share/man/man1/vantrel-basic.1.gz -> vantrel.1.gz" "$contents"
ExpectContains "vantrel-check's page links to vantrel's" "./usr/share/man/man1/vantrel-check.1.gz -> vantrel.1.gz" "$contents"
ExpectContains "the package holds vantrel-check" " ./usr/bin/vantrel-check" "$contents"
ExpectContains "the package holds the farm's data tool" " ./usr/bin/vantrel-farm-data" "$contents"
Expect "no page is left uncompressed" "" "$(printf '%s\n' "$contents" | grep 'man/man1/.*\.1$' || true)"
Expect "the package recommends GNU parallel" "parallel" "$(dpkg-deb --field "$deb" Recommends)"
Expect "the package suggests ssh and Slurm's clients" "openssh-client, slurm-client" "$(dpkg-deb --field "$deb" Suggests)"

# Every shared library the programs need comes from a package in Depends,
# and the programs are built with the hardening of dpkg-buildflags: PIE,
# immediate binding, fortified calls, and no .comment section left.
depends="$(dpkg-deb --field "$deb" Depends)"
dpkg-deb -x "$deb" "$scratch/unpacked"
for program in "$scratch/unpacked"/usr/bin/vantrel "$scratch/unpacked"/usr/bin/vantrel-basic; do
  name="$(basename "$program")"
  for library in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
    path="$(ldconfig -p | awk -v l="$library" '$1 == l { print $NF; exit }')"
    owner="$(dpkg -S "$(realpath "$path")" 2>/dev/null | cut -d: -f1 | head -n 1)"
    [ -n "$owner" ] || owner="$(dpkg -S "$path" 2>/dev/null | cut -d: -f1 | head -n 1)"
    case ", $depends," in
      *", $owner "* | *", $owner,"*) checks=$((checks + 1)) ;;
      *) Fail "$name needs $library from [$owner], which Depends ($depends) leaves out" ;;
    esac
  done
  Expect "$name is position-independent" "DYN" "$(readelf -h "$program" | awk '$1 == "Type:" { print $2 }')"
  ExpectContains "$name binds every symbol at start" "NOW" "$(readelf -d "$program" | grep -E 'BIND_NOW|FLAGS')"
  Expect "$name calls the fortified functions" "yes" \
    "$(readelf --dyn-syms -W "$program" | grep -q '__[a-z]*_chk' && echo yes || echo no)"
  Expect "$name has no .comment section" "" "$(readelf -S -W "$program" | grep -F '.comment' || true)"
done

# On x86-64 the package's vantrel runs on any such processor: it carries the
# baseline kernels beside the AVX2 and IFMA ones.
if [ "$(dpkg-deb --field "$deb" Architecture)" = amd64 ]; then
  for name in "x86-64, AVX-512 IFMA lanes" "x86-64, AVX2 lanes" "x86-64, scalar"; do
    Expect "the packaged vantrel holds the kernels \"$name\"" 1 \
      "$(grep -c -a -F "$name" "$scratch/unpacked/usr/bin/vantrel" | awk '{ print ($1 > 0) }')"
  done
fi

# Installed into an empty root: dpkg's database and nothing else.
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
Dpkg() { dpkg --root="$root" --log=/dev/null --force-not-root --force-depends "$@"; }
Capture Dpkg --install "$deb"
Expect "dpkg --install: status" 0 "$status"
[ "$status" -eq 0 ] || printf '%s\n' "$out" >&2
Expect "dpkg lists the package as installed" "install ok installed" \
  "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' vantrel 2>&1)"

# The autopkgtest's commands, run from the scratch root: its programs first
# on PATH, then nothing but the system's directories.
mkdir "$scratch/autopkgtest"
Capture env -i PATH="$root/usr/bin:/usr/bin:/bin" HOME="$scratch" TMPDIR="$scratch" \
  AUTOPKGTEST_TMP="$scratch/autopkgtest" sh "$VF_SOURCE/debian/tests/selftest"
Expect "autopkgtest selftest: status" 0 "$status"
ExpectContains "autopkgtest selftest: vantrel" "pass  vantrel    " "$out"
ExpectContains "autopkgtest selftest: vantrel-basic" "pass  vantrel-basic" "$out"
ExpectContains "autopkgtest selftest: nothing failed" " 0 failed" "$out"
ExpectContains "autopkgtest selftest: the small search" "selftest and the small search pass" "$out"
[ "$status" -eq 0 ] || printf '%s\n' "$out" >&2
Expect "each autopkgtest test has its script" "$(sed -n 's/^Tests: *//p' "$VF_SOURCE/debian/tests/control")" \
  "$(cd "$VF_SOURCE/debian/tests" && ls | grep -v '^control$' | tr '\n' ' ' | sed 's/ $//')"
Capture env -i PATH=/usr/bin:/bin "$root/usr/bin/vantrel" --version
Expect "installed vantrel --version: status" 0 "$status"
ExpectContains "installed vantrel names its version and kernels" "vantrel $version (" "$out"
if command -v man >/dev/null 2>&1; then
  Capture env -i PATH=/usr/bin:/bin MANPAGER=cat MANWIDTH=80 man -l "$root/usr/share/man/man1/vantrel-basic.1.gz"
  ExpectContains "the installed vantrel-basic page reads as vantrel's" "vantrel-basic" "$out"
fi

# Removed again: not a file, link or folder of it is left.
Capture Dpkg --purge vantrel
Expect "dpkg --purge: status" 0 "$status"
[ "$status" -eq 0 ] || printf '%s\n' "$out" >&2
Expect "nothing is left but dpkg's database" "" \
  "$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*' | sort)"
Expect "dpkg keeps no record of it" "" "$(ls "$root/var/lib/dpkg/info" | grep vantrel || true)"

Finish
