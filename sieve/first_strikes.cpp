// SPDX-License-Identifier: GPL-3.0-or-later
// The portable form of a block's first strikes (first_strikes.h): one prime
// after another, but with no branch that depends on the prime.
#include "first_strikes.h"

#include <algorithm>
#include <cstdint>

namespace strikes = vantrel_kernels_strikes_avx512;

// p divides the candidates of the k = r (mod p), r its offset.  It strikes
// them from m + p on, m being the multiple of p at or below first, so the
// first k of a pass is never struck and a candidate equal to a filter prime
// is still tested.  Below m + p the class holds one k at most: m + r.  The
// first even k it strikes is pos = m + p + r or, when that is odd, p higher;
// of pos, pos + 2p, pos + 4p, ... the first with k = c (mod 8) is one of the
// first four, and from there the class is struck every 8p.  The step count s
// solves 2ps = c - pos (mod 8), i.e. s = p (c - pos) / 2 (mod 4), as p is its
// own inverse mod 4.  Below 2^52 first mod p comes from a double-precision
// quotient as in the AVX-512 form: a divide per prime would cost more than
// all the rest.
void FirstStrikesOfBlockPortable(const uint32_t* primes, const uint32_t* offsets, uint32_t count, uint64_t first,
                                 uint64_t span, uint64_t noteFrom, strikes::FirstStrikes& out) {
  const bool exact = first < (uint64_t{1} << 52);
  const double firstD = static_cast<double>(first);
  uint64_t note = 0, strike = 0;
  for (uint32_t j = 0; j < count; ++j) {
    const uint64_t p = primes[j], r = offsets[j];
    int64_t f;
    if (exact) {
      // first / p or one less (its two roundings take it up by less than
      // first * 2^-52 < 1): f in [0, 2p), and one step corrects it.
      const uint64_t q = static_cast<uint64_t>(firstD * (1.0 / static_cast<double>(p)));
      f = static_cast<int64_t>(first - q * p);
      f -= static_cast<int64_t>(p & (0 - static_cast<uint64_t>(f >= static_cast<int64_t>(p))));
    } else {
      f = static_cast<int64_t>(first % p);
    }
    const int64_t unstruck = static_cast<int64_t>(r) - f;
    uint64_t pos = static_cast<uint64_t>(unstruck) + p;
    pos += p & (0 - ((first + pos) & 1));
    const uint64_t back = 0 - (first + pos);
    const uint64_t at0 = pos + 2 * p * ((p * ((back & 7) >> 1)) & 3);
    const uint64_t at2 = pos + 2 * p * ((p * (((back + 2) & 7) >> 1)) & 3);
    out.unstruck[j] = unstruck;
    out.at0[j] = at0;
    out.at2[j] = at2;
    const uint64_t live = r != 0;
    const uint64_t rel = static_cast<uint64_t>(unstruck);
    note |= (live & (unstruck >= 0) & (rel >= noteFrom) & (rel <= span) & (((first + rel) & 5) == 0)) << j;
    strike |= (live & (std::min(at0, at2) <= span)) << j;
  }
  out.note = note;
  out.strike = strike;
}

