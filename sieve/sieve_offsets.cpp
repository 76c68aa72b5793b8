// Per-exponent offsets: for each filter prime p the class of k with
// p | k*(2^n - 1) + 1.  Exact integer arithmetic throughout.  Consecutive
// exponents carry 2^n mod p along by doubling, and each prime's inverses come
// in batches over several exponents: one inversion and three products each.
#include "sieve.h"

#include "search_state.h"

#include <algorithm>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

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
// about 32 MB of them.
constexpr uint32_t kMaxBatch = 16;
constexpr uint64_t kAheadBytes = uint64_t{32} << 20;

uint32_t BatchFor(size_t count) {
  if (count == 0) return 1;
  return static_cast<uint32_t>(std::clamp<uint64_t>(1 + kAheadBytes / (4 * count), 1, kMaxBatch));
}

#if defined(__AVX2__)
// The same batch for 16 primes at once: four vectors of four 64-bit lanes,
// each lane a prime, worked side by side so that their chains of products
// overlap.  The inversion is Fermat's, x^(p - 2), in Montgomery form; it has
// no branch, so every lane follows the same steps.
constexpr int kVectors = 4;
constexpr size_t kLanePrimes = 4 * kVectors;

struct Lanes {
  __m256i v[kVectors];
};

// Montgomery's product lane by lane, as MontgomeryProduct: only the low 32
// bits of a and b are read, and the result lies in [0, p).
inline __m256i ProductLanes(__m256i a, __m256i b, __m256i p, __m256i pinv) {
  const __m256i t = _mm256_mul_epu32(a, b);
  const __m256i m = _mm256_mul_epu32(t, pinv);
  const __m256i mp = _mm256_mul_epu32(m, p);
  const __m256i high = _mm256_srli_epi64(t, 32), mHigh = _mm256_srli_epi64(mp, 32);
  const __m256i r = _mm256_sub_epi64(high, mHigh);
  return _mm256_add_epi64(r, _mm256_and_si256(_mm256_cmpgt_epi64(mHigh, high), p));
}

inline __m256i LoadLanes(const uint32_t* from) {
  return _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}

inline void StoreLanes(uint32_t* to, __m256i v) {
  const __m256i low = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(low));
}

// The primes, p^-1 mod 2^32 (as InverseModWord) and 2^32 mod p, which is 1
// in Montgomery form.
void SetUpLanes(const uint32_t* primes, Lanes& p, Lanes& pinv, Lanes& unit) {
  const __m256i two = _mm256_set1_epi64x(2);
  for (int v = 0; v < kVectors; ++v) {
    p.v[v] = LoadLanes(primes + 4 * v);
    pinv.v[v] = p.v[v];
    uint32_t r[4];
    for (int l = 0; l < 4; ++l) r[l] = static_cast<uint32_t>((uint64_t{1} << 32) % primes[4 * v + l]);
    unit.v[v] = _mm256_setr_epi64x(r[0], r[1], r[2], r[3]);
  }
  for (int step = 0; step < 4; ++step) {
    for (int v = 0; v < kVectors; ++v) {
      pinv.v[v] = _mm256_mul_epu32(pinv.v[v], _mm256_sub_epi64(two, _mm256_mul_epu32(p.v[v], pinv.v[v])));
    }
  }
}

// x + x mod p lane by lane, for x < p.
inline __m256i DoubleLanes(__m256i x, __m256i p) {
  const __m256i d = _mm256_add_epi64(x, x);
  return _mm256_sub_epi64(d, _mm256_andnot_si256(_mm256_cmpgt_epi64(p, d), p));
}

// 2^e mod p for 16 primes: squarings and doublings from e's top bit down, in
// Montgomery form, where doubling a number doubles its form.
void PowersOfTwoLanes(const uint32_t* primes, uint32_t* powers, uint64_t e) {
  Lanes p, pinv, y;
  SetUpLanes(primes, p, pinv, y);
  for (int bit = 63 - __builtin_clzll(e | 1); bit >= 0; --bit) {
    const bool set = (e >> bit) & 1;
    for (int v = 0; v < kVectors; ++v) {
      y.v[v] = ProductLanes(y.v[v], y.v[v], p.v[v], pinv.v[v]);
      if (set) y.v[v] = DoubleLanes(y.v[v], p.v[v]);
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    StoreLanes(powers + 4 * v, ProductLanes(y.v[v], _mm256_set1_epi64x(1), p.v[v], pinv.v[v]));
  }
}

void WorkOutLanes(const uint32_t* primes, uint32_t* powers, uint32_t* offsets, uint32_t* const* rows, size_t at,
                  uint32_t length) {
  const __m256i one = _mm256_set1_epi64x(1), two = _mm256_set1_epi64x(2);
  Lanes p, pinv, g, unit, power;
  SetUpLanes(primes, p, pinv, unit);
  for (int v = 0; v < kVectors; ++v) {
    g.v[v] = LoadLanes(powers + 4 * v);
    power.v[v] = _mm256_sub_epi64(p.v[v], two);
  }

  Lanes factor[kMaxBatch], prefix[kMaxBatch], zero[kMaxBatch];
  for (uint32_t j = 0; j < length; ++j) {
    for (int v = 0; v < kVectors; ++v) {
      const __m256i s = _mm256_sub_epi64(g.v[v], one);
      zero[j].v[v] = _mm256_cmpeq_epi64(s, _mm256_setzero_si256());
      factor[j].v[v] = _mm256_add_epi64(s, _mm256_and_si256(zero[j].v[v], one));
      prefix[j].v[v] = j == 0 ? factor[0].v[v] : ProductLanes(prefix[j - 1].v[v], factor[j].v[v], p.v[v], pinv.v[v]);
      g.v[v] = DoubleLanes(g.v[v], p.v[v]);
    }
  }
  for (int v = 0; v < kVectors; ++v) StoreLanes(powers + 4 * v, g.v[v]);

  // x = prefix in Montgomery form stands for x / 2^32, whose power p - 2 is
  // 2^32 / x, that is 2^64 / x as it stands; two products by 1 leave 1 / x.
  Lanes inverse = unit;
  const Lanes& x = prefix[length - 1];
  for (int bit = 31; bit >= 0; --bit) {
    for (int v = 0; v < kVectors; ++v) {
      const __m256i square = ProductLanes(inverse.v[v], inverse.v[v], p.v[v], pinv.v[v]);
      const __m256i times = ProductLanes(square, x.v[v], p.v[v], pinv.v[v]);
      const __m256i set = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_srli_epi64(power.v[v], bit), one), one);
      inverse.v[v] = _mm256_blendv_epi8(square, times, set);
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    inverse.v[v] = ProductLanes(ProductLanes(inverse.v[v], one, p.v[v], pinv.v[v]), one, p.v[v], pinv.v[v]);
  }

  for (uint32_t j = length - 1; j > 0; --j) {
    for (int v = 0; v < kVectors; ++v) {
      const __m256i own = ProductLanes(inverse.v[v], prefix[j - 1].v[v], p.v[v], pinv.v[v]);
      inverse.v[v] = ProductLanes(inverse.v[v], factor[j].v[v], p.v[v], pinv.v[v]);
      StoreLanes(rows[j] + at + 4 * v, _mm256_andnot_si256(zero[j].v[v], _mm256_sub_epi64(p.v[v], own)));
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    StoreLanes(offsets + 4 * v, _mm256_andnot_si256(zero[0].v[v], _mm256_sub_epi64(p.v[v], inverse.v[v])));
  }
}
#endif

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

// Works out the offsets of exponents e, e + 1, ..., e + length - 1 for the
// primes [from, to): the first into state.offsets, the others into their
// rows ahead.  powers[i] holds 2^e mod p on entry and 2^(e + length) after.
// The prefix products run in Montgomery form, and its factors of 2^32 cancel
// on the way back: what comes out are the plain inverses of 2^x - 1.
// Returns false, the batch unfinished, when a stop signal has come.
bool WorkOutBatch(SearchState& state, size_t from, size_t to, int64_t e, uint32_t length) {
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
#if defined(__AVX2__)
    for (; i + kLanePrimes <= end; i += kLanePrimes) WorkOutLanes(primes + i, powers + i, offsets + i, rows, i, length);
#endif
    for (; i < end; ++i) WorkOutOne(primes[i], powers + i, offsets + i, rows, i, length);
    if (gStopSignal) return false;
  }
  return true;
}

// Starts the carry afresh at exponent e: fresh powers, and slice s works out
// s + 1 exponents, so that from here on the slices take turns.
void RestartCarry(SearchState& state, int64_t e, int64_t last) {
  OffsetCarry& carry = state.offsetCarry;
  const size_t count = state.primes.size();
  carry.batch = BatchFor(count);
  carry.powers.resize(count);
  size_t i = 0;
#if defined(__AVX2__)
  for (; i + kLanePrimes <= count; i += kLanePrimes) {
    PowersOfTwoLanes(state.primes.data() + i, carry.powers.data() + i, static_cast<uint64_t>(e));
  }
#endif
  for (; i < count; ++i) carry.powers[i] = PowTwoMod(static_cast<int32_t>(e), state.primes[i]);
  if (gStopSignal) return;
  carry.ahead.resize(static_cast<size_t>(carry.batch - 1) * count);
  carry.sliceReady.assign(carry.batch, e - 1);
  for (uint32_t s = 0; s < carry.batch; ++s) {
    const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(s + 1, last - e + 1));
    if (!WorkOutBatch(state, count * s / carry.batch, count * (s + 1) / carry.batch, e, length)) return;
    carry.sliceReady[s] = e + length - 1;
  }
  carry.exponent = e;
}

}  // namespace

void ComputeSieveOffsets(SearchState& state, int32_t n) {
  OffsetCarry& carry = state.offsetCarry;
  const size_t count = state.primes.size();
  state.offsets.resize(count);
  const int64_t e = n;
  // Work ahead no further than the range's last exponent.
  const int64_t last = std::max<int64_t>(e, std::min<int64_t>(state.nEnd, e + kMaxBatch - 1));
  const bool carried = carry.exponent >= 0 && e == carry.exponent + 1 && carry.powers.size() == count;
  // Until they are finished the offsets carry nothing: a stop leaves them so.
  carry.exponent = -1;
  if (!carried) {
    RestartCarry(state, e, last);
    return;
  }
  for (uint32_t s = 0; s < carry.batch; ++s) {
    const size_t from = count * s / carry.batch, to = count * (s + 1) / carry.batch;
    if (carry.sliceReady[s] >= e && carry.batch > 1) {
      const uint32_t* row = carry.ahead.data() + static_cast<uint64_t>(e % (carry.batch - 1)) * count;
      std::copy(row + from, row + to, state.offsets.data() + from);
    } else {
      const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(carry.batch, last - e + 1));
      if (!WorkOutBatch(state, from, to, e, length)) return;
      carry.sliceReady[s] = e + length - 1;
    }
  }
  carry.exponent = e;
}

void ResetSieveOffsets(SearchState& state) { state.offsetCarry = OffsetCarry{}; }

uint32_t SieveOffset(uint32_t g, uint32_t p) {
  if (g == 1) return 0;
  // The offset is -s^-1 mod p, s = g - 1 in [1, p - 2]: the smallest c >= 1
  // with c * s = p - 1 (mod p).
  return p - InverseMod(g - 1, p);
}
