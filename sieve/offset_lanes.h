// SPDX-License-Identifier: GPL-3.0-or-later
// The per-exponent offsets in vector lanes, 16 primes at a time: compiled for
// AVX2 apart from the rest of the sieve (offset_lanes.cpp) and used only when
// the processor runs it, as the fast path's levels are chosen.
#pragma once

#include <cstddef>
#include <cstdint>

// The lanes' code, like a level of the fast path, defines nothing outside its
// namespace, so that no copy compiled for AVX2 can stand in for the
// baseline's.
namespace vantrel_kernels_offsets_avx2 {

inline constexpr size_t kLanePrimes = 16;

// Whether the lanes were compiled in: false where AVX2 could not be enabled
// (then the functions below must not be called).
bool LanesBuilt();

// 2^e mod p for primes[0..15] into powers[0..15].
void PowersOfTwoLanes(const uint32_t* primes, uint32_t* powers, uint64_t e);

// The batch of `length` exponents (at most 16) for primes[0..15], as
// WorkOutOne in sieve_offsets.cpp does it prime by prime: powers hold 2^e on
// entry and 2^(e + length) after, offsets get exponent e's and rows[j] + at
// exponent e + j's for j >= 1.
void WorkOutLanes(const uint32_t* primes, uint32_t* powers, uint32_t* offsets, uint32_t* const* rows, size_t at,
                  uint32_t length);

}  // namespace vantrel_kernels_offsets_avx2

// The same batches in AVX-512 registers, eight 64-bit lanes each, 64 primes
// at a time (offset_lanes_avx512.cpp, compiled with AVX-512 F).
namespace vantrel_kernels_offsets_avx512 {

inline constexpr size_t kLanePrimes = 64;

// Whether the lanes were compiled in (else the functions below must not be
// called).
bool LanesBuilt();

// 2^e mod p for primes[0..63] into powers[0..63].
void PowersOfTwoLanes(const uint32_t* primes, uint32_t* powers, uint64_t e);

// As vantrel_kernels_offsets_avx2::WorkOutLanes, for primes[0..63].
void WorkOutLanes(const uint32_t* primes, uint32_t* powers, uint32_t* offsets, uint32_t* const* rows, size_t at,
                  uint32_t length);

}  // namespace vantrel_kernels_offsets_avx512
