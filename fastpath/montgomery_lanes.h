// SPDX-License-Identifier: GPL-3.0-or-later
// Montgomery squaring of four two- or three-limb numbers in AVX2 lanes of
// 26-bit limbs, beside the scalar group kernels; defines MONT_LANES where
// available.
#pragma once

#include "montgomery_core.h"

#include <cstdint>

// ---- four candidates in vector lanes -------------------------------------

// With AVX2 a group of four two-limb candidates can also square in the vector
// units, which the scalar squarings leave idle: lane g of limb[i] holds limb
// i of row g, 26 bits a limb (the lane multiply takes 32 bits), so a square
// is a sum of 52-bit products that carries nothing until the end.  L limbs:
// 4 for q < 2^102, 5 for q < 2^127 (so that 2q fits the two-limb rows they
// are packed from and unpacked to); for three-limb rows 6 for q < 2^154, 7
// for q < 2^180 and 8 for q < 2^190.  With L = 8 a column sums at most 16 products below 2^52
// and the carries, below 2^57.  Here R = 2^(26L) and m' = -q^-1 mod
// 2^26.  Lazy, as the scalar lazy forms: x < 2q in, x < 2q out (4q < R),
// limbs below 2^26 in and out.
#if defined(__AVX2__)
#define MONT_LANES 1

inline constexpr int kMaxLaneLimbs = 8;

struct MontLanes {
  __m256i limb[kMaxLaneLimbs];  // the first L in use
};

inline constexpr uint64_t kLaneMask = (uint64_t{1} << 26) - 1;

// The vector of v0..v3, lane 0 first.  Built in registers: four scalar
// stores read back as one vector would stall.
inline __m256i LanesOf(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3) {
  return _mm256_set_epi64x(static_cast<long long>(v3), static_cast<long long>(v2),
                           static_cast<long long>(v1), static_cast<long long>(v0));
}

// Spreads rows x[0..3] (each below 2^(26L)) over L limbs of lanes.
template <int L>
inline void PackLanes(MontLanes& out, const uint64_t x[][2]) {
  static_assert(L == 4 || L == 5);
  const __m256i lo = LanesOf(x[0][0], x[1][0], x[2][0], x[3][0]);
  const __m256i hi = LanesOf(x[0][1], x[1][1], x[2][1], x[3][1]);
  const __m256i mask = LanesOf(kLaneMask, kLaneMask, kLaneMask, kLaneMask);
  out.limb[0] = _mm256_and_si256(lo, mask);
  out.limb[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
  const __m256i mid = _mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12));
  out.limb[2] = _mm256_and_si256(mid, mask);
  if constexpr (L == 4) {
    out.limb[3] = _mm256_srli_epi64(hi, 14);
  } else {
    out.limb[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    out.limb[4] = _mm256_srli_epi64(hi, 40);
  }
}

// The rows back from L limbs of lanes, each below 2^26 but the top one, whose
// row value is below 2^128.
template <int L>
inline void UnpackLanes(uint64_t x[][2], const MontLanes& in) {
  const __m256i lo = _mm256_or_si256(_mm256_or_si256(in.limb[0], _mm256_slli_epi64(in.limb[1], 26)),
                                     _mm256_slli_epi64(in.limb[2], 52));
  __m256i hi =
      _mm256_or_si256(_mm256_srli_epi64(in.limb[2], 12), _mm256_slli_epi64(in.limb[3], 14));
  if constexpr (L == 5) hi = _mm256_or_si256(hi, _mm256_slli_epi64(in.limb[4], 40));
  alignas(32) uint64_t loRows[4], hiRows[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(loRows), lo);
  _mm256_store_si256(reinterpret_cast<__m256i*>(hiRows), hi);
  for (int g = 0; g < 4; ++g) {
    x[g][0] = loRows[g];
    x[g][1] = hiRows[g];
  }
}

// Spreads three-limb rows x[0..3] (each below 2^(26L), L = 6 to 8) over L
// limbs of lanes.  Once per group, so plain scalar code.
template <int L>
inline void PackLanes(MontLanes& out, const uint64_t x[][3]) {
  static_assert(L >= 6 && L <= 8);
  alignas(32) uint64_t limbs[L][4];
  for (int g = 0; g < 4; ++g) {
    for (int i = 0; i < L; ++i) {
      const int bit = 26 * i, limb = bit / 64, shift = bit % 64;
      uint64_t v = x[g][limb] >> shift;
      if (shift > 64 - 26 && limb + 1 < 3) v |= x[g][limb + 1] << (64 - shift);
      limbs[i][g] = i + 1 < L ? v & kLaneMask : v;
    }
  }
  for (int i = 0; i < L; ++i) {
    out.limb[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(limbs[i]));
  }
}

// The three-limb rows back from L limbs of lanes, each below 2^26 but the top
// one, whose row value is below 2^192.
template <int L>
inline void UnpackLanes(uint64_t x[][3], const MontLanes& in) {
  static_assert(L >= 6 && L <= 8);
  alignas(32) uint64_t limbs[L][4];
  for (int i = 0; i < L; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(limbs[i]), in.limb[i]);
  }
  for (int g = 0; g < 4; ++g) {
    x[g][0] = x[g][1] = x[g][2] = 0;
    for (int i = 0; i < L; ++i) {
      const int bit = 26 * i, limb = bit / 64, shift = bit % 64;
      x[g][limb] |= limbs[i][g] << shift;
      if (shift != 0 && limb + 1 < 3) x[g][limb + 1] |= limbs[i][g] >> (64 - shift);
    }
  }
}

namespace montdetail {

MONT_INLINE __m256i LaneMul(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }
MONT_INLINE __m256i LaneAdd(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }

// The L reduction rows on the columns c[0..2L-1] and the carries out of them:
// row r adds m*q at column r with m = c[r]*m' mod 2^26, which clears the low
// 26 bits of c[r], and moves the rest of c[r] into c[r + 1].  The result,
// (c[0..2L-1]) / 2^(26L), is left normalised in x.  No column passes 2^57.
template <int L>
MONT_INLINE void ReduceLanes(MontLanes& x, __m256i c[2 * L], const MontLanes& q,
                             __m256i mPrime) {
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kLaneMask));
#pragma GCC unroll 8
  for (int r = 0; r < L; ++r) {
    const __m256i m = _mm256_and_si256(LaneMul(c[r], mPrime), mask);
    c[r] = LaneAdd(c[r], LaneMul(m, q.limb[0]));
    c[r + 1] = LaneAdd(LaneAdd(c[r + 1], _mm256_srli_epi64(c[r], 26)), LaneMul(m, q.limb[1]));
#pragma GCC unroll 8
    for (int i = 2; i < L; ++i) c[r + i] = LaneAdd(c[r + i], LaneMul(m, q.limb[i]));
  }
#pragma GCC unroll 8
  for (int i = 0; i < L - 1; ++i) {
    x.limb[i] = _mm256_and_si256(c[L + i], mask);
    c[L + i + 1] = LaneAdd(c[L + i + 1], _mm256_srli_epi64(c[L + i], 26));
  }
  x.limb[L - 1] = c[2 * L - 1];
}

}  // namespace montdetail

// Each lane: x < 2q, q odd, q < 2^102 for L = 4, q < 2^127 for L = 5,
// q < 2^154 for L = 6, q < 2^180 for L = 7 and q < 2^190 for L = 8; x = x^2*2^-(26L) mod q,
// below 2q.
template <int L>
MONT_INLINE void MontSqrLanes(MontLanes& x, const MontLanes& q, __m256i mPrime) {
  using namespace montdetail;
  __m256i d[L];
#pragma GCC unroll 8
  for (int i = 0; i < L; ++i) d[i] = LaneAdd(x.limb[i], x.limb[i]);
  __m256i c[2 * L];
#pragma GCC unroll 16
  for (int i = 0; i < 2 * L; ++i) c[i] = _mm256_setzero_si256();
  // Squares of the limbs, then each cross product once, doubled.
#pragma GCC unroll 8
  for (int i = 0; i < L; ++i) {
    c[2 * i] = LaneAdd(c[2 * i], LaneMul(x.limb[i], x.limb[i]));
#pragma GCC unroll 8
    for (int j = i + 1; j < L; ++j) c[i + j] = LaneAdd(c[i + j], LaneMul(d[i], x.limb[j]));
  }
  ReduceLanes<L>(x, c, q, mPrime);
}

// Each lane: x < 2q, q as MontSqrLanes; x = x*2^-(26L) mod q, at most q (equal
// to q when x is 0 mod q).  Takes a lane value out of its Montgomery form.
template <int L>
MONT_INLINE void MontRedcLanes(MontLanes& x, const MontLanes& q, __m256i mPrime) {
  using namespace montdetail;
  __m256i c[2 * L];
#pragma GCC unroll 8
  for (int i = 0; i < L; ++i) {
    c[i] = x.limb[i];
    c[i + L] = _mm256_setzero_si256();
  }
  ReduceLanes<L>(x, c, q, mPrime);
}
#endif
