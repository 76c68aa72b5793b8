// SPDX-License-Identifier: GPL-3.0-or-later
// The windowed sieve over k, the table of small odd filter primes and the
// per-exponent offsets that say which class of k each prime strikes.  The
// sieve only finds survivors: what is tested, printed, written or
// checkpointed is the driver's business (search/).
#pragma once

#include "offset_carry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// k values per sieve window: survivors come out, and a driver commits its
// results, window by window.
inline constexpr uint64_t kWindowSpan = 1000000;

// Windows whose strikes by the largest primes are made at once, a span from
// each multiple of it on (the last span of a pass or of a run is cut short).
inline constexpr uint64_t kBucketSpanWindows = 64;

// A table of one value per filter prime.  The default table's arrays are
// 2 MB each and every process fills them at its start: in huge pages a
// farm's short chunk takes a fault or two for each, not 489.
using FilterArray = std::vector<uint32_t, vantrel_huge_pages::HugePageAllocator<uint32_t>>;

// The filter primes and, index for index, their offsets for one exponent,
// with what ComputeSieveOffsets carries from one exponent to the next.
struct SieveTables {
  FilterArray primes;
  FilterArray offsets;
  OffsetCarry offsetCarry;
  // The most the carry keeps of offsets worked out ahead.  A table cut in
  // parts, each with its own carry, gives each part its share of this.
  uint64_t offsetAheadBytes = uint64_t{32} << 20;
};

// Fills tables.primes with the first count odd primes (3, 5, 7, ...), sieved
// below 30 * count (within 32 bits), and sizes tables.offsets beside it.
// Returns nullptr, or the message of a failed allocation.  Leaves the table
// unfinished when stop is set: the caller then stops.
const char* BuildFilterPrimeTable(SieveTables& tables, uint32_t count, const std::atomic<int>& stop);

// For exponent n >= 1 sets offsets[i] to the smallest c >= 1 with
// c * (2^n - 1) + 1 = 0 mod primes[i], or to 0 when primes[i] divides 2^n - 1
// (then no k makes it divide a candidate and it strikes nothing).  Called for
// n, n + 1, n + 2, ... it carries its powers along and works out the offsets
// of up to 16 exponents per prime at once, none beyond nEnd; any other n
// starts afresh.  Leaves them unfinished when stop is set, like
// BuildFilterPrimeTable.
void ComputeSieveOffsets(SieveTables& tables, int32_t n, int32_t nEnd, const std::atomic<int>& stop);

// Drops what ComputeSieveOffsets carries, as when the table changes.
void ResetSieveOffsets(SieveTables& tables);

// Releases the prime and offset tables at shutdown.
void ReleaseTables(SieveTables& tables);

// For tests and benchmarks only: makes ComputeSieveOffsets work as without
// the vector lanes, in plain groups of primes (true), or in the lanes where
// this processor runs them (false, as at start).  Returns whether the path
// asked for is the one in use.
bool ForcePortableOffsetsForTesting(bool portable);

// For tests and benchmarks only: makes ComputeSieveOffsets leave the AVX-512
// lanes out and work in the AVX2 lanes (true), or take the AVX-512 lanes
// where this processor runs them (false, as at start).  Returns whether the
// lanes asked for are the ones in use.
bool ForceAvx2OffsetsForTesting(bool avx2);

// How the offsets are worked out on this processor, for --version:
// "AVX-512 lanes", "AVX2 lanes" or "scalar".
const char* SieveOffsetsKernelName();

// For tests and benchmarks only: makes the pass copy its presieve pattern and
// scan its windows as without AVX-512 (true), or in AVX-512 where this
// processor runs it (false, as at start); a pass already started keeps its
// form.  Returns whether the form asked for is the one in use.
bool ForcePortableScanForTesting(bool portable);

// How the pass copies and scans its windows on this processor: "AVX-512"
// or "scalar".
const char* SieveScanKernelName();

// For tests and benchmarks only: makes a pass work out its primes' first
// strikes as without AVX-512 (true), or in AVX-512 where this processor runs
// it (false, as at start).  Returns whether the form asked for is the one in
// use.
bool ForcePortableStartForTesting(bool portable);

// 2^n mod p, exactly, for n >= 0 and odd p >= 3.
uint32_t PowTwoMod(int32_t n, uint32_t p);

// The offset for a prime p with g = 2^n mod p: 0 when g = 1, otherwise
// (p - 1) * (g - 1)^-1 mod p.
uint32_t SieveOffset(uint32_t g, uint32_t p);

struct SievePassState;

// The sieve of one pass over the even k from first to last (first even) for
// exponent n, window by window from a given window on.  It strikes each
// filter prime's class in windows of kWindowSpan and hands over the
// survivors with k = 0, 2 (mod 8) in increasing order.  Each survivor comes
// with whether it is canonical: q has no factor among the filter primes (or
// is one).  A prime strikes its class only from its first multiple above the
// pass's first k on, so a few k near the start are handed over although a
// filter prime divides q; they are the ones flagged false.  Started at a
// later window it hands over exactly what a sieve started at window 0 hands
// over there: several threads may each sieve their own runs of windows of
// one pass; given the window to stop before, it strikes nothing ahead for
// the windows after it.  primes and offsets (index for index, the offsets
// for n, as in SieveTables) are read, never written, and must outlive it.
// Throws std::bad_alloc when its memory cannot be had.
class PassSieve {
 public:
  PassSieve(const FilterArray& primes, const FilterArray& offsets, int32_t n, uint64_t first,
            uint64_t last, uint64_t fromWindow = 0, uint64_t toWindow = UINT64_MAX);
  ~PassSieve();
  PassSieve(const PassSieve&) = delete;
  PassSieve& operator=(const PassSieve&) = delete;

  // Windows of the pass: window w holds k from first + w * kWindowSpan on.
  static uint64_t WindowCount(uint64_t first, uint64_t last) {
    return first > last ? 0 : (last - first) / kWindowSpan + 1;
  }

  // Starts over, as a new PassSieve with these arguments would, but with the
  // memory it already has.
  void Restart(const FilterArray& primes, const FilterArray& offsets, int32_t n,
               uint64_t first, uint64_t last, uint64_t fromWindow = 0, uint64_t toWindow = UINT64_MAX);

  // Sieves the next window (the first call: fromWindow); false, with no
  // survivors, once past the pass's last window or at toWindow.
  bool SieveNextWindow();

  uint64_t Window() const { return window_; }  // the window last sieved
  const uint64_t* Survivors() const;
  const bool* Canonical() const;
  size_t SurvivorCount() const;

 private:
  std::unique_ptr<SievePassState> pass_;
  uint64_t first_ = 0, last_ = 0;
  uint64_t window_ = 0;
  uint64_t endWindow_ = 0;  // the window to stop before
  bool started_ = false;
};
