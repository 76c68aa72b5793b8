// SPDX-License-Identifier: GPL-3.0-or-later
// A block's first strikes eight primes to a register, with AVX-512 F, DQ and
// VL enabled (see sieve/CMakeLists.txt): first mod p from a double-precision
// quotient corrected by one, then the class arithmetic of the portable form
// lane by lane, and the masks straight from the comparisons.
#include "first_strikes.h"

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

    // Within one of first / p below 2^52; one step either way corrects it.
    const __m512d inverse = _mm512_div_pd(one, AsDouble(prime32));
    const __m512i quotient = _mm512_cvttpd_epu64(_mm512_mul_pd(firstD, inverse));
    __m512i f = _mm512_sub_epi64(firstV, _mm512_mullo_epi64(quotient, p));
    f = _mm512_mask_add_epi64(f, _mm512_cmplt_epi64_mask(f, zero), f, p);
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

#else
// Without AVX-512 the form is never chosen.
bool LanesBuilt() { return false; }
void FirstStrikesOfBlock(const uint32_t*, const uint32_t*, uint32_t, uint64_t, uint64_t, uint64_t, FirstStrikes&) {
  __builtin_trap();
}
#endif

}  // namespace vantrel_kernels_strikes_avx512
