// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the fast path: candidate limbs and the starting value against GMP,
// and the residue and verdict against 2^(2^n) mod q from mpz_powm for every
// candidate of small k ranges, on both sides of each width border; the same
// for the group path, which must agree with the single one candidate by
// candidate, also in partial groups and groups that straddle a border.
#include "montgomery.h"

#include "mpz_limbs.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(BuildCandidateLimbs, MatchesGmp) {
  // n at the shift borders 63/64 and the top 127, k from 0 to the largest,
  // and odd k, where the +1 carries.
  const int32_t exponents[] = {5, 6, 31, 62, 63, 64, 65, 100, 112, 126, 127};
  const uint64_t ks[] = {0, 1, 2, 3, 8, 10, 362, (uint64_t{1} << 16) - 6,
                         uint64_t{1} << 28, (uint64_t{1} << 28) + 2,
                         uint64_t{1} << 63, kTop - 6, kTop, kTop + 1};
  Mpz want, got;
  for (const int32_t n : exponents) {
    for (const uint64_t k : ks) {
      uint64_t q[3];
      const int width = BuildCandidateLimbs(q, k, n);
      CandidateMpz(want, k, n);
      LimbsToMpz(got, q, 3);
      EXPECT_EQ(mpz_cmp(got, want), 0)
          << Where(k, n) << ": got " << HexOf(got) << ", want " << HexOf(want);
      EXPECT_EQ(width, mpz_sizeinbase(want, 2) > 128 ? 3 : 2) << Where(k, n);
    }
  }
}

TEST(BuildCandidateLimbs, WidthBorders) {
  struct Row {
    int32_t n;
    uint64_t k;
    int width;
    size_t bits;
  };
  const Row rows[] = {
      {6, 2, 2, 7},                               // q = 127, one-limb divisor
      {63, kTop, 2, 127},                         // largest q for MontSqr2Small
      {64, 362, 2, 73},                           // q = (1 - k, k - 1)
      {100, uint64_t{1} << 28, 2, 128},           // last two-limb k at n = 100
      {100, (uint64_t{1} << 28) + 2, 3, 129},     // first three-limb k
      {112, (uint64_t{1} << 16) - 6, 2, 128},     // exactly 128 bits
      {127, 2, 2, 128},                           // q = 2^128 - 1
      {127, 8, 3, 130},                           // next candidate k
  };
  Mpz q;
  for (const Row& row : rows) {
    uint64_t limbs[3];
    EXPECT_EQ(BuildCandidateLimbs(limbs, row.k, row.n), row.width)
        << Where(row.k, row.n);
    LimbsToMpz(q, limbs, 3);
    EXPECT_EQ(mpz_sizeinbase(q, 2), row.bits) << Where(row.k, row.n);
  }
  uint64_t limbs[3];
  BuildCandidateLimbs(limbs, 2, 127);
  EXPECT_EQ(limbs[0], ~uint64_t{0});
  EXPECT_EQ(limbs[1], ~uint64_t{0});
  EXPECT_EQ(limbs[2], 0u);
}

// 2^32*R mod q with R = 2^128 or 2^192, including one-limb divisors.
TEST(BuildStartValue, MatchesGmp) {
  const struct {
    int32_t n;
    uint64_t k;
  } cases[] = {{5, 2},  {6, 2},     {19, 120},     {35, 64},   {60, 96},
               {63, kTop}, {64, 362}, {100, 1 << 28}, {112, 65530}, {127, 2},
               {127, 8}, {100, (uint64_t{1} << 28) + 2}, {127, kTop}};
  Mpz q, want, got;
  for (const auto& c : cases) {
    uint64_t limbs[3], x[3];
    const int width = BuildCandidateLimbs(limbs, c.k, c.n);
    BuildStartValue(x, limbs, width);
    CandidateMpz(q, c.k, c.n);
    mpz_set_ui(want, 0);
    mpz_setbit(want, 32 + 64 * width);
    mpz_mod(want, want, q);
    LimbsToMpz(got, x, 3);
    EXPECT_EQ(mpz_cmp(got, want), 0)
        << Where(c.k, c.n) << ": got " << HexOf(got) << ", want " << HexOf(want);
  }
}

// The inline long division against the mpn_tdiv_qr form and, for every
// starting power 2^(2^j), against GMP: one-limb divisors (q < 2^64, d = 1),
// every normalising shift of two- and three-limb q, and random odd q of
// every length from 2 to 192 bits.
TEST(BuildStartValueNative, MatchesGmpDivision) {
  std::vector<std::pair<std::vector<uint64_t>, int>> moduli = {
      {{1, 0, 0}, 2},                          // k = 0: q = 1, x = 0
      {{3, 0, 0}, 2},
      {{127, 0, 0}, 2},                        // n = 6, k = 2
      {{~uint64_t{0}, 0, 0}, 2},               // largest one-limb divisor
      {{(uint64_t{1} << 63) + 1, 0, 0}, 2},    // top bit set, no shift
      {{~uint64_t{0}, ~uint64_t{0}, 0}, 2},    // 2^128 - 1
      {{1, uint64_t{1} << 63, 0}, 2},          // 2^127 + 1
      {{~uint64_t{0}, 1, 0}, 2},               // shift 63 in two limbs
      {{1, uint64_t{1} << 32, 0}, 2},          // top limb of q*2^s is 2^63 at j = 5
      {{1, 0, 1}, 3},                          // 2^128 + 1, shift 63
      {{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}}, 3},  // 2^192 - 1
      {{1, 0, uint64_t{1} << 63}, 3},
  };
  std::mt19937_64 rng(4242);
  for (int bits = 2; bits <= 192; ++bits) {
    for (int i = 0; i < 20 * TestDepth(); ++i) {
      uint64_t q[3] = {rng(), rng(), rng()};
      for (int j = 0; j < 3; ++j) {
        if (bits <= 64 * j) {
          q[j] = 0;
        } else if (bits < 64 * (j + 1)) {
          q[j] = (q[j] & ((uint64_t{1} << (bits % 64)) - 1)) | uint64_t{1} << (bits % 64 - 1);
        }
      }
      if (bits % 64 == 0) q[bits / 64 - 1] |= uint64_t{1} << 63;
      // Long runs of ones below the top bit in every other case.
      if (i & 1) {
        uint64_t run = ~uint64_t{0} >> (rng() % 64);
        if (bits < 64) run &= (uint64_t{1} << (bits - 1)) - 1;
        q[0] |= run;
      }
      q[0] |= 1;
      moduli.push_back({{q[0], q[1], q[2]}, bits > 128 ? 3 : 2});
    }
  }
  Mpz qz, want, gotz;
  for (const auto& [limbs, width] : moduli) {
    const uint64_t q[3] = {limbs[0], limbs[1], limbs[2]};
    uint64_t gmp[3], got[3];
    BuildStartValue(gmp, q, width);
    BuildStartValueNative(got, q, width);
    ASSERT_TRUE(gmp[0] == got[0] && gmp[1] == got[1] && gmp[2] == got[2])
        << "q = " << HexOf(q, 3) << ", width " << width << ": got "
        << HexOf(got, 3) << ", want " << HexOf(gmp, 3);
    // The other starting powers 2^(2^j)*R mod q, against GMP.
    LimbsToMpz(qz, q, 3);
    for (int j = 0; j <= 5; ++j) {
      BuildStartPowerNative(got, q, width, j);
      mpz_set_ui(want, 0);
      mpz_setbit(want, (1 << j) + 64 * width);
      mpz_mod(want, want, qz);
      LimbsToMpz(gotz, got, 3);
      ASSERT_EQ(mpz_cmp(gotz, want), 0)
          << "q = " << HexOf(q, 3) << ", width " << width << ", j = " << j
          << ": got " << HexOf(gotz) << ", want " << HexOf(want);
    }
    const int j = ChooseStartLog(q, width);
    EXPECT_TRUE(j >= 0 && j <= 5) << "q = " << HexOf(q, 3);
    // The one-step form of the group path, with every j.
    if (width == 2 && q[1] != 0) {
      for (int i = 0; i <= 5; ++i) {
        uint64_t oneStep[2];
        BuildStartPowerOneStep2(oneStep, q, i);
        BuildStartPowerNative(got, q, width, i);
        ASSERT_TRUE(oneStep[0] == got[0] && oneStep[1] == got[1])
            << "q = " << HexOf(q, 3) << ", j = " << i << ": got "
            << HexOf(oneStep, 2) << ", want " << HexOf(got, 2);
      }
    }
  }
}

TEST(FastResidueIsTwo, KnownDivisorsArePossible) {
  const struct {
    int32_t n;
    uint64_t k;
  } divisors[] = {
      {5, 69273666},  // q = 2^31 - 1 = 2^(2^5 - 1) - 1 itself, no squaring
      {6, 2},         // q = 127, a factor of 2^63 - 1
      {6, 1472},      // q = 92737, a factor of 2^63 - 1
      {6, 10312},     // q = 649657, a factor of 2^63 - 1
      {19, 120},      // 26-bit q, upper limb 0
      {35, 64},       // 41-bit q, upper limb 0
      {60, 96},       // 67-bit prime q, two-limb divisor, MontSqr2Small
      {64, 362},      // q = (1 - k, k - 1)
      {65, 210},      // 73-bit q
  };
  Mpz q, residue;
  for (const auto& d : divisors) {
    CandidateMpz(q, d.k, d.n);
    ResidueMpz(residue, q, d.n);
    ASSERT_EQ(mpz_cmp_ui(residue.v, 2), 0) << "not a divisor: " << Where(d.k, d.n);
    EXPECT_EQ(FastResidueIsTwo(d.k, d.n), FastVerdict::PossibleDivisor)
        << Where(d.k, d.n);
  }
}

TEST(FastResidueIsTwo, NotApplicableOutsideItsRange) {
  for (const int32_t n : {-1, 0, 1, 4, 1601, 100000}) {
    for (const uint64_t k : {uint64_t{0}, uint64_t{2}, uint64_t{8}, kTop}) {
      EXPECT_EQ(FastResidueIsTwo(k, n), FastVerdict::NotApplicable)
          << Where(k, n);
    }
  }
  // Odd k gives an even q.
  EXPECT_EQ(FastResidueIsTwo(3, 6), FastVerdict::NotApplicable);
  uint64_t residue[3];
  EXPECT_EQ(ComputeFastResidue(residue, 2, 128), 0);
}

// Every candidate k (k mod 8 in {0, 2}) of [kFirst, kFirst + span): the
// residue must equal GMP's, limb for limb, and the verdict must be
// PossibleDivisor exactly when that residue is 2.
TEST(FastResidueIsTwo, MatchesGmpOnEveryCandidate) {
  const struct {
    int32_t n;
    uint64_t kFirst;
    uint64_t span;
  } ranges[] = {
      {5, 0, 800},                               // no squaring at all
      {5, 69273666 - 400, 800},                  // around q = 2^31 - 1
      {6, 0, 12000},                             // q = 127, 92737, 649657
      {19, 0, 1000},
      {35, 0, 1000},
      {60, 0, 1000},
      {63, 0, 400},
      {63, kTop - 398, 400},                     // q just below 2^127
      {64, 0, 1000},
      {64, kTop - 398, 400},                     // q just below 2^128
      {65, 0, 1000},
      {100, (uint64_t{1} << 28) - 400, 800},     // the two/three-limb border
      {112, (uint64_t{1} << 16) - 400, 800},     // 128-bit q, then 129-bit
      {126, 0, 400},
      {126, kTop - 398, 400},
      {127, 0, 400},                             // k = 2 is q = 2^128 - 1
      {127, kTop - 398, 400},                    // q just below 2^191
  };
  Mpz q, residue, got;
  int possible = 0;
  for (const auto& r : ranges) {
    for (uint64_t k = r.kFirst; k - r.kFirst < r.span; ++k) {
      if (k % 8 != 0 && k % 8 != 2) continue;
      CandidateMpz(q, k, r.n);
      ResidueMpz(residue, q, r.n);
      uint64_t limbs[3];
      const int width = ComputeFastResidue(limbs, k, r.n);
      ASSERT_EQ(width, mpz_sizeinbase(q, 2) > 128 ? 3 : 2) << Where(k, r.n);
      LimbsToMpz(got, limbs, 3);
      ASSERT_EQ(mpz_cmp(got, residue), 0)
          << Where(k, r.n) << ", q = " << HexOf(q) << ": got " << HexOf(got)
          << ", want " << HexOf(residue);
      const bool isTwo = mpz_cmp_ui(residue.v, 2) == 0;
      ASSERT_EQ(FastResidueIsTwo(k, r.n), isTwo ? FastVerdict::PossibleDivisor
                                                : FastVerdict::NotDivisor)
          << Where(k, r.n) << ", q = " << HexOf(q);
      possible += isTwo;
    }
  }
  // k = 2, 1472, 10312 at n = 6 and 69273666 at n = 5 lie in the ranges.
  EXPECT_GE(possible, 4);
}

// The group path on every candidate of the ranges around the borders: each
// residue and verdict equals the single path's and GMP's.  Candidates are
// dealt out in groups of 1 to 4 (count cycling), so partial groups, groups
// that straddle the two/three-limb border (n = 100 at k = 2^28, n = 112 near
// 2^16, n = 127 at k = 2 and 8) and groups with q near 2^62, 2^64, 2^126,
// 2^127 and 2^190 (one-limb, lazy, small and full kernels, and groups that
// mix their ranges) all occur.
struct GroupRange {
  int32_t n;
  uint64_t kFirst;
  uint64_t span;
};

// Every candidate k = 0, 2 (mod 8) of each range through the group path, in
// groups of groupSize(g) for the g-th group: each residue against the single
// path and GMP, each verdict against FastResidueIsTwo; counts the possible
// divisors seen into *possible.
template <typename GroupSize>
void CheckGroupRanges(const std::vector<GroupRange>& ranges, GroupSize groupSize,
                      int* possible) {
  Mpz q, residue, got;
  int groups = 0;
  for (const GroupRange& r : ranges) {
    std::vector<uint64_t> ks;
    for (uint64_t k = r.kFirst; k - r.kFirst < r.span; ++k) {
      if (k % 8 == 0 || k % 8 == 2) ks.push_back(k);
    }
    for (size_t i = 0; i < ks.size(); ++groups) {
      const int count = static_cast<int>(std::min<size_t>(groupSize(groups), ks.size() - i));
      uint64_t residues[kFastGroupSize][3];
      int widths[kFastGroupSize];
      FastVerdict verdicts[kFastGroupSize + 1];
      verdicts[count] = FastVerdict::NotApplicable;  // must stay untouched
      ComputeFastResidueGroup(residues, widths, &ks[i], count, r.n);
      uint64_t low[kFastGroupSize];
      FastResidueIsTwoGroup(&ks[i], count, r.n, verdicts, low);
      ASSERT_EQ(verdicts[count], FastVerdict::NotApplicable) << "wrote past count";
      for (int g = 0; g < count; ++g) {
        const uint64_t k = ks[i + g];
        uint64_t single[3];
        const int width = ComputeFastResidue(single, k, r.n);
        CandidateMpz(q, k, r.n);
        ResidueMpz(residue, q, r.n);
        LimbsToMpz(got, residues[g], 3);
        const std::string where = Where(k, r.n) + ", row " + std::to_string(g) +
                                  " of " + std::to_string(count);
        ASSERT_EQ(widths[g], width) << where;
        ASSERT_EQ(mpz_cmp(got, residue), 0)
            << where << ", q = " << HexOf(q) << ": got " << HexOf(got)
            << ", want " << HexOf(residue);
        ASSERT_TRUE(single[0] == residues[g][0] && single[1] == residues[g][1] &&
                    single[2] == residues[g][2]) << where;
        uint64_t singleLow = ~uint64_t{0};
        ASSERT_EQ(verdicts[g], FastResidueIsTwo(k, r.n, &singleLow)) << where;
        ASSERT_EQ(low[g], residues[g][0]) << where;
        ASSERT_EQ(singleLow, residues[g][0]) << where;
        *possible += verdicts[g] == FastVerdict::PossibleDivisor;
      }
      i += count;
    }
  }
}

TEST(FastResidueIsTwoGroup, MatchesSinglePathAndGmp) {
  const std::vector<GroupRange> ranges = {
      {5, 0, 400},                               // k = 0 falls back
      {5, 69273666 - 200, 400},                  // q = 2^31 - 1
      {6, 0, 12000},                             // q = 127, 92737, 649657
      {13, 0, 400},                              // one limb, lazy
      {13, (uint64_t{1} << 62) / 8191 - 200, 400},  // q crosses 2^62: full one-limb rows
      {13, kTop / 8191 - 200, 400},              // q crosses 2^64: one limb, then two
      {19, 0, 400},
      {31, (uint64_t{1} << 62) / 0x7fffffff - 200, 400},
      {31, kTop / 0x7fffffff - 200, 400},
      {35, 0, 400},
      {60, 0, 400},                              // k = 96 is a divisor
      {62, kTop - 398, 400},                     // q just below 2^126
      {63, 0, 400},
      {63, (uint64_t{1} << 63) - 200, 400},      // q crosses 2^126
      {63, kTop - 398, 400},                     // q just below 2^127
      {64, 0, 400},                              // k = 362 is a divisor
      {64, (uint64_t{1} << 63) - 200, 400},      // q crosses 2^127
      {64, kTop - 398, 400},                     // q just below 2^128
      {65, 0, 400},
      {100, (uint64_t{1} << 28) - 200, 400},     // two/three-limb border
      {112, (uint64_t{1} << 16) - 200, 400},     // 128-bit q, then 129-bit
      {126, 0, 400},
      {126, kTop - 398, 400},                    // q just below 2^190
      {127, 0, 400},                             // k = 2 is q = 2^128 - 1
      {127, (uint64_t{1} << 63) - 200, 400},     // q crosses 2^190
      {127, kTop - 398, 400},
  };
  // Groups of 1, 2, ..., kFastGroupSize in turn.
  int possible = 0;
  CheckGroupRanges(ranges, [](int g) { return 1 + g % kFastGroupSize; }, &possible);
  // n = 5: 69273666; n = 6: 2, 1472, 10312; n = 60: 96; n = 64: 362.
  EXPECT_GE(possible, 6);
}

// Full groups, as the candidate pass hands them over, where part of each
// group squares in vector lanes: four-limb lanes below 2^95, five-limb ones
// up to 2^126, six-, seven- and eight-limb ones for three-limb q below
// 2^154, 2^180 and 2^190, where groups that reach a bound (or mix widths) go
// the scalar way; below 2^64 the one-limb kernel, lazy below 2^62.
TEST(FastResidueIsTwoGroup, FullGroupsMatchSinglePathAndGmp) {
  const std::vector<GroupRange> ranges = {
      {13, 0, 2000},                             // one limb
      {13, kTop / 8191 - 1000, 2000},            // q crosses 2^64
      {31, (uint64_t{1} << 62) / 0x7fffffff - 1000, 2000},  // q crosses 2^62
      {31, kTop / 0x7fffffff - 1000, 2000},      // q crosses 2^64
      {60, 0, 2000},                             // k = 96 is a divisor
      {61, (uint64_t{1} << 34) - 1000, 2000},    // q crosses 2^95
      {62, (uint64_t{1} << 62) - 1000, 2000},    // q crosses 2^124
      {63, (uint64_t{1} << 63) - 1000, 2000},    // q crosses 2^126
      {64, 0, 2000},                             // k = 362 is a divisor
      {65, 0, 2000},
      {89, 0, 2000},
      {90, 0, 400},                              // q crosses 2^95 at k = 32
      {100, (uint64_t{1} << 26) - 1000, 2000},   // q crosses 2^126
      {65, (uint64_t{1} << 63) - 1000, 2000},    // q crosses 2^128: two limbs, then three
      {100, (uint64_t{1} << 28) - 1000, 2000},   // the same at n = 100
      {107, 0, 2000},                            // six-limb lanes, narrow scalar rows
      {107, (uint64_t{1} << 47) - 1000, 2000},   // q crosses 2^154: seven-limb lanes
      {107, (uint64_t{1} << 52) - 1000, 2000},   // q crosses 2^159
      {107, kTop - 1998, 2000},                  // q just below 2^171
      {126, (uint64_t{1} << 54) - 1000, 2000},   // q crosses 2^180: eight-limb lanes
      {126, kTop - 1998, 2000},                  // q just below 2^190, the lanes' bound
      {127, 0, 2000},                            // k = 2 is q = 2^128 - 1
      {127, (uint64_t{1} << 27) - 1000, 2000},   // q crosses 2^154
      {127, (uint64_t{1} << 32) - 1000, 2000},   // q crosses 2^159
      {127, (uint64_t{1} << 53) - 1000, 2000},   // q crosses 2^180
      {127, (uint64_t{1} << 63) - 1000, 2000},   // q crosses 2^190: the scalar way
      {127, kTop - 1998, 2000},
  };
  int possible = 0;
  CheckGroupRanges(ranges, [](int) { return kFastGroupSize; }, &possible);
  EXPECT_GE(possible, 2);
}

// Full groups across the borders of the 52-bit lane widths: q crossing
// 2^(52j - 2) (where a group needs one lane limb more, so that 4q < R) and
// 2^(52j), at exponents from one limb to the top of the narrow path, so that
// groups hold rows of two lane widths.
TEST(FastResidueIsTwoGroup, FullGroupsAcrossTheLaneLimbBorders) {
  std::vector<GroupRange> ranges;
  for (const int border : {50, 52, 102, 104, 154, 156}) {
    for (const int32_t n : {5, 13, 31, 45, 61, 64, 89, 100, 107, 127}) {
      // q is about k*2^n: k near 2^(border - n) crosses the border.
      const int shift = border - n;
      if (shift < 12 || shift > 63) continue;
      ranges.push_back({n, (uint64_t{1} << shift) - 1000, 2000});
    }
  }
  ASSERT_GE(ranges.size(), 20u);
  int possible = 0;
  CheckGroupRanges(ranges, [](int) { return kFastGroupSize; }, &possible);
  // Partial groups at two borders, every count in turn.
  CheckGroupRanges({{61, (uint64_t{1} << 41) - 500, 1000}, {89, (uint64_t{1} << 13) - 500, 1000}},
                   [](int g) { return 1 + g % kFastGroupSize; }, &possible);
}

// Calls whose every q lies in [2^33, 2^50) (one lane limb) or in [2^50,
// 2^62) (two) are built and started eight rows a register, others row by
// row: ranges where q crosses 2^26, 2^29 and 2^33 (below 2^33 a quotient in
// double precision would be off by more), where k crosses 2^(50 - n) and
// 2^(62 - n) (so q nears 2^50 and 2^62) and where q crosses 2^50 and 2^62
// (and 2^53 to 2^56, where q in double precision is rounded and a quotient
// may come out one below the true one),
// each in full groups and in groups of every size, so that calls hold rows
// of both kinds.
TEST(FastResidueIsTwoGroup, NarrowCallsAcrossTheirBorders) {
  std::vector<GroupRange> ranges;
  for (const int32_t n : {5, 6, 13, 20, 31, 37, 44, 50, 55, 60, 61}) {
    const uint64_t mersenne = (uint64_t{1} << n) - 1;
    for (const int bits : {26, 29, 33, 50, 53, 54, 56, 62}) {
      if (bits <= n) continue;
      const uint64_t kAt = ((uint64_t{1} << bits) - 1) / mersenne;
      ranges.push_back({n, kAt > 600 ? kAt - 600 : 0, 1200});
      const uint64_t kAtBound = uint64_t{1} << (bits - n);
      if (bits >= 50) ranges.push_back({n, kAtBound > 600 ? kAtBound - 600 : 0, 1200});
    }
  }
  int possible = 0;
  CheckGroupRanges(ranges, [](int) { return kFastGroupSize; }, &possible);
  CheckGroupRanges(ranges, [](int g) { return 1 + g % kFastGroupSize; }, &possible);
}

// Full groups of random k of one bit size (so that the rows mostly share a
// width and a kernel, and at the borders do not): every residue against GMP
// and the single path, on every kernel from one limb to three-limb lanes.
TEST(FastResidueIsTwoGroup, RandomFullGroupsMatchGmp) {
  const uint64_t seed = 14;
  std::mt19937_64 rng(seed);
  Mpz q, residue, got;
  int lanesSeen = 0;
  for (const int32_t n : {13, 31, 61, 64, 89, 100, 107, 126, 127}) {
    for (const int bits : {20, 33, 40, 51, 52, 53, 62, 63, 64}) {
      for (int trial = 0; trial < 8 * TestDepth(); ++trial) {
        uint64_t ks[kFastGroupSize];
        for (uint64_t& k : ks) {
          k = ((rng() >> (64 - bits)) | (uint64_t{1} << (bits - 1))) & ~uint64_t{7};
          k |= (rng() & 1) * 2;
        }
        uint64_t residues[kFastGroupSize][3];
        int widths[kFastGroupSize];
        ComputeFastResidueGroup(residues, widths, ks, kFastGroupSize, n);
        bool allThree = true;
        for (int g = 0; g < kFastGroupSize; ++g) {
          uint64_t single[3];
          const std::string where = Where(ks[g], n) + ", seed " + std::to_string(seed) +
                                    ", row " + std::to_string(g);
          ASSERT_EQ(widths[g], ComputeFastResidue(single, ks[g], n)) << where;
          CandidateMpz(q, ks[g], n);
          ResidueMpz(residue, q, n);
          LimbsToMpz(got, residues[g], 3);
          ASSERT_EQ(mpz_cmp(got, residue), 0) << where << ": got " << HexOf(got)
                                               << ", want " << HexOf(residue);
          allThree = allThree && widths[g] == 3 && mpz_sizeinbase(q, 2) <= 190;
        }
        lanesSeen += allThree;
      }
    }
  }
  EXPECT_GT(lanesSeen, 50);  // groups the three-limb lanes take
}

// Outside 5..1600, and for odd k, every verdict is NotApplicable, as from the
// single path, and only count verdicts are written.
TEST(FastResidueIsTwoGroup, NotApplicableOutsideItsRange) {
  const uint64_t ks[kFastGroupSize] = {2, 8, 10, 16};
  for (const int32_t n : {0, 4, 1601, 100000}) {
    for (int count = 1; count <= kFastGroupSize; ++count) {
      FastVerdict verdicts[kFastGroupSize + 1];
      for (FastVerdict& v : verdicts) v = FastVerdict::PossibleDivisor;
      FastResidueIsTwoGroup(ks, count, n, verdicts);
      for (int g = 0; g < count; ++g) {
        EXPECT_EQ(verdicts[g], FastVerdict::NotApplicable) << Where(ks[g], n);
      }
      EXPECT_EQ(verdicts[count], FastVerdict::PossibleDivisor) << "wrote past count";
    }
  }
  const uint64_t withOdd[kFastGroupSize] = {2, 3, 8, 10};
  FastVerdict verdicts[kFastGroupSize];
  FastResidueIsTwoGroup(withOdd, kFastGroupSize, 6, verdicts);
  for (int g = 0; g < kFastGroupSize; ++g) {
    EXPECT_EQ(verdicts[g], FastResidueIsTwo(withOdd[g], 6)) << Where(withOdd[g], 6);
  }
  EXPECT_EQ(verdicts[0], FastVerdict::PossibleDivisor);  // q = 127
  EXPECT_EQ(verdicts[1], FastVerdict::NotApplicable);
}

}  // namespace
