// SPDX-License-Identifier: GPL-3.0-or-later
// A pass's start: the first strikes of a block of primes in both forms
// against the first-position rule worked out one k at a time, and whole
// passes started in either form, from their first window or a later one,
// against a plain sieve and a plain count of the filter primes dividing
// each candidate.
#include "candidate_check.h"
#include "first_strikes.h"
#include "search_pass.h"
#include "search_state.h"
#include "sieve.h"
#include "test_support.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace {

namespace strikes = vantrel_kernels_strikes_avx512;

// The largest kEnd the range file takes.
constexpr uint64_t kMaxKEnd = UINT64_MAX - (uint64_t{1} << 36);

bool Avx512StartRuns() { return ForcePortableStartForTesting(false) && strikes::LanesBuilt(); }

// ---- one block of primes -------------------------------------------------------

// One prime's first strikes by the rule, k by k: m the multiple of p at or
// below first, m + r the class member left unstruck, then every k = r (mod
// p) from m + p on until one is even with k = c (mod 8).
struct RuleStrikes {
  int64_t unstruck;
  uint64_t at0, at2;
  bool note, strike;
};

RuleStrikes ByTheRule(uint64_t p, uint64_t r, uint64_t first, uint64_t last, uint64_t noteFrom) {
  const uint64_t m = first / p * p;
  RuleStrikes rule{};
  rule.unstruck = static_cast<int64_t>(m + r - first);
  uint64_t at[2] = {0, 0};
  for (uint64_t c : {0u, 2u}) {
    uint64_t k = m + p + r;
    while ((k & 7) != c) k += p;
    at[c / 2] = k - first;
  }
  rule.at0 = at[0];
  rule.at2 = at[1];
  const uint64_t u = m + r;
  rule.note = r != 0 && u >= first && u - first >= noteFrom && u <= last && (u & 5) == 0;
  rule.strike = r != 0 && std::min(at[0], at[1]) <= last - first;
  return rule;
}

// The portable form, the AVX-512 form in 64-bit lanes and in 32-bit lanes.
enum Form { kPortable, kWide, kNarrow };

const char* FormName(Form form) { return form == kPortable ? "portable" : form == kWide ? "wide" : "narrow"; }

// One form's values of a block, 64-bit or narrow, against the rule.
template <typename Block>
void ExpectValuesByTheRule(const Block& got, std::span<const uint32_t> primes, std::span<const uint32_t> offsets,
                           uint64_t first, uint64_t last, uint64_t noteFrom, Form form) {
  const uint32_t count = static_cast<uint32_t>(primes.size());
  if (count < 64) {
    EXPECT_EQ(got.note >> count, 0u) << "bits past the block";
    EXPECT_EQ(got.strike >> count, 0u) << "bits past the block";
  }
  for (uint32_t j = 0; j < count; ++j) {
    const RuleStrikes rule = ByTheRule(primes[j], offsets[j], first, last, noteFrom);
    SCOPED_TRACE(testing::Message() << "p=" << primes[j] << " r=" << offsets[j] << " first=" << first
                                    << " last=" << last << " from=" << noteFrom << " " << FormName(form));
    EXPECT_EQ((got.note >> j) & 1, rule.note);
    EXPECT_EQ((got.strike >> j) & 1, rule.strike);
    if (offsets[j] == 0) continue;
    EXPECT_EQ(int64_t{got.unstruck[j]}, rule.unstruck);
    EXPECT_EQ(uint64_t{got.at0[j]}, rule.at0);
    EXPECT_EQ(uint64_t{got.at2[j]}, rule.at2);
  }
}

void ExpectBlockByTheRule(std::span<const uint32_t> primes, std::span<const uint32_t> offsets, uint64_t first,
                          uint64_t last, uint64_t noteFrom, Form form) {
  ASSERT_LE(primes.size(), strikes::kBlockPrimes);
  const uint32_t count = static_cast<uint32_t>(primes.size());
  if (form == kNarrow) {
    strikes::NarrowFirstStrikes got;
    strikes::FirstStrikesOfNarrowBlock(primes.data(), offsets.data(), count, first, last - first, noteFrom, got);
    ExpectValuesByTheRule(got, primes, offsets, first, last, noteFrom, form);
    return;
  }
  strikes::FirstStrikes got;
  if (form == kWide) {
    strikes::FirstStrikesOfBlock(primes.data(), offsets.data(), count, first, last - first, noteFrom, got);
  } else {
    FirstStrikesOfBlockPortable(primes.data(), offsets.data(), count, first, last - first, noteFrom, got);
  }
  ExpectValuesByTheRule(got, primes, offsets, first, last, noteFrom, form);
}

// The forms a block may be given to: the portable one always, the AVX-512
// ones where this processor runs them and the block is within their reach
// (first below 2^52; for 32-bit lanes, primes below 2^27).
std::vector<Form> FormsFor(std::span<const uint32_t> primes, uint64_t first) {
  std::vector<Form> forms = {kPortable};
  if (first >= (uint64_t{1} << 52) || !Avx512StartRuns()) return forms;
  forms.push_back(kWide);
  if (std::all_of(primes.begin(), primes.end(), [](uint32_t p) { return p < (1u << 27); })) forms.push_back(kNarrow);
  return forms;
}

// Primes small and large, the largest below 2^27, 2^31 - 1 and the largest
// below 2^32; offsets 0 (no class), 1, p - 1 and those that put the unstruck
// k just below, at and just above first (r around first mod p) and the last
// k; firsts that are multiples of the primes, or 2 off one, at 2, mid-range,
// below and at the largest first the AVX-512 forms take, and, portable only,
// at the top of k; spans of one k to beyond 2^31.  Once with every prime,
// once with those the 32-bit lanes take.
TEST(FirstStrikesBlock, EveryFormFollowsTheRule) {
  const std::vector<uint32_t> kPrimes = {3, 5, 7, 11, 13, 127, 131, 65537, 125003, 999983, 1000003,
                                         7368787, 134217689, 2147483647u, 4294967291u};
  struct Span {
    uint64_t first, length, noteFrom;
  };
  const Span spans[] = {
      {2, 0, 0},                          // one k
      {2, 18, 0},                         // a few k
      {300000002, 1999999, 0},            // a farm's chunk
      {300000002, 1999999, 1000000},      // started at its second window
      {1000003ull * 300 - 2, 999999, 0},  // 2 below a multiple of p
      {1000003ull * 300, 999999, 0},      // a multiple of p
      {1000003ull * 300 + 2, 5000, 0},
      {223092870, 100, 0},                // 2 * 3 * 5 * ... * 23
      {1000000000000, uint64_t{5} << 31, uint64_t{3} << 31},  // span and start beyond 31 bits
      {(uint64_t{1} << 52) - 2000002, 2000000, 0},            // last 2 below 2^52
      {(uint64_t{1} << 63) + 2, 2000000, 0},
      {kMaxKEnd - 2000001, 2000000, 0},
  };
  for (bool narrowOnly : {false, true}) {
    std::vector<uint32_t> table;
    for (uint32_t p : kPrimes) {
      if (!narrowOnly || p < (1u << 27)) table.push_back(p);
    }
    for (const Span& s : spans) {
      const uint64_t last = s.first + s.length;
      std::vector<uint32_t> primes, offsets;
      auto check = [&] {
        for (Form form : FormsFor(primes, s.first)) ExpectBlockByTheRule(primes, offsets, s.first, last, s.noteFrom, form);
        primes.clear();
        offsets.clear();
      };
      for (uint32_t p : table) {
        const uint64_t f = s.first % p;
        const uint64_t fromLast = (last % p + p - f) % p;
        for (uint64_t r : {uint64_t{0}, uint64_t{1}, uint64_t{p - 1}, f + p - 1, f, f + 1, f + fromLast,
                           f + fromLast + 1}) {
          primes.push_back(p);
          offsets.push_back(static_cast<uint32_t>(r % p));
          if (primes.size() == strikes::kBlockPrimes) check();
        }
      }
      // A block cut short: the AVX-512 forms read and flag no lane past it.
      check();
    }
  }
}

// Firsts that are multiples of p, far up to 2^52: there first / p in double
// precision may come out just below its integer value, and the remainder
// must be put back into [0, p).  Each prime alone in its block, with the
// offsets of the first test.
TEST(FirstStrikesBlock, EveryFormFollowsTheRuleAtMultiplesOfThePrime) {
  std::mt19937_64 random(2252);
  mpz_t p;
  mpz_init(p);
  int undershot = 0;  // multiples where the double quotient fell below m
  for (int round = 0; round < 2000; ++round) {
    mpz_set_ui(p, 3 + random() % (round % 2 == 0 ? 7368787u : UINT32_MAX - 4));
    mpz_nextprime(p, p);
    const uint32_t prime = static_cast<uint32_t>(mpz_get_ui(p));
    const uint64_t top = ((uint64_t{1} << 52) - 1) / prime;
    const uint64_t m = (top - random() % (top / 2 + 1)) & ~uint64_t{1};  // even, so first is
    const uint64_t first = m * prime;
    undershot += static_cast<uint64_t>(static_cast<double>(first) * (1.0 / prime)) < m;
    for (uint32_t r : {1u, prime - 1, prime / 2}) {
      const std::vector<uint32_t> primes = {prime}, offsets = {r};
      for (Form form : FormsFor(primes, first)) {
        ExpectBlockByTheRule(primes, offsets, first, first + 2 * uint64_t{prime}, 0, form);
      }
    }
  }
  EXPECT_GT(undershot, 0) << "no multiple met the case it is for";
  mpz_clear(p);
}

// Random primes, offsets and even firsts below 2^52, half of the blocks from
// the default table's range and half of any 32-bit size, with spans from one
// k to many windows.
TEST(FirstStrikesBlock, EveryFormFollowsTheRuleOnRandomBlocks) {
  std::mt19937_64 random(22);
  mpz_t p;
  mpz_init(p);
  for (int round = 0; round < 400; ++round) {
    const uint32_t top = round % 2 == 0 ? 7368787u : UINT32_MAX - 4;
    std::vector<uint32_t> primes, offsets;
    const uint32_t count = 1 + static_cast<uint32_t>(random() % strikes::kBlockPrimes);
    for (uint32_t j = 0; j < count; ++j) {
      mpz_set_ui(p, 3 + random() % (top - 3));
      mpz_nextprime(p, p);
      const uint32_t prime = static_cast<uint32_t>(mpz_get_ui(p));
      primes.push_back(prime);
      offsets.push_back(static_cast<uint32_t>(random() % prime));
    }
    const uint64_t first = (random() >> (12 + random() % 40)) & ~uint64_t{1};
    const uint64_t length = random() % 4 == 0 ? 0 : random() % 30000000;
    const uint64_t noteFrom = random() % 2 == 0 ? 0 : length / kWindowSpan * kWindowSpan;
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (Form form : FormsFor(primes, first)) ExpectBlockByTheRule(primes, offsets, first, first + length, noteFrom, form);
  }
  mpz_clear(p);
}

// ---- whole passes ------------------------------------------------------------

// A window's survivors and their canonical flags.
struct Window {
  std::vector<uint64_t> k;
  std::vector<bool> canonical;
  bool operator==(const Window&) const = default;
};

// The pass from first to last as a plain sieve sees it, window by window:
// k even with k = 0, 2 (mod 8); struck when some prime p with class r
// divides its candidate and k lies at or beyond m + p (m the multiple of p
// at or below first); canonical when no filter prime divides the candidate,
// or the candidate is that prime.  The classes come from GMP.
std::vector<Window> PlainPass(std::span<const uint32_t> primes, int32_t n, uint64_t first, uint64_t last) {
  const uint64_t evens = (last - first) / 2 + 1;
  std::vector<bool> struck(evens, false), divided(evens, false);
  mpz_t m, inverse, modulus, q;
  mpz_inits(m, inverse, modulus, q, nullptr);
  mpz_ui_pow_ui(m, 2, static_cast<unsigned long>(n));
  mpz_sub_ui(m, m, 1);
  for (uint32_t prime : primes) {
    const uint64_t p = prime;
    mpz_set_ui(modulus, prime);
    if (mpz_invert(inverse, m, modulus) == 0) continue;  // p | 2^n - 1 divides no candidate
    const uint64_t r = (p - mpz_get_ui(inverse)) % p;
    const uint64_t below = first / p * p;
    // Every k = r (mod p) in the pass.
    uint64_t k = below + r < first ? below + r + p : below + r;
    for (; k <= last; k += p) {
      if (k & 1) continue;
      const uint64_t i = (k - first) / 2;
      if (k >= below + p) struck[i] = true;
      // q = p only for k below p.
      bool isPrime = false;
      if (k < p) {
        mpz_set_ui(q, k);
        mpz_mul(q, q, m);
        mpz_add_ui(q, q, 1);
        isPrime = mpz_cmp_ui(q, prime) == 0;
      }
      if (!isPrime) divided[i] = true;
      if (last - k < p) break;
    }
  }
  mpz_clears(m, inverse, modulus, q, nullptr);
  std::vector<Window> windows(PassSieve::WindowCount(first, last));
  for (uint64_t i = 0; i < evens; ++i) {
    const uint64_t k = first + 2 * i;
    if ((k & 5) != 0 || struck[i]) continue;
    Window& w = windows[(k - first) / kWindowSpan];
    w.k.push_back(k);
    w.canonical.push_back(!divided[i]);
  }
  return windows;
}

std::vector<Window> SievedPass(const SearchState& s, uint64_t first, uint64_t last, uint64_t from) {
  std::vector<Window> windows;
  PassSieve sieve(s.primes, s.offsets, s.nCurrent, first, last, from);
  while (sieve.SieveNextWindow()) {
    EXPECT_EQ(sieve.Window(), from + windows.size());
    Window w;
    w.k.assign(sieve.Survivors(), sieve.Survivors() + sieve.SurvivorCount());
    w.canonical.assign(sieve.Canonical(), sieve.Canonical() + sieve.SurvivorCount());
    windows.push_back(std::move(w));
  }
  return windows;
}

void ExpectSameWindows(const std::vector<Window>& got, const std::vector<Window>& expected, uint64_t from) {
  ASSERT_EQ(got.size() + from, expected.size());
  for (size_t w = 0; w < got.size(); ++w) {
    const Window& want = expected[from + w];
    ASSERT_EQ(got[w].k.size(), want.k.size()) << "window " << from + w;
    for (size_t i = 0; i < want.k.size(); ++i) {
      ASSERT_EQ(got[w].k[i], want.k[i]) << "window " << from + w << " survivor " << i;
      ASSERT_EQ(got[w].canonical[i], want.canonical[i]) << "window " << from + w << " k=" << want.k[i];
    }
  }
}

// Passes started in each form, from window 0 and from every later window,
// against the plain sieve: the survivors and canonical flags of every
// window, and the pass's record (tested, canonical, checksum) equal in both
// forms.
TEST(PassStart, EveryFormHandsOverWhatThePlainSieveDoes) {
  struct Case {
    const char* what;
    int32_t n;
    uint64_t first, last;
    int32_t filterPrimes;
  };
  const uint64_t kTop = (uint64_t{1} << 52);
  const Case cases[] = {
      {"one k, 3 and 7 divide q = 63", 5, 2, 2, 500000},
      {"a few k, q = 127 a filter prime", 6, 2, 20, 500000},
      {"q = 311 at k = 10 a filter prime", 5, 2, 30000, 20000},
      {"candidates equal to filter primes", 7, 2, 30000, 50000},
      {"even n: 3 strikes nothing", 22, 2, 20000, 1000},
      {"one whole window from 2", 61, 2, kWindowSpan + 1, 500000},
      {"primes above last leave only their offset", 13, 6, 1010006, 100000},
      {"a farm's chunk", 61, 300000002, 302000001, 500000},
      {"a farm's chunk, n = 64", 64, 300000002, 302000001, 500000},
      {"2 below a multiple of 1000003", 31, 1000003ull * 300 - 2, 1000003ull * 300 + 2 * kWindowSpan, 500000},
      {"at a multiple of 1000003", 89, 1000003ull * 300, 1000003ull * 300 + 1500000, 500000},
      {"at a multiple of 3 * 5 * ... * 23, several windows", 19, 223092870, 223092870 + 4 * kWindowSpan + 6, 200000},
      {"first = 4 (mod 8)", 127, 999996, 3000010, 500000},
      {"first = 6 (mod 8)", 89, 999998, 3999998, 200000},
      {"last just below 2^52", 61, kTop - 2 * kWindowSpan - 2, kTop - 2, 500000},
      {"last just above 2^52", 61, kTop - kWindowSpan - 2, kTop + kWindowSpan, 500000},
      {"ending at the largest kEnd", 64, kMaxKEnd - 2 * kWindowSpan - 1, kMaxKEnd, 500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchState s;
    s.FilterPrimes = c.filterPrimes;
    BuildFilterPrimeTable(s);
    s.nCurrent = c.n;
    s.nEnd = c.n;
    ComputeSieveOffsets(s, c.n);
    const std::vector<Window> plain = PlainPass(s.primes, c.n, c.first, c.last);
    PassRecord records[2];
    uint64_t tested[2] = {0, 0};
    for (bool portable : {true, false}) {
      SCOPED_TRACE(portable ? "portable" : "AVX-512 where it runs");
      ForcePortableStartForTesting(portable);
      for (uint64_t from = 0; from < plain.size(); ++from) {
        ExpectSameWindows(SievedPass(s, c.first, c.last, from), plain, from);
      }
      SearchState run;
      run.FilterPrimes = c.filterPrimes;
      BuildFilterPrimeTable(run);
      CreateScratchValues(run);
      run.nCurrent = c.n;
      SetPassExponent(run, c.n);
      ComputeSieveOffsets(run, c.n);
      run.checkpointSeconds = 1e9;
      run.fastResidue = [](uint64_t, int32_t, uint64_t*) { return FastVerdict::NotDivisor; };
      run.kCurrent = c.first;
      RunWindowSieve(run, c.first, c.last);
      records[portable ? 0 : 1] = run.record;
      tested[portable ? 0 : 1] = run.testedCount;
    }
    ForcePortableStartForTesting(false);
    EXPECT_EQ(records[0].tested, records[1].tested);
    EXPECT_EQ(records[0].canonical, records[1].canonical);
    EXPECT_EQ(records[0].checksum, records[1].checksum);
    size_t survivors = 0;
    for (const Window& w : plain) survivors += w.k.size();
    EXPECT_EQ(tested[0], survivors);
    EXPECT_EQ(tested[1], survivors);
  }
}

// A pass started again over the memory of a longer one, with a different
// exponent, first and table, hands over what a new one does: nothing of the
// earlier pass's unstruck k or strikes is left behind.
TEST(PassStart, StartedAgainEqualsStartedAfresh) {
  SearchState big, small;
  big.FilterPrimes = 500000;
  BuildFilterPrimeTable(big);
  small.FilterPrimes = 2000;
  BuildFilterPrimeTable(small);
  ComputeSieveOffsets(big, 5);
  ComputeSieveOffsets(small, 61);
  PassSieve sieve(big.primes, big.offsets, 5, 2, 6 * kWindowSpan);
  while (sieve.SieveNextWindow()) {
  }
  const uint64_t first = 1000000000000, last = first + 2 * kWindowSpan;
  sieve.Restart(small.primes, small.offsets, 61, first, last, 1);
  const std::vector<Window> plain = PlainPass(small.primes, 61, first, last);
  std::vector<Window> again;
  while (sieve.SieveNextWindow()) {
    Window w;
    w.k.assign(sieve.Survivors(), sieve.Survivors() + sieve.SurvivorCount());
    w.canonical.assign(sieve.Canonical(), sieve.Canonical() + sieve.SurvivorCount());
    again.push_back(std::move(w));
  }
  ExpectSameWindows(again, plain, 1);
}

// The one-thread search keeps one sieve for its passes and starts it again
// for each: passes one after another over its memory, and a pass run from
// inside another's visit, each hand over what the plain sieve does.
TEST(PassStart, KeptSieveOfTheSearchStartsAgainForEveryPass) {
  SearchState s;
  s.FilterPrimes = 100000;
  BuildFilterPrimeTable(s);
  auto survivorsOf = [](const std::vector<Window>& windows) {
    std::vector<uint64_t> k;
    for (const Window& w : windows) k.insert(k.end(), w.k.begin(), w.k.end());
    return k;
  };
  struct Pass {
    int32_t n;
    uint64_t first, last;
  };
  const Pass passes[] = {{61, 2, 3 * kWindowSpan}, {5, 300000002, 300000002 + kWindowSpan}, {64, 1000, 1020}};
  for (const Pass& pass : passes) {
    s.nCurrent = pass.n;
    s.nEnd = pass.n;
    ComputeSieveOffsets(s, pass.n);
    std::vector<uint64_t> got, inner;
    SieveSurvivors(s, pass.first, pass.last, [&](const uint64_t* k, const bool*, size_t count) {
      if (got.empty()) {
        SieveSurvivors(s, pass.first + 100000, pass.first + 200000,
                       [&](const uint64_t* j, const bool*, size_t n) { inner.insert(inner.end(), j, j + n); });
      }
      got.insert(got.end(), k, k + count);
    });
    EXPECT_EQ(got, survivorsOf(PlainPass(s.primes, pass.n, pass.first, pass.last))) << "n=" << pass.n;
    EXPECT_EQ(inner, survivorsOf(PlainPass(s.primes, pass.n, pass.first + 100000, pass.first + 200000)))
        << "n=" << pass.n;
  }
}

}  // namespace
