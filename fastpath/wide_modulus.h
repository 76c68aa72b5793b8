// SPDX-License-Identifier: GPL-3.0-or-later
// The wide kernels' bounds and what they know of q = k*2^n - (k - 1), apart
// from the kernels, so that every instruction-set level of them shares one type.
#pragma once

#include <cstdint>

// The widest modulus of the wide kernels, in limbs, and the largest n they
// take for every k < 2^64: q < 2^(n+64) and q < R/4 need 64*W >= n + 66.
inline constexpr int kWideMaxLimbs = 27;
inline constexpr int32_t kWideMinN = 128;
inline constexpr int32_t kWideMaxN = 1600;
static_assert(kWideMaxN + 66 <= 64 * kWideMaxLimbs, "the widest q must stay below R/4");

// What the wide kernels need to know about q = k*2^n - (k - 1).
// With n = 64a + b, q = kS*2^(64a) - (k - 1) for kS = k*2^b (two limbs).
struct WideModulus {
  uint64_t kS0, kS1;  // the limbs of kS
  uint64_t kMinus1;
  uint64_t mPrime;    // (k - 1)^-1 mod 2^64
  int limbShift;      // a = n / 64, at least 2; the kernels take it as A
};
