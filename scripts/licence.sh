#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Puts the licence on the tree: LICENSE with the text of the GPL version 3
# (Debian's copy), and an SPDX line at the top of every source and script,
# after a shebang line where there is one, in the file's own comment syntax.
# Safe to run again: files that have the line keep it, new files get it.
# Usage: scripts/licence.sh [--check | --commit]
#   --check   change nothing; list the files without the line and fail if any
#   --commit  commit what it changed, as one commit
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mode="${1:-}"
tag="SPDX-License-Identifier: GPL-3.0-or-later"

# The sources and scripts of the tree, one a line: C++, CMake, shell, the
# manual pages and the packaging's scripts.  Data (range files, fuzz inputs)
# and documents are not among them.
Sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . -path ./.git -prune -o -path './build*' -prune -o -path './obj-*' -prune -o -type f -print | sed 's|^\./||'
  fi | while IFS= read -r file; do
    [ -f "$file" ] && [ ! -L "$file" ] || continue
    case "$file" in
      debian/tests/control) ;;
      *.cpp | *.h | *.cmake | CMakeLists.txt | */CMakeLists.txt | *.sh | man/*.1 | .ci/run | debian/rules | debian/tests/* | farm/vantrel-farm)
        printf '%s\n' "$file" ;;
      *)
        # Any other file that starts as a script is one.
        if head -c 2 "$file" 2>/dev/null | grep -q '^#!'; then printf '%s\n' "$file"; fi ;;
    esac
  done | sort
}

# The line in the file's comment syntax.
Line() {
  case "$1" in
    *.cpp | *.h) printf '// %s\n' "$tag" ;;
    man/*.1) printf '.\\" %s\n' "$tag" ;;
    *) printf '# %s\n' "$tag" ;;
  esac
}

# Whether the file carries the line where it belongs: first, or right after
# its shebang line.
Carries() {
  local expected
  expected="$(Line "$1")"
  if head -n 1 "$1" | grep -q '^#!'; then
    [ "$(sed -n 2p "$1")" = "$expected" ]
  else
    [ "$(head -n 1 "$1")" = "$expected" ]
  fi
}

missing=()
while IFS= read -r file; do
  Carries "$file" || missing+=("$file")
done < <(Sources)

if [ "$mode" = "--check" ]; then
  status=0
  if ((${#missing[@]} > 0)); then
    printf 'without the line "%s" at the top:\n' "$tag"
    printf '  %s\n' "${missing[@]}"
    status=1
  fi
  if ! [ -f LICENSE ] || ! grep -q 'GNU GENERAL PUBLIC LICENSE' LICENSE || ! grep -q 'Version 3, 29 June 2007' LICENSE; then
    echo "LICENSE does not hold the GNU General Public License, version 3"
    status=1
  fi
  [ "$status" -ne 0 ] || echo "every one of $(Sources | wc -l) sources and scripts carries its SPDX line; LICENSE is the GPL version 3"
  exit "$status"
fi

changed=()
if ! [ -f LICENSE ]; then
  cp /usr/share/common-licenses/GPL-3 LICENSE
  changed+=(LICENSE)
fi
for file in "${missing[@]}"; do
  line="$(Line "$file")"
  mode_bits="$(stat -c %a "$file")"
  if head -n 1 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; printf '%s\n' "$line"; tail -n +2 "$file"; } >"$file.licence"
  else
    { printf '%s\n' "$line"; cat "$file"; } >"$file.licence"
  fi
  chmod "$mode_bits" "$file.licence"
  mv "$file.licence" "$file"
  changed+=("$file")
done
echo "LICENSE and SPDX lines: ${#changed[@]} files changed"

if [ "$mode" = "--commit" ] && ((${#changed[@]} > 0)); then
  git add -- "${changed[@]}"
  git commit -q -m "Licence: GPL-3.0-or-later in LICENSE, and an SPDX line at the top of every source and script" \
    -m "Made by scripts/licence.sh, which adds the line to new files when run again."
  git log --oneline -1
fi
