#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vantrel-farm selftest: passes with the programs built beside it, and fails,
# range by range, with programs that are wrong in small ways.
# shellcheck source-path=SCRIPTDIR
. "$(dirname "$0")/farm_lib.sh"

ranges=12
programs=0
for name in vantrel vantrel-basic; do
  if [ -x "$(dirname "$VF_FARM")/$name" ]; then programs=$((programs + 1)); fi
done
Expect "vantrel-basic is built beside vantrel-farm" 1 "$([ -x "$(dirname "$VF_FARM")/vantrel-basic" ] && echo 1)"

Capture "$VF_FARM" selftest
Expect "selftest: status" 0 "$status"
Expect "selftest: the total" "selftest: $((ranges * programs)) passed, 0 failed" "$(printf '%s\n' "$out" | tail -n 1)"
Expect "selftest: one pass line per range and program" $((ranges * programs)) "$(printf '%s\n' "$out" | grep -c '^pass ')"
ExpectContains "selftest: a line tells the range and its divisors" \
  "pass  vantrel-basic  n 10..11, k 2..2000: 4 divisors" "$out"

# Fakes of vantrel-basic beside a copy of vantrel-farm: each line is the body
# of one fake and the total line selftest must end with.
while IFS='|' read -r body total; do
  fake="$scratch/fake-$(printf '%s' "$body" | cksum | cut -d ' ' -f 1)"
  mkdir "$fake"
  cp "$VF_FARM" "$fake/vantrel-farm"
  printf '#!/bin/sh\nbasic=%s\n%s\n' "'$VF_BASIC'" "$body" >"$fake/vantrel-basic"
  chmod +x "$fake/vantrel-basic"
  Capture "$fake/vantrel-farm" selftest
  Expect "selftest of [$body]: status" 1 "$status"
  Expect "selftest of [$body]: the total" "$total" "$(printf '%s\n' "$out" | tail -n 1)"
  ExpectContains "selftest of [$body]: what failed" "FAIL  vantrel-basic" "$out"
done <<'CASES'
echo 'Found factor 4*(2^6-1)+1 of 2^2^6-1' >>factors.txt|selftest: 0 passed, 12 failed
"$basic"; exit 1|selftest: 0 passed, 12 failed
"$basic" && if [ -f factors.txt ]; then sed -i '/^Found factor 354\*/d' factors.txt; fi|selftest: 11 passed, 1 failed
"$basic" && if [ -f factors.txt ]; then cat factors.txt factors.txt >twice && mv twice factors.txt; fi|selftest: 1 passed, 11 failed
CASES

Finish
