// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the wide fast path (n from 128 on): the modulus limbs and width,
// and the residue against 2^(2^n) mod q from mpz_powm for every width the
// kernels take, on both sides of each width border, for random, small and
// all-ones k; the verdicts of both entry points and of the group form; and
// both programs over ranges beyond n = 127 with known divisors.
#include "montgomery.h"
#include "wide_path.h"

#include "mpz_limbs.h"
#include "test_support.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// The width the kernels must pick: the fewest limbs, at least 3, that keep
// q below R/4.
int ExpectedWidth(mpz_srcptr q) {
  const int bits = static_cast<int>(mpz_sizeinbase(q, 2));
  const int width = (bits + 2 + 63) / 64;
  return width < 3 ? 3 : width;
}

// Checks the modulus, the width and the residue of one candidate against
// GMP, and the verdict and low limb of the single entry point.  Returns the
// width.
int CheckCandidate(uint64_t k, int32_t n) {
  Mpz q, want, got;
  CandidateMpz(q, k, n);
  ResidueMpz(want, q, n);

  uint64_t limbs[kWideMaxLimbs];
  WideModulus mod;
  const int width = BuildWideModulus(limbs, mod, k, n);
  EXPECT_EQ(width, ExpectedWidth(q)) << Where(k, n);
  if (width != ExpectedWidth(q)) return width;
  LimbsToMpz(got, limbs, width);
  EXPECT_EQ(mpz_cmp(got, q), 0) << Where(k, n) << ": q " << HexOf(got) << ", want " << HexOf(q);

  uint64_t residue[kWideMaxLimbs];
  EXPECT_EQ(ComputeWideResidue(residue, k, n), width) << Where(k, n);
  LimbsToMpz(got, residue, width);
  EXPECT_EQ(mpz_cmp(got, want), 0)
      << Where(k, n) << ": residue " << HexOf(got) << ", want " << HexOf(want);

  uint64_t low = 0;
  const FastVerdict verdict = FastResidueIsTwo(k, n, &low);
  const bool two = mpz_cmp_ui(want.v, 2) == 0;
  EXPECT_EQ(verdict, two ? FastVerdict::PossibleDivisor : FastVerdict::NotDivisor) << Where(k, n);
  EXPECT_EQ(low, mpz_getlimbn(want, 0)) << Where(k, n);
  return width;
}

// Every width from 3 to kWideMaxLimbs, each at its narrowest and widest q:
// for the exponents n of a width, k = 2 gives the fewest bits and kTop the
// most.  The widest q of the widest n must still fit.
TEST(WideResidue, MatchesGmpForEveryWidth) {
  std::vector<int> seen(kWideMaxLimbs + 1, 0);
  for (int32_t n = kWideMinN; n <= kWideMaxN; n += 31) {
    for (const uint64_t k : {uint64_t{2}, uint64_t{8}, kTop - 6, kTop}) seen[CheckCandidate(k, n)]++;
  }
  for (const uint64_t k : {uint64_t{2}, kTop}) {
    seen[CheckCandidate(k, kWideMinN)]++;
    seen[CheckCandidate(k, kWideMaxN)]++;
  }
  for (int w = 3; w <= kWideMaxLimbs; ++w) EXPECT_GT(seen[w], 0) << "no case of width " << w;
  EXPECT_EQ(CheckCandidate(kTop, kWideMaxN), kWideMaxLimbs);
}

// q of 64W - 3 and 64W - 2 bits (the widest of width W, as q < R/4 is kept)
// and of 64W - 1 and 64W bits (width W + 1, the first with a zero top
// limb) for every W, reached from many n: k = 2^j gives a q of n + j bits,
// k = 2^j + 2 and the all-ones k = 2^(j+1) - 2 one of n + j + 1 bits.
TEST(WideResidue, BorderWidths) {
  for (int w = 3; w <= kWideMaxLimbs; ++w) {
    for (const int bits : {64 * w - 3, 64 * w - 2, 64 * w - 1, 64 * w}) {
      for (const int j : {1, 2, 7, 13, 19, 25, 31, 37, 43, 49, 55, 61, 63}) {
        for (const int kind : {0, 1, 2}) {
          if (j == 1 && kind != 0) continue;  // 2^1 + 2 and 2^2 - 2 leave the pattern
          const int32_t n = kind == 0 ? bits - j : bits - j - 1;
          if (n < kWideMinN || n > kWideMaxN) continue;
          const uint64_t k = kind == 0   ? uint64_t{1} << j
                             : kind == 1 ? (uint64_t{1} << j) + 2
                                         : (uint64_t{1} << j << 1) - 2;
          Mpz q;
          CandidateMpz(q, k, n);
          ASSERT_EQ(mpz_sizeinbase(q, 2), static_cast<size_t>(bits)) << Where(k, n);
          CheckCandidate(k, n);
        }
      }
    }
  }
}

// Random even k of every size at random exponents, each n of the wide range
// once, and every n around the limb shifts (n = 64a - 1, 64a, 64a + 1).
TEST(WideResidue, MatchesGmpOnRandomCandidates) {
  std::mt19937_64 random(20261222);
  for (int32_t n = kWideMinN; n <= kWideMaxN; n += (n % 64 == 63 || n % 64 == 0) ? 1 : 7) {
    const int bits = 1 + static_cast<int>(random() % 64);
    uint64_t k = bits == 64 ? random() : random() & ((uint64_t{1} << bits) - 1);
    k &= ~uint64_t{1};
    if (k == 0) k = 2;
    CheckCandidate(k, n);
  }
  for (int depth = 0; depth < 20 * TestDepth(); ++depth) {
    const int32_t n = kWideMinN + static_cast<int32_t>(random() % (kWideMaxN - kWideMinN + 1));
    CheckCandidate((random() | 2) & ~uint64_t{1}, n);
  }
}

// Divisors q = k*(2^n - 1) + 1 of 2^(2^n - 1) - 1 beyond n = 127: each must
// come out as PossibleDivisor, its residue exactly 2.
TEST(WideResidue, KnownDivisors) {
  const struct {
    int32_t n;
    uint64_t k;
  } divisors[] = {
      {128, 90954}, {130, 2},     {143, 8560},   {185, 150048}, {200, 26},
      {204, 728946}, {230, 340722}, {255, 8626}, {256, 2},  // q = 2^257 - 1
      {520, 2},      {606, 2},      {1278, 2},   {1600, 2},  // 2^(n+1) - 1, n + 1 prime
  };
  for (const auto& d : divisors) {
    Mpz q, residue;
    CandidateMpz(q, d.k, d.n);
    ResidueMpz(residue, q, d.n);
    ASSERT_EQ(mpz_cmp_ui(residue.v, 2), 0) << "not a divisor: " << Where(d.k, d.n);
    EXPECT_EQ(FastResidueIsTwo(d.k, d.n), FastVerdict::PossibleDivisor) << Where(d.k, d.n);
    uint64_t low = 0;
    EXPECT_EQ(WideResidueIsTwo(d.k, d.n, &low), FastVerdict::PossibleDivisor) << Where(d.k, d.n);
    EXPECT_EQ(low, 2u);
  }
}

// Beyond kWideMaxN, for odd k and for k = 0 the wide path declines, and
// writes no low limb.
TEST(WideResidue, NotApplicableOutsideItsRange) {
  for (const int32_t n : {kWideMaxN + 1, kWideMaxN + 64, 100000}) {
    for (const uint64_t k : {uint64_t{2}, uint64_t{8}, kTop}) {
      uint64_t low = 12345;
      EXPECT_EQ(FastResidueIsTwo(k, n, &low), FastVerdict::NotApplicable) << Where(k, n);
      EXPECT_EQ(low, 12345u);
    }
  }
  for (const int32_t n : {kWideMinN, 521, kWideMaxN}) {
    for (const uint64_t k : {uint64_t{0}, uint64_t{3}, kTop + 1}) {
      EXPECT_EQ(FastResidueIsTwo(k, n), FastVerdict::NotApplicable) << Where(k, n);
      uint64_t residue[kWideMaxLimbs];
      EXPECT_EQ(ComputeWideResidue(residue, k, n), 0) << Where(k, n);
    }
  }
}

// The group form gives, row by row, what the single form gives, for every
// count, with odd k among the rows, and writes nothing past count.
TEST(WideResidueGroup, AgreesWithTheSingleForm) {
  std::mt19937_64 random(7);
  for (const int32_t n : {kWideMinN, 200, 521, 607, 1279, kWideMaxN}) {
    for (int count = 1; count <= kFastGroupSize; ++count) {
      uint64_t ks[kFastGroupSize];
      for (int g = 0; g < count; ++g) ks[g] = random() & ~uint64_t{1};
      ks[0] = 2;
      if (count > 2) ks[2] |= 1;  // odd: NotApplicable in that row alone
      if (count > 3) ks[3] = kTop;
      FastVerdict verdicts[kFastGroupSize + 1];
      uint64_t low[kFastGroupSize + 1];
      for (int g = 0; g <= kFastGroupSize; ++g) {
        verdicts[g] = FastVerdict::PossibleDivisor;
        low[g] = 777;
      }
      FastResidueIsTwoGroup(ks, count, n, verdicts, low);
      for (int g = 0; g < count; ++g) {
        uint64_t want = 0;
        const FastVerdict single = FastResidueIsTwo(ks[g], n, &want);
        EXPECT_EQ(verdicts[g], single) << Where(ks[g], n);
        if (single != FastVerdict::NotApplicable) {
          EXPECT_EQ(low[g], want) << Where(ks[g], n);
        }
      }
      EXPECT_EQ(verdicts[count], FastVerdict::PossibleDivisor) << "wrote past count";
      EXPECT_EQ(low[count], 777u) << "wrote past count";
      if (count > 2) {
        EXPECT_EQ(verdicts[2], FastVerdict::NotApplicable);
      }
    }
  }
}

// Checks a group's verdicts and low limbs against GMP, row by row.
void CheckGroupAgainstGmp(const uint64_t* ks, int count, int32_t n) {
  FastVerdict verdicts[kFastGroupSize];
  uint64_t low[kFastGroupSize];
  FastResidueIsTwoGroup(ks, count, n, verdicts, low);
  Mpz q, want;
  for (int g = 0; g < count; ++g) {
    CandidateMpz(q, ks[g], n);
    ResidueMpz(want, q, n);
    const bool two = mpz_cmp_ui(want.v, 2) == 0;
    EXPECT_EQ(verdicts[g], two ? FastVerdict::PossibleDivisor : FastVerdict::NotDivisor)
        << Where(ks[g], n);
    EXPECT_EQ(low[g], mpz_getlimbn(want, 0)) << Where(ks[g], n);
  }
}

// The widest pairs of the wide path (kWidePairMaxLimbs in wide_path.cpp).
constexpr int kPairMaxLimbs = 14;

// Full groups of neighbouring k, as the pass hands them over, against GMP:
// every n of the widths that go through the kernels two rows at a time, the
// exponents n = 64a + 62 and 64a + 63 (whose largest q have their top three
// limbs above a), and groups whose k cross a width border, so that a pair
// holds two widths.
TEST(WideResidueGroup, MatchesGmp) {
  std::mt19937_64 random(11);
  for (int32_t n = kWideMinN; n <= 64 * kPairMaxLimbs; n += (n % 64 >= 61) ? 1 : 9) {
    const int bits = 2 + static_cast<int>(random() % 63);
    const uint64_t base = (random() >> (64 - bits)) & ~uint64_t{7};
    uint64_t ks[kFastGroupSize];
    for (int g = 0; g < kFastGroupSize; ++g) ks[g] = base + 8 * g + 2 * (g & 1);
    if (ks[0] == 0) ks[0] = 8;
    CheckGroupAgainstGmp(ks, kFastGroupSize, n);
  }
  // q of n + j + 1 bits for 2^j < k < 2^(j+1): around k = 2^j the width
  // changes where n + j + 1 = 64W - 1.
  for (int w = 4; w <= kPairMaxLimbs + 1; ++w) {
    for (const int j : {6, 30, 63}) {
      const int32_t n = 64 * w - 1 - j - 1;
      if (n < kWideMinN) continue;
      uint64_t ks[kFastGroupSize];
      for (int g = 0; g < kFastGroupSize; ++g) ks[g] = (uint64_t{1} << j) - 40 + 8 * g;
      CheckGroupAgainstGmp(ks, kFastGroupSize, n);
      for (int g = 0; g < kFastGroupSize; ++g) ks[g] = (uint64_t{1} << j) - 44 + 8 * g + (g & 1) * 2;
      CheckGroupAgainstGmp(ks, kFastGroupSize - 1, n);
    }
  }
  // The largest k a group can hold, ending at the largest accepted.
  uint64_t tops[kFastGroupSize];
  for (int g = 0; g < kFastGroupSize; ++g) tops[g] = kTop - 8 * uint64_t(kFastGroupSize - 1 - g);
  // The largest k at 766 give 13 limbs, at 767 14 with the top of q three
  // limbs above a, at 830 14 with it two above a, at 831 15 (one at a time).
  for (const int32_t n : {190, 191, 254, 255, 446, 447, 766, 767, 830, 831, 1599, kWideMaxN}) {
    CheckGroupAgainstGmp(tops, kFastGroupSize, n);
  }
}

// ---- the widths in limbs of 52 bits (the IFMA level's lanes) ---------------
// Run on every level; on the IFMA level these are the borders of its kernels.

// The width of q in 52-bit limbs: the fewest, at least three, that keep q
// below 2^(52L - 2).
int Radix52Width(mpz_srcptr q) {
  const int bits = static_cast<int>(mpz_sizeinbase(q, 2));
  const int width = (bits + 2 + 51) / 52;
  return width < 3 ? 3 : width;
}

// The 52-bit widths of a group's q, one count each.
void CountRadix52Widths(std::vector<int>& seen, const uint64_t* ks, int count, int32_t n) {
  Mpz q;
  for (int g = 0; g < count; ++g) {
    CandidateMpz(q, ks[g], n);
    const int width = Radix52Width(q);
    if (width < static_cast<int>(seen.size())) seen[width]++;
  }
}

// A group of neighbouring even k from base on, clear of 2^64.
void NeighbourGroup(uint64_t* ks, int count, uint64_t base) {
  base &= ~uint64_t{1};
  if (base > kTop - 8 * uint64_t(kFastGroupSize)) base = kTop - 8 * uint64_t(kFastGroupSize);
  if (base == 0) base = 2;
  for (int g = 0; g < count; ++g) ks[g] = base + 8 * g + 2 * (g & 1);
}

constexpr int kRadix52MaxWidth = 33;  // q of 1663 bits, n = 1600 and k near 2^64

// Full groups of random k at every 52-bit width from 3 to 33 limbs: for each
// width a q just below its top (the widest the width takes) and one from
// anywhere in it, n and the size of k drawn at random.
TEST(WideResidueGroup, MatchesGmpAtEveryRadix52Width) {
  std::mt19937_64 random(52);
  std::vector<int> seen(kRadix52MaxWidth + 2, 0);
  for (int w = 3; w <= kRadix52MaxWidth; ++w) {
    // q of 52(w - 1) - 1 to 52w - 2 bits has width w; none passes n + 64.
    const int most = 52 * w - 2 < kWideMaxN + 64 ? 52 * w - 2 : kWideMaxN + 64;
    const int fewest = 52 * (w - 1) - 1;
    for (const int below : {0, static_cast<int>(random() % (most - fewest + 1))}) {
      const int bits = most - below;  // of q, for k of kBits bits: n + kBits
      int kBits = 2 + static_cast<int>(random() % 62);
      int32_t n = bits - kBits;
      if (n < kWideMinN) n = kWideMinN;
      if (n > kWideMaxN) n = kWideMaxN;
      kBits = bits - n;
      if (kBits < 2 || kBits > 64) continue;
      // k of exactly kBits bits below its top bit's neighbours, so that the
      // group's q all have `bits` bits.
      const uint64_t top = uint64_t{1} << (kBits - 1);
      const uint64_t span = top - 8 * uint64_t(kFastGroupSize) > top ? 0 : top - 8 * kFastGroupSize;
      uint64_t ks[kFastGroupSize];
      NeighbourGroup(ks, kFastGroupSize, top + (span > 8 ? random() % span : 0) + 2);
      SCOPED_TRACE("width " + std::to_string(w) + ", n = " + std::to_string(n));
      CountRadix52Widths(seen, ks, kFastGroupSize, n);
      CheckGroupAgainstGmp(ks, kFastGroupSize, n);
    }
  }
  for (int w = 3; w <= kRadix52MaxWidth; ++w) EXPECT_GT(seen[w], 0) << "no case of width " << w;
}

// q of 52j - 2 bits and less (width j) against 52j - 1 and more (j + 1),
// and of 52j and 52j + 1 bits (the top 52-bit limb just full, just past):
// a group of neighbouring k around 2^J holds q of n + J bits (k <= 2^J) and
// of n + J + 1 bits, so that at the first border it mixes two widths.
TEST(WideResidueGroup, MatchesGmpAtRadix52LimbBorders) {
  std::mt19937_64 random(104);
  std::vector<int> seen(kRadix52MaxWidth + 2, 0);
  for (int j = 3; j <= 32; ++j) {
    for (const int bits : {52 * j - 3, 52 * j - 2, 52 * j, 52 * j + 1}) {
      const int J = 6 + static_cast<int>(random() % 58);
      int32_t n = bits - J;
      if (n < kWideMinN || n > kWideMaxN) n = n < kWideMinN ? kWideMinN : kWideMaxN;
      const int kBits = bits - n;  // k = 2^kBits sits on the border
      if (kBits < 6 || kBits > 63) continue;
      uint64_t ks[kFastGroupSize];
      NeighbourGroup(ks, kFastGroupSize, (uint64_t{1} << kBits) - 8 * (kFastGroupSize / 2));
      SCOPED_TRACE("border 2^" + std::to_string(bits) + ", n = " + std::to_string(n));
      CountRadix52Widths(seen, ks, kFastGroupSize, n);
      CheckGroupAgainstGmp(ks, kFastGroupSize, n);
    }
  }
  for (int w = 4; w <= kRadix52MaxWidth; ++w) EXPECT_GT(seen[w], 0) << "no case of width " << w;
}

// The largest k: groups ending at the largest even k and at 2^64 - 2^36
// (the largest kEnd a range takes), and all-ones k = 2^(J+1) - 2 with their
// neighbours below, at exponents across the range, the widest included.
TEST(WideResidueGroup, MatchesGmpForLargestAndAllOnesK) {
  const uint64_t largestEnd = ~uint64_t{0} - (uint64_t{1} << 36) + 1;
  for (const int32_t n : {kWideMinN, 150, 155, 200, 258, 521, 1000, 1279, 1597, 1598, kWideMaxN}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    uint64_t ks[kFastGroupSize];
    for (int g = 0; g < kFastGroupSize; ++g) ks[g] = kTop - 8 * uint64_t(kFastGroupSize - 1 - g);
    CheckGroupAgainstGmp(ks, kFastGroupSize, n);
    for (int g = 0; g < kFastGroupSize; ++g) {
      ks[g] = largestEnd - 8 * uint64_t(kFastGroupSize - g) - 2 * (g & 1);
    }
    CheckGroupAgainstGmp(ks, kFastGroupSize, n);
  }
  for (const int J : {13, 25, 26, 38, 51, 52, 63}) {
    for (const int32_t n : {kWideMinN, 207, 520, 1557, kWideMaxN}) {
      const uint64_t ones = (uint64_t{1} << J << 1) - 2;
      uint64_t ks[kFastGroupSize];
      for (int g = 0; g < kFastGroupSize; ++g) ks[g] = ones - 8 * uint64_t(kFastGroupSize - 1 - g);
      SCOPED_TRACE("k up to 2^" + std::to_string(J + 1) + " - 2, n = " + std::to_string(n));
      CheckGroupAgainstGmp(ks, kFastGroupSize, n);
    }
  }
}

// Partial groups (one to a full group less one, around the lanes of a
// register: 8 each) and groups whose q differ in width, tiny and huge k by
// turns, so that one call splits into two or three widths.
TEST(WideResidueGroup, MatchesGmpForPartialAndMixedGroups) {
  std::mt19937_64 random(8);
  for (const int32_t n : {kWideMinN, 150, 521, 1279, kWideMaxN}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    for (const int count : {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 33, 40, 47}) {
      uint64_t ks[kFastGroupSize];
      NeighbourGroup(ks, count, random() >> (random() % 64));
      CheckGroupAgainstGmp(ks, count, n);
    }
    uint64_t ks[kFastGroupSize];
    for (int g = 0; g < kFastGroupSize; ++g) {
      ks[g] = g % 3 == 0 ? 2 + 8 * g : g % 3 == 1 ? kTop - 8 * g : (uint64_t{1} << 40) + 8 * g;
    }
    CheckGroupAgainstGmp(ks, kFastGroupSize, n);
    CheckGroupAgainstGmp(ks, 11, n);
  }
}

// At three and four limbs of 52 bits the IFMA level takes up to six
// registers a call, as two halves of three: every lane count from the
// fewest it takes to a full group (one to six registers, the halves' kernels
// at 41 to 48), for each shape of those widths (the top of q one or two
// limbs above n/52, k - 1 below 2^52 or not), q at the bottom and the top of
// its width.
TEST(WideResidueGroup, MatchesGmpOnEveryLaneCountAtThreeAndFourLimbs) {
  const struct {
    int32_t n;
    int kBits;  // of the group's k: q has n + kBits bits
    int width;  // in 52-bit limbs
  } shapes[] = {
      {kWideMinN, 10, 3},   // 3 limbs, the top of q one above n/52, near the bottom
      {kWideMinN, 26, 3},   // ... at the top: q of 154 bits
      {kWideMinN, 27, 4},   // 4 limbs, two above n/52, at the bottom: 155 bits
      {155, 51, 4},         // ... at the top, k - 1 below 2^52: 206 bits
      {kWideMinN, 60, 4},   // ... k - 1 above 2^52
      {142, 64, 4},         // ... at the top with the largest k
      {156, 10, 4},         // 4 limbs, one above n/52, near the bottom
      {156, 50, 4},         // ... at the top: 206 bits
  };
  std::mt19937_64 random(48);
  for (const auto& shape : shapes) {
    // Neighbouring k of exactly kBits bits, none a power of two (a group
    // spans 8 * 47 + 2).
    const uint64_t top = uint64_t{1} << (shape.kBits - 1);
    const uint64_t room = (shape.kBits == 64 ? ~top : top - 1) - 8 * kFastGroupSize - 4;
    const uint64_t start = top + 2 + (random() % room & ~uint64_t{1});
    uint64_t ks[kFastGroupSize];
    NeighbourGroup(ks, kFastGroupSize, start);
    std::vector<int> seen(kRadix52MaxWidth + 2, 0);
    CountRadix52Widths(seen, ks, kFastGroupSize, shape.n);
    ASSERT_EQ(seen[shape.width], kFastGroupSize) << "n = " << shape.n << ", k from " << ks[0];
    for (const int count : {5, 7, 8, 9, 16, 17, 24, 25, 32, 33, 40, 41, 47, kFastGroupSize}) {
      SCOPED_TRACE("n = " + std::to_string(shape.n) + ", k of " + std::to_string(shape.kBits) +
                   " bits, " + std::to_string(count) + " rows");
      CheckGroupAgainstGmp(ks, count, shape.n);
    }
  }
  // Both widths in one group, in shares that give each its own register
  // count: k below and above 2^26 at n = 128 (q of 154 and 155 bits).
  for (const int below : {24, 40, 8, 43}) {
    uint64_t ks[kFastGroupSize];
    for (int g = 0; g < kFastGroupSize; ++g) {
      const uint64_t k = g < below ? (uint64_t{1} << 26) - 2 - 8 * g
                                   : (uint64_t{1} << 26) + 2 + 8 * g;
      ks[(g * 7) % kFastGroupSize] = k;  // the widths interleaved
    }
    std::vector<int> seen(kRadix52MaxWidth + 2, 0);
    CountRadix52Widths(seen, ks, kFastGroupSize, kWideMinN);
    ASSERT_EQ(seen[3], below);
    ASSERT_EQ(seen[4], kFastGroupSize - below);
    SCOPED_TRACE(std::to_string(below) + " rows of 3 limbs");
    CheckGroupAgainstGmp(ks, kFastGroupSize, kWideMinN);
  }
}

// ---- both programs beyond n = 127 ------------------------------------------

const std::string kBasic = VANTREL_BASIC_PROGRAM;
const std::string kFast = VANTREL_PROGRAM;

// The console with the processor time and rate of each rate line cut off:
// they differ from run to run, everything else is exact.
std::string MaskTimings(const std::string& output) {
  std::string masked;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    end = end == std::string::npos ? output.size() : end + 1;
    std::string line = output.substr(start, end - start);
    const size_t cut = line.find(" pct) in ");
    if (line.rfind("Overall rate for", 0) == 0 && cut != std::string::npos) {
      line = line.substr(0, cut) + " pct) in T\n";
    }
    masked += line;
    start = end;
  }
  return masked;
}

// Every width from 3 limbs up, and past the widest n of the fast path, where
// vantrel falls back to GMP: both programs find exactly the divisors GMP
// finds (k = 2 gives q = 2^(n+1) - 1, a divisor whenever n + 1 is a prime,
// as at n = 520, 606, 1278 and 1600), and print the same lines.
TEST(WidePrograms, FindTheKnownDivisors) {
  const struct {
    uint64_t kTo;
    int nFrom, nTo;
    const char* mustFind;  // one line the range holds
  } ranges[] = {
      {2000, 128, 260, "Found factor 10*(2^145-1)+1 of 2^2^145-1\n"},
      {4000, 518, 522, "Found factor 2*(2^520-1)+1 of 2^2^520-1\n"},
      {2000, 604, 608, "Found factor 2*(2^606-1)+1 of 2^2^606-1\n"},
      {600, 1277, 1280, "Found factor 2*(2^1278-1)+1 of 2^2^1278-1\n"},
      {300, 1599, 1602, "Found factor 2*(2^1600-1)+1 of 2^2^1600-1\n"},
  };
  constexpr size_t kPrimes = 1000;
  for (const auto& r : ranges) {
    const std::string expected = BruteForceFactors(r.kTo, r.nFrom, r.nTo, kPrimes);
    ASSERT_NE(expected.find(r.mustFind), std::string::npos) << expected;
    const std::string range = "kStart=2\nkEnd=" + std::to_string(r.kTo) + "\nnStart=" +
                              std::to_string(r.nFrom) + "\nnEnd=" + std::to_string(r.nTo) +
                              "\nFilterPrimes=" + std::to_string(kPrimes) + "\n";
    SCOPED_TRACE(range);
    ScratchDir basicDir, fastDir;
    WriteWholeFile(basicDir.File("zemrak.ini"), range);
    WriteWholeFile(fastDir.File("zemrak.ini"), range);
    const ProgramRun basic = RunProgram(kBasic, basicDir.path());
    const ProgramRun fast = RunProgram(kFast, fastDir.path());
    EXPECT_EQ(basic.exitStatus, 0);
    EXPECT_EQ(fast.exitStatus, 0);
    EXPECT_EQ(ReadWholeFile(basicDir.File("factors.txt")), expected);
    EXPECT_EQ(ReadWholeFile(fastDir.File("factors.txt")), expected);
    EXPECT_EQ(MaskTimings(fast.output), MaskTimings(basic.output));
    EXPECT_EQ(ReadWholeFile(fastDir.File("zemrak.ini")), ReadWholeFile(basicDir.File("zemrak.ini")));
  }
}

}  // namespace
