// SPDX-License-Identifier: GPL-3.0-or-later
// Radix-2^52 Montgomery squaring on AVX-512 IFMA for the wide candidates
// q = k*2^n - (k - 1), n >= 128: one candidate per 64-bit lane, G registers
// of eight lanes side by side, so that G independent reduction chains hide
// the multiplier's latency.  Exists only where the compiler targets IFMA.
//
// Notation:
//   - B = 2^52; numbers are L limbs below B, least significant first;
//   - R = B^L, and q < R/4 (L is chosen so);
//   - m' = -q^-1 mod B; as q = 1 - k (mod B), m' = (k - 1)^-1 mod B;
//   - values are kept lazily in [0, 2q): a squaring of x < 2q gives
//     (x^2 + M*q)/R < 4q^2/R + q < 2q.
//
// The reduction uses the special form.  With n = 52a + b, kS = k*2^b (at
// most three limbs s0..s2, 2^115 > kS) and q0 + q1*B = B^2 - (k - 1),
//   m*q = m*(q0 + q1*B) - m*B^2 + m*kS*B^a,
// so a reduction step costs the product m*q1 and the high half of m*q0,
// one subtraction, and the two to six halves of m*kS: 4 + 2*limbs(kS)
// IFMA instructions instead of a general step's 2L, whatever L.  The low
// half of m*q0 is never formed: it is what makes the column a multiple of B,
// so the column's carry is ceil(t/B) (t + B - 1, shifted).
//
// Where every lane's k - 1 is below B (k <= 2^52, nearly every range), q1 is
// B - 1 and m*q1*B = m*B^2 - m*B: its m*B^2 cancels the -m*B^2, and the step
// costs the high half of m*q0 and a subtraction of m, 2 + 2*limbs(kS) IFMA
// instructions (kSmallK).
#pragma once

#if defined(__AVX512IFMA__)

#include <immintrin.h>

#include <cstdint>

namespace wideifma {

#define IFMA_INLINE inline __attribute__((always_inline))
#define IFMA_INLINE_LAMBDA __attribute__((always_inline))

// The widths the kernels take, in 52-bit limbs: the widest q (n = 1600, k
// just below 2^64) has 1664 bits and needs 33 limbs to stay below R/4.
inline constexpr int kIfmaMinLimbs = 3;
inline constexpr int kIfmaMaxLimbs = 33;
// Registers of eight lanes side by side: three hide the multiplier's latency
// from five limbs on; at three and four limbs a squaring's chain of
// reductions is nearly as long as three registers' products take, and six
// (a whole group, two halves of three, see IfmaMontColumns) run 1.35 and
// 1.1 times as fast.  Six in one piece no longer fit the 32 vector
// registers (measured slower at 3 to 5 limbs, about 2x at 3).
inline constexpr int kIfmaMaxRegisters = 6;
inline constexpr int kIfmaSixRegistersMaxLimbs = 4;
constexpr int IfmaRegistersAt(int limbs) { return limbs <= kIfmaSixRegistersMaxLimbs ? 6 : 3; }
inline constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;

// The reduction data of G registers of candidates, lane by lane.  What they
// share, a = n / 52, the kernels take as L - D: q < R/4 puts the top of kS*B^a
// one to three limbs above a, so kS has at most D limbs.
template <int G>
struct IfmaModulus {
  alignas(64) uint64_t q0[G][8], q1[G][8], mPrime[G][8];
  alignas(64) uint64_t s[3][G][8];
};

// Lane e of register g of mod for q = k*2^n - (k - 1), even k >= 2.
template <int G>
void IfmaSetLane(IfmaModulus<G>& mod, int g, int e, uint64_t k, int32_t n) {
  __extension__ typedef unsigned __int128 Product;
  const Product low = (Product{1} << 104) - (k - 1);
  mod.q0[g][e] = static_cast<uint64_t>(low) & kMask52;
  mod.q1[g][e] = static_cast<uint64_t>(low >> 52);
  const Product kS = static_cast<Product>(k) << (n % 52);
  mod.s[0][g][e] = static_cast<uint64_t>(kS) & kMask52;
  mod.s[1][g][e] = static_cast<uint64_t>(kS >> 52) & kMask52;
  mod.s[2][g][e] = static_cast<uint64_t>(kS >> 104);
  // (k - 1)^-1 mod 2^52 by Newton's iteration: an odd number is its own
  // inverse modulo 8, and each step doubles the bits that are right.
  uint64_t inverse = k - 1;
  for (int i = 0; i < 5; ++i) inverse *= 2 - (k - 1) * inverse;
  mod.mPrime[g][e] = inverse & kMask52;
}

IFMA_INLINE __m512i Load(const uint64_t* p) { return _mm512_load_si512(p); }
IFMA_INLINE void Store(uint64_t* p, __m512i v) { _mm512_store_si512(p, v); }
// Arithmetic shift right by 52 (the masked form: GCC 12 warns of the
// undefined source inside the plain one).
IFMA_INLINE __m512i ShiftDown52(__m512i v) { return _mm512_maskz_srai_epi64(0xff, v, 52); }

// out = x^2/R mod q (kSquare) or x/R mod q (not kSquare, the step out of
// Montgomery form, with a result at most q), lane by lane.  x and out are
// normalised (every limb below B) and must not alias; x < 2q.
//
// The columns are summed one after the other (product scanning), the
// reduction folded in as in the scalar wide kernels.  The cross products
// x_i*x_j (i < j) of two columns c, c + 1 are formed together: each x_i
// then meets x_(c-i) and x_(c+1-i), and x_(c+1-i) is the x_(c-i) of the step
// before, so that two loads feed four multiplies (one load per multiply
// kept the core's load ports, not its multipliers, the bound).  Each
// column is then doubled, takes its diagonal half and the reduction's
// terms, m_(c-1) last, as they wait on the column before.
// Columns are signed 64-bit sums, below 2^60 in magnitude for L <= 33.
// Whatever would reach column 2L cancels (x^2 + M*q < R^2), so nothing
// past it is formed.
template <int L, int G>
struct IfmaReduction {
  alignas(64) uint64_t m[L][G][8];
  __m512i carry[G], mLast[G], mBefore[G];
};

// Column c of the reduction, t holding everything but the reduction's terms,
// for G registers from g0 on of out and mod (arrays of S registers).
template <int L, int D, int G, int S, int g0, bool kSmallK>
IFMA_INLINE void IfmaReduceColumn(IfmaReduction<L, G>& r, __m512i t[G], int c,
                                  uint64_t out[][S][8], const IfmaModulus<S>& mod) {
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
  constexpr int a = L - D;
  // m_(c-a-j)*s_j: low halves into column c, high halves into c + 1.
#pragma GCC unroll 4
  for (int j = 0; j < D; ++j) {
    const int low = c - a - j, high = low - 1;
    if (low >= 0 && low < L) {
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        t[g] = _mm512_madd52lo_epu64(t[g], Load(r.m[low][g]), Load(mod.s[j][g0 + g]));
      }
    }
    if (high >= 0 && high < L) {
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        t[g] = _mm512_madd52hi_epu64(t[g], Load(r.m[high][g]), Load(mod.s[j][g0 + g]));
      }
    }
  }
  // m_(c-2): the high half of m*q1, less m (the -m*B^2).
  if (!kSmallK && c >= 2 && c - 2 < L) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      t[g] = _mm512_madd52hi_epu64(t[g], r.mBefore[g], Load(mod.q1[g0 + g]));
      t[g] = _mm512_sub_epi64(t[g], r.mBefore[g]);
    }
  }
  // m_(c-1): the high half of m*q0 and the low half of m*q1, side by side
  // with the carry, as they are the last to be ready.
  // For kSmallK, less m instead of the low half of m*q1.
  if (c >= 1 && c - 1 < L) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m512i u = _mm512_madd52hi_epu64(r.carry[g], r.mLast[g], Load(mod.q0[g0 + g]));
      t[g] = kSmallK ? _mm512_sub_epi64(t[g], r.mLast[g])
                     : _mm512_madd52lo_epu64(t[g], r.mLast[g], Load(mod.q1[g0 + g]));
      t[g] = _mm512_add_epi64(t[g], u);
    }
  } else {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) t[g] = _mm512_add_epi64(t[g], r.carry[g]);
  }
  if (c < L) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m512i mc =
          _mm512_madd52lo_epu64(_mm512_setzero_si512(), t[g], Load(mod.mPrime[g0 + g]));
      Store(r.m[c][g], mc);
      r.mBefore[g] = r.mLast[g];
      r.mLast[g] = mc;
      r.carry[g] = ShiftDown52(_mm512_add_epi64(t[g], mask));
    }
  } else {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      if (c == L) r.mBefore[g] = r.mLast[g];
      Store(out[c - L][g0 + g], _mm512_and_si512(t[g], mask));
      r.carry[g] = ShiftDown52(t[g]);
    }
  }
}

// Columns c and c + 1 (c even) of IfmaMontColumns.
// With kSeparate, the columns' sums go to product[c] and product[c + 1]
// instead, for a reduction after the whole product.  G registers from g0 on,
// of arrays of S registers.
template <int L, int D, int G, int S, int g0, bool kSquare, bool kSmallK, bool kUnrolled,
          bool kSeparate = false>
IFMA_INLINE void IfmaColumnPair(int c, IfmaReduction<L, G>& r, __m512i hiCarried[G],
                                uint64_t out[][S][8], const uint64_t x[][S][8],
                                const IfmaModulus<S>& mod, uint64_t product[][S][8] = nullptr) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i t0[G], t1[G];
  if constexpr (kSquare) {
    // p0: low halves of the pairs of column c; p1: their high halves and
    // the low halves of the pairs of c + 1; p2: the high halves of those.
    __m512i p0[G], p1[G], p2[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      p0[g] = hiCarried[g];
      p1[g] = p2[g] = zero;
    }
    // The pair (c - L + 1, L - 1), of column c alone.
    if (c >= L - 1 && c < 2 * L - 2) {
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        const __m512i xi = Load(x[c - L + 1][g0 + g]), xj = Load(x[L - 1][g0 + g]);
        p0[g] = _mm512_madd52lo_epu64(p0[g], xi, xj);
        p1[g] = _mm512_madd52hi_epu64(p1[g], xi, xj);
      }
    }
    // The pairs (i, c - i) and (i, c + 1 - i) for c + 2 - L <= i < c/2.
    const int first = c + 2 - L > 0 ? c + 2 - L : 0;
    if (2 * first < c) {
      __m512i right[G];
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) right[g] = Load(x[c + 1 - first][g0 + g]);
      const auto step = [&](int i) IFMA_INLINE_LAMBDA {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
          const __m512i xi = Load(x[i][g0 + g]), left = Load(x[c - i][g0 + g]);
          p0[g] = _mm512_madd52lo_epu64(p0[g], xi, left);
          p1[g] = _mm512_madd52hi_epu64(p1[g], xi, left);
          p1[g] = _mm512_madd52lo_epu64(p1[g], xi, right[g]);
          p2[g] = _mm512_madd52hi_epu64(p2[g], xi, right[g]);
          right[g] = left;
        }
      };
      if constexpr (kUnrolled) {
#pragma GCC unroll 32
        for (int i = first; 2 * i < c; ++i) step(i);
      } else {
        for (int i = first; 2 * i < c; ++i) step(i);
      }
    }
    // The pair (c/2, c/2 + 1), of column c + 1 alone.
    if (c / 2 + 1 < L) {
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        const __m512i xi = Load(x[c / 2][g0 + g]), xj = Load(x[c / 2 + 1][g0 + g]);
        p1[g] = _mm512_madd52lo_epu64(p1[g], xi, xj);
        p2[g] = _mm512_madd52hi_epu64(p2[g], xi, xj);
      }
    }
    // Doubled, with the square of x_(c/2): its low half in c, high in c + 1.
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m512i xd = Load(x[c / 2][g0 + g]);
      t0[g] = _mm512_madd52lo_epu64(_mm512_add_epi64(p0[g], p0[g]), xd, xd);
      t1[g] = _mm512_madd52hi_epu64(_mm512_add_epi64(p1[g], p1[g]), xd, xd);
      hiCarried[g] = p2[g];
    }
  } else {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      t0[g] = c < L ? Load(x[c][g0 + g]) : zero;
      t1[g] = c + 1 < L ? Load(x[c + 1][g0 + g]) : zero;
    }
  }
  if constexpr (kSeparate) {
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      Store(product[c][g0 + g], t0[g]);
      Store(product[c + 1][g0 + g], t1[g]);
    }
  } else {
    IfmaReduceColumn<L, D, G, S, g0, kSmallK>(r, t0, c, out, mod);
    IfmaReduceColumn<L, D, G, S, g0, kSmallK>(r, t1, c + 1, out, mod);
  }
}

// Up to kIfmaUnrollMaxLimbs limbs the columns are unrolled whole for full
// groups of k below 2^52, so that every index is a constant; wider, the
// straight code outgrows the instruction cache (measured 20 to 60 % slower at
// 20 to 32 limbs), and the loops stay.  Larger k keep the loops too: they are
// rare, and each unrolled kernel costs seconds of compile time.
// Under the sanitizers nothing is unrolled: the unrolled kernels took most
// of a quarter of an hour to compile there, and the loops are the same code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kIfmaUnrollMaxLimbs = 0;
#else
inline constexpr int kIfmaUnrollMaxLimbs = 16;
#endif

// Six registers go as two halves of three, each column pair of the first
// half and then of the second: the halves' chains are independent, so the
// core works on both, and each half's sums fit the vector registers.
// Inlined into the loop of a whole chain of squarings (wide_path.cpp): a call
// a squaring cost about 3 % of a candidate at n = 180.
template <int L, int D, int G, bool kSquare, bool kSmallK>
IFMA_INLINE void IfmaMontColumnsInline(uint64_t out[][G][8], const uint64_t x[][G][8],
                                       const IfmaModulus<G>& mod) {
  static_assert(L >= kIfmaMinLimbs && L <= kIfmaMaxLimbs, "limb count out of range");
  static_assert(G >= 1 && G <= IfmaRegistersAt(L), "register count out of range");
  static_assert(D >= 1 && D <= 3 && L - D >= 2, "the top of q lies one to three limbs above a >= 2");
  constexpr int H = G == 6 ? 2 : 1, P = G / H;
  constexpr bool kUnrolled = L <= kIfmaUnrollMaxLimbs && G >= 3 && kSmallK;
  IfmaReduction<L, P> r[H];
  __m512i hiCarried[H][P];
#pragma GCC unroll 2
  for (int h = 0; h < H; ++h) {
#pragma GCC unroll 8
    for (int g = 0; g < P; ++g) {
      r[h].carry[g] = hiCarried[h][g] = r[h].mLast[g] = r[h].mBefore[g] = _mm512_setzero_si512();
    }
  }
  const auto pair = [&](int c) IFMA_INLINE_LAMBDA {
    IfmaColumnPair<L, D, P, G, 0, kSquare, kSmallK, kUnrolled>(c, r[0], hiCarried[0], out, x,
                                                                mod);
    if constexpr (H == 2) {
      IfmaColumnPair<L, D, P, G, P, kSquare, kSmallK, kUnrolled>(c, r[1], hiCarried[1], out, x,
                                                                  mod);
    }
  };
  if constexpr (kUnrolled) {
#pragma GCC unroll 64
    for (int c = 0; c < 2 * L; c += 2) pair(c);
  } else {
    for (int c = 0; c < 2 * L; c += 2) pair(c);
  }
}

// The same as a function of its own, for the benchmarks and the step out of
// Montgomery form.
template <int L, int D, int G, bool kSquare, bool kSmallK>
__attribute__((noinline)) void IfmaMontColumns(uint64_t out[][G][8], const uint64_t x[][G][8],
                                               const IfmaModulus<G>& mod) {
  IfmaMontColumnsInline<L, D, G, kSquare, kSmallK>(out, x, mod);
}

// The same squaring as a whole product first, then its reduction column by
// column: what the benchmarks weigh the folded form against.
template <int L, int D, int G, bool kSmallK>
__attribute__((noinline)) void IfmaSqrThenReduce(uint64_t out[][G][8], const uint64_t x[][G][8],
                                                 const IfmaModulus<G>& mod) {
  constexpr bool kUnrolled = L <= kIfmaUnrollMaxLimbs && G >= 3;
  IfmaReduction<L, G> r;
  alignas(64) uint64_t product[2 * L][G][8];
  __m512i hiCarried[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    r.carry[g] = hiCarried[g] = r.mLast[g] = r.mBefore[g] = _mm512_setzero_si512();
  }
#pragma GCC unroll 64
  for (int c = 0; c < 2 * L; c += 2) {
    IfmaColumnPair<L, D, G, G, 0, true, kSmallK, kUnrolled, true>(c, r, hiCarried, out, x, mod,
                                                                  product);
  }
#pragma GCC unroll 64
  for (int c = 0; c < 2 * L; ++c) {
    __m512i t[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) t[g] = Load(product[c][g]);
    IfmaReduceColumn<L, D, G, G, 0, kSmallK>(r, t, c, out, mod);
  }
}

// The IFMA instructions of one squaring of one register, for the benchmarks'
// floor: L(L-1) cross halves, 2L diagonal halves, and per reduction step m,
// the three halves of m*q0 and m*q1 (one for small k) and two per limb of kS.
constexpr int IfmaPerSquaring(int limbs, int kSLimbs, bool smallK) {
  return limbs * (limbs - 1) + 2 * limbs + limbs * ((smallK ? 2 : 4) + 2 * kSLimbs);
}

}  // namespace wideifma

#endif  // __AVX512IFMA__
