// SPDX-License-Identifier: GPL-3.0-or-later
// A pass's first strikes worked out for a block of filter primes at once,
// with no branch per prime: most primes of a short pass strike nothing in
// it, and a block's masks say which few the set-up must look at.  The
// portable form is in first_strikes.cpp; the AVX-512 form is compiled apart
// (first_strikes_avx512.cpp) and used only where kFirstStrikesAvx512Needs
// in cpu_levels.h runs.
#pragma once

#include <cstdint>

// Like the other pieces compiled apart, this code defines nothing outside its
// namespace, so that no copy compiled for AVX-512 can stand in for the
// baseline's.
namespace vantrel_kernels_strikes_avx512 {

inline constexpr uint32_t kBlockPrimes = 64;

// For prime j of a block (p = primes[j], r = offsets[j], f = first mod p),
// all relative to the pass's first k (even):
//   unstruck[j] = r - f, the class member m + r below p's first strike,
//     m = first - f the multiple of p at or below first;
//   at0[j], at2[j] = p's first strikes with k = 0 and 2 (mod 8), from
//     m + p + r on (p higher when that is odd), each under 9p;
//   bit j of note: r != 0, unstruck[j] in [noteFrom, span] and
//     ((first + unstruck[j]) & 5) == 0;
//   bit j of strike: r != 0 and min(at0[j], at2[j]) <= span.
// Lanes with r = 0 get no bit; their other values are unspecified.
template <class Signed, class Unsigned>
struct BlockStrikes {
  Signed unstruck[kBlockPrimes];
  Unsigned at0[kBlockPrimes];
  Unsigned at2[kBlockPrimes];
  uint64_t note = 0;
  uint64_t strike = 0;
};
using FirstStrikes = BlockStrikes<int64_t, uint64_t>;
// For a block of primes below 2^27, whose values all fit 32 bits: kept at
// that width, a block's values take half the stores.
using NarrowFirstStrikes = BlockStrikes<int32_t, uint32_t>;

// Whether the AVX-512 forms were compiled in: false where AVX-512 could not
// be enabled (then the functions below must not be called).
bool LanesBuilt();

// The block of count <= kBlockPrimes primes (odd, below 2^32) and their
// offsets (below p), for an even first below 2^52 and span = last - first.
void FirstStrikesOfBlock(const uint32_t* primes, const uint32_t* offsets, uint32_t count, uint64_t first,
                         uint64_t span, uint64_t noteFrom, FirstStrikes& out);

// The same for primes below 2^27, sixteen to a register, into 32-bit values.
void FirstStrikesOfNarrowBlock(const uint32_t* primes, const uint32_t* offsets, uint32_t count, uint64_t first,
                               uint64_t span, uint64_t noteFrom, NarrowFirstStrikes& out);

}  // namespace vantrel_kernels_strikes_avx512

// The portable form of the same, for any even first (the values then taken
// modulo 2^64 as the pass takes them).
void FirstStrikesOfBlockPortable(const uint32_t* primes, const uint32_t* offsets, uint32_t count, uint64_t first,
                                 uint64_t span, uint64_t noteFrom,
                                 vantrel_kernels_strikes_avx512::FirstStrikes& out);
