// The test of candidates q = k*(2^n - 1) + 1: the fast path (when installed)
// answers first, the exact GMP test decides, and a divisor is reported on the
// console and in "factors.txt".
#pragma once

#include <cstddef>
#include <cstdint>

struct SearchState;

// Tests one surviving even k for n = state.nCurrent: drops k unless
// k mod 8 is 0 or 2, counts it, asks the fast path (if installed), decides
// with GMP, reports a divisor on the console and in "factors.txt", and
// records k in kCurrent.  Needs the scratch values and `exponent` = 2^n.
void TestCandidate(SearchState& state, uint64_t k);

// Tests the survivors of a window, all with k = 0 or 2 (mod 8), in the given
// (increasing) order, as TestCandidate would one by one; with a group fast path installed, asks it
// about kFastGroupSize at a time.  Stops the run after the candidate in
// progress when a stop signal has come.  canonical[i] says whether q for k[i]
// has no factor among the filter primes (q equal to one counts as none); the
// first k of a pass are tested although some of them have one.  A null
// canonical means every k is.
void TestCandidates(SearchState& state, const uint64_t* k, const bool* canonical, size_t count);

// The exact test alone: true when q = k*(2^n - 1) + 1 divides 2^(2^n - 1) - 1,
// i.e. when 2^(2^n) mod q is 2.  Uses the state's scratch values.
bool ExactResidueIsTwo(SearchState& state, uint64_t k);
