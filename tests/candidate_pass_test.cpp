// SPDX-License-Identifier: GPL-3.0-or-later
// The windowed pass and the candidate test: which k survive the sieve, the
// mod-8 filter, counts and resume point, and divisors reported on the console
// and in "factors.txt".
#include "candidate_check.h"
#include "search_pass.h"
#include "search_state.h"
#include "sieve.h"
#include "sieve_avx512.h"
#include "test_support.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace {

// Every k that reaches the fast path, in order.  Answering NotDivisor keeps
// GMP out of it, so the pass alone is observed.
std::vector<uint64_t> gSeen;
FastVerdict RecordCandidate(uint64_t k, int32_t, uint64_t*) {
  gSeen.push_back(k);
  return FastVerdict::NotDivisor;
}

void PrepareState(SearchState& state, int32_t n, int32_t filterPrimes) {
  state.FilterPrimes = filterPrimes;
  BuildFilterPrimeTable(state);
  CreateScratchValues(state);
  state.nCurrent = n;
  SetPassExponent(state, n);
  ComputeSieveOffsets(state, n);
  state.checkpointSeconds = 1e9;
}

// The k a pass from first to last must test, worked out without the sieve:
// k is even with k mod 8 in {0, 2}, and no filter prime p divides its
// candidate unless k lies below p's first strike (the multiple of p above
// first is where striking starts).
std::vector<uint64_t> ReferenceSurvivors(std::span<const uint32_t> primes, int32_t n,
                                         uint64_t first, uint64_t last) {
  std::vector<uint64_t> mersenneMod;  // (2^n - 1) mod p
  mpz_t m;
  mpz_init(m);
  mpz_ui_pow_ui(m, 2, static_cast<unsigned long>(n));
  mpz_sub_ui(m, m, 1);
  for (uint32_t p : primes) mersenneMod.push_back(mpz_fdiv_ui(m, p));
  mpz_clear(m);

  std::vector<uint64_t> survivors;
  for (uint64_t k = first; k <= last; k += 2) {
    if (k & 5) continue;
    bool struck = false;
    for (size_t i = 0; i < primes.size() && !struck; ++i) {
      uint64_t p = primes[i];
      struck = ((k % p) * mersenneMod[i] + 1) % p == 0 && k >= p * (first / p) + p;
    }
    if (!struck) survivors.push_back(k);
  }
  return survivors;
}

// The same set by a straightforward sieve: each prime p marks every even k
// of its class k = -(2^n - 1)^-1 (mod p) from the multiple of p above first.
// Given from >= first, it covers only the k from `from` on.
std::vector<uint64_t> ReferenceSieve(std::span<const uint32_t> primes, int32_t n, uint64_t first,
                                     uint64_t last, uint64_t from = 0) {
  if (from < first) from = first;
  std::vector<bool> struck((last - from) / 2 + 1, false);
  mpz_t m, inverse, modulus;
  mpz_inits(m, inverse, modulus, nullptr);
  mpz_ui_pow_ui(m, 2, static_cast<unsigned long>(n));
  mpz_sub_ui(m, m, 1);
  for (uint32_t p : primes) {
    mpz_set_ui(modulus, p);
    if (mpz_invert(inverse, m, modulus) == 0) continue;  // p | 2^n - 1
    uint64_t r = (p - mpz_get_ui(inverse)) % p;
    uint64_t k = p * (first / p) + p + r;
    if (k & 1) k += p;
    if (k < from) k += (from - k + 2 * uint64_t{p} - 1) / (2 * uint64_t{p}) * (2 * uint64_t{p});
    for (; k <= last; k += 2 * uint64_t{p}) struck[(k - from) / 2] = true;
  }
  mpz_clears(m, inverse, modulus, nullptr);
  std::vector<uint64_t> survivors;
  for (uint64_t k = from + (from & 1); k <= last; k += 2) {
    if ((k & 5) == 0 && !struck[(k - from) / 2]) survivors.push_back(k);
  }
  return survivors;
}

// The pass against both references.  Small tables: first positions, window
// boundaries, a single k.  Large tables: most primes strike a window at most
// once and wait in buckets; windows whose base is not a multiple of 8; first
// strikes right at window edges.
TEST(CandidatePass, SurvivorsMatchTheReferenceSieves) {
  struct Case {
    int32_t n;
    uint64_t first, last;
    int32_t filterPrimes;
  };
  const Case cases[] = {
      {5, 2, 20000, 200},            // 3 and 5 divide the first candidates
      {6, 2, 20000, 1000},           // q = 127 at k = 2 is a filter prime
      {22, 2, 20000, 1000},          // even n: 3 strikes nothing
      {61, 10, 20000, 50},           // first position of 3 above 10 is 14
      {19, 999990, 2000020, 40},     // windows of a pass that starts off a boundary
      {64, 2, 1000002, 30},          // the second window scans only last
      {127, 1000000, 1000000, 100},  // a single k
      {61, 2, 3000000, 500000},
      {127, 999996, 3000010, 500000},  // base = 4 (mod 8)
      {64, 1000000000002, 1000002000002, 500000},
      {89, 999998, 4999998, 200000},   // base = 6 (mod 8), five windows
      {5, 6, 2500006, 20000},
      {22, 123456, 123456 + 1000000, 500000},  // the second window holds only last
      {61, 2, 12000002, 20000},                // the bucket ring (4 slots) wraps three times
      {31, 4, 40000004, 100000},               // 16 slots, 40 windows
      // Bucket primes strike spans of windows: a pass whose second span
      // holds one window that scans only up to last; one of two and a half
      // spans off a multiple of 8 (every window starts 2 flags in) whose
      // primes (up to 1.3 million) strike many times a span and wrap the
      // ring of two spans.
      {13, 6, 6 + kBucketSpanWindows * kWindowSpan, 500000},
      {13, 999998, 999998 + (2 * kBucketSpanWindows + 2) * kWindowSpan + 12345, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " first=" << c.first << " last=" << c.last
                                    << " primes=" << c.filterPrimes);
    SearchState state;
    PrepareState(state, c.n, c.filterPrimes);
    state.fastResidue = RecordCandidate;
    state.kCurrent = c.first;
    gSeen.clear();
    RunWindowSieve(state, c.first, c.last);
    std::vector<uint64_t> expected = ReferenceSieve(state.primes, c.n, c.first, c.last);
    ASSERT_EQ(gSeen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(gSeen[i], expected[i]) << "survivor " << i;
    EXPECT_EQ(state.testedCount, expected.size());
    EXPECT_EQ(state.kCurrent, expected.empty() ? c.first : expected.back());
    if ((c.last - c.first) * static_cast<uint64_t>(c.filterPrimes) <= 100000000) {
      EXPECT_EQ(ReferenceSurvivors(state.primes, c.n, c.first, c.last), expected);
    }
  }
}

// The first k of class c (mod 8) that p strikes in a pass from first, by the
// rule the reference sieve follows; r is p's class of k.
uint64_t ClassStrike(uint64_t first, uint64_t p, uint64_t r, uint64_t c) {
  uint64_t k = p * (first / p) + p + r;
  if (k & 1) k += p;
  while ((k & 7) != c) k += 2 * p;
  return k;
}

// An even first k from which p's first strike in class c lies distance k on
// (or one less).  Every first in [jp, jp + p) has the same strike, so only
// the multiple j is searched, from `lowest` on.
bool FirstKAtDistance(uint64_t p, uint64_t r, uint64_t c, uint64_t distance, uint64_t* first,
                      uint64_t lowest = 1) {
  for (uint64_t j = lowest; j < lowest + 64; ++j) {
    uint64_t reach = ClassStrike(j * p, p, r, c) - j * p;
    if (reach < distance || reach - distance >= p - 1) continue;
    *first = (j * p + (reach - distance) + 1) & ~uint64_t{1};
    return true;
  }
  return false;
}

// Primes near 2^31 and 2^32 in the bucket ring.  A first strike may lie up to
// 9p past the pass's first k, over 2^32 flags away: passes are laid where a
// class's first strike is about 2^34 or 2^35 k on (its flag index just below
// or above 2^32, or above 2^33, so that a 32-bit index would wrap into the
// pass), each compared with the reference sieve.  Once with the large primes
// alone, so that every wrong strike shows, once behind small ones.
TEST(CandidatePass, PrimesNear32BitsStrikeOnlyTheirOwnClass) {
  std::vector<uint32_t> large;
  mpz_t p, m, inverse, modulus;
  mpz_inits(p, m, inverse, modulus, nullptr);
  for (uint64_t from : {uint64_t{1950000000}, uint64_t{3000000000}, uint64_t{4000000000}, uint64_t{4294967280}}) {
    mpz_set_ui(p, from);
    mpz_nextprime(p, p);
    large.push_back(static_cast<uint32_t>(mpz_get_ui(p)));
  }
  ASSERT_EQ(large.back(), 4294967291u);  // the largest prime below 2^32

  const uint64_t kSpan = 2000000;  // two windows
  int beyond32 = 0, beyond33 = 0;  // passes whose far strike has a flag index past 2^32, 2^33
  for (bool withSmall : {false, true}) {
    std::vector<uint32_t> table = withSmall ? FirstOddPrimes(300) : std::vector<uint32_t>{};
    table.insert(table.end(), large.begin(), large.end());
    for (int32_t n : {12, 61, 127}) {
      mpz_ui_pow_ui(m, 2, static_cast<unsigned long>(n));
      mpz_sub_ui(m, m, 1);
      for (uint32_t prime : large) {
        mpz_set_ui(modulus, prime);
        ASSERT_NE(mpz_invert(inverse, m, modulus), 0);
        const uint64_t r = (prime - mpz_get_ui(inverse)) % prime;
        for (uint64_t c : {0u, 2u}) {
          // 2^32 flags less 100,000, and 2^32 or 2^33 flags and 100,000: a
          // wrapped index would strike 400,000 k into the pass.
          for (uint64_t distance : {(uint64_t{1} << 34) - 400000, (uint64_t{1} << 34) + 400000,
                                    (uint64_t{1} << 35) + 400000}) {
            uint64_t first;
            if (!FirstKAtDistance(prime, r, c, distance, &first)) {
              // Out of reach only past 7p: first strikes reach r + 8p.
              ASSERT_GT(distance, 7 * uint64_t{prime}) << "p=" << prime;
              continue;
            }
            beyond32 += distance > (uint64_t{1} << 34);
            beyond33 += distance > (uint64_t{1} << 35);
            SCOPED_TRACE(testing::Message() << "n=" << n << " p=" << prime << " class " << c << " first="
                                            << first << " distance=" << distance << " small=" << withSmall);
            SearchState state;
            CreateScratchValues(state);
            state.nCurrent = n;
            SetPassExponent(state, n);
            state.primes.assign(table.begin(), table.end());
            state.offsets.assign(table.size(), 0);
            ComputeSieveOffsets(state, n);
            state.checkpointSeconds = 1e9;
            state.fastResidue = RecordCandidate;
            gSeen.clear();
            RunWindowSieve(state, first, first + kSpan);
            std::vector<uint64_t> expected = ReferenceSieve(table, n, first, first + kSpan);
            ASSERT_EQ(gSeen.size(), expected.size());
            ASSERT_EQ(gSeen, expected);
          }
        }
      }
    }
  }
  EXPECT_GE(beyond32, 24);
  EXPECT_GT(beyond33, 0);
  mpz_clears(p, m, inverse, modulus, nullptr);
}

// The same primes at the top of k, above 2^63 and just below the largest
// kEnd the range file takes (2^64 - 1 - 2^36): their first strikes, up to 9p
// on, come within 2^36 of 2^64.  Passes ending at that kEnd, passes where a
// class's first strike lies 2^34 or 2^35 k on, and, for an exponent whose
// class of p lies below 10^6 (only then can p strike near a pass's first k),
// passes where it strikes in the second window; each compared with the
// reference sieve, alone and behind small primes.
TEST(CandidatePass, PrimesNear32BitsAtTheLargestK) {
  const uint64_t kMaxKEnd = UINT64_MAX - (uint64_t{1} << 36);
  const uint64_t kSpan = 2000000;  // two windows
  const uint64_t kNear = 1100000;  // a first strike in the second window
  std::vector<uint32_t> large;
  std::vector<int32_t> exponents = {12, 61, 127};
  mpz_t p, m, inverse, modulus;
  mpz_inits(p, m, inverse, modulus, nullptr);
  for (uint64_t from : {uint64_t{2147483648}, uint64_t{3000000000}, uint64_t{4294967280}}) {
    mpz_set_ui(p, from);
    mpz_nextprime(p, p);
    const uint32_t prime = static_cast<uint32_t>(mpz_get_ui(p));
    large.push_back(prime);
    int32_t n = 2;
    for (uint32_t r = SieveOffset(PowTwoMod(n, prime), prime); r == 0 || r >= 1000000;
         r = SieveOffset(PowTwoMod(n, prime), prime)) {
      ++n;
    }
    exponents.push_back(n);
  }
  ASSERT_EQ(large.back(), 4294967291u);

  for (bool withSmall : {false, true}) {
    std::vector<uint32_t> table = withSmall ? FirstOddPrimes(300) : std::vector<uint32_t>{};
    table.insert(table.end(), large.begin(), large.end());
    for (int32_t n : exponents) {
      SearchState state;
      CreateScratchValues(state);
      state.nCurrent = n;
      SetPassExponent(state, n);
      state.primes.assign(table.begin(), table.end());
      state.offsets.assign(table.size(), 0);
      ComputeSieveOffsets(state, n);
      state.checkpointSeconds = 1e9;
      state.fastResidue = RecordCandidate;
      auto expectReference = [&](uint64_t first, uint64_t last) {
        gSeen.clear();
        RunWindowSieve(state, first, last);
        std::vector<uint64_t> expected = ReferenceSieve(table, n, first, last);
        ASSERT_EQ(gSeen.size(), expected.size());
        ASSERT_EQ(gSeen, expected);
      };
      {
        SCOPED_TRACE(testing::Message() << "n=" << n << " ending at the largest kEnd, small=" << withSmall);
        expectReference(kMaxKEnd - kSpan, kMaxKEnd);
      }

      mpz_ui_pow_ui(m, 2, static_cast<unsigned long>(n));
      mpz_sub_ui(m, m, 1);
      for (uint32_t prime : large) {
        mpz_set_ui(modulus, prime);
        ASSERT_NE(mpz_invert(inverse, m, modulus), 0);
        const uint64_t r = (prime - mpz_get_ui(inverse)) % prime;
        // Multiples of p from which a pass of kSpan stays below the largest kEnd.
        const uint64_t lowest = (kMaxKEnd - kSpan) / prime - 65;
        for (uint64_t c : {0u, 2u}) {
          for (uint64_t distance : {kNear, (uint64_t{1} << 34) + 400000, (uint64_t{1} << 35) + 400000}) {
            // A strike lies at least r + 1 past first.
            if (distance == kNear && r >= 1000000) continue;
            uint64_t first;
            if (!FirstKAtDistance(prime, r, c, distance, &first, lowest)) {
              ASSERT_GT(distance, 7 * uint64_t{prime}) << "p=" << prime;
              continue;
            }
            SCOPED_TRACE(testing::Message() << "n=" << n << " p=" << prime << " class " << c << " first="
                                            << first << " distance=" << distance << " small=" << withSmall);
            ASSERT_GT(first, uint64_t{1} << 63);
            ASSERT_LE(first + kSpan, kMaxKEnd);
            expectReference(first, first + kSpan);
            if (distance == kNear) {
              // The strike itself is in the pass: its k must be gone.
              const uint64_t strike = ClassStrike(first, prime, r, c);
              ASSERT_LE(strike - first, kNear);
              EXPECT_EQ(std::count(gSeen.begin(), gSeen.end(), strike), 0) << "k=" << strike;
            }
          }
        }
      }
    }
  }
  mpz_clears(p, m, inverse, modulus, nullptr);
}

// A bucket prime strikes its class again 2p flags on, beyond 32 bits once
// p is above 2^31 - 125,000.  For p just above 2^31 and an exponent whose
// class of p lies below 10^6, a pass from just below p's first strike in
// class 0 through its second, 8p k (17,180 windows) on, behind the presieve
// primes, with a second strike that no presieve prime makes; the last two
// windows are compared with the reference.
TEST(CandidatePass, PrimeAbove2To31StrikesItsClassAgain8pOn) {
  const uint32_t prime = 2147483659u;  // the smallest prime above 2^31
  int32_t n = 2;
  while (SieveOffset(PowTwoMod(n, prime), prime) == 0 || SieveOffset(PowTwoMod(n, prime), prime) >= 1000000) ++n;
  const uint64_t r = SieveOffset(PowTwoMod(n, prime), prime);
  const std::vector<uint32_t> presieve = {3, 5, 7, 11, 13};
  std::vector<uint32_t> table = presieve;
  table.push_back(prime);

  // The first k whose second strike the presieve primes leave alone.
  auto struckByPresieve = [&](uint64_t k) {
    for (uint64_t p : presieve) {
      const uint64_t mersenne = (PowTwoMod(n, static_cast<uint32_t>(p)) + p - 1) % p;
      if (((k % p) * mersenne + 1) % p == 0) return true;
    }
    return false;
  };
  uint64_t first = 0, again = 0;
  for (uint64_t lowest = 1; lowest < 64 * 64; lowest += 64) {
    ASSERT_TRUE(FirstKAtDistance(prime, r, 0, 1100000, &first, lowest));
    again = ClassStrike(first, prime, r, 0) + 8 * uint64_t{prime};
    if (!struckByPresieve(again)) break;
  }
  ASSERT_FALSE(struckByPresieve(again));
  const uint64_t last = again + kWindowSpan, from = last - 2 * kWindowSpan;
  SCOPED_TRACE(testing::Message() << "n=" << n << " first=" << first << " second strike " << again);

  SearchState state;
  state.nCurrent = n;
  state.primes.assign(table.begin(), table.end());
  state.offsets.assign(table.size(), 0);
  ComputeSieveOffsets(state, n);
  std::vector<uint64_t> seen;
  SieveSurvivors(state, first, last, [&](const uint64_t* k, const bool*, size_t count) {
    if (count == 0 || k[count - 1] < from) return;
    for (size_t i = 0; i < count; ++i) {
      if (k[i] >= from) seen.push_back(k[i]);
    }
  });
  std::vector<uint64_t> expected = ReferenceSieve(table, n, first, last, from);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), again), 0);
  EXPECT_EQ(ReferenceSieve(presieve, n, first, last, from).size(), expected.size() + 1);
  ASSERT_EQ(seen.size(), expected.size());
  EXPECT_EQ(seen, expected);
}

// A small prime that divides 2^n - 1 strikes no candidate however long the
// pass: 17, 257 and 641 divide 2^64 - 1.  17,200 windows take a position
// that a 32-bit count from "never" would have reached the window with; the
// last two are compared with the reference.
TEST(CandidatePass, PrimeDividingTheMersenneNumberNeverStrikesInALongPass) {
  SearchState state;
  PrepareState(state, 64, 120);
  ASSERT_EQ(state.primes.back(), 661u);
  const uint64_t first = 2, last = first + 17200 * kWindowSpan - 1, from = last - 2 * kWindowSpan;
  std::vector<uint64_t> seen;
  SieveSurvivors(state, first, last, [&](const uint64_t* k, const bool*, size_t count) {
    if (k == nullptr || count == 0 || k[count - 1] < from) return;
    for (size_t i = 0; i < count; ++i) {
      if (k[i] >= from) seen.push_back(k[i]);
    }
  });
  std::vector<uint64_t> expected = ReferenceSieve(state.primes, 64, first, last, from);
  ASSERT_EQ(seen.size(), expected.size());
  EXPECT_EQ(seen, expected);
}

TEST(CandidatePass, FirstKOfAPassIsNeverStruck) {
  // n = 5: 3 | 63 (k = 2) and 5 | 125 (k = 4), yet both reach the test
  // (4 only to be dropped by the mod-8 filter); k = 8 (q = 249) is the first
  // k that 3 strikes, and 7 strikes k = 16 (q = 497).
  SearchState state;
  PrepareState(state, 5, 500000);
  state.fastResidue = RecordCandidate;
  gSeen.clear();
  RunWindowSieve(state, 2, 16);
  EXPECT_EQ(gSeen, (std::vector<uint64_t>{2, 10}));
}

// Whether q = k (2^n - 1) + 1 has no factor among the primes, q itself
// excepted, by dividing q by each: mersenneMod[i] is (2^n - 1) mod primes[i].
bool CanonicalByTrialDivision(std::span<const uint32_t> primes, const std::vector<uint64_t>& mersenneMod,
                              int32_t n, uint64_t k) {
  mpz_t q;
  mpz_init_set_ui(q, k);
  mpz_mul_2exp(q, q, static_cast<mp_bitcnt_t>(n));
  mpz_sub_ui(q, q, k - 1);
  bool canonical = true;
  for (size_t i = 0; i < primes.size() && canonical; ++i) {
    const uint64_t p = primes[i];
    canonical = ((k % p) * mersenneMod[i] + 1) % p != 0 || mpz_cmp_ui(q, p) == 0;
  }
  mpz_clear(q);
  return canonical;
}

// The canonical flag of every survivor against trial division of its
// candidate by the whole table, and every canonical k found among the
// survivors: at the start of passes (where the first-position rule leaves k
// unstruck that a filter prime divides), around the second window's start
// (primes above kWindowSpan leave such k there too), with candidates equal to
// a filter prime, and at bases off a multiple of 8.
TEST(CandidatePass, CanonicalFlagsMatchTrialDivision) {
  struct Case {
    int32_t n;
    uint64_t first, last;
    int32_t filterPrimes;
  };
  const Case cases[] = {
      {5, 2, 30000, 20000},    // q = 311 at k = 10 is a filter prime
      {6, 2, 30000, 1000},     // q = 127 at k = 2 is one
      {7, 2, 30000, 50000},
      {22, 2, 30000, 20000},   // 3 divides 2^22 - 1 and strikes nothing
      {61, 12, 30000, 20000},  // first = 4 (mod 8)
      {31, 999990, 2010000, 100000},
      {64, 123456, 1133456, 100000},
      {127, 1000000000002, 1000001010002, 100000},
      {13, 6, 1010006, 100000},
  };
  size_t notCanonical = 0, notCanonicalLater = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " first=" << c.first << " last=" << c.last
                                    << " primes=" << c.filterPrimes);
    SearchState state;
    PrepareState(state, c.n, c.filterPrimes);
    std::vector<uint64_t> mersenneMod;
    for (uint32_t p : state.primes) mersenneMod.push_back((PowTwoMod(c.n, p) + p - 1) % p);
    // The pass's first 30,000 k and the 10,000 around the second window's start.
    auto checked = [&](uint64_t k) {
      return k - c.first <= 30000 || (k - c.first >= kWindowSpan - 5000 && k - c.first <= kWindowSpan + 5000);
    };
    std::vector<uint64_t> survivors;
    std::vector<bool> flags;
    SieveSurvivors(state, c.first, c.last, [&](const uint64_t* k, const bool* canonical, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        if (!checked(k[i])) continue;
        survivors.push_back(k[i]);
        flags.push_back(canonical[i]);
      }
    });
    size_t at = 0;
    for (uint64_t k = c.first; k <= c.last; k += 2) {
      if ((k & 5) != 0 || !checked(k)) continue;
      const bool canonical = CanonicalByTrialDivision(state.primes, mersenneMod, c.n, k);
      if (at < survivors.size() && survivors[at] == k) {
        ASSERT_EQ(flags[at], canonical) << "k=" << k;
        notCanonical += !canonical;
        notCanonicalLater += !canonical && k - c.first >= kWindowSpan;
        ++at;
      } else {
        ASSERT_FALSE(canonical) << "k=" << k << " is canonical yet struck";
      }
    }
    ASSERT_EQ(at, survivors.size()) << "survivors out of order or off the range";
  }
  // Both places that leave such k were reached.
  EXPECT_GT(notCanonical, 100u);
  EXPECT_GT(notCanonicalLater, 0u);
}

// ---- the presieve copy and the scan in AVX-512 against the portable forms ----

// Whether this processor runs the AVX-512 forms; without them the portable
// forms are all there is, and the reference tests above cover them.
bool Avx512ScanRuns() {
  const bool runs = ForcePortableScanForTesting(false);
  return runs && vantrel_kernels_sieve_avx512::LanesBuilt();
}

// One window's survivors as the pass hands them over.
struct WindowSurvivors {
  std::vector<uint64_t> k;
  std::vector<bool> canonical;
  bool operator==(const WindowSurvivors&) const = default;
};

std::vector<WindowSurvivors> SurvivorsByWindow(const SearchState& state, uint64_t first, uint64_t last,
                                               bool portable) {
  ForcePortableScanForTesting(portable);
  std::vector<WindowSurvivors> windows;
  SieveSurvivors(state, first, last, [&](const uint64_t* k, const bool* canonical, size_t count) {
    windows.emplace_back();
    windows.back().k.assign(k, k + count);
    windows.back().canonical.assign(canonical, canonical + count);
  });
  ForcePortableScanForTesting(false);
  return windows;
}

// Both forms window by window on the passes of the reference tests above:
// the same survivors in the same order with the same canonical flags, and the
// same counts and record when the pass runs its tests.
TEST(CandidatePass, Avx512ScanEqualsThePortableScanWindowByWindow) {
  if (!Avx512ScanRuns()) GTEST_SKIP() << "this processor lacks AVX-512 F, BW or VBMI2 (or its OS their state)";
  struct Case {
    int32_t n;
    uint64_t first, last;
    int32_t filterPrimes;
  };
  const Case cases[] = {
      {5, 2, 20000, 200},  {6, 2, 20000, 1000},        {22, 2, 20000, 1000},
      {61, 10, 20000, 50}, {19, 999990, 2000020, 40},  {64, 2, 1000002, 30},
      {127, 1000000, 1000000, 100},                     // a single k
      {61, 2, 3000000, 500000},
      {127, 999996, 3000010, 500000},                   // base = 4 (mod 8)
      {64, 1000000000002, 1000002000002, 500000},
      {89, 999998, 4999998, 200000},                    // base = 6 (mod 8)
      {5, 6, 2500006, 20000},                           // n = 5: dense survivors
      {22, 123456, 123456 + 1000000, 500000},           // the second window holds only last
      {61, 2, 12000002, 20000},
      {7, 2, 30000, 50000},                             // candidates equal to filter primes
      {13, 6, 1010006, 100000},
      {31, 999990, 2010000, 100000},
      {61, 2, 8000000, 1},                              // presieve pattern of 3 alone
      {61, 1000000000000, 1000005000000, 3},            // 3, 5, 7: words of many survivors
      // Across the bucket primes' first span of windows into the next.
      {13, 4, 4 + (kBucketSpanWindows + 2) * kWindowSpan, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " first=" << c.first << " last=" << c.last
                                    << " primes=" << c.filterPrimes);
    SearchState state;
    PrepareState(state, c.n, c.filterPrimes);
    const std::vector<WindowSurvivors> portable = SurvivorsByWindow(state, c.first, c.last, true);
    const std::vector<WindowSurvivors> vector = SurvivorsByWindow(state, c.first, c.last, false);
    ASSERT_EQ(vector.size(), portable.size());
    for (size_t w = 0; w < portable.size(); ++w) {
      ASSERT_EQ(vector[w].k.size(), portable[w].k.size()) << "window " << w;
      for (size_t i = 0; i < portable[w].k.size(); ++i) {
        ASSERT_EQ(vector[w].k[i], portable[w].k[i]) << "window " << w << " survivor " << i;
        ASSERT_EQ(vector[w].canonical[i], portable[w].canonical[i]) << "window " << w << " k=" << portable[w].k[i];
      }
    }

    // Whole passes through the tests: counts, resume point and record.
    PassRecord records[2];
    uint64_t tested[2], current[2];
    for (int portableRun = 0; portableRun < 2; ++portableRun) {
      SearchState run;
      PrepareState(run, c.n, c.filterPrimes);
      run.fastResidue = RecordCandidate;
      run.kCurrent = c.first;
      ForcePortableScanForTesting(portableRun == 1);
      RunWindowSieve(run, c.first, c.last);
      ForcePortableScanForTesting(false);
      records[portableRun] = run.record;
      tested[portableRun] = run.testedCount;
      current[portableRun] = run.kCurrent;
    }
    EXPECT_EQ(tested[0], tested[1]);
    EXPECT_EQ(current[0], current[1]);
    EXPECT_EQ(records[0].tested, records[1].tested);
    EXPECT_EQ(records[0].canonical, records[1].canonical);
    EXPECT_EQ(records[0].checksum, records[1].checksum);
  }
}

// The AVX-512 scan on hand-made flag words, against the flags taken one by
// one: empty, single and full words (64 survivors, eight stores of eight),
// ranges that start and end inside a word, on its edges and in one word, and
// random words of every density.  Slots past the count must stay untouched.
TEST(SieveAvx512, ScanFlagsEqualsTheFlagsOneByOne) {
  if (!Avx512ScanRuns()) GTEST_SKIP() << "this processor lacks AVX-512 F, BW or VBMI2 (or its OS their state)";
  constexpr uint32_t kWords = 40;
  std::mt19937_64 random(18);
  std::vector<uint64_t> flags(kWords), notCanonical(kWords);
  const uint64_t fixed[] = {0, 1, uint64_t{1} << 63, ~uint64_t{0}, 0x5555555555555555u, 0xaaaaaaaaaaaaaaaau,
                            0x00000000ffffffffu, 0xffffffff00000000u, 0x8000000000000001u, 0x0123456789abcdefu};
  for (uint32_t i = 0; i < kWords; ++i) {
    if (i < std::size(fixed)) {
      flags[i] = fixed[i];
    } else {
      // Densities from one bit in 64 to nearly all.
      const int density = static_cast<int>(i % 6);
      uint64_t word = random();
      for (int d = 0; d < density; ++d) word &= random();
      flags[i] = i % 12 < 6 ? word : ~word;
    }
    notCanonical[i] = i % 3 == 0 ? 0 : (i % 3 == 1 ? ~uint64_t{0} : random());
  }
  struct Range {
    uint32_t start, end;
  };
  std::vector<Range> ranges = {{0, 0},   {5, 5},   {0, 1},    {63, 64},  {64, 65},   {0, 64},   {3 * 64, 4 * 64},
                               {1, 63},  {10, 20}, {60, 70},  {0, 64 * kWords},       {7, 64 * kWords - 3},
                               {64 * kWords - 1, 64 * kWords}, {200, 201}, {192, 256 + 64 * 3 + 1}};
  for (int r = 0; r < 200; ++r) {
    const uint32_t a = static_cast<uint32_t>(random() % (64 * kWords + 1));
    const uint32_t b = static_cast<uint32_t>(random() % (64 * kWords + 1));
    ranges.push_back({std::min(a, b), std::max(a, b)});
  }
  constexpr uint64_t kSentinel = 0xdeadbeefdeadbeefu;
  for (const uint64_t aligned : {uint64_t{0}, uint64_t{8}, uint64_t{1000000000000}, uint64_t{0xfffffffffff00000}}) {
    for (const Range& range : ranges) {
      SCOPED_TRACE(testing::Message() << "aligned=" << aligned << " start=" << range.start << " end=" << range.end);
      std::vector<uint64_t> expectK;
      std::vector<bool> expectCanonical;
      for (uint32_t j = range.start; j < range.end; ++j) {
        if ((flags[j / 64] >> (j % 64) & 1) == 0) continue;
        expectK.push_back(aligned + 8 * (j / 2) + 2 * (j % 2));
        expectCanonical.push_back((notCanonical[j / 64] >> (j % 64) & 1) == 0);
      }
      std::vector<uint64_t> k(64 * kWords + 64, kSentinel);
      std::vector<unsigned char> canonical(64 * kWords + 64, 0x5a);
      const size_t count = vantrel_kernels_sieve_avx512::ScanFlags(
          flags.data(), notCanonical.data(), range.start, range.end, aligned, k.data(),
          reinterpret_cast<bool*>(canonical.data()));
      ASSERT_EQ(count, expectK.size());
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(k[i], expectK[i]) << "survivor " << i;
        ASSERT_EQ(canonical[i], expectCanonical[i] ? 1 : 0) << "survivor " << i;
      }
      for (size_t i = count; i < k.size(); ++i) {
        ASSERT_EQ(k[i], kSentinel) << "written past the count at " << i;
        ASSERT_EQ(canonical[i], 0x5a) << "written past the count at " << i;
      }
    }
  }
}

// The AVX-512 presieve copy against the word loop: one to many patterns,
// each at its own shift (0 included, where the word is taken as it is), for
// word counts around its eight-word steps; nothing past `words` is written.
TEST(SieveAvx512, CopyAndShiftedEqualsTheWordLoop) {
  if (!Avx512ScanRuns()) GTEST_SKIP() << "this processor lacks AVX-512 F, BW or VBMI2 (or its OS their state)";
  std::mt19937_64 random(61);
  constexpr uint32_t kPatterns = 12;
  std::vector<std::vector<uint64_t>> patterns(kPatterns, std::vector<uint64_t>(4000));
  for (std::vector<uint64_t>& pattern : patterns) {
    // Dense words, so that an AND of many still leaves bits to compare.
    for (uint64_t& word : pattern) word = random() | random() | random();
  }
  constexpr uint64_t kSentinel = 0x0123456789abcdefu;
  for (uint32_t count : {1u, 2u, 5u, kPatterns}) {
    for (uint32_t words : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 3907u, 3999u}) {
      for (uint32_t round = 0; round < 64; ++round) {
        const uint64_t* from[kPatterns];
        uint32_t shift[kPatterns];
        for (uint32_t g = 0; g < count; ++g) {
          // Every shift for the first pattern, the others at random, and
          // each pattern from its own offset.
          shift[g] = g == 0 ? round : static_cast<uint32_t>(random() % 64);
          from[g] = patterns[g].data() + (g == 0 ? 0 : random() % (4000 - words));
        }
        SCOPED_TRACE(testing::Message() << "count=" << count << " words=" << words << " first shift=" << round);
        std::vector<uint64_t> to(words + 9, kSentinel);
        vantrel_kernels_sieve_avx512::CopyAndShifted(from, shift, count, to.data(), words);
        for (uint32_t i = 0; i < words; ++i) {
          uint64_t expect = ~uint64_t{0};
          for (uint32_t g = 0; g < count; ++g) {
            const uint32_t s = shift[g];
            expect &= s == 0 ? from[g][i] : (from[g][i] >> s) | (from[g][i + 1] << (64 - s));
          }
          ASSERT_EQ(to[i], expect) << "word " << i;
        }
        for (size_t i = words; i < to.size(); ++i) ASSERT_EQ(to[i], kSentinel) << "written past the end at " << i;
      }
    }
  }
}

TEST(CandidateTest, ModEightFilterLeavesCountAndPositionAlone) {
  SearchState state;
  PrepareState(state, 5, 10);
  state.fastResidue = RecordCandidate;
  state.kCurrent = 2;
  gSeen.clear();
  for (uint64_t k : {4u, 6u, 12u, 14u}) TestCandidate(state, k);
  EXPECT_EQ(state.testedCount, 0u);
  EXPECT_EQ(state.kCurrent, 2u);
  EXPECT_TRUE(gSeen.empty());
  for (uint64_t k : {8u, 10u}) TestCandidate(state, k);
  EXPECT_EQ(state.testedCount, 2u);
  EXPECT_EQ(state.kCurrent, 10u);
}

// Known divisors (k, n): q = k*(2^n - 1) + 1 divides 2^(2^n - 1) - 1.
struct KnownDivisor {
  uint64_t k;
  int32_t n;
};
const KnownDivisor kKnown[] = {
    {2, 6},    // q = 127
    {120, 19},
    {144, 22},  // q = 603979633, prime, struck by 3 if offset 0 struck
    {64, 35},
    {96, 60},   // a prime of 67 bits
    {362, 64},
    {210, 65},
    {2, 66},    // q = 2^67 - 1, composite, still a divisor
};

TEST(CandidateTest, ExactTestFindsTheKnownDivisorsAndOnlyThem) {
  for (const KnownDivisor& d : kKnown) {
    SearchState state;
    PrepareState(state, d.n, 1);
    EXPECT_TRUE(ExactResidueIsTwo(state, d.k)) << "k=" << d.k << " n=" << d.n;
    EXPECT_FALSE(ExactResidueIsTwo(state, d.k + 8)) << "k=" << d.k + 8 << " n=" << d.n;
    EXPECT_EQ(IsDivisorByGmp(d.k + 8, d.n), false);
  }
}

TEST(CandidateTest, HitIsPrintedAndAppended) {
  ScratchDir dir;
  WorkingDir inside(dir.path());
  WriteWholeFile("factors.txt", "an earlier line\n");
  SearchState state;
  PrepareState(state, 19, 10);
  testing::internal::CaptureStdout();
  TestCandidate(state, 120);
  TestCandidate(state, 128);  // a miss adds nothing
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n\033[7mFound factor 120*(2^19-1)+1 of 2^2^19-1\033[0m\n");
  EXPECT_EQ(ReadWholeFile("factors.txt"), "an earlier line\n" + FactorLine(120, 19));
  EXPECT_EQ(state.kCurrent, 128u);
  EXPECT_EQ(state.testedCount, 2u);
}

}  // namespace
