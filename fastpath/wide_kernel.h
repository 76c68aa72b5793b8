// SPDX-License-Identifier: GPL-3.0-or-later
// Montgomery squaring on W = 3 to kWideMaxLimbs limbs for the candidates
// q = k*2^n - (k - 1) with n >= 128, 2 <= k < 2^64, even k.  The special form
// makes the reduction cheap: m*q = m*k*2^n - m*(k - 1), two single-limb
// products per reduction step whatever W, so a squaring costs W(W+1)/2 + 3W
// limb products instead of the 3W^2/2 + W of a general Montgomery squaring.
//
// Notation (the narrow kernels' notation, on W limbs):
//   - numbers are arrays of W uint64_t limbs, least significant first;
//   - R = 2^(64*W), and q < R/4 (the width is chosen so);
//   - m' = -q^-1 mod 2^64; as q = 1 - k (mod 2^64), m' = (k - 1)^-1 mod 2^64;
//   - values are kept lazily in [0, 2q): a squaring of x < 2q gives
//     (x^2 + M*q)/R < 4q^2/R + q < 2q, since q < R/4.
#pragma once

#include "wide_modulus.h"

#include <cstdint>

namespace widedetail {

#define WIDE_INLINE inline __attribute__((always_inline))

__extension__ typedef unsigned __int128 WideProduct;

WIDE_INLINE uint64_t MulLoHi(uint64_t a, uint64_t b, uint64_t& hi) {
  const WideProduct p = static_cast<WideProduct>(a) * b;
  hi = static_cast<uint64_t>(p >> 64);
  return static_cast<uint64_t>(p);
}

// The accumulator steps below are inline assembly on x86-64: written with
// the carry intrinsics, g++ keeps the accumulator in memory and rebuilds the
// carry flag from a byte after every step.

// c += (a0, a1, a2) over three limbs, modulo 2^192.
WIDE_INLINE void Add3(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t a0, uint64_t a1,
                      uint64_t a2) {
#if defined(__x86_64__)
  __asm__("addq %[a0], %[c0]\n\t"
          "adcq %[a1], %[c1]\n\t"
          "adcq %[a2], %[c2]"
          : [c0] "+&r"(c0), [c1] "+&r"(c1), [c2] "+r"(c2)
          : [a0] "r"(a0), [a1] "r"(a1), [a2] "r"(a2)
          : "cc");
#else
  const WideProduct low = (static_cast<WideProduct>(c1) << 64 | c0) +
                          (static_cast<WideProduct>(a1) << 64 | a0);
  const uint64_t carry = low < (static_cast<WideProduct>(a1) << 64 | a0);
  c0 = static_cast<uint64_t>(low);
  c1 = static_cast<uint64_t>(low >> 64);
  c2 += a2 + carry;
#endif
}

// c += (a0, a1) over three limbs.
WIDE_INLINE void Add2(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t a0, uint64_t a1) {
#if defined(__x86_64__)
  __asm__("addq %[a0], %[c0]\n\t"
          "adcq %[a1], %[c1]\n\t"
          "adcq $0, %[c2]"
          : [c0] "+&r"(c0), [c1] "+&r"(c1), [c2] "+r"(c2)
          : [a0] "r"(a0), [a1] "r"(a1)
          : "cc");
#else
  Add3(c0, c1, c2, a0, a1, 0);
#endif
}

// c += a*b over three limbs.  One block with the multiply, so that the
// product never goes through the stack.
WIDE_INLINE void AddProduct(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t a, uint64_t b) {
#if defined(__x86_64__) && defined(__BMI2__)
  uint64_t lo, hi;
  __asm__("mulxq %[b], %[lo], %[hi]\n\t"
          "addq %[lo], %[c0]\n\t"
          "adcq %[hi], %[c1]\n\t"
          "adcq $0, %[c2]"
          : [c0] "+&r"(c0), [c1] "+&r"(c1), [c2] "+r"(c2), [lo] "=&r"(lo), [hi] "=&r"(hi)
          : "d"(a), [b] "rm"(b)
          : "cc");
#else
  uint64_t hi;
  const uint64_t lo = MulLoHi(a, b, hi);
  Add2(c0, c1, c2, lo, hi);
#endif
}

// c -= a over three limbs, modulo 2^192.
WIDE_INLINE void Sub1(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t a) {
#if defined(__x86_64__)
  __asm__("subq %[a], %[c0]\n\t"
          "sbbq $0, %[c1]\n\t"
          "sbbq $0, %[c2]"
          : [c0] "+&r"(c0), [c1] "+&r"(c1), [c2] "+r"(c2)
          : [a] "r"(a)
          : "cc");
#else
  Add3(c0, c1, c2, 0 - a, a == 0 ? 0 : ~uint64_t{0}, a == 0 ? 0 : ~uint64_t{0});
#endif
}

// The squaring sums its 2W columns one after the other (product scanning)
// in a signed three-limb accumulator c, the reduction folded in:
//   - x^2 from the half products x_i*u_j, i < j, with u = 2x (W limbs, as
//     x < R/2): sum_(i<j) x_i*u_j*B^(i+j) = 2*sum_(i<j) x_i*x_j*B^(i+j)
//     + sum_i t_i*x_i*B^(2i+1), t_i the top bit of x_i, so each diagonal
//     square x_i^2 comes with t_i*x_i taken off its high limb (B = 2^64);
//   - the reduction writes q = kS*B^a - (k - 1) with kS = k*2^b (two limbs
//     kS0, kS1), n = 64a + b: m_j = c0*m' makes the low limb of
//     c - m_j*(k - 1) zero, so column j drops its low limb and the high
//     limb h_j of m_j*(k - 1) is taken from column j + 1; m_j*kS0 and
//     m_j*kS1 enter columns j + a and j + a + 1 as ordinary products.
// The partial sums can be negative; their magnitude stays far below 2^191.
// Nothing reaches column 2W: x^2 + M*q < 2q*R < R^2.
//
// R rows (R candidates of the same W and a) go through the columns side by
// side: the reduction makes each column wait on the one before (m_j, then
// h_j, then m_(j+1)), and the other rows fill that wait.
template <int W, int A, int R>
WIDE_INLINE void WideSqrColumns(uint64_t out[][W], const uint64_t x[][W],
                                const WideModulus mod[]) {
  static_assert(W >= 3 && W <= kWideMaxLimbs, "the wide kernels take 3 to kWideMaxLimbs limbs");
  static_assert(A >= 2 && A < W && W - A <= 3, "q < R/4 puts the top of q one to three limbs above A");
  // For A = W - 1, kS < 2^62 (q < R/4), so kS1 is zero and its products go.
  constexpr bool kHighLimb = A < W - 1;
  uint64_t u[R][W], m[R][W];
  uint64_t c0[R], c1[R], c2[R], h[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    u[r][0] = x[r][0] << 1;
#pragma GCC unroll 32
    for (int i = 1; i < W; ++i) u[r][i] = (x[r][i] << 1) | (x[r][i - 1] >> 63);
    c0[r] = c1[r] = c2[r] = h[r] = 0;
  }
#pragma GCC unroll 64
  for (int j = 0; j < 2 * W; ++j) {
    const int first = j - W + 1 > 0 ? j - W + 1 : 0;
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 32
      for (int i = first; 2 * i < j; ++i) AddProduct(c0[r], c1[r], c2[r], x[r][i], u[r][j - i]);
      if ((j & 1) == 0) {
        // x_i^2 - t_i*x_i*B: the high limb less t_i*x_i, negative for t_i = 1.
        const uint64_t xi = x[r][j / 2], mask = 0 - (xi >> 63);
        uint64_t hi;
        const uint64_t lo = MulLoHi(xi, xi, hi);
        Add3(c0[r], c1[r], c2[r], lo, hi - (xi & mask), mask);
      }
      if (j >= A && j - A < W) AddProduct(c0[r], c1[r], c2[r], m[r][j - A], mod[r].kS0);
      if (kHighLimb && j > A && j - A - 1 < W) {
        AddProduct(c0[r], c1[r], c2[r], m[r][j - A - 1], mod[r].kS1);
      }
      if (j >= 1 && j <= W) Sub1(c0[r], c1[r], c2[r], h[r]);
      if (j < W) {
        m[r][j] = c0[r] * mod[r].mPrime;
        MulLoHi(m[r][j], mod[r].kMinus1, h[r]);  // its low limb is c0
      } else {
        out[r][j - W] = c0[r];
      }
      c0[r] = c1[r];
      c1[r] = c2[r];
      c2[r] = static_cast<uint64_t>(static_cast<int64_t>(c2[r]) >> 63);
    }
  }
}

// One row alone from kWideSplitMinLimbs on: the columns W to 2W - 1 of x^2
// go through a second accumulator s, one of them beside each low column,
// whose reduction chain (c0, then m_j, then h_j, then the next c0) leaves
// the multiplier idle where the column holds few products; the high columns
// then take the stored limbs of s, and only the reduction's products.  What s carries past column 2W - 1 and what
// c does cancel, as x^2 + M*q < R^2, so neither is looked at.
// Measured (AVX2 level) 2 to 4 % faster a squaring from 13 limbs on, and
// 5 to 15 % slower below 10: there the second accumulator costs more than
// the wait it fills.
inline constexpr int kWideSplitMinLimbs = 13;

template <int W, int A>
WIDE_INLINE void WideSqrColumnsSplit(uint64_t out[W], const uint64_t x[W],
                                     const WideModulus& mod) {
  constexpr bool kHighLimb = A < W - 1;
  uint64_t u[W], m[W], top[W];
  u[0] = x[0] << 1;
#pragma GCC unroll 32
  for (int i = 1; i < W; ++i) u[i] = (x[i] << 1) | (x[i - 1] >> 63);
  uint64_t c0 = 0, c1 = 0, c2 = 0, h = 0, s0 = 0, s1 = 0, s2 = 0;
#pragma GCC unroll 32
  for (int j = 0; j < W; ++j) {
#pragma GCC unroll 32
    for (int i = 0; 2 * i < j; ++i) AddProduct(c0, c1, c2, x[i], u[j - i]);
    if ((j & 1) == 0) {
      const uint64_t xi = x[j / 2], mask = 0 - (xi >> 63);
      uint64_t hi;
      const uint64_t lo = MulLoHi(xi, xi, hi);
      Add3(c0, c1, c2, lo, hi - (xi & mask), mask);
    }
    if (j >= A) AddProduct(c0, c1, c2, m[j - A], mod.kS0);
    if (kHighLimb && j > A) AddProduct(c0, c1, c2, m[j - A - 1], mod.kS1);
    if (j >= 1) Sub1(c0, c1, c2, h);
    m[j] = c0 * mod.mPrime;
    MulLoHi(m[j], mod.kMinus1, h);
    c0 = c1;
    c1 = c2;
    c2 = static_cast<uint64_t>(static_cast<int64_t>(c2) >> 63);

    const int js = W + j;
#pragma GCC unroll 32
    for (int i = j + 1; 2 * i < js; ++i) AddProduct(s0, s1, s2, x[i], u[js - i]);
    if ((js & 1) == 0) {
      const uint64_t xi = x[js / 2], mask = 0 - (xi >> 63);
      uint64_t hi;
      const uint64_t lo = MulLoHi(xi, xi, hi);
      Add3(s0, s1, s2, lo, hi - (xi & mask), mask);
    }
    top[j] = s0;
    s0 = s1;
    s1 = s2;
    s2 = static_cast<uint64_t>(static_cast<int64_t>(s2) >> 63);
  }
#pragma GCC unroll 32
  for (int j = W; j < 2 * W; ++j) {
    Add2(c0, c1, c2, top[j - W], 0);
    if (j - A < W) AddProduct(c0, c1, c2, m[j - A], mod.kS0);
    if (kHighLimb && j - A - 1 < W) AddProduct(c0, c1, c2, m[j - A - 1], mod.kS1);
    if (j == W) Sub1(c0, c1, c2, h);
    out[j - W] = c0;
    c0 = c1;
    c1 = c2;
    c2 = static_cast<uint64_t>(static_cast<int64_t>(c2) >> 63);
  }
}

// The reduction alone of an N-limb t < 2qR (N = 2W for a square, W for the
// step out of Montgomery form): out = t/R mod q, by the columns above.
template <int W, int A, int N>
WIDE_INLINE void WideReduceColumns(uint64_t out[W], const uint64_t t[N], const WideModulus& mod) {
  constexpr bool kHighLimb = A < W - 1;
  uint64_t m[W];
  uint64_t c0 = 0, c1 = 0, c2 = 0, h = 0;
#pragma GCC unroll 64
  for (int j = 0; j < 2 * W; ++j) {
    if (j < N) Add2(c0, c1, c2, t[j], 0);
    if (j >= A && j - A < W) AddProduct(c0, c1, c2, m[j - A], mod.kS0);
    if (kHighLimb && j > A && j - A - 1 < W) AddProduct(c0, c1, c2, m[j - A - 1], mod.kS1);
    if (j >= 1 && j <= W) Sub1(c0, c1, c2, h);
    if (j < W) {
      m[j] = c0 * mod.mPrime;
      MulLoHi(m[j], mod.kMinus1, h);
    } else {
      out[j - W] = c0;
    }
    c0 = c1;
    c1 = c2;
    c2 = static_cast<uint64_t>(static_cast<int64_t>(c2) >> 63);
  }
}

}  // namespace widedetail

// x = x^2/R mod q, lazily: x < 2q in, x < 2q out.  Conditions: q of the
// special form above, q < R/4, mod built for q, A = mod.limbShift.
template <int W, int A>
WIDE_INLINE void WideSqr(uint64_t x[W], const WideModulus& mod) {
  uint64_t in[1][W];
#pragma GCC unroll 32
  for (int i = 0; i < W; ++i) in[0][i] = x[i];
  if constexpr (W >= widedetail::kWideSplitMinLimbs) {
    widedetail::WideSqrColumnsSplit<W, A>(x, in[0], mod);
  } else {
    uint64_t out[1][W];
    widedetail::WideSqrColumns<W, A, 1>(out, in, &mod);
#pragma GCC unroll 32
    for (int i = 0; i < W; ++i) x[i] = out[0][i];
  }
}

// The same for R rows at once, each with its own modulus of width W and
// limb shift A.
template <int W, int A, int R>
WIDE_INLINE void WideSqrRows(uint64_t x[][W], const WideModulus mod[]) {
  uint64_t in[R][W];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 32
    for (int i = 0; i < W; ++i) in[r][i] = x[r][i];
  }
  if constexpr (R == 1 && W >= widedetail::kWideSplitMinLimbs) {
    widedetail::WideSqrColumnsSplit<W, A>(x[0], in[0], mod[0]);
  } else {
    widedetail::WideSqrColumns<W, A, R>(x, in, mod);
  }
}

// x = x/R mod q, the step out of Montgomery form, for x < 2q: the result is
// at most q, and equals q only for x = 0 or x = q.
template <int W, int A>
void WideRedc(uint64_t x[W], const WideModulus& mod) {
  uint64_t in[W];
  for (int i = 0; i < W; ++i) in[i] = x[i];
  widedetail::WideReduceColumns<W, A, W>(x, in, mod);
}

// Builds q = k*2^n - (k - 1) in limbs[0..width-1] and the reduction data in
// mod, and returns the width W: the fewest limbs, at least 3, with
// q < 2^(64W - 2).  Returns 0 (and writes nothing) for n outside
// kWideMinN..kWideMaxN or k odd or k = 0.
int BuildWideModulus(uint64_t limbs[kWideMaxLimbs], WideModulus& mod, uint64_t k, int32_t n);

// Writes 2^(2^n) mod q, fully reduced, into residue[0..W-1] and returns W
// as BuildWideModulus does; returns 0 and writes nothing where that does.
int ComputeWideResidue(uint64_t residue[kWideMaxLimbs], uint64_t k, int32_t n);
