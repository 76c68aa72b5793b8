// SPDX-License-Identifier: GPL-3.0-or-later
// The fast residue test of vantrel beyond n = 127: 2^(2^n) mod q on the wide
// special-form kernels, for kWideMinN <= n <= kWideMaxN.
#pragma once

#include "fast_verdict.h"
#include "wide_kernel.h"

#include <cstdint>

// As FastResidueIsTwo, for kWideMinN <= n <= kWideMaxN: NotApplicable
// outside that range and for k = 0 or odd k; else PossibleDivisor when 2^(2^n) mod q
// is 2, NotDivisor otherwise, and *residueLow (when not null) gets the
// residue's low limb.
FastVerdict WideResidueIsTwo(uint64_t k, int32_t n, uint64_t* residueLow);

// As FastResidueIsTwoGroup, for the same n: verdicts[i] and residueLow[i]
// are what WideResidueIsTwo gives for k[i].  1 <= count <= kFastGroupSize.
void WideResidueIsTwoGroup(const uint64_t* k, int count, int32_t n, FastVerdict* verdicts,
                           uint64_t* residueLow);
