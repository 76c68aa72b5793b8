// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the one-limb Montgomery kernel: products and squares against GMP on
// seeded random moduli of every width up to 64 bits and on edge moduli (the
// candidates' own form among them), the groups against the single routine, and
// long lazy chains against GMP and against the two-limb kernel.
#include "montgomery.h"
#include "montgomery_one_limb.h"

#include "mpz_limbs.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

// a*b*2^-64 mod q by GMP.
uint64_t ExpectedProduct1(uint64_t a, uint64_t b, uint64_t q) {
  Mpz az, bz, qz, r, rInverse;
  mpz_set_ui(az, a);
  mpz_set_ui(bz, b);
  mpz_set_ui(qz, q);
  mpz_setbit(r, 64);
  EXPECT_TRUE(mpz_invert(rInverse, r, qz) || q == 1);
  mpz_mul(az, az, bz);
  mpz_mul(az, az, rInverse);
  mpz_mod(az, az, qz);
  return mpz_get_ui(az);
}

// 2^(2^e) mod q by GMP.
uint64_t PowerTowerMod(int e, uint64_t q) {
  Mpz base, exponent, qz, r;
  mpz_set_ui(base, 2);
  mpz_setbit(exponent, static_cast<mp_bitcnt_t>(e));
  mpz_set_ui(qz, q);
  mpz_powm(r, base, exponent, qz);
  return mpz_get_ui(r);
}

// 2^j * 2^(64*width) mod q, the Montgomery form of 2^j.
uint64_t MontgomeryFormOfPower(int j, int width, uint64_t q) {
  Mpz x, qz;
  mpz_setbit(x, static_cast<mp_bitcnt_t>(j + 64 * width));
  mpz_set_ui(qz, q);
  mpz_mod(x, x, qz);
  return mpz_get_ui(x);
}

// Odd moduli at the edges: the smallest, around 2^32, 2^62 (the lazy bound),
// 2^63 (where a sum first carries) and 2^64, long runs of ones, and the
// candidates' q = k*(2^n - 1) + 1 at n = 13 and 31 with the largest k below
// 2^64 and all-ones-like k.
std::vector<uint64_t> EdgeModuli() {
  std::vector<uint64_t> moduli = {
      1, 3, 5, 7, 0xFFFFFFFF, 0x100000001, (uint64_t{1} << 62) - 1, (uint64_t{1} << 62) + 1,
      (uint64_t{1} << 63) - 1, (uint64_t{1} << 63) + 1, kAllOnes, kAllOnes - 2,
      0x5555555555555555, 0xAAAAAAAAAAAAAAAB, 0xFFFFFFFF00000001, 0x8000000000000001 | (kAllOnes >> 2)};
  for (const int n : {13, 31}) {
    const uint64_t p = (uint64_t{1} << n) - 1;
    const uint64_t kMax = (kAllOnes - 1) / p;  // the last k with q < 2^64
    for (const uint64_t k : {kMax & ~uint64_t{1}, (kMax - 8) & ~uint64_t{7}, uint64_t{2},
                             ((uint64_t{1} << 62) / p) & ~uint64_t{1}}) {
      moduli.push_back(k * p + 1);
    }
  }
  return moduli;
}

// Operands below q: the ends, the middle, and a few awkward values.
std::vector<uint64_t> EdgeOperands(uint64_t q) {
  std::vector<uint64_t> x = {0, 1, 2, q - 1, q - 2, q / 2, q / 2 + 1,
                             kAllOnes % q, (uint64_t{1} << 32) % q,
                             MontgomeryFormOfPower(0, 1, q)};
  std::vector<uint64_t> out;
  for (const uint64_t v : x) out.push_back(v % q);
  return out;
}

// MontMul1 and MontSqr1 on one modulus and operand pair, against GMP.
void CheckSingle(uint64_t q, uint64_t a, uint64_t b, const std::string& where) {
  const uint64_t mPrime = MontInverse64(q);
  ASSERT_EQ(MontMul1(a, b, q, mPrime), ExpectedProduct1(a, b, q))
      << "MontMul1, " << where << ": q = " << q << ", a = " << a << ", b = " << b;
  ASSERT_EQ(MontSqr1(a, q, mPrime), ExpectedProduct1(a, a, q))
      << "MontSqr1, " << where << ": q = " << q << ", a = " << a;
}

TEST(MontOneLimb, MatchesGmpOnRandomAndEdgeModuli) {
  const uint64_t seed = 20261222;
  std::mt19937_64 rng(seed);
  int reachedQ = 0, carried = 0, cases = 0;
  // Every width, then moduli within 2^60 of 2^64, where the sum before the
  // subtraction passes 2^64 often.
  for (int bits = 2; bits <= 65; ++bits) {
    for (int i = 0; i < (bits == 65 ? 400 : 40) * TestDepth(); ++i) {
      uint64_t q = bits == 65 ? rng() | (kAllOnes << 60) : rng() >> (64 - bits);
      q |= (uint64_t{1} << (bits == 65 ? 63 : bits - 1)) | 1;
      const uint64_t a = rng() % q, b = rng() % q;
      CheckSingle(q, a, b, "seed " + std::to_string(seed) + ", bits " + std::to_string(bits));
      // Where the sum before the subtraction lay: at or above q, and 2^64.
      const MontWide t = static_cast<MontWide>(a) * b;
      const uint64_t m = static_cast<uint64_t>(t) * MontInverse64(q);
      const MontWide sum =
          (t >> 64) + ((static_cast<MontWide>(m) * q) >> 64) + (static_cast<uint64_t>(t) != 0);
      ++cases;
      reachedQ += sum >= q;
      carried += (sum >> 64) != 0;
    }
  }
  EXPECT_GT(reachedQ, cases / 40);
  EXPECT_GT(carried, 10);
  for (const uint64_t q : EdgeModuli()) {
    for (const uint64_t a : EdgeOperands(q)) {
      for (const uint64_t b : EdgeOperands(q)) CheckSingle(q, a, b, "edge");
    }
  }
}

// Four rows of moduli for the groups: rows alternate between random moduli of
// the given bit size and edge moduli of that size.
struct GroupRows {
  uint64_t q[kMontGroup], x[kMontGroup], mPrime[kMontGroup];
};

GroupRows MakeRows(std::mt19937_64& rng, int bits, uint64_t edge) {
  GroupRows rows;
  for (int g = 0; g < kMontGroup; ++g) {
    uint64_t q = (g & 1) ? edge : (rng() >> (64 - bits)) | (uint64_t{1} << (bits - 1)) | 1;
    rows.q[g] = q;
    rows.mPrime[g] = MontInverse64(q);
    rows.x[g] = rng() % q;
  }
  return rows;
}

// MontSqr1Group row by row equals MontSqr1, for every odd q < 2^64; the lazy
// group, for q < 2^62, stays below 2q and congruent to it, on inputs up to
// 2q - 1.
TEST(MontOneLimbGroup, MatchesSingleRoutine) {
  std::mt19937_64 rng(7);
  struct Case {
    int bits;
    uint64_t edge;
    bool lazy;
  } cases[] = {
      {20, (uint64_t{1} << 19) + 1, true},        {40, 0xFFFFFFFFFF, true},
      {62, (uint64_t{1} << 62) - 1, true},        {63, (uint64_t{1} << 63) - 1, false},
      {64, kAllOnes, false},                      {64, (uint64_t{1} << 63) + 1, false},
  };
  for (const Case& c : cases) {
    for (int trial = 0; trial < 200 * TestDepth(); ++trial) {
      GroupRows rows = MakeRows(rng, c.bits, c.edge);
      uint64_t want[kMontGroup];
      for (int g = 0; g < kMontGroup; ++g) {
        if (c.lazy && (trial & 1)) rows.x[g] = rows.q[g] + rng() % rows.q[g];  // in [q, 2q)
        const uint64_t reduced = rows.x[g] % rows.q[g];
        want[g] = MontSqr1(reduced, rows.q[g], rows.mPrime[g]);
      }
      if (c.lazy) {
        MontSqr1LazyGroup(rows.x, rows.q, rows.mPrime);
      } else {
        MontSqr1Group(rows.x, rows.q, rows.mPrime);
      }
      for (int g = 0; g < kMontGroup; ++g) {
        const std::string where = "bits " + std::to_string(c.bits) + ", trial " +
                                  std::to_string(trial) + ", row " + std::to_string(g) +
                                  ", q = " + std::to_string(rows.q[g]);
        if (c.lazy) {
          ASSERT_LT(rows.x[g], 2 * rows.q[g]) << where;
          ASSERT_EQ(rows.x[g] % rows.q[g], want[g]) << where;
        } else {
          ASSERT_EQ(rows.x[g], want[g]) << where;
        }
      }
    }
  }
}

// Chains as long as the fast path runs them (up to 122 squarings, for
// n = 127 from 2^32): 2^(2^(5 + c)) mod q from the Montgomery form of 2^32,
// through the lazy or the full group and MontRedc1, equals GMP's, and equals
// the two-limb kernel's on the same q; the candidates' form among the moduli.
TEST(MontOneLimbGroup, LongChainsMatchGmpAndTwoLimbKernel) {
  std::vector<uint64_t> all = EdgeModuli();
  std::mt19937_64 rng(11);
  for (int i = 0; i < 24; ++i) all.push_back(rng() | 1);
  for (int i = 0; i < 24; ++i) all.push_back((rng() >> 3) | 1);
  std::vector<uint64_t> belowQuarter;
  for (const uint64_t q : all) {
    if ((q >> 62) == 0) belowQuarter.push_back(q);
  }
  for (const bool lazy : {true, false}) {
    const std::vector<uint64_t>& moduli = lazy ? belowQuarter : all;
    for (const int count : {1, 8, 26, 122}) {
      for (size_t first = 0; first + kMontGroup <= moduli.size(); first += kMontGroup) {
        uint64_t q[kMontGroup], x[kMontGroup], mPrime[kMontGroup];
        for (int g = 0; g < kMontGroup; ++g) {
          q[g] = moduli[first + g];
          mPrime[g] = MontInverse64(q[g]);
          x[g] = MontgomeryFormOfPower(32, 1, q[g]);
        }
        for (int i = 0; i < count; ++i) {
          if (lazy) {
            MontSqr1LazyGroup(x, q, mPrime);
          } else {
            MontSqr1Group(x, q, mPrime);
          }
        }
        for (int g = 0; g < kMontGroup; ++g) {
          uint64_t got = MontRedc1(x[g], q[g], mPrime[g]);
          if (got == q[g]) got = 0;
          const std::string where = std::string(lazy ? "lazy" : "full") + ", q = " +
                                    std::to_string(q[g]) + ", " + std::to_string(count) +
                                    " squarings";
          ASSERT_EQ(got, PowerTowerMod(5 + count, q[g])) << where;
          // The same chain on two limbs, R = 2^128; MontMul2 takes the plain
          // 1 only below q.
          if (q[g] == 1) continue;
          const uint64_t q2[2] = {q[g], 0};
          uint64_t y[2] = {MontgomeryFormOfPower(32, 2, q[g]), 0};
          for (int i = 0; i < count; ++i) MontSqr2(y, q2, mPrime[g]);
          const uint64_t one[2] = {1, 0};
          MontMul2(y, one, y, q2, mPrime[g]);
          ASSERT_EQ(got, y[0]) << where << ", against MontSqr2";
        }
      }
    }
  }
}

}  // namespace
