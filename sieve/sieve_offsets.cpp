// SPDX-License-Identifier: GPL-3.0-or-later
// Per-exponent offsets: for each filter prime p the class of k with
// p | k*(2^n - 1) + 1.  Exact integer arithmetic throughout.  Consecutive
// exponents carry 2^n mod p along by doubling, and each prime's inverses come
// in batches over several exponents: one inversion and three products each.
#include "sieve.h"

#include "cpu_levels.h"
#include "offset_lanes.h"
#include "invariant.h"

#include <algorithm>
#include <cstdint>
#include <new>

uint32_t PowTwoMod(int32_t n, uint32_t p) {
  VANTREL_CHECK(n >= 0 && p >= 3);
  uint64_t e = static_cast<uint32_t>(n);
  uint64_t r = 1;
  if (e < 512) {
    // Shifting by up to 31 bits at a time is cheaper than squaring for the
    // exponents a search actually uses.
    while (e >= 31) {
      r = (r << 31) % p;
      e -= 31;
    }
    return static_cast<uint32_t>((r << e) % p);
  }
  uint64_t x = 2 % p;
  while (e != 0) {
    if (e & 1) r = r * x % p;
    e >>= 1;
    if (e != 0) x = x * x % p;
  }
  return static_cast<uint32_t>(r % p);
}

namespace {

// a^-1 mod p for a in [1, p - 1], by the extended Euclidean algorithm.
uint32_t InverseMod(uint32_t a, uint32_t p) {
  uint32_t x = p, y = a;
  int64_t tx = 0, ty = 1;  // invariant: ty * a = y (mod p)
  while (y != 0) {
    uint32_t quotient = x / y;
    uint32_t rest = x - quotient * y;
    int64_t t = tx - static_cast<int64_t>(quotient) * ty;
    x = y;
    y = rest;
    tx = ty;
    ty = t;
  }
  VANTREL_CHECK(x == 1);
  int64_t inverse = tx % static_cast<int64_t>(p);
  if (inverse < 0) inverse += p;
  return static_cast<uint32_t>(inverse);
}

// p^-1 mod 2^32 for odd p: p is its own inverse mod 8, and each Newton step
// doubles the bits that are right.
uint32_t InverseModWord(uint32_t p) {
  uint32_t x = p;
  for (int i = 0; i < 4; ++i) x *= 2 - p * x;
  return x;
}

// a * b / 2^32 mod p for a, b < p < 2^32 (Montgomery's product), pinv = p^-1
// mod 2^32.  t - m p is a multiple of 2^32 by the choice of m, so its high
// halves subtract exactly; the difference lies in (-p, p).
inline uint32_t MontgomeryProduct(uint32_t a, uint32_t b, uint32_t p, uint32_t pinv) {
  const uint64_t t = uint64_t{a} * b;
  const uint32_t m = static_cast<uint32_t>(t) * pinv;
  const uint64_t mp = uint64_t{m} * p;
  const uint32_t high = static_cast<uint32_t>(t >> 32), mHigh = static_cast<uint32_t>(mp >> 32);
  return high - mHigh + (high < mHigh ? p : 0);
}

inline uint32_t DoubleMod(uint32_t g, uint32_t p) {
  const uint64_t d = 2 * uint64_t{g};
  return static_cast<uint32_t>(d >= p ? d - p : d);
}

// The largest table takes seconds; a stop signal is looked at this often.
constexpr size_t kPrimesBetweenStopChecks = 65536;

// Exponents per batch: ahead holds batch - 1 rows of the table, at most
// about tables.offsetAheadBytes of them.
constexpr uint32_t kMaxBatch = 16;

static_assert(kMaxBatch <= 16, "the lanes hold 16 exponents per batch");

namespace lanes = vantrel_kernels_offsets_avx2;
namespace wide = vantrel_kernels_offsets_avx512;
using lanes::kLanePrimes;

bool forcePortable = false;
bool forceAvx2 = false;

// Whether the batches run in the lanes: asked of the processor once.
bool UseLanes() {
  // The lanes are compiled with AVX2 alone, and need the OS to save its state.
  static const bool runs =
      lanes::LanesBuilt() && (ProbeCpuFeatures() & kOffsetLanesNeeds) == kOffsetLanesNeeds;
  return runs && !forcePortable;
}

// Whether they run in the AVX-512 lanes, ahead of the AVX2 ones.
bool UseWideLanes() {
  static const bool runs =
      wide::LanesBuilt() && (ProbeCpuFeatures() & kOffsetLanesAvx512Needs) == kOffsetLanesAvx512Needs;
  return runs && !forcePortable && !forceAvx2;
}

uint32_t BatchFor(size_t count, uint64_t aheadBytes) {
  if (count == 0) return 1;
  return static_cast<uint32_t>(std::clamp<uint64_t>(1 + aheadBytes / (4 * count), 1, kMaxBatch));
}

// The batch for one prime: the products one after another.
void WorkOutOne(uint32_t p, uint32_t* power, uint32_t* offset, uint32_t* const* rows, size_t i, uint32_t length) {
  const uint32_t pinv = InverseModWord(p);
  uint32_t factor[kMaxBatch], prefix[kMaxBatch];
  uint32_t zero = 0;  // bit j: p divides 2^(e + j) - 1, offset 0
  uint32_t g = *power;
  for (uint32_t j = 0; j < length; ++j) {
    // 1 stands in for a factor of 0.
    const uint32_t s = g - 1;
    zero |= uint32_t{s == 0} << j;
    factor[j] = s + (s == 0);
    prefix[j] = j == 0 ? factor[0] : MontgomeryProduct(prefix[j - 1], factor[j], p, pinv);
    g = DoubleMod(g, p);
  }
  *power = g;
  uint32_t inverse = InverseMod(prefix[length - 1], p);
  for (uint32_t j = length - 1; j > 0; --j) {
    const uint32_t own = MontgomeryProduct(inverse, prefix[j - 1], p, pinv);
    inverse = MontgomeryProduct(inverse, factor[j], p, pinv);
    rows[j][i] = (zero >> j) & 1 ? 0 : p - own;
  }
  *offset = zero & 1 ? 0 : p - inverse;
}

// The batch for kGroupPrimes primes side by side, for processors without
// the lanes: each step of the loops below does the same for every prime, so
// that the chains of products, and Euclid's divisions, of different primes
// overlap.  Euclid runs in lockstep to the longest of them; a prime that is
// done steps on with y = 0 unchanged.  The inverses are those of InverseMod.
constexpr size_t kGroupPrimes = 4;

void WorkOutGroup(const uint32_t* primes, uint32_t* powers, uint32_t* offsets, uint32_t* const* rows, size_t at,
                  uint32_t length) {
  constexpr size_t G = kGroupPrimes;
  uint32_t p[G], pinv[G], g[G], zero[G];
  uint32_t factor[kMaxBatch][G], prefix[kMaxBatch][G];
  for (size_t l = 0; l < G; ++l) {
    p[l] = primes[l];
    pinv[l] = InverseModWord(p[l]);
    g[l] = powers[l];
    zero[l] = 0;  // bit j: p divides 2^(e + j) - 1, offset 0
  }
  for (uint32_t j = 0; j < length; ++j) {
    for (size_t l = 0; l < G; ++l) {
      const uint32_t s = g[l] - 1;
      zero[l] |= uint32_t{s == 0} << j;
      factor[j][l] = s + (s == 0);
      prefix[j][l] = j == 0 ? factor[0][l] : MontgomeryProduct(prefix[j - 1][l], factor[j][l], p[l], pinv[l]);
      g[l] = DoubleMod(g[l], p[l]);
    }
  }
  for (size_t l = 0; l < G; ++l) powers[l] = g[l];

  uint32_t x[G], y[G];
  int64_t tx[G], ty[G];  // ty * a = y (mod p), a = prefix[length - 1]
  for (size_t l = 0; l < G; ++l) {
    x[l] = p[l];
    y[l] = prefix[length - 1][l];
    tx[l] = 0;
    ty[l] = 1;
  }
  for (;;) {
    uint32_t live = 0;
    for (size_t l = 0; l < G; ++l) live |= y[l];
    if (live == 0) break;
    for (size_t l = 0; l < G; ++l) {
      const bool done = y[l] == 0;
      const uint32_t quotient = x[l] / (y[l] | done);
      const uint32_t rest = x[l] - quotient * y[l];
      const int64_t t = tx[l] - static_cast<int64_t>(quotient) * ty[l];
      x[l] = done ? x[l] : y[l];
      y[l] = done ? 0 : rest;
      tx[l] = done ? tx[l] : ty[l];
      ty[l] = done ? ty[l] : t;
    }
  }
  uint32_t inverse[G];
  for (size_t l = 0; l < G; ++l) {
    VANTREL_CHECK(x[l] == 1);
    int64_t r = tx[l] % static_cast<int64_t>(p[l]);
    if (r < 0) r += p[l];
    inverse[l] = static_cast<uint32_t>(r);
  }

  for (uint32_t j = length - 1; j > 0; --j) {
    for (size_t l = 0; l < G; ++l) {
      const uint32_t own = MontgomeryProduct(inverse[l], prefix[j - 1][l], p[l], pinv[l]);
      inverse[l] = MontgomeryProduct(inverse[l], factor[j][l], p[l], pinv[l]);
      rows[j][at + l] = (zero[l] >> j) & 1 ? 0 : p[l] - own;
    }
  }
  for (size_t l = 0; l < G; ++l) offsets[l] = zero[l] & 1 ? 0 : p[l] - inverse[l];
}

// Works out the offsets of exponents e, e + 1, ..., e + length - 1 for the
// primes [from, to): the first into state.offsets, the others into their
// rows ahead.  powers[i] holds 2^e mod p on entry and 2^(e + length) after.
// The prefix products run in Montgomery form, and its factors of 2^32 cancel
// on the way back: what comes out are the plain inverses of 2^x - 1.
// Returns false, the batch unfinished, when a stop signal has come.
bool WorkOutBatch(SieveTables& state, size_t from, size_t to, int64_t e, uint32_t length,
                  const std::atomic<int>& stop) {
  OffsetCarry& carry = state.offsetCarry;
  const uint32_t* primes = state.primes.data();
  uint32_t* powers = carry.powers.data();
  uint32_t* offsets = state.offsets.data();
  const size_t count = state.primes.size();
  uint32_t* rows[kMaxBatch] = {};
  for (uint32_t j = 1; j < length; ++j) {
    rows[j] = carry.ahead.data() + static_cast<uint64_t>((e + j) % (carry.batch - 1)) * count;
  }
  for (size_t stretch = from; stretch < to; stretch += kPrimesBetweenStopChecks) {
    const size_t end = std::min(to, stretch + kPrimesBetweenStopChecks);
    size_t i = stretch;
    if (UseWideLanes()) {
      for (; i + wide::kLanePrimes <= end; i += wide::kLanePrimes) {
        wide::WorkOutLanes(primes + i, powers + i, offsets + i, rows, i, length);
      }
    }
    if (UseLanes()) {
      for (; i + kLanePrimes <= end; i += kLanePrimes) {
        lanes::WorkOutLanes(primes + i, powers + i, offsets + i, rows, i, length);
      }
    }
    for (; i + kGroupPrimes <= end; i += kGroupPrimes) {
      WorkOutGroup(primes + i, powers + i, offsets + i, rows, i, length);
    }
    for (; i < end; ++i) WorkOutOne(primes[i], powers + i, offsets + i, rows, i, length);
    if (stop) return false;
  }
  return true;
}

// Starts the carry afresh at exponent e: fresh powers, and slice s works out
// s + 1 exponents, so that from here on the slices take turns.
void RestartCarry(SieveTables& state, int64_t e, int64_t last, const std::atomic<int>& stop) {
  OffsetCarry& carry = state.offsetCarry;
  const size_t count = state.primes.size();
  // A range of fewer exponents than a batch needs no rows beyond its end:
  // a run of one exponent keeps none (some 30 MB with the default table).
  carry.batch = std::min<uint32_t>(BatchFor(count, state.offsetAheadBytes), static_cast<uint32_t>(last - e + 1));
  carry.powers.resize(count);
  size_t i = 0;
  if (UseWideLanes()) {
    for (; i + wide::kLanePrimes <= count; i += wide::kLanePrimes) {
      wide::PowersOfTwoLanes(state.primes.data() + i, carry.powers.data() + i, static_cast<uint64_t>(e));
    }
  }
  if (UseLanes()) {
    for (; i + kLanePrimes <= count; i += kLanePrimes) {
      lanes::PowersOfTwoLanes(state.primes.data() + i, carry.powers.data() + i, static_cast<uint64_t>(e));
    }
  }
  for (; i < count; ++i) carry.powers[i] = PowTwoMod(static_cast<int32_t>(e), state.primes[i]);
  if (stop) return;
  carry.ahead.resize(static_cast<size_t>(carry.batch - 1) * count);
  carry.sliceReady.assign(carry.batch, e - 1);
  for (uint32_t s = 0; s < carry.batch; ++s) {
    const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(s + 1, last - e + 1));
    if (!WorkOutBatch(state, count * s / carry.batch, count * (s + 1) / carry.batch, e, length, stop)) return;
    carry.sliceReady[s] = e + length - 1;
  }
  carry.exponent = e;
}

}  // namespace

void ComputeSieveOffsets(SieveTables& state, int32_t n, int32_t nEnd, const std::atomic<int>& stop) {
  OffsetCarry& carry = state.offsetCarry;
  const size_t count = state.primes.size();
  state.offsets.resize(count);
  const int64_t e = n;
  // Work ahead no further than the range's last exponent.
  const int64_t last = std::max<int64_t>(e, std::min<int64_t>(nEnd, e + kMaxBatch - 1));
  const bool carried = carry.exponent >= 0 && e == carry.exponent + 1 && carry.powers.size() == count;
  // Until they are finished the offsets carry nothing: a stop leaves them so.
  carry.exponent = -1;
  if (!carried) {
    RestartCarry(state, e, last, stop);
    return;
  }
  for (uint32_t s = 0; s < carry.batch; ++s) {
    const size_t from = count * s / carry.batch, to = count * (s + 1) / carry.batch;
    if (carry.sliceReady[s] >= e && carry.batch > 1) {
      const uint32_t* row = carry.ahead.data() + static_cast<uint64_t>(e % (carry.batch - 1)) * count;
      std::copy(row + from, row + to, state.offsets.data() + from);
    } else {
      const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(carry.batch, last - e + 1));
      if (!WorkOutBatch(state, from, to, e, length, stop)) return;
      carry.sliceReady[s] = e + length - 1;
    }
  }
  carry.exponent = e;
}

void ResetSieveOffsets(SieveTables& state) { state.offsetCarry = OffsetCarry{}; }

const char* SieveOffsetsKernelName() { return UseWideLanes() ? "AVX-512 lanes" : UseLanes() ? "AVX2 lanes" : "scalar"; }

bool ForcePortableOffsetsForTesting(bool portable) {
  forcePortable = portable;
  return portable || UseLanes();
}

bool ForceAvx2OffsetsForTesting(bool avx2) {
  forceAvx2 = avx2;
  return UseLanes() && UseWideLanes() != avx2;
}

uint32_t SieveOffset(uint32_t g, uint32_t p) {
  if (g == 1) return 0;
  // The offset is -s^-1 mod p, s = g - 1 in [1, p - 2]: the smallest c >= 1
  // with c * s = p - 1 (mod p).
  return p - InverseMod(g - 1, p);
}
