// SPDX-License-Identifier: GPL-3.0-or-later
// What the per-exponent offsets carry from one exponent to the next: powers
// of two by prime, and offsets already worked out for the exponents ahead.
#pragma once

#include "huge_pages.h"

#include <cstdint>
#include <vector>

// The table is cut into slices; a slice works out the offsets of up to
// `batch` exponents at once (one inversion per prime for all of them) and
// keeps those ahead of the current one in `ahead`.  The slices take their turns
// one exponent apart, so every exponent costs about the same.
struct OffsetCarry {
  int64_t exponent = -1;            // the n whose offsets are in state.offsets; -1: none
  uint32_t batch = 1;               // exponents per batch; `ahead` holds batch - 1 rows
  // Both filled once per process, in huge pages where the kernel offers them.
  // 2^e mod primes[i], e the next exponent of i's slice
  std::vector<uint32_t, vantrel_huge_pages::HugePageAllocator<uint32_t>> powers;
  // row (e mod (batch - 1)): the offsets for exponent e
  std::vector<uint32_t, vantrel_huge_pages::HugePageAllocator<uint32_t>> ahead;
  std::vector<int64_t> sliceReady;  // per slice: the last exponent it has offsets for
};
