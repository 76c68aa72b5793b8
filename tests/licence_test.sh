#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The licence: LICENSE holds the GPL version 3 and every source and script of
# the tree carries its SPDX line at the top (scripts/licence.sh --check).  On
# a small tree of its own, the check names a file without the line, and the
# script puts the line in after a shebang and in each comment syntax.
# ctest passes VF_SOURCE (the tree) beside the farm's VF_*.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm/farm_lib.sh"
: "${VF_SOURCE:?}"

Capture bash "$VF_SOURCE/scripts/licence.sh" --check
Expect "the tree: every source carries its SPDX line, LICENSE is there" 0 "$status"
[ "$status" -eq 0 ] || printf '%s\n' "$out" >&2

tree="$scratch/tree"
mkdir -p "$tree/scripts" "$tree/man" "$tree/src"
cp "$VF_SOURCE/scripts/licence.sh" "$tree/scripts/"
cp "$VF_SOURCE/LICENSE" "$tree/" 2>/dev/null || true
printf '#!/bin/sh\necho hello\n' >"$tree/src/hello.sh"
chmod 755 "$tree/src/hello.sh"
printf '// SPDX-License-Identifier: GPL-3.0-or-later\n// Holds it.\nint x;\n' >"$tree/src/good.cpp"
printf '// Lacks it.\nint y;\n' >"$tree/src/bad.h"
printf '.TH X 1\n' >"$tree/man/x.1"
printf 'kStart=2\n' >"$tree/src/data.ini"
Capture bash "$tree/scripts/licence.sh" --check
Expect "a tree with sources that lack it: the check fails" 1 "$status"
for file in src/hello.sh src/bad.h man/x.1; do
  ExpectContains "the check names $file" "  $file" "$out"
done
Expect "the check passes over a source that has it and a data file" "" \
  "$(printf '%s\n' "$out" | grep -e 'good\.cpp' -e 'data\.ini' || true)"
Expect "the check changed nothing" "// Lacks it." "$(head -n 1 "$tree/src/bad.h")"

Capture bash "$tree/scripts/licence.sh"
Expect "putting the lines in: status" 0 "$status"
Expect "a script keeps its shebang first" "#!/bin/sh|# SPDX-License-Identifier: GPL-3.0-or-later|echo hello" \
  "$(tr '\n' '|' <"$tree/src/hello.sh" | sed 's/|$//')"
Expect "a script stays executable" 755 "$(stat -c %a "$tree/src/hello.sh")"
Expect "a header gets the C++ form" "// SPDX-License-Identifier: GPL-3.0-or-later|// Lacks it.|int y;" \
  "$(tr '\n' '|' <"$tree/src/bad.h" | sed 's/|$//')"
Expect "a manual page gets the roff form" '.\" SPDX-License-Identifier: GPL-3.0-or-later' "$(head -n 1 "$tree/man/x.1")"
Expect "a source that had it is left alone" 3 "$(wc -l <"$tree/src/good.cpp" | tr -d ' ')"
Expect "data is left alone" "kStart=2" "$(cat "$tree/src/data.ini")"
ExpectContains "LICENSE is the GPL version 3" "Version 3, 29 June 2007" "$(head -n 5 "$tree/LICENSE")"
Capture bash "$tree/scripts/licence.sh" --check
Expect "then the check passes" 0 "$status"
Capture bash "$tree/scripts/licence.sh"
Expect "a second run changes nothing" "LICENSE and SPDX lines: 0 files changed" "$out"

Finish
