// SPDX-License-Identifier: GPL-3.0-or-later
// The exact test of one candidate q = k*(2^n - 1) + 1 and the seam through
// which vantrel's fixed-width fast path answers first.
#pragma once

#include <cstddef>
#include <cstdint>

struct SearchState;

// What the fast path says about 2^(2^n) mod q.  NotDivisor is final;
// PossibleDivisor only asks the exact GMP test to decide; NotApplicable means
// the fast path does not cover this n.
enum class FastVerdict { NotDivisor, PossibleDivisor, NotApplicable };

// A fast residue test for even k (k mod 8 in {0, 2}) and exponent n.
// vantrel installs one in SearchState::fastResidue; vantrel-basic leaves it
// empty and every candidate goes straight to GMP.  Unless the verdict is
// NotApplicable, *residueLow (when not null) receives the low 64 bits of
// 2^(2^n) mod q, which the search record folds into its checksum.
using FastResidueFn = FastVerdict (*)(uint64_t k, int32_t n, uint64_t* residueLow);

// The same for up to kFastGroupSize candidates at once, so that their
// squarings interleave: verdicts[i] is the verdict for k[i], and residueLow[i]
// (when residueLow is not null) the low 64 bits of its residue unless the
// verdict is NotApplicable.
// Large enough for six registers of eight 52-bit lanes; the AVX2 level cuts it
// into its groups of twelve.
inline constexpr int kFastGroupSize = 48;
using FastResidueGroupFn = void (*)(const uint64_t* k, int count, int32_t n, FastVerdict* verdicts,
                                    uint64_t* residueLow);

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
