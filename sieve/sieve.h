// SPDX-License-Identifier: GPL-3.0-or-later
// The windowed sieve over k, the table of small odd filter primes and the
// per-exponent offsets that say which class of k each prime strikes.
#pragma once

#include <cstdint>
#include <functional>

struct SearchState;

// k values per sieve window: survivors are tested and checkpoints considered
// window by window.
inline constexpr uint64_t kWindowSpan = 1000000;

// Fills state.primes with the first FilterPrimes odd primes (3, 5, 7, ...),
// sieved below 30 * FilterPrimes, and sizes state.offsets beside it.  Leaves
// the table unfinished when gStopSignal is set: the caller then stops.
void BuildFilterPrimeTable(SearchState& state);

// For exponent n >= 1 sets offsets[i] to the smallest c >= 1 with
// c * (2^n - 1) + 1 = 0 mod primes[i], or to 0 when primes[i] divides 2^n - 1
// (then no k makes it divide a candidate and it strikes nothing).  Called for
// n, n + 1, n + 2, ... it carries its powers along and works out the offsets
// of up to 16 exponents per prime at once, none beyond state.nEnd; any other
// n starts afresh.  Leaves them unfinished when gStopSignal is set, like
// BuildFilterPrimeTable.
void ComputeSieveOffsets(SearchState& state, int32_t n);

// Drops what ComputeSieveOffsets carries, as when the table changes.
void ResetSieveOffsets(SearchState& state);

// For tests and benchmarks only: makes ComputeSieveOffsets work as without
// the vector lanes, in plain groups of primes (true), or in the lanes where
// this processor runs them (false, as at start).  Returns whether the path
// asked for is the one in use.
bool ForcePortableOffsetsForTesting(bool portable);

// How the offsets are worked out on this processor, for --version:
// "AVX2 lanes" or "scalar".
const char* SieveOffsetsKernelName();

// For tests and benchmarks only: makes the pass copy its presieve pattern and
// scan its windows as without AVX-512 (true), or in AVX-512 where this
// processor runs it (false, as at start); a pass already started keeps its
// form.  Returns whether the form asked for is the one in use.
bool ForcePortableScanForTesting(bool portable);

// How the pass copies and scans its windows on this processor: "AVX-512"
// or "scalar".
const char* SieveScanKernelName();

// 2^n mod p, exactly, for n >= 0 and odd p >= 3.
uint32_t PowTwoMod(int32_t n, uint32_t p);

// The offset for a prime p with g = 2^n mod p: 0 when g = 1, otherwise
// (p - 1) * (g - 1)^-1 mod p.
uint32_t SieveOffset(uint32_t g, uint32_t p);

// One pass over the even k from first to last (first even): strikes each
// filter prime's class in windows of kWindowSpan, hands every survivor with
// k = 0, 2 (mod 8) to TestCandidates in increasing order, and checkpoints after
// a window once state.checkpointSeconds of processor time have passed.
// Each survivor comes with whether it is canonical: q has no factor among the
// filter primes (or is one).  A prime strikes its class only from its first
// multiple above first on, so a few k near the start are tested although a
// filter prime divides q; they are the ones flagged false.
void RunWindowSieve(SearchState& state, uint64_t first, uint64_t last);

// The same pass for n = state.nCurrent without the test and the checkpoints:
// visit receives every window's survivors and their canonical flags.
void SieveSurvivors(const SearchState& state, uint64_t first, uint64_t last,
                    const std::function<void(const uint64_t* k, const bool* canonical, size_t count)>& visit);

// Releases the prime and offset tables at shutdown.
void ReleaseTables(SearchState& state);
