// SPDX-License-Identifier: GPL-3.0-or-later
// The offsets' batches in AVX-512 registers, compiled with AVX-512 F enabled
// (see sieve/CMakeLists.txt): the steps of the AVX2 lanes (offset_lanes.cpp)
// on eight lanes a register, with masks where those compare and blend, and
// 2^32 mod p from a double-precision quotient in place of 32 divisions.
// sieve_offsets.cpp calls them only once the processor is known to run them.
#include "offset_lanes.h"

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace vantrel_kernels_offsets_avx512 {

#if defined(__AVX512F__)
bool LanesBuilt() { return true; }

namespace {

constexpr uint32_t kMaxBatch = 16;

// 64 primes as eight vectors of eight 64-bit lanes, worked side by side so
// that their chains of products overlap.
constexpr int kVectors = 8;
static_assert(kLanePrimes == 8 * kVectors);

struct Lanes {
  __m512i v[kVectors];
};

// Through their zero-masking forms with every lane kept: GCC 12's unmasked
// forms start from an undefined vector, which -Wmaybe-uninitialized reports.
constexpr __mmask8 kAll = 0xff;
inline __m512i Times(__m512i a, __m512i b) { return _mm512_maskz_mul_epu32(kAll, a, b); }
inline __m512i High(__m512i a) { return _mm512_maskz_srli_epi64(kAll, a, 32); }

// Montgomery's product lane by lane, as MontgomeryProduct: only the low 32
// bits of a and b are read, and the result lies in [0, p).
inline __m512i ProductLanes(__m512i a, __m512i b, __m512i p, __m512i pinv) {
  const __m512i t = Times(a, b);
  const __m512i m = Times(t, pinv);
  const __m512i mp = Times(m, p);
  const __m512i high = High(t), mHigh = High(mp);
  const __m512i r = _mm512_sub_epi64(high, mHigh);
  return _mm512_mask_add_epi64(r, _mm512_cmpgt_epu64_mask(mHigh, high), r, p);
}

inline __m256i LoadWords(const uint32_t* from) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
}

inline __m512i LoadLanes(const uint32_t* from) { return _mm512_maskz_cvtepu32_epi64(kAll, LoadWords(from)); }

inline void StoreLanes(uint32_t* to, __m512i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm512_maskz_cvtepi64_epi32(kAll, v));
}

// x + x mod p lane by lane, for x < p.
inline __m512i DoubleLanes(__m512i x, __m512i p) {
  const __m512i d = _mm512_add_epi64(x, x);
  return _mm512_mask_sub_epi64(d, _mm512_cmpge_epu64_mask(d, p), d, p);
}

// The primes and p^-1 mod 2^32 (as InverseModWord).
inline void SetUpLanes(const uint32_t* primes, Lanes& p, Lanes& pinv) {
  const __m512i two = _mm512_set1_epi64(2);
  for (int v = 0; v < kVectors; ++v) {
    p.v[v] = LoadLanes(primes + 8 * v);
    pinv.v[v] = p.v[v];
  }
  for (int step = 0; step < 4; ++step) {
    for (int v = 0; v < kVectors; ++v) {
      pinv.v[v] = Times(pinv.v[v], _mm512_sub_epi64(two, Times(p.v[v], pinv.v[v])));
    }
  }
}

// 2^32 mod p, which is 1 in Montgomery form.  2^32 / p in double precision
// is within one of its integer part, and one step either way corrects the
// remainder.
inline void UnitLanes(const uint32_t* primes, const Lanes& p, Lanes& unit) {
  const __m512i word = _mm512_set1_epi64(int64_t{1} << 32);
  const __m512i zero = _mm512_setzero_si512();
  const __m512d wordD = _mm512_set1_pd(4294967296.0);
  for (int v = 0; v < kVectors; ++v) {
    const __m512d quotient = _mm512_div_pd(wordD, _mm512_maskz_cvtepu32_pd(kAll, LoadWords(primes + 8 * v)));
    const __m512i q = _mm512_maskz_cvtepu32_epi64(kAll, _mm512_maskz_cvttpd_epu32(kAll, quotient));
    __m512i r = _mm512_sub_epi64(word, Times(q, p.v[v]));
    r = _mm512_mask_add_epi64(r, _mm512_cmplt_epi64_mask(r, zero), r, p.v[v]);
    unit.v[v] = _mm512_mask_sub_epi64(r, _mm512_cmpge_epi64_mask(r, p.v[v]), r, p.v[v]);
  }
}

// Lanes of values below 2^32 as doubles, exactly.
inline __m512d ToDoubles(__m512i v) {
  return _mm512_maskz_cvtepu32_pd(kAll, _mm512_maskz_cvtepi64_epi32(kAll, v));
}

// 1 / x mod p lane by lane, x in [1, p - 1]: Euclid's algorithm on p and x
// in double precision, with quotients rounded to the nearest integer, so
// that each remainder is at most half its divisor (about 12 steps for the
// default table's primes where Fermat's power took 46 products).  The
// quotient of two integers below 2^32 rounds to the same integer whether
// taken exactly or as its correctly rounded double, within one either way,
// and any integer quotient keeps ta * x = a and tb * x = b (mod p); a
// quotient off by one leaves a remainder still below its divisor.  Every
// value is an integer below 2^34 in magnitude (the cofactors stay within p),
// so every product and difference is exact.  A lane whose divisor has
// reached 0 (a = 1 there) waits, the steps going on to the slowest lane.
void InverseLanes(const Lanes& p, const Lanes& x, Lanes& inverse) {
  const __m512d zero = _mm512_setzero_pd();
  __m512d pd[kVectors], a[kVectors], b[kVectors], ta[kVectors], tb[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    pd[v] = ToDoubles(p.v[v]);
    a[v] = pd[v];
    b[v] = ToDoubles(x.v[v]);
    ta[v] = zero;
    tb[v] = _mm512_set1_pd(1.0);
  }
  for (;;) {
    __mmask8 live[kVectors];
    unsigned any = 0;
    for (int v = 0; v < kVectors; ++v) {
      live[v] = _mm512_cmp_pd_mask(b[v], zero, _CMP_NEQ_OQ);
      any |= live[v];
    }
    if (any == 0) break;
    for (int v = 0; v < kVectors; ++v) {
      // A lane that is done divides by 0 and keeps its values: its
      // infinite or undefined quotient goes nowhere.
      const __m512d q =
          _mm512_maskz_roundscale_pd(kAll, _mm512_div_pd(a[v], b[v]), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      const __m512d r = _mm512_fnmadd_pd(q, b[v], a[v]);
      __m512d t = _mm512_fnmadd_pd(q, tb[v], ta[v]);
      // A negative remainder turns, with its cofactor.
      t = _mm512_mask_sub_pd(t, _mm512_cmp_pd_mask(r, zero, _CMP_LT_OQ), zero, t);
      a[v] = _mm512_mask_mov_pd(a[v], live[v], b[v]);
      b[v] = _mm512_mask_mov_pd(b[v], live[v], _mm512_abs_pd(r));
      ta[v] = _mm512_mask_mov_pd(ta[v], live[v], tb[v]);
      tb[v] = _mm512_mask_mov_pd(tb[v], live[v], t);
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    const __m512d t = _mm512_mask_add_pd(ta[v], _mm512_cmp_pd_mask(ta[v], zero, _CMP_LT_OQ), ta[v], pd[v]);
    inverse.v[v] = _mm512_maskz_cvtepu32_epi64(kAll, _mm512_maskz_cvttpd_epu32(kAll, t));
  }
}

// 2^e mod p for small e straight in double precision, where the Montgomery
// form's set-up alone costs more: 2^min(e, 52) mod p from one quotient,
// then up to 21 doublings at a time, each product r * 2^s below 2^53.  For
// an integer x below 2^53 the correctly rounded x / p never reaches the
// next integer, so its floor is the exact quotient and the remainder exact.
constexpr uint64_t kDirectPowerMax = 52 + 4 * 21;

void DirectPowersLanes(const uint32_t* primes, uint32_t* powers, uint64_t e) {
  const uint64_t first = e < 52 ? e : 52;
  const __m512d start = _mm512_set1_pd(static_cast<double>(uint64_t{1} << first));
  constexpr int kFloor = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
  for (int v = 0; v < kVectors; ++v) {
    const __m512d p = _mm512_maskz_cvtepu32_pd(kAll, LoadWords(primes + 8 * v));
    __m512d r = _mm512_fnmadd_pd(_mm512_maskz_roundscale_pd(kAll, _mm512_div_pd(start, p), kFloor), p, start);
    for (uint64_t rest = e - first; rest > 0;) {
      const uint64_t s = rest < 21 ? rest : 21;
      const __m512d x = _mm512_mul_pd(r, _mm512_set1_pd(static_cast<double>(uint64_t{1} << s)));
      r = _mm512_fnmadd_pd(_mm512_maskz_roundscale_pd(kAll, _mm512_div_pd(x, p), kFloor), p, x);
      rest -= s;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(powers + 8 * v), _mm512_maskz_cvttpd_epu32(kAll, r));
  }
}

}  // namespace

// 2^e mod p for 64 primes: straight for small e, otherwise squarings and
// doublings from e's top bit down, in Montgomery form, where doubling a
// number doubles its form.
void PowersOfTwoLanes(const uint32_t* primes, uint32_t* powers, uint64_t e) {
  if (e <= kDirectPowerMax) {
    DirectPowersLanes(primes, powers, e);
    return;
  }
  Lanes p, pinv, y;
  SetUpLanes(primes, p, pinv);
  UnitLanes(primes, p, y);
  for (int bit = 63 - __builtin_clzll(e | 1); bit >= 0; --bit) {
    const bool set = (e >> bit) & 1;
    for (int v = 0; v < kVectors; ++v) {
      y.v[v] = ProductLanes(y.v[v], y.v[v], p.v[v], pinv.v[v]);
      if (set) y.v[v] = DoubleLanes(y.v[v], p.v[v]);
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    StoreLanes(powers + 8 * v, ProductLanes(y.v[v], _mm512_set1_epi64(1), p.v[v], pinv.v[v]));
  }
}

void WorkOutLanes(const uint32_t* primes, uint32_t* powers, uint32_t* offsets, uint32_t* const* rows, size_t at,
                  uint32_t length) {
  const __m512i one = _mm512_set1_epi64(1);
  Lanes p, pinv, g;
  SetUpLanes(primes, p, pinv);
  for (int v = 0; v < kVectors; ++v) g.v[v] = LoadLanes(powers + 8 * v);

  Lanes factor[kMaxBatch], prefix[kMaxBatch];
  __mmask8 zero[kMaxBatch][kVectors];
  for (uint32_t j = 0; j < length; ++j) {
    for (int v = 0; v < kVectors; ++v) {
      // 1 stands in for a factor of 0.
      const __m512i s = _mm512_sub_epi64(g.v[v], one);
      zero[j][v] = _mm512_testn_epi64_mask(s, s);
      factor[j].v[v] = _mm512_mask_mov_epi64(s, zero[j][v], one);
      prefix[j].v[v] = j == 0 ? factor[0].v[v] : ProductLanes(prefix[j - 1].v[v], factor[j].v[v], p.v[v], pinv.v[v]);
      g.v[v] = DoubleLanes(g.v[v], p.v[v]);
    }
  }
  for (int v = 0; v < kVectors; ++v) StoreLanes(powers + 8 * v, g.v[v]);

  Lanes inverse;
  InverseLanes(p, prefix[length - 1], inverse);

  const __m512i none = _mm512_setzero_si512();
  for (uint32_t j = length - 1; j > 0; --j) {
    for (int v = 0; v < kVectors; ++v) {
      const __m512i own = ProductLanes(inverse.v[v], prefix[j - 1].v[v], p.v[v], pinv.v[v]);
      inverse.v[v] = ProductLanes(inverse.v[v], factor[j].v[v], p.v[v], pinv.v[v]);
      StoreLanes(rows[j] + at + 8 * v, _mm512_mask_mov_epi64(_mm512_sub_epi64(p.v[v], own), zero[j][v], none));
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    StoreLanes(offsets + 8 * v, _mm512_mask_mov_epi64(_mm512_sub_epi64(p.v[v], inverse.v[v]), zero[0][v], none));
  }
}

#else
// Without AVX-512 the lanes are never chosen.
bool LanesBuilt() { return false; }
void PowersOfTwoLanes(const uint32_t*, uint32_t*, uint64_t) { __builtin_trap(); }
void WorkOutLanes(const uint32_t*, uint32_t*, uint32_t*, uint32_t* const*, size_t, uint32_t) { __builtin_trap(); }
#endif

}  // namespace vantrel_kernels_offsets_avx512
