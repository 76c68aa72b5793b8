// SPDX-License-Identifier: GPL-3.0-or-later
// A block's first strikes in AVX-512 registers, with AVX-512 F, DQ and VL
// enabled (see sieve/CMakeLists.txt): first mod p from a double-precision
// quotient corrected by one, then the class arithmetic of the portable form
// lane by lane, and the masks straight from the comparisons.  Eight primes
// to a register in 64-bit lanes for any prime; sixteen in 32-bit lanes for
// primes below 2^27, whose values all fit 32 bits.
#include "first_strikes.h"

#include <algorithm>
#include <climits>

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
#include <immintrin.h>
#define VANTREL_STRIKES_AVX512 1
#endif

namespace vantrel_kernels_strikes_avx512 {

#if defined(VANTREL_STRIKES_AVX512)
bool LanesBuilt() { return true; }

namespace {

// These through their zero-masking forms with every lane kept: GCC 12's
// unmasked forms start from an undefined vector, which
// -Wmaybe-uninitialized reports.
constexpr __mmask8 kAll = 0xff;
inline __m512i Widen(__m256i a) { return _mm512_maskz_cvtepu32_epi64(kAll, a); }
inline __m512d AsDouble(__m256i a) { return _mm512_maskz_cvtepu32_pd(kAll, a); }
inline __m512i Half(__m512i a) { return _mm512_maskz_srli_epi64(kAll, a, 1); }
inline __m512i Twice(__m512i a) { return _mm512_maskz_slli_epi64(kAll, a, 1); }
inline __m512i Product(__m512i a, __m512i b) { return _mm512_maskz_mul_epu32(kAll, a, b); }
inline __m512i Least(__m512i a, __m512i b) { return _mm512_maskz_min_epu64(kAll, a, b); }
inline __m256i Low(__m512i a) { return _mm512_maskz_extracti64x4_epi64(kAll, a, 0); }
inline __m256i High(__m512i a) { return _mm512_maskz_extracti64x4_epi64(kAll, a, 1); }

}  // namespace

void FirstStrikesOfBlock(const uint32_t* primes, const uint32_t* offsets, uint32_t count, uint64_t first,
                         uint64_t span, uint64_t noteFrom, FirstStrikes& out) {
  const __m512i firstV = _mm512_set1_epi64(static_cast<long long>(first));
  const __m512d firstD = _mm512_set1_pd(static_cast<double>(first));
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i seven = _mm512_set1_epi64(7), three = _mm512_set1_epi64(3), two = _mm512_set1_epi64(2);
  const __m512i spanV = _mm512_set1_epi64(static_cast<long long>(span));
  const __m512i fromV = _mm512_set1_epi64(static_cast<long long>(noteFrom));
  const __m512i five = _mm512_set1_epi64(5);
  uint64_t note = 0, strike = 0;
  for (uint32_t j = 0; j < count; j += 8) {
    // Lanes past count load 0: no offset, no bit.
    const __mmask8 lanes = static_cast<__mmask8>(count - j >= 8 ? 0xff : (1u << (count - j)) - 1);
    const __m256i prime32 = _mm256_maskz_loadu_epi32(lanes, primes + j);
    const __m512i p = Widen(prime32);
    const __m512i r = Widen(_mm256_maskz_loadu_epi32(lanes, offsets + j));
    const __mmask8 live = _mm512_test_epi64_mask(r, r);

    // Below 2^52 the quotient is first / p or one less (its two roundings
    // take it up by less than first * 2^-52 < 1, not to the next integer):
    // f is then in [0, 2p), and one step corrects it.
    const __m512d inverse = _mm512_div_pd(one, AsDouble(prime32));
    const __m512i quotient = _mm512_cvttpd_epu64(_mm512_mul_pd(firstD, inverse));
    __m512i f = _mm512_sub_epi64(firstV, _mm512_mullo_epi64(quotient, p));
    f = _mm512_mask_sub_epi64(f, _mm512_cmpge_epi64_mask(f, p), f, p);

    const __m512i unstruck = _mm512_sub_epi64(r, f);
    __m512i pos = _mm512_add_epi64(unstruck, p);
    pos = _mm512_mask_add_epi64(pos, _mm512_test_epi64_mask(_mm512_add_epi64(firstV, pos), _mm512_set1_epi64(1)),
                                pos, p);
    // Steps of 2p to class c: p * ((c - k) mod 8 / 2) mod 4, k = first + pos.
    const __m512i back = _mm512_sub_epi64(zero, _mm512_add_epi64(firstV, pos));
    const __m512i half0 = Half(_mm512_and_si512(back, seven));
    const __m512i half2 = Half(_mm512_and_si512(_mm512_add_epi64(back, two), seven));
    const __m512i steps0 = _mm512_and_si512(Product(p, half0), three);
    const __m512i steps2 = _mm512_and_si512(Product(p, half2), three);
    const __m512i at0 = _mm512_add_epi64(pos, Twice(Product(p, steps0)));
    const __m512i at2 = _mm512_add_epi64(pos, Twice(Product(p, steps2)));
    _mm512_storeu_si512(out.unstruck + j, unstruck);
    _mm512_storeu_si512(out.at0 + j, at0);
    _mm512_storeu_si512(out.at2 + j, at2);

    const __mmask8 noted = _mm512_mask_cmpge_epi64_mask(live, unstruck, fromV) &
                           _mm512_cmple_epi64_mask(unstruck, spanV) &
                           _mm512_testn_epi64_mask(_mm512_add_epi64(firstV, unstruck), five);
    const __mmask8 struck = _mm512_mask_cmple_epu64_mask(live, Least(at0, at2), spanV);
    note |= uint64_t{_cvtmask8_u32(noted)} << j;
    strike |= uint64_t{_cvtmask8_u32(struck)} << j;
  }
  out.note = note;
  out.strike = strike;
}

void FirstStrikesOfNarrowBlock(const uint32_t* primes, const uint32_t* offsets, uint32_t count, uint64_t first,
                               uint64_t span, uint64_t noteFrom, NarrowFirstStrikes& out) {
  constexpr __mmask16 kAll16 = 0xffff;
  const __m512d firstD = _mm512_set1_pd(static_cast<double>(first));
  const __m512d one = _mm512_set1_pd(1.0);
  // The low halves of first, span and noteFrom: every value below lies in
  // (-2^27, 2^31), so span and noteFrom are compared as if cut to 2^31 - 1.
  const __m512i firstLow = _mm512_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(first)));
  const __m512i spanV = _mm512_set1_epi32(static_cast<int32_t>(std::min<uint64_t>(span, INT32_MAX)));
  const __m512i fromV = _mm512_set1_epi32(static_cast<int32_t>(std::min<uint64_t>(noteFrom, INT32_MAX)));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i bit = _mm512_set1_epi32(1), two = _mm512_set1_epi32(2), three = _mm512_set1_epi32(3);
  const __m512i five = _mm512_set1_epi32(5), seven = _mm512_set1_epi32(7);
  uint64_t note = 0, strike = 0;
  for (uint32_t j = 0; j < count; j += 16) {
    // Lanes past count load 0: no offset, no bit.
    const __mmask16 lanes = static_cast<__mmask16>(count - j >= 16 ? 0xffff : (1u << (count - j)) - 1);
    const __m512i p = _mm512_maskz_loadu_epi32(lanes, primes + j);
    const __m512i r = _mm512_maskz_loadu_epi32(lanes, offsets + j);
    const __mmask16 live = _mm512_test_epi32_mask(r, r);

    // The quotient first / p as for wide blocks, eight lanes at a time; of
    // first - q p only the low 32 bits are needed, as f lies in [0, p).
    auto quotientOf = [&](__m256i prime) {
      const __m512d inverse = _mm512_div_pd(one, AsDouble(prime));
      return _mm512_maskz_cvtepi64_epi32(kAll, _mm512_cvttpd_epu64(_mm512_mul_pd(firstD, inverse)));
    };
    const __m256i quotient[2] = {quotientOf(Low(p)), quotientOf(High(p))};
    // The two halves side by side: 128-bit parts 0, 1 of each.
    const __m512i q = _mm512_maskz_shuffle_i64x2(kAll, _mm512_castsi256_si512(quotient[0]),
                                                 _mm512_castsi256_si512(quotient[1]), 0x44);
    __m512i f = _mm512_sub_epi32(firstLow, _mm512_mullo_epi32(q, p));
    f = _mm512_mask_sub_epi32(f, _mm512_cmpge_epi32_mask(f, p), f, p);

    const __m512i unstruck = _mm512_sub_epi32(r, f);
    __m512i pos = _mm512_add_epi32(unstruck, p);
    const __m512i k = _mm512_add_epi32(firstLow, pos);
    pos = _mm512_mask_add_epi32(pos, _mm512_test_epi32_mask(k, bit), pos, p);
    const __m512i back = _mm512_sub_epi32(zero, _mm512_add_epi32(firstLow, pos));
    const __m512i half0 = _mm512_maskz_srli_epi32(kAll16, _mm512_and_si512(back, seven), 1);
    const __m512i half2 = _mm512_maskz_srli_epi32(kAll16, _mm512_and_si512(_mm512_add_epi32(back, two), seven), 1);
    const __m512i twice = _mm512_add_epi32(p, p);
    const __m512i steps0 = _mm512_and_si512(_mm512_mullo_epi32(p, half0), three);
    const __m512i steps2 = _mm512_and_si512(_mm512_mullo_epi32(p, half2), three);
    const __m512i at0 = _mm512_add_epi32(pos, _mm512_mullo_epi32(twice, steps0));
    const __m512i at2 = _mm512_add_epi32(pos, _mm512_mullo_epi32(twice, steps2));
    _mm512_storeu_si512(out.unstruck + j, unstruck);
    _mm512_storeu_si512(out.at0 + j, at0);
    _mm512_storeu_si512(out.at2 + j, at2);

    const __mmask16 noted = _mm512_mask_cmpge_epi32_mask(live, unstruck, fromV) &
                            _mm512_cmple_epi32_mask(unstruck, spanV) &
                            _mm512_testn_epi32_mask(_mm512_add_epi32(firstLow, unstruck), five);
    const __mmask16 struck =
        _mm512_mask_cmple_epi32_mask(live, _mm512_maskz_min_epu32(kAll16, at0, at2), spanV);
    note |= uint64_t{_cvtmask16_u32(noted)} << j;
    strike |= uint64_t{_cvtmask16_u32(struck)} << j;
  }
  out.note = note;
  out.strike = strike;
}

#else
// Without AVX-512 the form is never chosen.
bool LanesBuilt() { return false; }
void FirstStrikesOfBlock(const uint32_t*, const uint32_t*, uint32_t, uint64_t, uint64_t, uint64_t, FirstStrikes&) {
  __builtin_trap();
}
void FirstStrikesOfNarrowBlock(const uint32_t*, const uint32_t*, uint32_t, uint64_t, uint64_t, uint64_t,
                               NarrowFirstStrikes&) {
  __builtin_trap();
}
#endif

}  // namespace vantrel_kernels_strikes_avx512
