// SPDX-License-Identifier: GPL-3.0-or-later
// The fast path's interface to the search: its verdict on a candidate and the
// shapes of its single and group entry points.  The search installs them; the
// fast path itself needs nothing from the search.
#pragma once

#include <cstdint>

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
// verdict is NotApplicable.  Both entry points may be called from several
// threads at once.  Large enough for six registers of eight 52-bit lanes;
// the AVX2 level cuts it into its groups of twelve.
inline constexpr int kFastGroupSize = 48;
using FastResidueGroupFn = void (*)(const uint64_t* k, int count, int32_t n, FastVerdict* verdicts,
                                    uint64_t* residueLow);
