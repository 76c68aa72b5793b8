#!/bin/sh
# The Debian package as a packager and a user meet it: cpack builds it from
# this build, lintian finds no error in it, its Depends cover every library
# the programs load, and installed with dpkg into a scratch root it runs the
# self-test with a bare PATH and goes again without a trace.
# ctest passes VF_CPACK and VF_BUILD (the build folder) beside the farm's VF_*.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm/farm_lib.sh"
: "${VF_CPACK:?}" "${VF_BUILD:?}"

Capture "$VF_CPACK" -G DEB --config "$VF_BUILD/CPackConfig.cmake" -B "$scratch/package"
Expect "cpack: status" 0 "$status"
[ "$status" -eq 0 ] || printf '%s\n' "$out" >&2
set -- "$scratch/package"/*.deb
Expect "cpack made one package" 1 "$#"
[ -f "$1" ] || { Finish; exit 1; }
deb="$1"

# lintian: no error at all (warnings and notes are shown, not failed on).
if command -v lintian >/dev/null 2>&1; then
  Capture lintian --fail-on error "$deb"
  Expect "lintian: status" 0 "$status"
  Expect "lintian: no error" "" "$(printf '%s\n' "$out" | grep '^E:' || true)"
  printf '%s\n' "$out"
else
  Fail "lintian is not installed (scripts/setup.sh tests installs it)"
fi

# The documents Debian asks for, compressed the way it asks.
contents="$(dpkg-deb --contents "$deb")"
for file in usr/share/doc/vantrel/copyright usr/share/doc/vantrel/changelog.Debian.gz \
  usr/share/man/man1/vantrel.1.gz usr/share/man/man1/vantrel-farm.1.gz; do
  ExpectContains "the package holds $file" " ./$file" "$contents"
done
ExpectContains "vantrel-basic's page links to vantrel's" "./usr/share/man/man1/vantrel-basic.1.gz -> vantrel.1.gz" "$contents"
ExpectContains "vantrel-check's page links to vantrel's" "./usr/share/man/man1/vantrel-check.1.gz -> vantrel.1.gz" "$contents"
ExpectContains "the package holds vantrel-check" " ./usr/bin/vantrel-check" "$contents"
Expect "no page is left uncompressed" "" "$(printf '%s\n' "$contents" | grep 'man/man1/.*\.1$' || true)"

# Every shared library the programs need comes from a package in Depends.
depends="$(dpkg-deb --field "$deb" Depends)"
Expect "the package recommends GNU parallel" "parallel" "$(dpkg-deb --field "$deb" Recommends)"
dpkg-deb -x "$deb" "$scratch/unpacked"
for program in "$scratch/unpacked"/usr/bin/vantrel "$scratch/unpacked"/usr/bin/vantrel-basic; do
  [ -f "$program" ] || continue
  for library in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
    path="$(ldconfig -p | awk -v l="$library" '$1 == l { print $NF; exit }')"
    owner="$(dpkg -S "$(realpath "$path")" 2>/dev/null | cut -d: -f1 | head -n 1)"
    [ -n "$owner" ] || owner="$(dpkg -S "$path" 2>/dev/null | cut -d: -f1 | head -n 1)"
    case ", $depends," in
      *", $owner "* | *", $owner,"*) checks=$((checks + 1)) ;;
      *) Fail "$(basename "$program") needs $library from [$owner], which Depends ($depends) leaves out" ;;
    esac
  done
done

# From the default build on x86-64, the package's vantrel runs on any such
# processor: it carries the baseline kernels beside the AVX2 and IFMA ones.  The
# package's architecture says what the build targets; a cross build's is not
# this machine's.
architecture="$(dpkg-deb --field "$deb" Architecture)"
if [ "$architecture" = amd64 ] && grep -q '^VANTREL_NATIVE:BOOL=OFF' "$VF_BUILD/CMakeCache.txt" &&
  grep -q '^VANTREL_PORTABLE:BOOL=OFF' "$VF_BUILD/CMakeCache.txt"; then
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
# A cross build's package goes in as a foreign architecture, as with multiarch.
if [ "$architecture" != all ] && [ "$architecture" != "$(dpkg --print-architecture)" ]; then
  Dpkg --add-architecture "$architecture"
fi
Capture Dpkg --install "$deb"
Expect "dpkg --install: status" 0 "$status"
[ "$status" -eq 0 ] || printf '%s\n' "$out" >&2
Expect "dpkg lists the package as installed" "install ok installed" \
  "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' vantrel 2>&1)"

# The installed programs, with nothing but the system's directories on PATH.
Capture env -i PATH=/usr/bin:/bin HOME="$scratch" TMPDIR="$scratch" "$root/usr/bin/vantrel-farm" selftest
Expect "installed selftest: status" 0 "$status"
ExpectContains "installed selftest: vantrel" "pass  vantrel    " "$out"
ExpectContains "installed selftest: vantrel-basic" "pass  vantrel-basic" "$out"
ExpectContains "installed selftest: nothing failed" " 0 failed" "$out"
Capture env -i PATH=/usr/bin:/bin "$root/usr/bin/vantrel" --version
Expect "installed vantrel --version: status" 0 "$status"
ExpectContains "installed vantrel names its kernels" "vantrel 2.2 (" "$out"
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
