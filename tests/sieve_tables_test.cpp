// SPDX-License-Identifier: GPL-3.0-or-later
// The filter-prime table and the per-exponent offsets, each held against a
// slow literal form: a plain sieve, double-precision powers, a stepping loop.
#include "sieve.h"

#include "huge_pages.h"
#include "search_state.h"
#include "test_support.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

struct MpzOf {
  explicit MpzOf(unsigned long n) { mpz_init_set_ui(value, n); }
  ~MpzOf() { mpz_clear(value); }
  mpz_t value;
};

std::vector<uint32_t> TableOf(int32_t count) {
  SearchState state;
  state.FilterPrimes = count;
  BuildFilterPrimeTable(state);
  EXPECT_EQ(state.offsets.size(), state.primes.size());
  return {state.primes.begin(), state.primes.end()};
}

TEST(FilterPrimeTable, SmallTables) {
  EXPECT_EQ(TableOf(1), (std::vector<uint32_t>{3}));
  EXPECT_EQ(TableOf(2), (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(TableOf(5), (std::vector<uint32_t>{3, 5, 7, 11, 13}));
  EXPECT_EQ(TableOf(1000), FirstOddPrimes(1000));
}

// Segments start from a copied pattern of the strikes of 3 to 13, which
// strikes those primes too and repeats every 15015 odd numbers (30030 is 2
// to 13 multiplied): the first prime past the pattern's, tables whose primes
// end just before, at and after the pattern's first period (3247 odd primes
// lie below 30030), and tables long enough to start segments at many phases
// of it.
TEST(FilterPrimeTable, TablesAroundThePatternOfTheSmallestPrimes) {
  for (int32_t count : {6, 7, 3246, 3247, 3248, 3249, 250000}) {
    EXPECT_EQ(TableOf(count), FirstOddPrimes(static_cast<size_t>(count))) << count;
  }
}

TEST(FilterPrimeTable, DefaultSizeIsTheFirst500000OddPrimes) {
  std::vector<uint32_t> table = TableOf(500000);
  ASSERT_EQ(table.size(), 500000u);
  EXPECT_EQ(table, FirstOddPrimes(500000));
  EXPECT_EQ(table.back(), 7368791u);  // the 500,001st prime: 2 is not in the table
}

// The odd numbers are sieved in segments of 2^18 and read in groups of 64
// flags: tables whose range ends just below, at and above a segment's end,
// one of many segments, and every table up to 400 primes, which stop at
// every place in a group.
TEST(FilterPrimeTable, TablesAtSegmentEdgesAreThePlainSieve) {
  for (int32_t count : {17475, 17476, 17477, 34952, 34953, 1000000}) {
    EXPECT_EQ(TableOf(count), FirstOddPrimes(static_cast<size_t>(count))) << count;
  }
  const std::vector<uint32_t> first = FirstOddPrimes(400);
  for (int32_t count = 1; count <= 400; ++count) {
    EXPECT_EQ(TableOf(count), std::vector<uint32_t>(first.begin(), first.begin() + count)) << count;
  }
}

// The largest table the range file accepts, held against known counts of
// primes: 50,847,534 below 10^9 and 105,097,565 below 2^31, 2 among them.
TEST(FilterPrimeTable, LargestTableCountsThePrimesBelow10To9And2To31) {
  std::vector<uint32_t> table = TableOf(143165576);
  ASSERT_EQ(table.size(), 143165576u);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
  EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end());
  EXPECT_EQ(std::lower_bound(table.begin(), table.end(), 1000000000u) - table.begin(), 50847533);
  EXPECT_EQ(std::lower_bound(table.begin(), table.end(), 2147483648u) - table.begin(), 105097564);
  EXPECT_LT(table.back(), 30u * 143165576u);
  EXPECT_NE(mpz_probab_prime_p(MpzOf(table.back()).value, 30), 0);
}

// 2^n mod p computed the slow way the offsets used to be: integer-valued
// doubles, each product reduced by rounding (exact while p < 2^25).
double MulModDouble(double a, double b, double P, double inv) {
  const double two52 = 4503599627370496.0;
  double d = (a * b) * inv;
  double t = (d + two52) - two52;
  if (t > d) d = d + 1.0;
  return ((d - t) * P + two52) - two52;
}

uint32_t PowTwoModDouble(int32_t n, uint32_t p) {
  double P = p, inv = 1.0 / P, x = 2.0, r = 1.0;
  for (int32_t e = n;;) {
    if (e & 1) r = MulModDouble(x, r, P, inv);
    e >>= 1;
    if (e == 0) break;
    x = MulModDouble(x, x, P, inv);
  }
  return static_cast<uint32_t>(r);
}

uint32_t PowTwoModGmp(int32_t n, uint32_t p) {
  mpz_t r, two, mod;
  mpz_inits(r, two, mod, nullptr);
  mpz_set_ui(two, 2);
  mpz_set_ui(mod, p);
  mpz_powm_ui(r, two, static_cast<unsigned long>(n), mod);
  uint32_t g = static_cast<uint32_t>(mpz_get_ui(r));
  mpz_clears(r, two, mod, nullptr);
  return g;
}

// The smallest c >= 1 with c * (g - 1) = p - 1 (mod p), by stepping.
uint32_t SieveOffsetByStepping(uint32_t g, uint32_t p) {
  if (g == 1) return 0;
  uint32_t s = g - 1, h = s, count = 1;
  while (h != p - 1) {
    h += s;
    if (h >= p) h -= p;
    ++count;
  }
  return count;
}

const int32_t kExponents[] = {1, 2, 3, 5, 6, 31, 32, 33, 61, 63, 64, 89, 127, 128, 500, 511, 512, 513, 4423, 65536, 2147483647};

TEST(SieveOffsets, PowerEqualsTheDoubleFormOnTheDefaultTable) {
  std::vector<uint32_t> table = TableOf(500000);
  for (int32_t n : kExponents) {
    for (uint32_t p : table) {
      ASSERT_EQ(PowTwoMod(n, p), PowTwoModDouble(n, p)) << "n=" << n << " p=" << p;
    }
  }
}

TEST(SieveOffsets, PowerIsExactForPrimesBeyondTheDoubleRange) {
  // Primes near 2^25, 2^31 and 2^32: the largest a 143165576-entry table holds.
  const uint32_t primes[] = {33554467, 2147483647, 2147483659u, 4294967291u, 4294967279u};
  for (uint32_t p : primes) {
    for (int32_t n : kExponents) {
      ASSERT_EQ(PowTwoMod(n, p), PowTwoModGmp(n, p)) << "n=" << n << " p=" << p;
    }
  }
}

TEST(SieveOffsets, InverseEqualsTheSteppingLoop) {
  std::vector<uint32_t> table = TableOf(300);
  std::vector<uint32_t> large = {7368787, 7368791, 33554467};
  for (int32_t n = 1; n <= 130; ++n) {
    for (uint32_t p : table) {
      uint32_t g = PowTwoMod(n, p);
      ASSERT_EQ(SieveOffset(g, p), SieveOffsetByStepping(g, p)) << "n=" << n << " p=" << p;
    }
  }
  for (uint32_t p : large) {
    for (int32_t n : {5, 61, 127}) {
      uint32_t g = PowTwoMod(n, p);
      ASSERT_EQ(SieveOffset(g, p), SieveOffsetByStepping(g, p)) << "n=" << n << " p=" << p;
    }
  }
}

TEST(SieveOffsets, KnownClasses) {
  struct Case {
    int32_t n;
    uint32_t p, offset;
  };
  const Case cases[] = {
      {5, 3, 2},    // 3 | 31*2 + 1
      {5, 5, 4},    // 4*31 + 1 = 125
      {6, 127, 2},  // 2*63 + 1 = 127
      {2, 3, 0},    // 3 | 2^2 - 1: no k
      {3, 7, 0},    // 7 | 2^3 - 1
      {64, 3, 0},   // every even n for p = 3
      {100, 3, 0},
      {7, 3, 2},    // 3 | 127*2 + 1 = 255
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SieveOffset(PowTwoMod(c.n, c.p), c.p), c.offset) << "n=" << c.n << " p=" << c.p;
  }
}

TEST(SieveOffsets, TableOffsetsMakeThePrimeDivideTheCandidate) {
  SearchState state;
  state.FilterPrimes = 20000;
  BuildFilterPrimeTable(state);
  for (int32_t n : {5, 22, 61, 64, 127}) {
    ComputeSieveOffsets(state, n);
    for (size_t i = 0; i < state.primes.size(); ++i) {
      uint64_t p = state.primes[i], c = state.offsets[i];
      uint64_t mersenne = (PowTwoModGmp(n, static_cast<uint32_t>(p)) + p - 1) % p;
      if (c == 0) {
        EXPECT_EQ(mersenne, 0u) << "n=" << n << " p=" << p;
      } else {
        ASSERT_LT(c, p);
        ASSERT_EQ((c * mersenne + 1) % p, 0u) << "n=" << n << " p=" << p;
      }
    }
  }
}

}  // namespace

namespace {

// The offsets of a run of exponents in the given order, each against the
// literal form, offset by offset over the whole table.  nEnd bounds how far
// ahead the carry may work, as the range's last exponent does.
void ExpectLiteralOffsets(SearchState& state, const std::vector<int32_t>& exponents, int32_t nEnd) {
  state.nEnd = nEnd;
  for (int32_t n : exponents) {
    ComputeSieveOffsets(state, n);
    ASSERT_EQ(state.offsets.size(), state.primes.size());
    for (size_t i = 0; i < state.primes.size(); ++i) {
      const uint32_t p = state.primes[i];
      ASSERT_EQ(state.offsets[i], SieveOffset(PowTwoMod(n, p), p)) << "n=" << n << " p=" << p;
    }
  }
}

std::vector<int32_t> ExponentsFrom(int32_t from, int32_t to) {
  std::vector<int32_t> exponents;
  for (int64_t n = from; n <= to; ++n) exponents.push_back(static_cast<int32_t>(n));
  return exponents;
}

// Consecutive exponents carry powers and batches along: from a fresh start
// through whole turns of every slice, to a range end that cuts the batches
// short, and on past it.
TEST(SieveOffsets, CarriedOffsetsEqualTheLiteralFormOnTheDefaultTable) {
  SearchState state;
  state.FilterPrimes = 500000;
  BuildFilterPrimeTable(state);
  ExpectLiteralOffsets(state, ExponentsFrom(5, 60), 60);
  ExpectLiteralOffsets(state, ExponentsFrom(61, 70), 63);
  ExpectLiteralOffsets(state, ExponentsFrom(999990, 1000012), 1000000);
}

// Scattered exponents start afresh, pairs of neighbours carry, and the
// largest exponents work ahead up to the largest 32-bit value.
TEST(SieveOffsets, ScatteredExponentsEqualTheLiteralForm) {
  SearchState state;
  state.FilterPrimes = 500000;
  BuildFilterPrimeTable(state);
  ExpectLiteralOffsets(state, {127, 5, 61, 62, 64, 63, 4423, 4424, 65536, 1000000, 2147483646, 2147483647},
                       2147483647);
}

// Primes near 2^31 and 2^32, where the products come closest to 64 bits, and
// 2^31 - 1, which divides 2^n - 1 at every 31st exponent inside a batch:
// a few, and hundreds of them, so that both the one-prime path and the lanes
// meet them; tables smaller than a batch leave slices empty.
TEST(SieveOffsets, CarriedOffsetsForTheLargestPrimesAndTinyTables) {
  SearchState state;
  state.primes = {3, 7, 31, 127, 8191, 2147483647u, 2147483659u, 4294967279u, 4294967291u};
  ExpectLiteralOffsets(state, ExponentsFrom(1, 130), 130);
  ExpectLiteralOffsets(state, {2147483600, 2147483601, 2147483602}, 2147483647);
  // Enough of them that every slice works in vector lanes as well.
  SearchState wide;
  mpz_t p;
  mpz_init_set_ui(p, 2147483647u);
  for (; mpz_cmp_ui(p, 2147493647u) < 0; mpz_nextprime(p, p)) wide.primes.push_back(static_cast<uint32_t>(mpz_get_ui(p)));
  for (mpz_set_ui(p, 4294957296u), mpz_nextprime(p, p); mpz_cmp_ui(p, UINT32_MAX) < 0; mpz_nextprime(p, p)) {
    wide.primes.push_back(static_cast<uint32_t>(mpz_get_ui(p)));
  }
  mpz_clear(p);
  ASSERT_EQ(wide.primes.back(), 4294967291u);
  ASSERT_GT(wide.primes.size(), 16u * 16u);
  ExpectLiteralOffsets(wide, ExponentsFrom(1, 100), 100);
  ExpectLiteralOffsets(wide, ExponentsFrom(2147483620, 2147483647), 2147483647);
  for (size_t size : {1u, 2u, 5u}) {
    SearchState tiny;
    tiny.primes.assign(state.primes.begin(), state.primes.begin() + static_cast<long>(size));
    ExpectLiteralOffsets(tiny, ExponentsFrom(1, 40), 40);
  }
}

// The carry keeps no more ahead than it is given room for (the threaded
// search gives each part of a table cut in parts its share), and whatever
// the batch that leaves, the offsets are the same: no room at all, a row
// or three ahead, and more than the batch can use.
TEST(SieveOffsets, TheRoomAheadSetsTheBatchNotTheOffsets) {
  for (uint64_t rows : {0u, 1u, 3u, 100u}) {
    SCOPED_TRACE(testing::Message() << rows << " rows of room");
    SearchState state;
    state.FilterPrimes = 20000;
    BuildFilterPrimeTable(state);
    state.offsetAheadBytes = rows * 4 * state.primes.size();
    ExpectLiteralOffsets(state, ExponentsFrom(5, 60), 60);
    EXPECT_LE(state.offsetCarry.ahead.size() * 4, state.offsetAheadBytes);
    EXPECT_EQ(state.offsetCarry.batch, std::min<uint64_t>(rows + 1, 16));
  }
  // A range shorter than a batch keeps rows for its own exponents only, and
  // one exponent none at all; a resumed range counts from where it resumes.
  struct Short {
    int32_t from, to;
    uint32_t batch;
  };
  for (const Short& range : {Short{61, 61, 1}, Short{5, 7, 3}, Short{5, 20, 16}, Short{5, 60, 16}, Short{58, 60, 3}}) {
    SCOPED_TRACE(testing::Message() << "n " << range.from << ".." << range.to);
    SearchState state;
    state.FilterPrimes = 20000;
    BuildFilterPrimeTable(state);
    ExpectLiteralOffsets(state, ExponentsFrom(range.from, range.to), range.to);
    EXPECT_EQ(state.offsetCarry.batch, range.batch);
    EXPECT_EQ(state.offsetCarry.ahead.size(), size_t{range.batch - 1} * state.primes.size());
  }
}

// Without the vector lanes (groups of four primes in lockstep, the rest of a
// slice prime by prime), in the AVX2 lanes and in the AVX-512 lanes the
// offsets are the same: each path through fresh starts, whole turns of the
// slices and a cut-short range end, on the default table and on primes near
// 2^32 behind 2^31 - 1 (which divides 2^31 - 1 and 2^62 - 1), with slices
// that end in part of a group of 64, of 16 and of 4.  A path this processor
// lacks falls back to the next one, which then runs twice.
TEST(SieveOffsets, EveryPathEqualsTheLiteralForm) {
  SearchState table;
  table.FilterPrimes = 500000;
  BuildFilterPrimeTable(table);
  SearchState large;
  // Enough that every slice holds whole groups of lanes.
  large.primes.push_back(2147483647u);
  for (uint32_t p = 4294967291u; large.primes.size() < 600; p -= 2) {
    if (mpz_probab_prime_p(MpzOf(p).value, 30) != 0) large.primes.insert(large.primes.begin() + 1, p);
  }
  // 64 + 16 + 4 + 3 primes a slice at a batch of 16, just below 2^32.
  SearchState ragged;
  for (uint32_t p = 4294967291u; ragged.primes.size() < 16 * 87; p -= 2) {
    if (mpz_probab_prime_p(MpzOf(p).value, 30) != 0) ragged.primes.insert(ragged.primes.begin(), p);
  }
  enum Path { kPortable, kAvx2, kFastest };
  struct Case {
    Path path;
    SearchState* state;
    std::vector<int32_t> exponents;
    int32_t nEnd;
  };
  const Case cases[] = {
      {kPortable, &table, ExponentsFrom(5, 40), 36},
      {kAvx2, &table, ExponentsFrom(5, 40), 36},
      {kFastest, &table, ExponentsFrom(5, 40), 36},
      {kPortable, &table, {1000000, 1000001, 77, 2147483647}, 2147483647},
      {kAvx2, &table, {1000000, 1000001, 77, 2147483647}, 2147483647},
      {kFastest, &table, {1000000, 1000001, 77, 2147483647}, 2147483647},
      {kPortable, &large, ExponentsFrom(1, 70), 70},
      {kAvx2, &large, ExponentsFrom(1, 70), 70},
      {kFastest, &large, ExponentsFrom(1, 70), 70},
      // Fresh starts, no two exponents in a row, on both sides of each step
      // of the powers taken straight in double precision and of the last.
      {kAvx2, &table, {1, 52, 74, 53, 136, 73, 137, 3, 160}, 160},
      {kFastest, &table, {1, 52, 74, 53, 136, 73, 137, 3, 160}, 160},
      {kAvx2, &large, {1, 52, 74, 53, 136, 73, 137, 3, 160}, 160},
      {kFastest, &large, {1, 52, 74, 53, 136, 73, 137, 3, 160}, 160},
      {kAvx2, &ragged, ExponentsFrom(1, 40), 40},
      {kFastest, &ragged, ExponentsFrom(1, 40), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path == kPortable ? "portable" : c.path == kAvx2 ? "AVX2 lanes" : "fastest lanes");
    ForcePortableOffsetsForTesting(c.path == kPortable);
    ForceAvx2OffsetsForTesting(c.path == kAvx2);
    ResetSieveOffsets(*c.state);
    ExpectLiteralOffsets(*c.state, c.exponents, c.nEnd);
  }
  ForcePortableOffsetsForTesting(false);
  ForceAvx2OffsetsForTesting(false);
}

}  // namespace

// The offsets' rows ahead live in arrays mapped apart from a few megabytes
// on: such an array starts on a huge-page boundary, comes zeroed, keeps its
// values when it grows past the threshold and shrinks back under it (each
// mapping given back with the length it was made with), and a small one
// comes from the heap as before.  The sizes straddle the threshold and a
// length that is not a whole number of huge pages.
TEST(HugePageArrays, GrowAndShrinkAcrossTheThreshold) {
  namespace huge = vantrel_huge_pages;
  using Array = std::vector<uint32_t, huge::HugePageAllocator<uint32_t>>;
  const size_t threshold = huge::kHugePage / 2 / 4;  // in elements
  Array array;
  uint32_t filled = 0;  // array[i] == i * 7 + 1 for i < filled
  for (size_t size : {size_t{100}, threshold - 1, threshold, threshold + 12345, 5 * threshold + 3, size_t{50},
                      3 * threshold}) {
    SCOPED_TRACE(testing::Message() << size << " elements");
    array.resize(size);
    for (size_t i = filled; i < size; ++i) ASSERT_EQ(array[i], 0u) << i;
    for (size_t i = 0; i < std::min<size_t>(filled, size); ++i) ASSERT_EQ(array[i], i * 7 + 1) << i;
    for (size_t i = 0; i < size; ++i) array[i] = static_cast<uint32_t>(i * 7 + 1);
    filled = static_cast<uint32_t>(size);
    if (huge::MappedApart(array.capacity() * 4)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(array.data()) % huge::kHugePage, 0u);
    }
    // A copy is an array of its own.
    Array copy = array;
    copy[size - 1] = 0;
    EXPECT_EQ(array[size - 1], (size - 1) * 7 + 1);
    array.shrink_to_fit();
  }
}
