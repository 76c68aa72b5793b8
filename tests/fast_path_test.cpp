// Tests of the fast path: candidate limbs and the starting value against GMP,
// and the residue and verdict against 2^(2^n) mod q from mpz_powm for every
// candidate of small k ranges, on both sides of each width border.
#include "montgomery.h"

#include "mpz_limbs.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr uint64_t kTop = ~uint64_t{0} - 1;  // the largest even k

void CandidateMpz(mpz_ptr q, uint64_t k, int32_t n) {
  mpz_set_ui(q, 0);
  mpz_setbit(q, n);
  mpz_sub_ui(q, q, 1);
  mpz_mul_ui(q, q, k);
  mpz_add_ui(q, q, 1);
}

// 2^(2^n) mod q, the residue the exact test decides on.
void ResidueMpz(mpz_ptr residue, mpz_srcptr q, int32_t n) {
  Mpz base, exponent;
  mpz_set_ui(base, 2);
  mpz_setbit(exponent, n);
  mpz_powm(residue, base, exponent, q);
}

std::string Where(uint64_t k, int32_t n) {
  return "n = " + std::to_string(n) + ", k = " + std::to_string(k);
}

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
  for (const int32_t n : {-1, 0, 1, 4, 128, 129, 1000}) {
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

}  // namespace
