// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the Montgomery kernel: the inverse against its bit-by-bit
// construction, products and squares against GMP on seeded random moduli
// (half with long runs of equal bits) and on a table of edge moduli, and the
// group squarings against the single ones and GMP, row by row.
#include "montgomery.h"

#include "mpz_limbs.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

// The inverse built one bit at a time: b = q0^-1 mod 2^(i+1) after step i,
// with t = q0*b - 1 and a = q0*2^i.  Returns -b.
uint64_t LiteralInverse64(uint64_t q0) {
  uint64_t b = 1;
  uint64_t t = q0 - 1;
  uint64_t a = q0;
  for (int i = 1; i <= 63; ++i) {
    a <<= 1;
    if ((t >> i) & 1) {
      b += uint64_t{1} << i;
      t += a;
    }
  }
  return 0 - b;
}

static_assert(MontInverse64(1) == kAllOnes, "the inverse of 1 is -1");
static_assert(MontInverse64(3) * 3 == kAllOnes, "q0 * m' must be -1");

TEST(MontInverse64, MatchesBitByBitConstruction) {
  std::vector<uint64_t> inputs = {
      1, 3, 5, 7, kAllOnes, kAllOnes - 2, kAllOnes >> 1,
      (uint64_t{1} << 63) + 1, 0x00000000FFFFFFFF, 0xFFFFFFFF00000001,
      0x5555555555555555, 0xAAAAAAAAAAAAAAAB, 0x0000FFFFFFFFFFFF,
      0xFFFF000000000001};
  const uint64_t seed = 20240611;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 4000 * TestDepth(); ++i) inputs.push_back(rng() | 1);
  for (const uint64_t q0 : inputs) {
    const uint64_t m = MontInverse64(q0);
    ASSERT_EQ(m, LiteralInverse64(q0)) << "seed " << seed << ", q0 = " << q0;
    ASSERT_EQ(q0 * m, kAllOnes) << "seed " << seed << ", q0 = " << q0;
  }
}

// Random numbers for the kernel tests.  Biased numbers alternate runs of ones
// and zeros of up to 48 bits, which drive carries through whole limbs.
class NumberSource {
 public:
  explicit NumberSource(uint64_t seed) : rng_(seed) {}

  void Random(mpz_ptr out, int bits, bool runs) {
    uint64_t limbs[3] = {0, 0, 0};
    if (runs) {
      uint64_t bit = rng_() & 1;
      for (int pos = 0; pos < bits;) {
        const int len = 1 + static_cast<int>(rng_() % 48);
        for (int i = pos; i < pos + len && i < bits; ++i) {
          limbs[i / 64] |= bit << (i % 64);
        }
        pos += len;
        bit ^= 1;
      }
    } else {
      for (int i = 0; i < (bits + 63) / 64; ++i) limbs[i] = rng_();
      if (bits % 64) limbs[bits / 64] &= (uint64_t{1} << (bits % 64)) - 1;
    }
    LimbsToMpz(out, limbs, 3);
  }

  // An odd modulus of exactly `bits` bits.
  void Modulus(mpz_ptr q, int bits, bool runs) {
    Random(q, bits, runs);
    mpz_setbit(q, bits - 1);
    mpz_setbit(q, 0);
  }

  // An operand below q.
  void Operand(mpz_ptr x, mpz_srcptr q, bool runs) {
    Random(x, static_cast<int>(mpz_sizeinbase(q, 2)), runs);
    mpz_mod(x, x, q);
  }

 private:
  std::mt19937_64 rng_;
};

// How often the accumulator reached q (and R) before the final subtraction.
struct Coverage {
  int cases = 0;
  int reachedQ = 0;
  int reachedR = 0;
};

// Expected a*b*R^-1 mod q, computed through the inverse of R mod q, and the
// count of how the accumulator (a*b + M*q)/R with M = -a*b*q^-1 mod R lies.
void ExpectedProduct(mpz_ptr expected, mpz_srcptr a, mpz_srcptr b,
                     mpz_srcptr q, int width, Coverage& coverage) {
  Mpz r, rInverse, ab;
  mpz_setbit(r, 64 * width);
  mpz_mul(ab, a, b);
  ASSERT_TRUE(mpz_invert(rInverse, r, q));
  mpz_mul(expected, ab, rInverse);
  mpz_mod(expected, expected, q);

  Mpz qInverse, m, raw;
  ASSERT_TRUE(mpz_invert(qInverse, q, r));
  mpz_mul(m, ab, qInverse);
  mpz_neg(m, m);
  mpz_mod(m, m, r);
  mpz_addmul(ab, m, q);
  mpz_tdiv_q_2exp(raw, ab, 64 * width);
  ++coverage.cases;
  if (mpz_cmp(raw, q) >= 0) ++coverage.reachedQ;
  if (mpz_cmp(raw, r) >= 0) ++coverage.reachedR;
}

// Reports a mismatch with every input; returns whether got equals want.
bool ExpectSame(mpz_srcptr got, mpz_srcptr want, const char* routine,
                const std::string& where, mpz_srcptr q, mpz_srcptr a,
                mpz_srcptr b) {
  if (mpz_cmp(got, want) == 0) return true;
  ADD_FAILURE() << routine << ", " << where << ": q = " << HexOf(q)
                << ", a = " << HexOf(a) << ", b = " << HexOf(b) << " gave "
                << HexOf(got) << ", want " << HexOf(want);
  return false;
}

// MontMul2 (separate out, and out == b), MontSqr2, and MontSqr2Small when
// q < 2^127, all against GMP.
bool CheckTwoLimb(mpz_srcptr qz, mpz_srcptr az, mpz_srcptr bz,
                  const std::string& where, Coverage& coverage) {
  bool ok = true;
  uint64_t q[2], a[2], b[2];
  MpzToLimbs(q, 2, qz);
  MpzToLimbs(a, 2, az);
  MpzToLimbs(b, 2, bz);
  const uint64_t mPrime = MontInverse64(q[0]);
  Mpz product, square, got;
  ExpectedProduct(product, az, bz, qz, 2, coverage);
  ExpectedProduct(square, az, az, qz, 2, coverage);

  uint64_t out[2];
  MontMul2(out, a, b, q, mPrime);
  LimbsToMpz(got, out, 2);
  ok &= ExpectSame(got, product, "MontMul2", where, qz, az, bz);

  uint64_t shared[2] = {b[0], b[1]};
  MontMul2(shared, a, shared, q, mPrime);
  LimbsToMpz(got, shared, 2);
  ok &= ExpectSame(got, product, "MontMul2 with out == b", where, qz, az, bz);

  uint64_t x[2] = {a[0], a[1]};
  MontSqr2(x, q, mPrime);
  LimbsToMpz(got, x, 2);
  ok &= ExpectSame(got, square, "MontSqr2", where, qz, az, az);

  if (q[1] >> 63 == 0) {
    uint64_t y[2] = {a[0], a[1]};
    MontSqr2Small(y, q, mPrime);
    LimbsToMpz(got, y, 2);
    ok &= ExpectSame(got, square, "MontSqr2Small", where, qz, az, az);
  }
  return ok;
}

// MontMul3 (separate out, and out == b) and MontSqr3 against GMP.
bool CheckThreeLimb(mpz_srcptr qz, mpz_srcptr az, mpz_srcptr bz,
                    const std::string& where, Coverage& coverage) {
  bool ok = true;
  uint64_t q[3], a[3], b[3];
  MpzToLimbs(q, 3, qz);
  MpzToLimbs(a, 3, az);
  MpzToLimbs(b, 3, bz);
  const uint64_t mPrime = MontInverse64(q[0]);
  Mpz product, square, got;
  ExpectedProduct(product, az, bz, qz, 3, coverage);
  ExpectedProduct(square, az, az, qz, 3, coverage);

  uint64_t out[3];
  MontMul3(out, a, b, q, mPrime);
  LimbsToMpz(got, out, 3);
  ok &= ExpectSame(got, product, "MontMul3", where, qz, az, bz);

  uint64_t shared[3] = {b[0], b[1], b[2]};
  MontMul3(shared, a, shared, q, mPrime);
  LimbsToMpz(got, shared, 3);
  ok &= ExpectSame(got, product, "MontMul3 with out == b", where, qz, az, bz);

  uint64_t x[3] = {a[0], a[1], a[2]};
  MontSqr3(x, q, mPrime);
  LimbsToMpz(got, x, 3);
  ok &= ExpectSame(got, square, "MontSqr3", where, qz, az, az);
  return ok;
}

// Random odd moduli of `bits` bits, four operand pairs each; half of the
// moduli and operands come from the biased generator.  Stops at the first
// failing modulus.
Coverage CheckRandomModuli(uint64_t seed, int bits, int moduli) {
  NumberSource source(seed);
  Coverage coverage;
  const int width = bits <= 128 ? 2 : 3;
  Mpz q, a, b;
  bool ok = true;
  for (int i = 0; i < moduli && ok; ++i) {
    source.Modulus(q, bits, i & 1);
    for (int j = 0; j < 4; ++j) {
      source.Operand(a, q, (i + j) & 1);
      source.Operand(b, q, j >> 1);
      const std::string where = "seed " + std::to_string(seed) + ", bits " +
                                std::to_string(bits) + ", modulus " +
                                std::to_string(i);
      ok &= width == 2 ? CheckTwoLimb(q, a, b, where, coverage)
                       : CheckThreeLimb(q, a, b, where, coverage);
    }
  }
  return coverage;
}

TEST(MontTwoLimb, MatchesGmpOnRandomModuli) {
  for (const int bits : {60, 100, 127, 128}) {
    const Coverage coverage =
        CheckRandomModuli(1000 + bits, bits, 250 * TestDepth());
    // The accumulator reaches q with odds of about q/R, so only moduli near
    // R show that the final subtraction, and for 128 bits the carry word,
    // were exercised.
    if (bits >= 127) {
      EXPECT_GT(coverage.reachedQ, coverage.cases / 20) << "bits " << bits;
    }
    if (bits == 128) {
      EXPECT_GT(coverage.reachedR, 0);
    }
  }
}

TEST(MontThreeLimb, MatchesGmpOnRandomModuli) {
  Coverage top;
  for (int bits = 129; bits <= 192; ++bits) {
    const Coverage coverage =
        CheckRandomModuli(2000 + bits, bits, 12 * TestDepth());
    if (bits >= 190) {
      top.cases += coverage.cases;
      top.reachedQ += coverage.reachedQ;
      top.reachedR += coverage.reachedR;
    }
  }
  EXPECT_GT(top.reachedQ, top.cases / 20);
  EXPECT_GT(top.reachedR, 0);
}

// Operands at the ends of the range and with awkward limbs, reduced mod q.
std::vector<std::string> EdgeOperands(mpz_srcptr q, int width) {
  Mpz x;
  std::vector<std::string> hex;
  auto add = [&](mpz_srcptr v) {
    Mpz r;
    mpz_mod(r, v, q);
    hex.push_back(HexOf(r).substr(2));
  };
  for (const unsigned long small : {0ul, 1ul, 2ul}) {
    mpz_set_ui(x, small);
    add(x);
  }
  for (const unsigned long below : {1ul, 2ul}) {
    mpz_sub_ui(x, q, below);
    add(x);
  }
  mpz_tdiv_q_2exp(x, q, 1);  // (q - 1) / 2 and (q + 1) / 2
  add(x);
  mpz_add_ui(x, x, 1);
  add(x);
  mpz_set_ui(x, 0);
  mpz_setbit(x, 64);
  mpz_sub_ui(x, x, 1);  // lowest limb all ones
  add(x);
  mpz_sub_ui(x, q, 1);  // q - 1 with its lowest limb set to all ones
  mpz_tdiv_q_2exp(x, x, 64);
  mpz_mul_2exp(x, x, 64);
  mpz_add(x, x, Mpz("ffffffffffffffff"));
  if (mpz_cmp(x, q) < 0) add(x);
  mpz_set_ui(x, 0);
  mpz_setbit(x, 64 * width);  // R mod q, the Montgomery form of 1
  add(x);
  mpz_mul(x, x, x);  // R^2 mod q
  add(x);
  return hex;
}

TEST(MontKernel, EdgeModuliAndOperands) {
  // Two-limb moduli: the largest, the largest for MontSqr2Small and just
  // above it, all-ones lowest limbs, and tiny moduli in one limb.
  const char* twoLimb[] = {
      "ffffffffffffffffffffffffffffffff", "7fffffffffffffffffffffffffffffff",
      "80000000000000000000000000000001", "1ffffffffffffffff",
      "fffffffffffffffeffffffffffffffff", "ffffffffffffffff",
      "3", "10000000000000001"};
  // Three-limb moduli: the largest, the smallest, and all-ones limbs below a
  // small top limb.
  const char* threeLimb[] = {
      "ffffffffffffffffffffffffffffffffffffffffffffffff",
      "100000000000000000000000000000001",
      "1ffffffffffffffffffffffffffffffff",
      "8000000000000000ffffffffffffffff0000000000000001",
      "ffffffffffffffff0000000000000000ffffffffffffffff"};
  Coverage two, three;
  for (const char* hex : twoLimb) {
    Mpz q(hex);
    const std::vector<std::string> ops = EdgeOperands(q, 2);
    for (const std::string& a : ops) {
      for (const std::string& b : ops) {
        CheckTwoLimb(q, Mpz(a.c_str()), Mpz(b.c_str()), "edge", two);
      }
    }
  }
  for (const char* hex : threeLimb) {
    Mpz q(hex);
    const std::vector<std::string> ops = EdgeOperands(q, 3);
    for (const std::string& a : ops) {
      for (const std::string& b : ops) {
        CheckThreeLimb(q, Mpz(a.c_str()), Mpz(b.c_str()), "edge", three);
      }
    }
  }
  EXPECT_GT(two.reachedQ, 0);
  EXPECT_GT(two.reachedR, 0);
  EXPECT_GT(three.reachedQ, 0);
  EXPECT_GT(three.reachedR, 0);
}

// Multiplying x*R mod q by the plain 1 gives back x, on the same array.
TEST(MontKernel, PlainOneLeavesMontgomeryForm) {
  NumberSource source(77);
  const uint64_t one[3] = {1, 0, 0};
  for (const int bits : {60, 127, 128, 129, 160, 192}) {
    const int width = bits <= 128 ? 2 : 3;
    Mpz q, x, form, r, got;
    mpz_setbit(r, 64 * width);
    for (int i = 0; i < 50 * TestDepth(); ++i) {
      source.Modulus(q, bits, i & 1);
      source.Operand(x, q, i & 2);
      mpz_mul(form, x, r);
      mpz_mod(form, form, q);
      uint64_t qLimbs[3], limbs[3];
      MpzToLimbs(qLimbs, width, q);
      MpzToLimbs(limbs, width, form);
      const uint64_t mPrime = MontInverse64(qLimbs[0]);
      if (width == 2) {
        MontMul2(limbs, one, limbs, qLimbs, mPrime);
      } else {
        MontMul3(limbs, one, limbs, qLimbs, mPrime);
      }
      LimbsToMpz(got, limbs, width);
      ASSERT_EQ(mpz_cmp(got, x), 0) << "bits " << bits << ": q = " << HexOf(q)
                                    << ", x = " << HexOf(x) << ", got "
                                    << HexOf(got);
    }
  }
}

// ---- groups -------------------------------------------------------------------

// One group case: kMontGroup rows, each a modulus and an operand below it
// (below 2q for the lazy routines).  Rows come from different moduli so that
// a row that read another row's q or m' would be caught.
struct GroupCase {
  std::string q[kMontGroup];
  std::string x[kMontGroup];
};

// Which group routine to check, with the bound on q it needs.
enum class GroupKind { Small2, Full2, Lazy2, Lazy2Narrow, Full3, Lazy3, Lazy3Narrow };

const char* NameOf(GroupKind kind) {
  switch (kind) {
    case GroupKind::Small2: return "MontSqr2SmallGroup";
    case GroupKind::Full2: return "MontSqr2Group";
    case GroupKind::Lazy2: return "MontSqr2LazyGroup";
    case GroupKind::Lazy2Narrow: return "MontSqr2LazyNarrowGroup";
    case GroupKind::Full3: return "MontSqr3Group";
    case GroupKind::Lazy3: return "MontSqr3LazyGroup";
    case GroupKind::Lazy3Narrow: return "MontSqr3LazyNarrowGroup";
  }
  return "?";
}

int WidthOf(GroupKind kind) {
  return kind == GroupKind::Full3 || kind == GroupKind::Lazy3 ||
                 kind == GroupKind::Lazy3Narrow
             ? 3
             : 2;
}

bool IsLazy(GroupKind kind) {
  return kind == GroupKind::Lazy2 || kind == GroupKind::Lazy2Narrow ||
         kind == GroupKind::Lazy3 || kind == GroupKind::Lazy3Narrow;
}

// Runs the group routine `rounds` times on the case and checks every row:
// against GMP's x^(2^rounds)*R^-(2^rounds - 1) mod q, against the single
// routine run as often on the row alone (fully reduced: MontSqr2Small,
// MontSqr2 or MontSqr3), and, for the lazy forms, that the row stays below
// 2q and is congruent to the others.  Returns false on the first mismatch.
bool CheckGroup(GroupKind kind, const GroupCase& c, int rounds,
                const std::string& where) {
  const int width = WidthOf(kind);
  uint64_t q2[kMontGroup][2], x2[kMontGroup][2];
  uint64_t q3[kMontGroup][3], x3[kMontGroup][3];
  uint64_t mPrime[kMontGroup];
  for (int g = 0; g < kMontGroup; ++g) {
    Mpz q(c.q[g].c_str()), x(c.x[g].c_str());
    MpzToLimbs(q3[g], 3, q);
    MpzToLimbs(x3[g], 3, x);
    for (int i = 0; i < 2; ++i) {
      q2[g][i] = q3[g][i];
      x2[g][i] = x3[g][i];
    }
    mPrime[g] = MontInverse64(q3[g][0]);
  }
  for (int i = 0; i < rounds; ++i) {
    switch (kind) {
      case GroupKind::Small2: MontSqr2SmallGroup(x2, q2, mPrime); break;
      case GroupKind::Full2: MontSqr2Group(x2, q2, mPrime); break;
      case GroupKind::Lazy2: MontSqr2LazyGroup(x2, q2, mPrime); break;
      case GroupKind::Lazy2Narrow: MontSqr2LazyNarrowGroup(x2, q2, mPrime); break;
      case GroupKind::Full3: MontSqr3Group(x3, q3, mPrime); break;
      case GroupKind::Lazy3: MontSqr3LazyGroup(x3, q3, mPrime); break;
      case GroupKind::Lazy3Narrow: MontSqr3LazyNarrowGroup(x3, q3, mPrime); break;
    }
  }
  for (int g = 0; g < kMontGroup; ++g) {
    Mpz q(c.q[g].c_str()), x(c.x[g].c_str()), r, rInverse, want, got, reduced;
    // want = x^(2^rounds) * R^-(2^rounds - 1) mod q
    mpz_setbit(r, 64 * width);
    EXPECT_TRUE(mpz_invert(rInverse, r, q));
    mpz_set(want, x);
    for (int i = 0; i < rounds; ++i) {
      mpz_mul(want, want, want);
      mpz_mul(want, want, rInverse);
      mpz_mod(want, want, q);
    }
    // The single routine on the row alone, from x reduced below q.
    uint64_t single[3];
    mpz_mod(reduced, x, q);
    MpzToLimbs(single, 3, reduced);
    for (int i = 0; i < rounds; ++i) {
      if (width == 3) {
        MontSqr3(single, q3[g], mPrime[g]);
      } else if (kind == GroupKind::Full2) {
        MontSqr2(single, q2[g], mPrime[g]);
      } else {
        MontSqr2Small(single, q2[g], mPrime[g]);
      }
    }
    LimbsToMpz(got, width == 3 ? x3[g] : x2[g], width);
    Mpz singleValue;
    LimbsToMpz(singleValue, single, width);
    const std::string row = where + ", row " + std::to_string(g) + ", " +
                            std::to_string(rounds) + " rounds: q = " +
                            c.q[g] + ", x = " + c.x[g];
    if (IsLazy(kind)) {
      Mpz twiceQ;
      mpz_mul_2exp(twiceQ, q, 1);
      if (mpz_cmp(got, twiceQ) >= 0) {
        ADD_FAILURE() << NameOf(kind) << " left 2q or more, " << row
                      << ": got " << HexOf(got);
        return false;
      }
      mpz_mod(got, got, q);
    }
    if (mpz_cmp(got, want) != 0 || mpz_cmp(singleValue, want) != 0) {
      ADD_FAILURE() << NameOf(kind) << ", " << row << ": got " << HexOf(got)
                    << ", single routine " << HexOf(singleValue) << ", want "
                    << HexOf(want);
      return false;
    }
  }
  return true;
}

// Random groups of moduli of the given sizes (one size per row, so rows of
// one group differ even in length), operands below q or, for the lazy
// forms, below 2q; half from the biased generator.
void CheckRandomGroups(GroupKind kind, const std::vector<int>& bits,
                       uint64_t seed, int groups) {
  NumberSource source(seed);
  Mpz q, x;
  for (int i = 0; i < groups; ++i) {
    GroupCase c;
    for (int g = 0; g < kMontGroup; ++g) {
      const int b = bits[(i + g) % bits.size()];
      source.Modulus(q, b, (i + g) & 1);
      source.Operand(x, q, (i >> 1) & 1);
      if (IsLazy(kind) && ((i + g) & 2)) mpz_add(x, x, q);
      c.q[g] = HexOf(q).substr(2);
      c.x[g] = HexOf(x).substr(2);
    }
    const std::string where = "seed " + std::to_string(seed) + ", group " +
                              std::to_string(i);
    if (!CheckGroup(kind, c, 1 + i % 3, where)) return;
  }
}

TEST(MontGroup, MatchesSingleRoutinesAndGmpOnRandomModuli) {
  const int groups = 300 * TestDepth();
  CheckRandomGroups(GroupKind::Small2, {60, 64, 65, 100, 126, 127}, 31, groups);
  CheckRandomGroups(GroupKind::Full2, {60, 100, 127, 128}, 32, groups);
  CheckRandomGroups(GroupKind::Lazy2, {60, 64, 65, 100, 125, 126}, 33, groups);
  CheckRandomGroups(GroupKind::Lazy2Narrow, {60, 64, 65, 80, 94, 95}, 37, groups);
  CheckRandomGroups(GroupKind::Full3, {129, 150, 190, 191, 192}, 34, groups);
  CheckRandomGroups(GroupKind::Lazy3, {129, 150, 180, 189, 190}, 35, groups);
  CheckRandomGroups(GroupKind::Lazy3Narrow, {129, 130, 140, 158, 159}, 38, groups);
}

// The edge moduli of each routine's range with the edge operands of
// EdgeOperands, four at a time across rows; for the lazy forms also each
// operand plus q, the top of their input range.
TEST(MontGroup, EdgeModuliAndOperands) {
  const struct {
    GroupKind kind;
    std::vector<std::string> moduli;
  } tables[] = {
      {GroupKind::Small2,
       {"7fffffffffffffffffffffffffffffff", "1ffffffffffffffff", "3",
        "ffffffffffffffff", "7fffffffffffffff0000000000000001"}},
      {GroupKind::Full2,
       {"ffffffffffffffffffffffffffffffff", "80000000000000000000000000000001",
        "fffffffffffffffeffffffffffffffff", "10000000000000001", "3"}},
      {GroupKind::Lazy2,
       {"3fffffffffffffffffffffffffffffff", "3fffffffffffffff0000000000000001",
        "1ffffffffffffffff", "ffffffffffffffff", "3"}},
      {GroupKind::Lazy2Narrow,
       {"7fffffffffffffffffffffff", "7fffffff0000000000000001",
        "1ffffffffffffffff", "ffffffffffffffff", "3"}},
      {GroupKind::Full3,
       {"ffffffffffffffffffffffffffffffffffffffffffffffff",
        "100000000000000000000000000000001",
        "8000000000000000ffffffffffffffff0000000000000001",
        "ffffffffffffffff0000000000000000ffffffffffffffff"}},
      {GroupKind::Lazy3,
       {"3fffffffffffffffffffffffffffffffffffffffffffffff",
        "100000000000000000000000000000001",
        "3fffffffffffffffffffffffffffffff0000000000000001",
        "1ffffffffffffffffffffffffffffffff"}},
      {GroupKind::Lazy3Narrow,
       {"7fffffffffffffffffffffffffffffffffffffff",
        "7fffffff00000000000000000000000000000001",
        "7fffffffffffffffffffffff0000000000000001",
        "100000000000000000000000000000001"}},
  };
  for (const auto& table : tables) {
    // All (modulus, operand) pairs, dealt out to rows in order.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& hex : table.moduli) {
      Mpz q(hex.c_str());
      for (const std::string& op : EdgeOperands(q, WidthOf(table.kind))) {
        pairs.emplace_back(hex, op);
        if (IsLazy(table.kind)) {
          Mpz x(op.c_str());
          mpz_add(x, x, q);
          pairs.emplace_back(hex, HexOf(x).substr(2));
        }
      }
    }
    for (size_t i = 0; i < pairs.size(); i += kMontGroup) {
      GroupCase c;
      for (int g = 0; g < kMontGroup; ++g) {
        const auto& p = pairs[(i + g * 7) % pairs.size()];
        c.q[g] = p.first;
        c.x[g] = p.second;
      }
      ASSERT_TRUE(CheckGroup(table.kind, c, 1, "edge case " + std::to_string(i)));
    }
  }
}

// Long chains, as the fast path runs them: the lazy rows stay below 2q and
// agree with the fully reduced single routine after 122 squarings.
TEST(MontGroup, LongChainsMatchSingleRoutines) {
  NumberSource source(36);
  for (const GroupKind kind : {GroupKind::Lazy2, GroupKind::Lazy2Narrow,
                               GroupKind::Small2, GroupKind::Full2,
                               GroupKind::Lazy3, GroupKind::Lazy3Narrow,
                               GroupKind::Full3}) {
    const int top = kind == GroupKind::Lazy2         ? 126
                    : kind == GroupKind::Lazy2Narrow ? 95
                    : kind == GroupKind::Small2 ? 127
                    : kind == GroupKind::Full2  ? 128
                    : kind == GroupKind::Lazy3  ? 190
                    : kind == GroupKind::Lazy3Narrow ? 159
                                                : 192;
    GroupCase c;
    Mpz q, x;
    for (int g = 0; g < kMontGroup; ++g) {
      source.Modulus(q, top - 3 * g, g & 1);
      source.Operand(x, q, g & 2);
      c.q[g] = HexOf(q).substr(2);
      c.x[g] = HexOf(x).substr(2);
    }
    EXPECT_TRUE(CheckGroup(kind, c, 122, "chain"));
  }
}

#if defined(MONT_LANES)
// Runs MontSqrLanes<L> `rounds` times on four rows (q odd and in its range, x
// below 2q), then MontRedcLanes<L>, and checks every row against GMP after
// both: the squarings stay below 2q and give x^(2^rounds)*R^-(2^rounds - 1)
// mod q with R = 2^(26L), the conversion at most q and congruent to that
// times R^-1.
// Rows of two limbs for L = 4 and 5, of three for L = 7 and 8.
template <int L>
bool CheckLanes(const std::string q[4], const std::string x[4], int rounds,
                const std::string& where) {
  constexpr int W = L <= 5 ? 2 : 3;
  uint64_t qRows[4][W], xRows[4][W], m[4];
  for (int g = 0; g < 4; ++g) {
    MpzToLimbs(qRows[g], W, Mpz(q[g].c_str()));
    MpzToLimbs(xRows[g], W, Mpz(x[g].c_str()));
    m[g] = MontInverse64(qRows[g][0]) & kLaneMask;
  }
  MontLanes lanes, laneQ;
  PackLanes<L>(laneQ, qRows);
  PackLanes<L>(lanes, xRows);
  const __m256i laneM = LanesOf(m[0], m[1], m[2], m[3]);
  for (int i = 0; i < rounds; ++i) MontSqrLanes<L>(lanes, laneQ, laneM);
  uint64_t squared[4][W], converted[4][W];
  UnpackLanes<L>(squared, lanes);
  MontRedcLanes<L>(lanes, laneQ, laneM);
  UnpackLanes<L>(converted, lanes);
  for (int g = 0; g < 4; ++g) {
    Mpz qz(q[g].c_str()), want(x[g].c_str()), r, rInverse, got, twiceQ;
    mpz_setbit(r, 26 * L);
    EXPECT_TRUE(mpz_invert(rInverse, r, qz));
    for (int i = 0; i < rounds; ++i) {
      mpz_mul(want, want, want);
      mpz_mul(want, want, rInverse);
      mpz_mod(want, want, qz);
    }
    const std::string row = where + ", " + std::to_string(L) + " limbs, row " +
                            std::to_string(g) + ", " + std::to_string(rounds) +
                            " rounds: q = " + q[g] + ", x = " + x[g];
    LimbsToMpz(got, squared[g], W);
    mpz_mul_2exp(twiceQ, qz, 1);
    Mpz reduced;
    mpz_mod(reduced, got, qz);
    if (mpz_cmp(got, twiceQ) >= 0 || mpz_cmp(reduced, want) != 0) {
      ADD_FAILURE() << "MontSqrLanes, " << row << ": got " << HexOf(got)
                    << ", want " << HexOf(want) << " (mod q)";
      return false;
    }
    mpz_mul(want, want, rInverse);
    mpz_mod(want, want, qz);
    LimbsToMpz(got, converted[g], W);
    mpz_mod(reduced, got, qz);
    if (mpz_cmp(got, qz) > 0 || mpz_cmp(reduced, want) != 0) {
      ADD_FAILURE() << "MontRedcLanes, " << row << ": got " << HexOf(got)
                    << ", want " << HexOf(want) << " (mod q)";
      return false;
    }
  }
  return true;
}

// Random moduli across the range (half with long runs of equal bits) with
// operands below q and below 2q; the edge moduli of the range with the edge
// operands, each also plus q; long chains as the fast path runs them.
template <int L>
void CheckLanesOnRandomAndEdgeModuli(const std::vector<int>& bits,
                                     const std::vector<const char*>& edges, uint64_t seed) {
  NumberSource source(seed);
  Mpz q, x;
  for (int i = 0; i < 300 * TestDepth(); ++i) {
    std::string qs[4], xs[4];
    for (int g = 0; g < 4; ++g) {
      source.Modulus(q, bits[(i + g) % bits.size()], (i + g) & 1);
      source.Operand(x, q, (i >> 1) & 1);
      if ((i + g) & 2) mpz_add(x, x, q);
      qs[g] = HexOf(q).substr(2);
      xs[g] = HexOf(x).substr(2);
    }
    ASSERT_TRUE(CheckLanes<L>(qs, xs, 1 + i % 3,
                              "seed " + std::to_string(seed) + ", group " + std::to_string(i)));
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* hex : edges) {
    Mpz qz(hex);
    for (const std::string& op : EdgeOperands(qz, L <= 5 ? 2 : 3)) {
      pairs.emplace_back(hex, op);
      Mpz plus(op.c_str());
      mpz_add(plus, plus, qz);
      pairs.emplace_back(hex, HexOf(plus).substr(2));
    }
  }
  for (size_t i = 0; i < pairs.size(); i += 4) {
    std::string qs[4], xs[4];
    for (int g = 0; g < 4; ++g) {
      const auto& p = pairs[(i + g * 7) % pairs.size()];
      qs[g] = p.first;
      xs[g] = p.second;
    }
    ASSERT_TRUE(CheckLanes<L>(qs, xs, 1, "edge case " + std::to_string(i)));
  }

  const int top = bits.back();
  for (int chain = 0; chain < 4; ++chain) {
    std::string qs[4], xs[4];
    for (int g = 0; g < 4; ++g) {
      source.Modulus(q, top - 3 * g - chain, g & 1);
      source.Operand(x, q, g & 2);
      qs[g] = HexOf(q).substr(2);
      xs[g] = HexOf(x).substr(2);
    }
    EXPECT_TRUE(CheckLanes<L>(qs, xs, 122, "chain " + std::to_string(chain)));
  }
}

TEST(MontLanes, MatchGmpOnRandomAndEdgeModuli) {
  CheckLanesOnRandomAndEdgeModuli<4>(
      {60, 64, 65, 80, 94, 95, 101, 102},
      {"3fffffffffffffffffffffffff", "7fffffffffffffffffffffff", "7fffffff0000000000000001",
       "400000000000000000000001", "1ffffffffffffffff", "10000000000000001",
       "ffffffffffffffff", "3"},
      39);
  CheckLanesOnRandomAndEdgeModuli<5>(
      {64, 65, 95, 96, 110, 125, 126, 127},
      {"7fffffffffffffffffffffffffffffff", "40000000000000000000000000000001",
       "3fffffffffffffffffffffffffffffff", "7ffffffffffffffeffffffffffffffff",
       "800000000000000000000001", "10000000000000001", "ffffffffffffffff", "3"},
      40);
  CheckLanesOnRandomAndEdgeModuli<6>(
      {128, 129, 140, 152, 153, 154},
      {"3ffffffffffffffffffffffffffffffffffffff", "200000000000000000000000000000000000001",
       "3ffffff0000000000000000ffffffffffffffff", "100000000000000000000000000000001",
       "ffffffffffffffffffffffffffffffff", "ffffffffffffffff", "3"},
      43);
  CheckLanesOnRandomAndEdgeModuli<7>(
      {128, 129, 140, 158, 159, 160, 179, 180},
      {"fffffffffffffffffffffffffffffffffffffffffffff", "800000000000000000000000000000000000000000001",
       "7fffffffffff0000000000000000ffffffffffffffff", "100000000000000000000000000000001",
       "ffffffffffffffffffffffffffffffff", "ffffffffffffffff", "3"},
      41);
  CheckLanesOnRandomAndEdgeModuli<8>(
      {129, 160, 179, 180, 181, 189, 190},
      {"3fffffffffffffffffffffffffffffffffffffffffffffff", "200000000000000000000000000000000000000000000001",
       "3fffffffffffffff0000000000000000ffffffffffffffff", "fffffffffffffffffffffffffffffffffffffffffffff",
       "100000000000000000000000000000001", "ffffffffffffffff", "3"},
      42);
}
#endif

// The invariant checks of Debug builds stop the process on bad input.
TEST(MontKernelDeathTest, AssertsOnBrokenConditions) {
#if defined(VANTREL_ASSERT) && VANTREL_ASSERT
  const uint64_t evenQ[2] = {10, 1};
  const uint64_t bigQ[2] = {1, uint64_t{1} << 63};
  uint64_t x[2] = {3, 0};
  EXPECT_DEATH(MontSqr2(x, evenQ, 0), "q\\[0\\] & 1");
  EXPECT_DEATH(MontSqr2Small(x, bigQ, MontInverse64(1)), "q\\[1\\] >> 63");
  const uint64_t q[2] = {11, 1};
  uint64_t equal[2] = {11, 1};  // not below q
  EXPECT_DEATH(MontSqr2(equal, q, MontInverse64(11)), "Below2");
#else
  GTEST_SKIP() << "invariant checks are off in this build";
#endif
}

}  // namespace
