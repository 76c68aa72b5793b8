// The table of the first FilterPrimes odd primes: trial division finds the
// primes below sqrt(L) + 10, and they cross off the odd numbers below L = 30N.
#include "sieve.h"

#include "search_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace {

// The largest table takes many seconds to build; a stop signal is looked at
// after every this many flags, well under a second apart.  The table is left
// unfinished then, and the driver stops the run.
constexpr uint64_t kFlagsBetweenStopChecks = uint64_t{1} << 24;

}  // namespace

void BuildFilterPrimeTable(SearchState& state) {
  const uint64_t count = static_cast<uint32_t>(state.FilterPrimes);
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

  // Byte i stands for the odd number 2i + 1.
  const uint64_t flagCount = limit / 2;
  std::unique_ptr<uint8_t[]> odd(new (std::nothrow) uint8_t[flagCount > 0 ? flagCount : 1]);
  if (!odd) StopRun("There is not enough memory to allocate a table for the sieve.  Program terminated");
  for (uint64_t from = 0; from < flagCount; from += kFlagsBetweenStopChecks) {
    std::fill(odd.get() + from, odd.get() + std::min(flagCount, from + kFlagsBetweenStopChecks), uint8_t{1});
    if (gStopSignal) return;
  }
  for (uint64_t p : small) {
    if (3 * p >= limit) continue;
    uint64_t i = (3 * p - 1) / 2;
    for (uint64_t stretch = kFlagsBetweenStopChecks; i < flagCount; stretch += kFlagsBetweenStopChecks) {
      const uint64_t end = std::min(flagCount, stretch);
      for (; i < end; i += p) odd[i] = 0;
      if (gStopSignal) return;
    }
  }

  try {
    state.primes.assign(count, 0);
    state.offsets.assign(count, 0);
  } catch (const std::bad_alloc&) {
    StopRun("There is not enough memory to allocate table of primes.  Program terminated");
  }
  uint64_t stored = 0;
  for (uint64_t i = 1; i < flagCount && stored < count; ++i) {
    if (odd[i]) state.primes[stored++] = static_cast<uint32_t>(2 * i + 1);
    if ((i & (kFlagsBetweenStopChecks - 1)) == 0 && gStopSignal) return;
  }
  // Below 30N there are always at least N odd primes.
  VANTREL_CHECK(stored == count);
}

void ReleaseTables(SearchState& state) {
  state.primes = {};
  state.offsets = {};
}
