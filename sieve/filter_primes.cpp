// SPDX-License-Identifier: GPL-3.0-or-later
// The table of the first FilterPrimes odd primes: trial division finds the
// primes below sqrt(L) + 10, and they cross off the odd numbers below L = 30N
// segment by segment.  A stop signal leaves it unfinished between segments;
// the driver then stops the run.
#include "sieve.h"

#include "invariant.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

const char* BuildFilterPrimeTable(SieveTables& state, uint32_t filterPrimes, const std::atomic<int>& stop) {
  const uint64_t count = filterPrimes;
  // The loader keeps 30 * FilterPrimes within 32 bits.
  const uint64_t limit = 30 * count;
  VANTREL_CHECK(limit <= UINT32_MAX);
  const uint64_t bound = static_cast<uint64_t>(std::sqrt(static_cast<double>(limit))) + 10;

  std::vector<uint32_t> small{3};
  for (uint64_t j = 5; j < bound; j += 2) {
    for (uint32_t p : small) {
      if (uint64_t{p} * p > j) {
        small.push_back(static_cast<uint32_t>(j));
        break;
      }
      if (j % p == 0) break;
    }
  }

  ResetSieveOffsets(state);
  try {
    state.primes.assign(count, 0);
    state.offsets.assign(count, 0);
  } catch (const std::bad_alloc&) {
    return "There is not enough memory to allocate table of primes.  Program terminated";
  }

  // Byte j stands for the odd number 2j + 1; the odd numbers below L are
  // sieved a segment at a time, so that the crossing off stays in cache.
  // Each small prime crosses off from its square on.
  const uint64_t flagCount = limit / 2;
  constexpr uint64_t kSegment = uint64_t{1} << 18;
  std::unique_ptr<uint8_t[]> odd(new (std::nothrow) uint8_t[kSegment]);
  if (!odd) return "There is not enough memory to allocate a table for the sieve.  Program terminated";
  std::vector<uint64_t> next;
  for (uint64_t p : small) next.push_back((p * p - 1) / 2);
  uint64_t stored = 0;
  for (uint64_t base = 0; base < flagCount && stored < count; base += kSegment) {
    const uint64_t end = std::min(flagCount, base + kSegment);
    uint8_t* flags = odd.get();  // flags[j - base] for j in [base, end)
    std::fill(flags, flags + (end - base), uint8_t{1});
    for (size_t s = 0; s < small.size(); ++s) {
      const uint64_t p = small[s];
      uint64_t j = next[s];
      for (; j < end; j += p) flags[j - base] = 0;
      next[s] = j;
    }
    for (uint64_t j = std::max<uint64_t>(base, 1); j < end && stored < count; ++j) {
      if (flags[j - base]) state.primes[stored++] = static_cast<uint32_t>(2 * j + 1);
    }
    // The largest table takes seconds; a segment takes well under one.
    if (stop) return nullptr;
  }
  // Below 30N there are always at least N odd primes.
  VANTREL_CHECK(stored == count);
  return nullptr;
}

void ReleaseTables(SieveTables& state) {
  state.primes = {};
  state.offsets = {};
  ResetSieveOffsets(state);
}
