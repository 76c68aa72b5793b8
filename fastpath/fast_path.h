// SPDX-License-Identifier: GPL-3.0-or-later
// The fast residue test of vantrel: its entry points, on the kernels of
// montgomery_core.h, montgomery_one_limb.h, montgomery_group.h and
// montgomery_lanes.h.
#pragma once

#include "fast_verdict.h"

#include <cstdint>

// ---- fast path -----------------------------------------------------------------

// Writes q = k*(2^n - 1) + 1 into q[0..2] and returns its width W: 2 when
// q < 2^128 (q[2] = 0), else 3.
// Conditions: 5 <= n <= 127, any k (odd k gives an even q, which the kernel
// does not take).
int BuildCandidateLimbs(uint64_t q[3], uint64_t k, int32_t n);

// Writes x = 2^32*R mod q, the Montgomery form of 2^32 = 2^(2^5), with
// R = 2^(64*width); limbs of x at and above width are set to 0.
// Conditions: q odd, width as returned by BuildCandidateLimbs (q[2] != 0 when
// width is 3).  Allocates nothing.
void BuildStartValue(uint64_t x[3], const uint64_t q[3], int width);

// The same value as BuildStartValue, computed without GMP by long division
// with the hardware 128/64 divide: one or two quotient limbs, each estimated
// from the top limbs of the normalised divisor and corrected at most twice.
// Same conditions; also exact for q = 1 (x = 0).
void BuildStartValueNative(uint64_t x[3], const uint64_t q[3], int width);

// The Montgomery form of 2^(2^j), x = 2^(2^j)*R mod q, by the same division;
// BuildStartValueNative is j = 5.  Conditions: as BuildStartValue, 0 <= j <= 5.
void BuildStartPowerNative(uint64_t x[3], const uint64_t q[3], int width, int j);

// 2^e mod q for odd q with q1 != 0 and e + s >= 128, s the leading zeros of
// q1: the one division step that e + s <= 191 needs written out, for the
// group path; the general division above.
void PowerOfTwoModTwoLimbs(uint64_t x[2], const uint64_t q[2], int e);

// As BuildStartPowerNative for width 2 when q1 != 0 and 0 <= j <= 5: the
// power 2^(2^j + 128) by PowerOfTwoModTwoLimbs, one step for j <= ChooseStartLog.
void BuildStartPowerOneStep2(uint64_t x[2], const uint64_t q[2], int j);

// The largest j <= 5 for which BuildStartPowerNative needs one division step
// only (one 128/64 divide): j with 2^j <= 63 - s, s the leading zeros of the
// top limb of q; 5 when q < 2^64, which takes several steps for any j.
// Starting there costs 5 - j extra squarings, cheaper than a second step.
int ChooseStartLog(const uint64_t q[3], int width);

// Writes 2^(2^n) mod q for q = k*(2^n - 1) + 1 into residue[0..2] (zero
// above the width) and returns the width used, 2 or 3; returns 0 and writes
// nothing for n outside 5..127 or odd k.  One mpn_tdiv_qr, n - 5 squarings.
int ComputeFastResidue(uint64_t residue[3], uint64_t k, int32_t n);

// The verdict of ComputeFastResidue for the candidate test, and for
// kWideMinN <= n <= kWideMaxN that of the wide path (wide_path.h).  Returns
// NotApplicable for n outside 5..kWideMaxN (and for odd k), PossibleDivisor
// when the residue is 2, NotDivisor otherwise; the residue is exact, so
// NotDivisor is final.  Unless NotApplicable, *residueLow (when not null) gets
// the residue's low limb.  Matches FastResidueFn.
FastVerdict FastResidueIsTwo(uint64_t k, int32_t n, uint64_t* residueLow = nullptr);

// 2^(2^n) mod q for up to kFastGroupSize candidates of one exponent at once,
// their squarings interleaved; residue[i] is the residue for k[i], exactly
// as ComputeFastResidue writes it, and the return value is the width used
// for each (0 where ComputeFastResidue returns 0).  Conditions: 1 <= count <=
// kFastGroupSize.  A full group of two-limb q (q1 != 0) below 2^126, or of
// three-limb q below 2^190, squares its first kMontGroup rows on the scalar
// kernels and the rest in vector lanes, all at once; any other group goes
// kMontGroup rows at a time (on one limb when every q of the quarter is below
// 2^64), a partial one padded with its last k, and such a quarter whose
// candidates differ in width, or that holds k = 0 or an odd k, through the
// single path candidate by candidate.
void ComputeFastResidueGroup(uint64_t residue[][3], int width[],
                             const uint64_t* k, int count, int32_t n);

// The verdicts of ComputeFastResidueGroup, or of the wide path's group form
// from kWideMinN on: verdicts[i] is what FastResidueIsTwo says for k[i].
// Writes exactly count verdicts, and when residueLow is not null the low limb
// of each residue that is not NotApplicable.  Matches FastResidueGroupFn.
void FastResidueIsTwoGroup(const uint64_t* k, int count, int32_t n,
                           FastVerdict* verdicts, uint64_t* residueLow = nullptr);
