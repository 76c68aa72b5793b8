// SPDX-License-Identifier: GPL-3.0-or-later
// The table of the first FilterPrimes odd primes: trial division finds the
// primes below sqrt(L) + 10, and they cross off the odd numbers below L = 30N
// segment by segment.  Every segment starts from a copy of the strikes of 3
// to 13, which repeat every 15015 odd numbers and are over a third of all,
// and is read 64 flags at a time: a process of a farm's short chunk builds
// the table first, and plain byte by byte it cost some 3 % of the chunk.
// A stop signal leaves it unfinished between segments; the driver then
// stops the run.
#include "sieve.h"

#include "invariant.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// The primes whose strikes are copied, and the period of their pattern in
// odd numbers.
constexpr uint32_t kPatternPrimes[] = {3, 5, 7, 11, 13};
constexpr uint64_t kPatternPeriod = 3 * 5 * 7 * 11 * 13;

}  // namespace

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
  // sieved a segment at a time, so that the crossing off stays in the
  // first-level cache (segments of 2^18 in the second took a third longer).
  // The pattern holds 1 where none of 3 to 13 divides 2j + 1, from j = 0 on
  // for a period and a segment more; the other small primes cross off from
  // their squares on.
  const uint64_t flagCount = limit / 2;
  constexpr uint64_t kSegment = uint64_t{1} << 15;
  constexpr uint64_t kGroup = 64;  // flags read at once
  std::unique_ptr<uint8_t[]> odd(new (std::nothrow) uint8_t[kSegment + kGroup]);
  std::unique_ptr<uint8_t[]> pattern(new (std::nothrow) uint8_t[kPatternPeriod + kSegment]);
  if (!odd || !pattern) return "There is not enough memory to allocate a table for the sieve.  Program terminated";
  std::fill(pattern.get(), pattern.get() + kPatternPeriod + kSegment, uint8_t{1});
  for (uint64_t p : kPatternPrimes) {
    for (uint64_t j = (p - 1) / 2; j < kPatternPeriod + kSegment; j += p) pattern[j] = 0;
  }
  std::vector<uint64_t> next;
  size_t crossed = 0;  // small[crossed] is the first prime the pattern leaves out
  while (crossed < small.size() && small[crossed] <= kPatternPrimes[std::size(kPatternPrimes) - 1]) ++crossed;
  for (size_t s = crossed; s < small.size(); ++s) next.push_back((uint64_t{small[s]} * small[s] - 1) / 2);
  uint64_t stored = 0;
  for (uint64_t base = 0; base < flagCount && stored < count; base += kSegment) {
    const uint64_t end = std::min(flagCount, base + kSegment);
    uint8_t* flags = odd.get();  // flags[j - base] for j in [base, end)
    std::memcpy(flags, pattern.get() + base % kPatternPeriod, end - base);
    // Zero flags past the end, for the last group.
    std::memset(flags + (end - base), 0, kGroup);
    if (base == 0) {
      flags[0] = 0;  // 1 is not prime
      for (uint64_t p : kPatternPrimes) flags[(p - 1) / 2] = 1;
    }
    for (size_t s = crossed; s < small.size(); ++s) {
      const uint64_t p = small[s];
      uint64_t j = next[s - crossed];
      // Four strikes a step: one addition for four stores, which the
      // processor can then make two at a time.
      uint8_t* const at = flags - base;
      for (; j + 3 * p < end; j += 4 * p) {
        at[j] = 0;
        at[j + p] = 0;
        at[j + 2 * p] = 0;
        at[j + 3 * p] = 0;
      }
      for (; j < end; j += p) at[j] = 0;
      next[s - crossed] = j;
    }
    // Each flag is 0 or 1, byte i of a word read from eight of them being
    // flag i; the product gathers those bits into the word's top byte,
    // bit i from byte i, with no carries between them.  A group's 64 flags
    // become one mask, so the loop over its primes ends once a group, not
    // once every eight flags, where it mostly guessed wrong.
    for (uint64_t i = 0; i < end - base && stored < count; i += kGroup) {
      uint64_t mask = 0;
      for (uint64_t w = 0; w < kGroup / 8; ++w) {
        uint64_t word;
        std::memcpy(&word, flags + i + 8 * w, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        mask |= ((word * 0x0102040810204080ull) >> 56) << (8 * w);
      }
      for (; mask != 0 && stored < count; mask &= mask - 1) {
        const uint64_t j = base + i + static_cast<uint64_t>(__builtin_ctzll(mask));
        state.primes[stored++] = static_cast<uint32_t>(2 * j + 1);
      }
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
