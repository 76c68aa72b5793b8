// SPDX-License-Identifier: GPL-3.0-or-later
// The presieve copy and the survivor scan with AVX-512 F, BW and VBMI2
// enabled (see sieve/CMakeLists.txt): the patterns are shifted into place
// and ANDed eight words at a time, and a flag word's set bits are compressed
// into a list of their indices in one instruction, where the portable scan
// takes them one by one.  sieve.cpp calls these only once the processor is
// known to run them.
#include "sieve_avx512.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VBMI2__) && defined(__POPCNT__)
#include <immintrin.h>
#define VANTREL_SIEVE_AVX512 1
#endif

namespace vantrel_kernels_sieve_avx512 {

#if defined(VANTREL_SIEVE_AVX512)
bool LanesBuilt() { return true; }

namespace {

// The shifts and the widening through their zero-masking forms with every
// lane kept: GCC 12's unmasked forms start from an undefined vector, which
// -Wmaybe-uninitialized reports.
constexpr __mmask8 kAll = 0xff;
inline __m512i TimesTwo(__m512i a) { return _mm512_maskz_slli_epi64(kAll, a, 1); }
inline __m512i TimesFour(__m512i a) { return _mm512_maskz_slli_epi64(kAll, a, 2); }
inline __m512i Widen(__m128i bytes) { return _mm512_maskz_cvtepu8_epi64(kAll, bytes); }
inline __m128i LowLane(__m512i a) { return _mm512_maskz_extracti32x4_epi32(kAll, a, 0); }
inline __m512i Word(__m512i a, uint32_t at) { return _mm512_maskz_permutexvar_epi64(kAll, _mm512_set1_epi64(at), a); }

}  // namespace

void CopyAndShifted(const uint64_t* const* from, const uint32_t* shift, uint32_t count, uint64_t* to,
                    uint32_t words) {
  // A pattern's word at i + 1 above its word at i, shifted right as one
  // 128-bit word: VBMI2's funnel shift, which leaves shift 0 as it is.
  auto shifted = [&](uint32_t g, uint32_t i, __mmask8 lanes) {
    const __m512i low = _mm512_maskz_loadu_epi64(lanes, from[g] + i);
    const __m512i high = _mm512_maskz_loadu_epi64(lanes, from[g] + i + 1);
    return _mm512_maskz_shrdv_epi64(kAll, low, high, _mm512_set1_epi64(shift[g]));
  };
  uint32_t i = 0;
  for (; i + 8 <= words; i += 8) {
    __m512i all = shifted(0, i, kAll);
    for (uint32_t g = 1; g < count; ++g) all = _mm512_and_si512(all, shifted(g, i, kAll));
    _mm512_storeu_si512(to + i, all);
  }
  // The last words through masks: lanes beyond words are neither read nor written.
  if (i < words) {
    const __mmask8 rest = static_cast<__mmask8>((1u << (words - i)) - 1);
    __m512i all = shifted(0, i, rest);
    for (uint32_t g = 1; g < count; ++g) all = _mm512_and_si512(all, shifted(g, i, rest));
    _mm512_mask_storeu_epi64(to + i, rest, all);
  }
}

size_t ScanFlags(const uint64_t* flags, const uint64_t* notCanonical, uint32_t start, uint32_t end,
                 uint64_t aligned, uint64_t* k, bool* canonical) {
  if (start >= end) return 0;
  alignas(64) static constexpr uint8_t kIota[64] = {
      0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
      22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
      44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
  const __m512i iota = _mm512_load_si512(kIota);
  const __m512i one = _mm512_set1_epi8(1);
  const __m512i oddLane = _mm512_set1_epi64(1);
  const uint32_t firstWord = start >> 6, lastWord = (end - 1) >> 6;
  size_t count = 0;
  for (uint32_t i = firstWord; i <= lastWord; ++i) {
    uint64_t word = flags[i];
    if (i == firstWord) word &= ~uint64_t{0} << (start & 63);
    if (i == lastWord && (end & 63) != 0) word &= (uint64_t{1} << (end & 63)) - 1;
    if (word == 0) continue;
    const uint32_t found = static_cast<uint32_t>(_mm_popcnt_u64(word));
    const __mmask64 taken = _cvtu64_mask64(~uint64_t{0} >> (64 - found));
    // Bytes: the indices of the set bits, and their canonical flags, in order.
    const __m512i index = _mm512_maskz_compress_epi8(_cvtu64_mask64(word), iota);
    const __m512i own = _mm512_maskz_mov_epi8(_cvtu64_mask64(~notCanonical[i]), one);
    _mm512_mask_storeu_epi8(canonical + count, taken, _mm512_maskz_compress_epi8(_cvtu64_mask64(word), own));
    // Flag j of the word is k = base + 4j - 2(j & 1); 64 flags span 256 k.
    const __m512i base = _mm512_set1_epi64(static_cast<long long>(aligned + 256 * uint64_t{i}));
    // Eight indices at a time, each group moved to the low lane in the
    // register: a store and a reload would stall on store forwarding.
    for (uint32_t m = 0; m < found; m += 8) {
      const __m512i j = Widen(LowLane(m == 0 ? index : Word(index, m / 8)));
      const __m512i value = _mm512_sub_epi64(_mm512_add_epi64(base, TimesFour(j)), TimesTwo(_mm512_and_si512(j, oddLane)));
      const __mmask8 lanes = static_cast<__mmask8>(found - m >= 8 ? 0xff : (1u << (found - m)) - 1);
      _mm512_mask_storeu_epi64(k + count + m, lanes, value);
    }
    count += found;
  }
  return count;
}

#else
// Without AVX-512 the forms are never chosen.
bool LanesBuilt() { return false; }
void CopyAndShifted(const uint64_t* const*, const uint32_t*, uint32_t, uint64_t*, uint32_t) { __builtin_trap(); }
size_t ScanFlags(const uint64_t*, const uint64_t*, uint32_t, uint32_t, uint64_t, uint64_t*, bool*) {
  __builtin_trap();
}
#endif

}  // namespace vantrel_kernels_sieve_avx512
