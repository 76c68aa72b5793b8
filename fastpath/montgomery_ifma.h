// SPDX-License-Identifier: GPL-3.0-or-later
// Montgomery squaring of 8*G candidates at once in AVX-512 IFMA lanes, one
// candidate per 64-bit lane, L limbs of 52 bits; defines MONT_IFMA where
// available.
//
// Notation: limb i of the G*8 candidates is x[g][i], lane l of register g
// holding candidate 8g + l; R = 2^(52L); m' = -q^-1 mod 2^52.  vpmadd52luq and
// vpmadd52huq add the low and the high 52 bits of a 52x52-bit product into a
// 64-bit lane, so a column of the square sums products without carrying
// until the end of a step: with L <= 32 a column holds fewer than 4L + 2L + 2
// terms below 2^52, far from 2^64.  Lazy, as the scalar lazy forms: x < 2q
// in and out when 4q < R, each limb below 2^52 in and out.
#pragma once

#include "montgomery_core.h"

#include <cstdint>

#if defined(__AVX512IFMA__) && defined(__AVX512F__)
#define MONT_IFMA 1

inline constexpr uint64_t kIfmaMask = (uint64_t{1} << 52) - 1;
inline constexpr int kIfmaLanes = 8;

#define IFMA_UNROLL _Pragma("GCC unroll 64")

// x >> count and x << count lane by lane.  GCC 12's _mm512_srli_epi64 and
// _mm512_slli_epi64 pass an undefined vector as the unused merge source and
// warn of it; the same instructions with a zero there.
MONT_INLINE __m512i ShiftRightLanes(__m512i x, int count) {
#if defined(__GNUC__) && !defined(__clang__)
  return reinterpret_cast<__m512i>(__builtin_ia32_psrlqi512_mask(
      reinterpret_cast<__v8di>(x), count, reinterpret_cast<__v8di>(_mm512_setzero_si512()),
      static_cast<__mmask8>(0xff)));
#else
  return _mm512_srli_epi64(x, count);
#endif
}

MONT_INLINE __m512i ShiftLeftLanes(__m512i x, int count) {
#if defined(__GNUC__) && !defined(__clang__)
  return reinterpret_cast<__m512i>(__builtin_ia32_psllqi512_mask(
      reinterpret_cast<__v8di>(x), count, reinterpret_cast<__v8di>(_mm512_setzero_si512()),
      static_cast<__mmask8>(0xff)));
#else
  return _mm512_slli_epi64(x, count);
#endif
}

MONT_INLINE __m512i Shift52(__m512i x) { return ShiftRightLanes(x, 52); }

// The sum t + lo52(a*b) and t + hi52(a*b), lane by lane.
MONT_INLINE __m512i MaddLo(__m512i t, __m512i a, __m512i b) { return _mm512_madd52lo_epu64(t, a, b); }
MONT_INLINE __m512i MaddHi(__m512i t, __m512i a, __m512i b) { return _mm512_madd52hi_epu64(t, a, b); }

// The Montgomery reduction of the 2L columns t (each below 2^63) by q, word
// by word, into x = t/R mod q in L normalised limbs: x < t/R + q.  The lowest
// column of each step needs no product: t_i + lo52(m*q0) is a multiple of
// 2^52 by the choice of m, so its carry is t_i >> 52 plus one when the low
// 52 bits of t_i are not all zero, i.e. (t_i + 2^52 - 1) >> 52.
template <int L, int G>
MONT_INLINE void IfmaReduce(__m512i x[][L], __m512i t[][2 * L], const __m512i q[][L],
                            const __m512i m[]) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kIfmaMask));
  IFMA_UNROLL
  for (int i = 0; i < L; ++i) {
    IFMA_UNROLL
    for (int g = 0; g < G; ++g) {
      const __m512i mi = MaddLo(zero, t[g][i], m[g]);
      const __m512i carry = Shift52(_mm512_add_epi64(t[g][i], mask));
      t[g][i + 1] = MaddHi(t[g][i + 1], mi, q[g][0]);
      t[g][i + 1] = _mm512_add_epi64(t[g][i + 1], carry);
      IFMA_UNROLL
      for (int j = 1; j < L; ++j) {
        t[g][i + j] = MaddLo(t[g][i + j], mi, q[g][j]);
        t[g][i + j + 1] = MaddHi(t[g][i + j + 1], mi, q[g][j]);
      }
    }
  }
  IFMA_UNROLL
  for (int g = 0; g < G; ++g) {
    IFMA_UNROLL
    for (int i = L; i < 2 * L - 1; ++i) {
      t[g][i + 1] = _mm512_add_epi64(t[g][i + 1], Shift52(t[g][i]));
      x[g][i - L] = _mm512_and_si512(t[g][i], mask);
    }
    x[g][L - 1] = t[g][2 * L - 1];
  }
}

// x = x^2/R mod q for 8G candidates, lazily: x < 2q in, x < 2q out, 4q < R.
// The square sums each cross product once and doubles the columns before the
// diagonal joins them.
template <int L, int G>
MONT_INLINE void IfmaSqr(__m512i x[][L], const __m512i q[][L], const __m512i m[]) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i t[G][2 * L];
  IFMA_UNROLL
  for (int g = 0; g < G; ++g) {
    IFMA_UNROLL
    for (int i = 0; i < 2 * L; ++i) t[g][i] = zero;
  }
  IFMA_UNROLL
  for (int i = 0; i < L; ++i) {
    IFMA_UNROLL
    for (int j = i + 1; j < L; ++j) {
      IFMA_UNROLL
      for (int g = 0; g < G; ++g) {
        t[g][i + j] = MaddLo(t[g][i + j], x[g][i], x[g][j]);
        t[g][i + j + 1] = MaddHi(t[g][i + j + 1], x[g][i], x[g][j]);
      }
    }
  }
  IFMA_UNROLL
  for (int g = 0; g < G; ++g) {
    IFMA_UNROLL
    for (int i = 1; i < 2 * L - 1; ++i) t[g][i] = _mm512_add_epi64(t[g][i], t[g][i]);
    IFMA_UNROLL
    for (int i = 0; i < L; ++i) {
      t[g][2 * i] = MaddLo(t[g][2 * i], x[g][i], x[g][i]);
      t[g][2 * i + 1] = MaddHi(t[g][2 * i + 1], x[g][i], x[g][i]);
    }
  }
  IfmaReduce<L, G>(x, t, q, m);
}

// x = x/R mod q, out of Montgomery form: for x < 2q the result is at most q
// (q itself standing for 0).
template <int L, int G>
MONT_INLINE void IfmaRedc(__m512i x[][L], const __m512i q[][L], const __m512i m[]) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i t[G][2 * L];
  IFMA_UNROLL
  for (int g = 0; g < G; ++g) {
    IFMA_UNROLL
    for (int i = 0; i < L; ++i) {
      t[g][i] = x[g][i];
      t[g][L + i] = zero;
    }
  }
  IfmaReduce<L, G>(x, t, q, m);
}

// Numbers of up to three 64-bit limbs v0, v1, v2 (each number below
// 2^(52L)) spread over L limbs of 52 bits, and back, eight lanes at once.
template <int L>
MONT_INLINE void SplitIfmaLanes(__m512i out[L], __m512i v0, __m512i v1, __m512i v2) {
  static_assert(L >= 1 && L <= 4, "three 64-bit limbs fill at most four of 52 bits");
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kIfmaMask));
  out[0] = _mm512_and_si512(v0, mask);
  if constexpr (L > 1) {
    out[1] = _mm512_and_si512(_mm512_or_si512(ShiftRightLanes(v0, 52), ShiftLeftLanes(v1, 12)), mask);
  }
  if constexpr (L > 2) {
    out[2] = _mm512_and_si512(_mm512_or_si512(ShiftRightLanes(v1, 40), ShiftLeftLanes(v2, 24)), mask);
  }
  if constexpr (L > 3) out[3] = ShiftRightLanes(v2, 28);
}

template <int L>
MONT_INLINE void JoinIfmaLanes(__m512i& v0, __m512i& v1, __m512i& v2, const __m512i in[L]) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i l1 = L > 1 ? in[1 < L ? 1 : 0] : zero;
  const __m512i l2 = L > 2 ? in[2 < L ? 2 : 0] : zero;
  const __m512i l3 = L > 3 ? in[3 < L ? 3 : 0] : zero;
  v0 = _mm512_or_si512(in[0], ShiftLeftLanes(l1, 52));
  v1 = _mm512_or_si512(ShiftRightLanes(l1, 12), ShiftLeftLanes(l2, 40));
  v2 = _mm512_or_si512(ShiftRightLanes(l2, 24), ShiftLeftLanes(l3, 28));
}

// m' = -q0^-1 mod 2^52 in each lane, for odd q0: Newton's iteration from
// the five bits that (3 q0) xor 2 has right (as MontInverse64).
MONT_INLINE __m512i IfmaInverseLanes(__m512i q0) {
  const __m512i two = _mm512_set1_epi64(2);
  __m512i x = _mm512_xor_si512(_mm512_mullo_epi64(q0, _mm512_set1_epi64(3)), two);
  for (int i = 0; i < 4; ++i) x = _mm512_mullo_epi64(x, _mm512_sub_epi64(two, _mm512_mullo_epi64(q0, x)));
  return _mm512_and_si512(_mm512_sub_epi64(_mm512_setzero_si512(), x),
                          _mm512_set1_epi64(static_cast<long long>(kIfmaMask)));
}

#endif
