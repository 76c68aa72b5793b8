// SPDX-License-Identifier: GPL-3.0-or-later
// The offsets' batches in vector lanes, compiled with AVX2 enabled (see
// sieve/CMakeLists.txt); sieve_offsets.cpp calls them only once the processor
// is known to run them.
#include "offset_lanes.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace vantrel_kernels_offsets_avx2 {

#if defined(__AVX2__)
bool LanesBuilt() { return true; }

namespace {

constexpr uint32_t kMaxBatch = 16;

// The same batch for 16 primes at once: four vectors of four 64-bit lanes,
// each lane a prime, worked side by side so that their chains of products
// overlap.
constexpr int kVectors = 4;
static_assert(kLanePrimes == 4 * kVectors);

struct Lanes {
  __m256i v[kVectors];
};

// Montgomery's product lane by lane, as MontgomeryProduct: only the low 32
// bits of a and b are read, and the result lies in [0, p).
inline __m256i ProductLanes(__m256i a, __m256i b, __m256i p, __m256i pinv) {
  const __m256i t = _mm256_mul_epu32(a, b);
  const __m256i m = _mm256_mul_epu32(t, pinv);
  const __m256i mp = _mm256_mul_epu32(m, p);
  const __m256i high = _mm256_srli_epi64(t, 32), mHigh = _mm256_srli_epi64(mp, 32);
  const __m256i r = _mm256_sub_epi64(high, mHigh);
  return _mm256_add_epi64(r, _mm256_and_si256(_mm256_cmpgt_epi64(mHigh, high), p));
}

inline __m256i LoadLanes(const uint32_t* from) {
  return _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}

inline void StoreLanes(uint32_t* to, __m256i v) {
  const __m256i low = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(low));
}

// The primes and p^-1 mod 2^32 (as InverseModWord).
void SetUpLanes(const uint32_t* primes, Lanes& p, Lanes& pinv) {
  const __m256i two = _mm256_set1_epi64x(2);
  for (int v = 0; v < kVectors; ++v) {
    p.v[v] = LoadLanes(primes + 4 * v);
    pinv.v[v] = p.v[v];
  }
  for (int step = 0; step < 4; ++step) {
    for (int v = 0; v < kVectors; ++v) {
      pinv.v[v] = _mm256_mul_epu32(pinv.v[v], _mm256_sub_epi64(two, _mm256_mul_epu32(p.v[v], pinv.v[v])));
    }
  }
}

// x + x mod p lane by lane, for x < p.
inline __m256i DoubleLanes(__m256i x, __m256i p) {
  const __m256i d = _mm256_add_epi64(x, x);
  return _mm256_sub_epi64(d, _mm256_andnot_si256(_mm256_cmpgt_epi64(p, d), p));
}

// Lanes of values below 2^32 as doubles, exactly.
inline __m256d ToDoubles(__m256i v) {
  // The low halves of the lanes, gathered, then widened: exact below 2^32.
  const __m256i low = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  const __m256d high = _mm256_set1_pd(2147483648.0);
  // Values of 2^31 and up read as negative words: shifted down by 2^31 first.
  const __m128i shifted = _mm_xor_si128(_mm256_castsi256_si128(low), _mm_set1_epi32(INT32_MIN));
  return _mm256_add_pd(_mm256_cvtepi32_pd(shifted), high);
}

// Doubles that hold integers below 2^32 back as words, through the same
// shift as ToDoubles.
inline __m128i ToWords(__m256d t) {
  return _mm_xor_si128(_mm256_cvtpd_epi32(_mm256_sub_pd(t, _mm256_set1_pd(2147483648.0))), _mm_set1_epi32(INT32_MIN));
}

// 1 / x mod p lane by lane, x in [1, p - 1], by Euclid's algorithm in double
// precision as the AVX-512 lanes do it (offset_lanes_avx512.cpp says why it
// is exact); every product here is an integer below 2^34, so it needs no
// fused multiply-add.
void InverseLanes(const Lanes& p, const Lanes& x, Lanes& inverse) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d pd[kVectors], a[kVectors], b[kVectors], ta[kVectors], tb[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    pd[v] = ToDoubles(p.v[v]);
    a[v] = pd[v];
    b[v] = ToDoubles(x.v[v]);
    ta[v] = zero;
    tb[v] = _mm256_set1_pd(1.0);
  }
  for (;;) {
    __m256d live[kVectors];
    int any = 0;
    for (int v = 0; v < kVectors; ++v) {
      live[v] = _mm256_cmp_pd(b[v], zero, _CMP_NEQ_OQ);
      any |= _mm256_movemask_pd(live[v]);
    }
    if (any == 0) break;
    for (int v = 0; v < kVectors; ++v) {
      // A lane that is done divides by 0 and keeps its values: its
      // infinite or undefined quotient goes nowhere.
      const __m256d q = _mm256_round_pd(_mm256_div_pd(a[v], b[v]), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      const __m256d r = _mm256_sub_pd(a[v], _mm256_mul_pd(q, b[v]));
      __m256d t = _mm256_sub_pd(ta[v], _mm256_mul_pd(q, tb[v]));
      // A negative remainder turns, with its cofactor.
      t = _mm256_xor_pd(t, _mm256_and_pd(r, sign));
      a[v] = _mm256_blendv_pd(a[v], b[v], live[v]);
      b[v] = _mm256_blendv_pd(b[v], _mm256_andnot_pd(sign, r), live[v]);
      ta[v] = _mm256_blendv_pd(ta[v], tb[v], live[v]);
      tb[v] = _mm256_blendv_pd(tb[v], t, live[v]);
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    const __m256d t = _mm256_add_pd(ta[v], _mm256_and_pd(_mm256_cmp_pd(ta[v], zero, _CMP_LT_OQ), pd[v]));
    inverse.v[v] = _mm256_cvtepu32_epi64(ToWords(t));
  }
}

// 2^e mod p for small e straight in double precision, as the AVX-512 lanes
// do it (offset_lanes_avx512.cpp says why it is exact); q * p is at most x,
// below 2^53, so the remainder needs no fused multiply-add.
constexpr uint64_t kDirectPowerMax = 52 + 4 * 21;

void DirectPowersLanes(const uint32_t* primes, uint32_t* powers, uint64_t e) {
  const uint64_t first = e < 52 ? e : 52;
  const __m256d start = _mm256_set1_pd(static_cast<double>(uint64_t{1} << first));
  constexpr int kFloor = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
  for (int v = 0; v < kVectors; ++v) {
    const __m256d p = ToDoubles(LoadLanes(primes + 4 * v));
    __m256d r = _mm256_sub_pd(start, _mm256_mul_pd(_mm256_round_pd(_mm256_div_pd(start, p), kFloor), p));
    for (uint64_t rest = e - first; rest > 0;) {
      const uint64_t s = rest < 21 ? rest : 21;
      const __m256d x = _mm256_mul_pd(r, _mm256_set1_pd(static_cast<double>(uint64_t{1} << s)));
      r = _mm256_sub_pd(x, _mm256_mul_pd(_mm256_round_pd(_mm256_div_pd(x, p), kFloor), p));
      rest -= s;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(powers + 4 * v), ToWords(r));
  }
}

}  // namespace

// 2^e mod p for 16 primes: straight for small e, otherwise squarings and
// doublings from e's top bit down, in Montgomery form, where doubling a
// number doubles its form.
void PowersOfTwoLanes(const uint32_t* primes, uint32_t* powers, uint64_t e) {
  if (e <= kDirectPowerMax) {
    DirectPowersLanes(primes, powers, e);
    return;
  }
  Lanes p, pinv, y;
  SetUpLanes(primes, p, pinv);
  // From 2^32 mod p, which is 1 in Montgomery form.
  for (int v = 0; v < kVectors; ++v) {
    uint32_t r[4];
    for (int l = 0; l < 4; ++l) r[l] = static_cast<uint32_t>((uint64_t{1} << 32) % primes[4 * v + l]);
    y.v[v] = _mm256_setr_epi64x(r[0], r[1], r[2], r[3]);
  }
  for (int bit = 63 - __builtin_clzll(e | 1); bit >= 0; --bit) {
    const bool set = (e >> bit) & 1;
    for (int v = 0; v < kVectors; ++v) {
      y.v[v] = ProductLanes(y.v[v], y.v[v], p.v[v], pinv.v[v]);
      if (set) y.v[v] = DoubleLanes(y.v[v], p.v[v]);
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    StoreLanes(powers + 4 * v, ProductLanes(y.v[v], _mm256_set1_epi64x(1), p.v[v], pinv.v[v]));
  }
}

void WorkOutLanes(const uint32_t* primes, uint32_t* powers, uint32_t* offsets, uint32_t* const* rows, size_t at,
                  uint32_t length) {
  const __m256i one = _mm256_set1_epi64x(1);
  Lanes p, pinv, g;
  SetUpLanes(primes, p, pinv);
  for (int v = 0; v < kVectors; ++v) g.v[v] = LoadLanes(powers + 4 * v);

  Lanes factor[kMaxBatch], prefix[kMaxBatch], zero[kMaxBatch];
  for (uint32_t j = 0; j < length; ++j) {
    for (int v = 0; v < kVectors; ++v) {
      const __m256i s = _mm256_sub_epi64(g.v[v], one);
      zero[j].v[v] = _mm256_cmpeq_epi64(s, _mm256_setzero_si256());
      factor[j].v[v] = _mm256_add_epi64(s, _mm256_and_si256(zero[j].v[v], one));
      prefix[j].v[v] = j == 0 ? factor[0].v[v] : ProductLanes(prefix[j - 1].v[v], factor[j].v[v], p.v[v], pinv.v[v]);
      g.v[v] = DoubleLanes(g.v[v], p.v[v]);
    }
  }
  for (int v = 0; v < kVectors; ++v) StoreLanes(powers + 4 * v, g.v[v]);

  Lanes inverse;
  InverseLanes(p, prefix[length - 1], inverse);

  for (uint32_t j = length - 1; j > 0; --j) {
    for (int v = 0; v < kVectors; ++v) {
      const __m256i own = ProductLanes(inverse.v[v], prefix[j - 1].v[v], p.v[v], pinv.v[v]);
      inverse.v[v] = ProductLanes(inverse.v[v], factor[j].v[v], p.v[v], pinv.v[v]);
      StoreLanes(rows[j] + at + 4 * v, _mm256_andnot_si256(zero[j].v[v], _mm256_sub_epi64(p.v[v], own)));
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    StoreLanes(offsets + 4 * v, _mm256_andnot_si256(zero[0].v[v], _mm256_sub_epi64(p.v[v], inverse.v[v])));
  }
}

#else
// Without AVX2 the lanes are never chosen.
bool LanesBuilt() { return false; }
void PowersOfTwoLanes(const uint32_t*, uint32_t*, uint64_t) { __builtin_trap(); }
void WorkOutLanes(const uint32_t*, uint32_t*, uint32_t*, uint32_t* const*, size_t, uint32_t) { __builtin_trap(); }
#endif

}  // namespace vantrel_kernels_offsets_avx2
