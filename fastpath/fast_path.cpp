// SPDX-License-Identifier: GPL-3.0-or-later
// The fast residue test of vantrel: 2^(2^n) mod q by n - 5 Montgomery
// squarings of 2^32, on two limbs for q < 2^128 and three limbs above, one
// candidate at a time (GMP for the starting value) or in groups (the starting
// value by an inline long division): four interleaved on the scalar kernels,
// and with AVX2 eight more in vector lanes beside them (two- and three-limb
// q); groups whose every q is below 2^64 on one limb; with AVX-512 IFMA the
// whole group in 52-bit lanes, eight candidates a register.
#include "montgomery.h"
#include "montgomery_ifma.h"
#include "montgomery_one_limb.h"
#include "wide_path.h"

#include <gmp.h>

#include <cstdint>
#include <cstring>

static_assert(GMP_NUMB_BITS == 64 && sizeof(mp_limb_t) == sizeof(uint64_t),
              "the kernel limbs are handed to GMP as 64-bit mp_limb_t");

int BuildCandidateLimbs(uint64_t q[3], uint64_t k, int32_t n) {
  MONT_ASSERT(n >= 5 && n <= 127);
  // k*2^n in three limbs.  The shifts by 64 - n and 128 - n would be by the
  // full width for n = 64, so that case is taken apart.
  uint64_t p0, p1, p2;
  if (n < 64) {
    p0 = k << n;
    p1 = k >> (64 - n);
    p2 = 0;
  } else if (n == 64) {
    p0 = 0;
    p1 = k;
    p2 = 0;
  } else {
    p0 = 0;
    p1 = k << (n - 64);
    p2 = k >> (128 - n);
  }
  // Subtract k - 1 as "subtract k, add 1", which stays right for k = 0.
  MontWide d = static_cast<MontWide>(p0) - k;
  p0 = static_cast<uint64_t>(d);
  uint64_t borrow = static_cast<uint64_t>(d >> 64) & 1;
  d = static_cast<MontWide>(p1) - borrow;
  p1 = static_cast<uint64_t>(d);
  p2 -= static_cast<uint64_t>(d >> 64) & 1;
  // k*2^n - k is even for even k, so the +1 carries only for odd k, and
  // then into q1 at most: q0 and q1 cannot both be all ones here.
  p0 += 1;
  p1 += p0 == 0;
  q[0] = p0;
  q[1] = p1;
  q[2] = p2;
  return p2 == 0 ? 2 : 3;
}

void BuildStartValue(uint64_t x[3], const uint64_t q[3], int width) {
  MONT_ASSERT(q[0] & 1);
  MONT_ASSERT(width == 2 || (width == 3 && q[2] != 0));
  // 2^32 * 2^128 and 2^32 * 2^192, least significant limb first.
  static const mp_limb_t kStart2[3] = {0, 0, mp_limb_t{1} << 32};
  static const mp_limb_t kStart3[4] = {0, 0, 0, mp_limb_t{1} << 32};
  // The divisor must have a nonzero top limb: drop a zero upper limb of a
  // two-limb q.
  const mp_size_t dLen = width == 3 ? 3 : (q[1] != 0 ? 2 : 1);
  const mp_limb_t divisor[3] = {q[0], q[1], q[2]};
  mp_limb_t quotient[3];
  mp_limb_t remainder[3] = {0, 0, 0};
  if (width == 3) {
    mpn_tdiv_qr(quotient, remainder, 0, kStart3, 4, divisor, dLen);
  } else {
    mpn_tdiv_qr(quotient, remainder, 0, kStart2, 3, divisor, dLen);
  }
  x[0] = remainder[0];
  x[1] = remainder[1];
  x[2] = remainder[2];
}

namespace {

// The quotient of (hi, lo) by d, for hi < d, and in *remainder what is left:
// one divide instruction where there is one, so that no library routine is
// called.
inline uint64_t DivideWide(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* remainder = nullptr) {
  MONT_ASSERT(hi < d);
#if defined(__x86_64__)
  uint64_t quotient, rest;
  __asm__("divq %[d]"
          : "=a"(quotient), "=d"(rest)
          : [d] "rm"(d), "a"(lo), "d"(hi)
          : "cc");
#else
  const MontWide whole = (static_cast<MontWide>(hi) << 64) | lo;
  const uint64_t quotient = static_cast<uint64_t>(whole / d);
  const uint64_t rest = static_cast<uint64_t>(whole % d);
#endif
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

// r = (r * 2^shift) mod d for r < d, 1 <= shift <= 64, d of `len` limbs
// with its top bit set.  u = r*2^shift has len + 1 limbs and u < d*2^64, so
// the quotient fits a limb; its estimate from the top two limbs of u and the
// top limb of d is at most 2 too large (Knuth, TAOCP 4.3.1, Theorem B).
// The length is a template argument so that every loop is unrolled.
template <int len>
void ShiftReduce(uint64_t r[3], int shift, const uint64_t d[3]) {
  uint64_t u[4];
  u[0] = shift == 64 ? 0 : r[0] << shift;
  for (int i = 1; i < len; ++i) {
    u[i] = shift == 64 ? r[i - 1] : (r[i] << shift) | (r[i - 1] >> (64 - shift));
  }
  u[len] = shift == 64 ? r[len - 1] : r[len - 1] >> (64 - shift);
  const uint64_t top = d[len - 1];
  const uint64_t estimate =
      u[len] >= top ? ~uint64_t{0} : DivideWide(u[len], u[len - 1], top);
  // u -= estimate*d over len + 1 limbs.
  uint64_t carry = 0, borrow = 0;
  for (int i = 0; i <= len; ++i) {
    const MontWide p = static_cast<MontWide>(estimate) * (i < len ? d[i] : 0) + carry;
    carry = static_cast<uint64_t>(p >> 64);
    const uint64_t sub = static_cast<uint64_t>(p);
    const uint64_t diff = u[i] - sub;
    const uint64_t nextBorrow = (u[i] < sub) | (diff < borrow);
    u[i] = diff - borrow;
    borrow = nextBorrow;
  }
  // A borrow out means the estimate was too large: add d back until the
  // carry out cancels it.
  for (int fix = 0; borrow != 0 && fix < 2; ++fix) {
    uint64_t c = 0;
    for (int i = 0; i <= len; ++i) {
      const uint64_t add = i < len ? d[i] : 0;
      const uint64_t sum = u[i] + add;
      const uint64_t c1 = sum < add;
      u[i] = sum + c;
      c = c1 | (u[i] < c);
    }
    borrow ^= c;
  }
  MONT_ASSERT(borrow == 0 && u[len] == 0);
  for (int i = 0; i < len; ++i) r[i] = u[i];
}

}  // namespace

namespace {

// 2^e mod q for odd q > 1 of `len` significant limbs, with the normalising
// shift s of its top limb: long division of a power of two, in steps of up
// to 64 bits.
template <int len>
void PowerOfTwoMod(uint64_t x[3], const uint64_t q[3], int e) {
  // d = q*2^s with the top bit of its top limb set; then
  // 2^(e+s) mod d = 2^s * (2^e mod q).
  const int s = __builtin_clzll(q[len - 1]);
  uint64_t d[3] = {0, 0, 0};
  for (int i = 0; i < len; ++i) {
    d[i] = s == 0 ? q[i] : (q[i] << s) | (i > 0 ? q[i - 1] >> (64 - s) : 0);
  }
  // 2^(64*len - 1) < d, as d is not a power of two for odd q > 1.
  uint64_t r[3] = {0, 0, 0};
  r[len - 1] = uint64_t{1} << 63;
  int exponent = 64 * len - 1;
  const int target = e + s;
  while (exponent < target) {
    const int shift = target - exponent < 64 ? target - exponent : 64;
    ShiftReduce<len>(r, shift, d);
    exponent += shift;
  }
  for (int i = 0; i < len; ++i) {
    x[i] = s == 0 ? r[i] : (r[i] >> s) | (i + 1 < len ? r[i + 1] << (64 - s) : 0);
  }
}

}  // namespace

void BuildStartValueNative(uint64_t x[3], const uint64_t q[3], int width) {
  BuildStartPowerNative(x, q, width, 5);
}

namespace {

// 2^e mod q for odd q with q1 != 0 and 128 <= e + s <= 191, s the leading
// zeros of q1: one division step.  d = q*2^s has its top bit set, and
// 2^(e+s) mod d = 2^s * (2^e mod q); u = 2^(e+s) is below d*2^64, so its
// quotient by d fits a limb and the estimate from d's top limb is at most 2
// too large.  The corrections are masked adds, not branches on the data,
// which a group's rows would mispredict half the time.
MONT_INLINE void PowerOfTwoModTwoLimbsOneStep(uint64_t x[2], const uint64_t q[2], int e) {
  using namespace montdetail;
  const int s = __builtin_clzll(q[1]);
  const uint64_t d0 = q[0] << s;
  const uint64_t d1 = s == 0 ? q[1] : (q[1] << s) | (q[0] >> (64 - s));
  const uint64_t u2 = uint64_t{1} << (e + s - 128);
  const uint64_t estimate = u2 >= d1 ? ~uint64_t{0} : DivideWide(u2, 0, d1);
  uint64_t p1, p2;
  const uint64_t p0 = MulLoHi(estimate, d0, p1);
  const uint64_t l1 = MulLoHi(estimate, d1, p2);
  unsigned char c = 0;
  p1 = AddCarry(p1, l1, c);
  p2 = AddCarry(p2, 0, c);
  unsigned char b = 0;
  uint64_t r0 = SubWithBorrow(0, p0, b);
  uint64_t r1 = SubWithBorrow(0, p1, b);
  uint64_t r2 = SubWithBorrow(u2, p2, b);
  // The estimate is at most two too large: d added back while negative.
  for (int fix = 0; fix < 2; ++fix) {
    const uint64_t negative = 0 - (r2 >> 63);
    c = 0;
    r0 = AddCarry(r0, d0 & negative, c);
    r1 = AddCarry(r1, d1 & negative, c);
    r2 = AddCarry(r2, 0, c);
  }
  MONT_ASSERT(r2 == 0);
  x[0] = s == 0 ? r0 : (r0 >> s) | (r1 << (64 - s));
  x[1] = r1 >> s;
}

}  // namespace

void PowerOfTwoModTwoLimbs(uint64_t x[2], const uint64_t q[2], int e) {
  MONT_ASSERT((q[0] & 1) && q[1] != 0);
  const int s = __builtin_clzll(q[1]);
  MONT_ASSERT(e + s >= 128);
  if (e + s > 191) {
    const uint64_t q3[3] = {q[0], q[1], 0};
    uint64_t x3[3] = {0, 0, 0};
    PowerOfTwoMod<2>(x3, q3, e);
    x[0] = x3[0];
    x[1] = x3[1];
    return;
  }
  PowerOfTwoModTwoLimbsOneStep(x, q, e);
}

void BuildStartPowerOneStep2(uint64_t x[2], const uint64_t q[2], int j) {
  PowerOfTwoModTwoLimbs(x, q, (1 << j) + 128);
}

int ChooseStartLog(const uint64_t q[3], int width) {
  const int len = width == 3 ? 3 : (q[1] != 0 ? 2 : 1);
  if (len == 1) return 5;
  // One step takes the exponent from 64*len - 1 + 64 at most, i.e.
  // 2^j + 64*width + s <= 64*len + 63 with len = width.
  const int room = 63 - __builtin_clzll(q[len - 1]);
  int j = 5;
  while (j > 0 && (1 << j) > room) --j;
  return j;
}

void BuildStartPowerNative(uint64_t x[3], const uint64_t q[3], int width, int j) {
  MONT_ASSERT(q[0] & 1);
  MONT_ASSERT(width == 2 || (width == 3 && q[2] != 0));
  MONT_ASSERT(j >= 0 && j <= 5);
  x[0] = x[1] = x[2] = 0;
  const int e = (1 << j) + 64 * width;
  if (width == 3) {
    PowerOfTwoMod<3>(x, q, e);
  } else if (q[1] != 0) {
    PowerOfTwoMod<2>(x, q, e);
  } else if (q[0] != 1) {
    PowerOfTwoMod<1>(x, q, e);
  }
}

int ComputeFastResidue(uint64_t residue[3], uint64_t k, int32_t n) {
  if (n < 5 || n > 127) return 0;
  // Odd k makes q even: no Montgomery form; leave it to the general test.
  if (k & 1) return 0;
  residue[0] = residue[1] = residue[2] = 0;
  // k = 0 gives q = 1, modulo which every residue is 0.
  if (k == 0) return 2;

  uint64_t qBuilt[3], start[3];
  const int width = BuildCandidateLimbs(qBuilt, k, n);
  BuildStartValue(start, qBuilt, width);
  // Fresh copies whose address never leaves this function, so that the
  // squaring loop keeps x and q in registers instead of storing x back to
  // memory every step.
  const uint64_t q[3] = {qBuilt[0], qBuilt[1], qBuilt[2]};
  uint64_t x[3] = {start[0], start[1], start[2]};
  const uint64_t mPrime = MontInverse64(q[0]);
  const uint64_t one[3] = {1, 0, 0};

  const int32_t squarings = n - 5;
  if (width == 2) {
    // For n <= 63 every q is below 2^64 * 2^63 = 2^127.
    if (n <= 63) {
      for (int32_t i = 0; i < squarings; ++i) MontSqr2Small(x, q, mPrime);
    } else {
      for (int32_t i = 0; i < squarings; ++i) MontSqr2(x, q, mPrime);
    }
    MontMul2(x, one, x, q, mPrime);
  } else {
    for (int32_t i = 0; i < squarings; ++i) MontSqr3(x, q, mPrime);
    MontMul3(x, one, x, q, mPrime);
  }
  residue[0] = x[0];
  residue[1] = x[1];
  residue[2] = x[2];
  return width;
}

FastVerdict FastResidueIsTwo(uint64_t k, int32_t n, uint64_t* residueLow) {
  if (n >= kWideMinN) return WideResidueIsTwo(k, n, residueLow);
  uint64_t x[3];
  if (ComputeFastResidue(x, k, n) == 0) return FastVerdict::NotApplicable;
  if (residueLow != nullptr) *residueLow = x[0];
  return x[0] == 2 && x[1] == 0 && x[2] == 0 ? FastVerdict::PossibleDivisor
                                             : FastVerdict::NotDivisor;
}

// g++ merges the copies of x into vector stores, and then keeps x in memory
// across the loop: each squaring waits on a store and a reload.  In the set-up
// of a group it turns the four inverses into vector code without a 64-bit
// multiply, and reloads scalar results as vectors, which stalls.
#if defined(__GNUC__) && !defined(__clang__)
#define SCALAR_ONLY optimize("no-tree-slp-vectorize", "no-tree-loop-vectorize")
#define CHAIN_ATTRIBUTES __attribute__((noinline, SCALAR_ONLY))
#define GROUP_ATTRIBUTES __attribute__((SCALAR_ONLY))
#else
#define CHAIN_ATTRIBUTES __attribute__((noinline))
#define GROUP_ATTRIBUTES
#endif

// The scalar group kernels and the AVX2 lanes; the IFMA level takes every
// group into its own lanes instead (and its register-hungry scalar rows would
// not even compile beside the sanitizers' reserved registers).
#if !defined(MONT_IFMA)
namespace {

// Squares the rows of a group `count` times on the local copies of
// `Chain`, lazily while every q is below R/4, and leaves them fully reduced.
// The copies matter: through the caller's arrays x and q could alias, and
// every stage would store x back and load q again.
// Kept out of line, so that the register allocator sees the loop alone.
template <int W, void (*Square)(uint64_t (*)[W], const uint64_t (*)[W], const uint64_t*)>
CHAIN_ATTRIBUTES void Chain(uint64_t xOut[][W], const uint64_t qIn[][W],
                                     const uint64_t mIn[], int32_t count) {
  uint64_t x[kMontGroup][W], q[kMontGroup][W], mPrime[kMontGroup];
  for (int g = 0; g < kMontGroup; ++g) {
    for (int i = 0; i < W; ++i) {
      x[g][i] = xOut[g][i];
      q[g][i] = qIn[g][i];
    }
    mPrime[g] = mIn[g];
  }
  for (int32_t i = 0; i < count; ++i) Square(x, q, mPrime);
  for (int g = 0; g < kMontGroup; ++g) {
    for (int i = 0; i < W; ++i) xOut[g][i] = x[g][i];
  }
}

void SquareGroup2(uint64_t x[][2], const uint64_t q[][2], const uint64_t mPrime[],
                  int32_t count, bool narrow, bool belowQuarter, bool belowHalf) {
  if (belowQuarter) {
    if (narrow) {
      Chain<2, MontSqr2LazyNarrowGroup>(x, q, mPrime, count);
    } else {
      Chain<2, MontSqr2LazyGroup>(x, q, mPrime, count);
    }
    for (int g = 0; g < kMontGroup; ++g) {
      montdetail::MontReduceSelect2(x[g], x[g][0], x[g][1], 0, q[g]);
    }
  } else if (belowHalf) {
    Chain<2, MontSqr2SmallGroup>(x, q, mPrime, count);
  } else {
    Chain<2, MontSqr2Group>(x, q, mPrime, count);
  }
}

void SquareGroup3(uint64_t x[][3], const uint64_t q[][3], const uint64_t mPrime[],
                  int32_t count, bool narrow, bool belowQuarter) {
  if (belowQuarter) {
    if (narrow) {
      Chain<3, MontSqr3LazyNarrowGroup>(x, q, mPrime, count);
    } else {
      Chain<3, MontSqr3LazyGroup>(x, q, mPrime, count);
    }
    for (int g = 0; g < kMontGroup; ++g) {
      montdetail::MontReduceSelect3(x[g], x[g][0], x[g][1], x[g][2], 0, q[g]);
    }
  } else {
    Chain<3, MontSqr3Group>(x, q, mPrime, count);
  }
}

// The one-limb form of Chain: lazily for q < 2^62 (then x < 2q on return),
// fully reduced above.
template <void (*Square)(uint64_t*, const uint64_t*, const uint64_t*)>
CHAIN_ATTRIBUTES void Chain1(uint64_t xOut[], const uint64_t qIn[], const uint64_t mIn[],
                             int32_t count) {
  uint64_t x[kMontGroup], q[kMontGroup], mPrime[kMontGroup];
  for (int g = 0; g < kMontGroup; ++g) {
    x[g] = xOut[g];
    q[g] = qIn[g];
    mPrime[g] = mIn[g];
  }
  for (int32_t i = 0; i < count; ++i) Square(x, q, mPrime);
  for (int g = 0; g < kMontGroup; ++g) xOut[g] = x[g];
}

// A group of kMontGroup odd q below 2^64 (and above 2): the residues on one
// limb, R = 2^64, from the Montgomery form of 2^(2^j) for the largest j <= 5
// with 2^(2^j) < q in every row, which one divide gives.
GROUP_ATTRIBUTES void ComputeFastResidueOneLimb(uint64_t residue[][3], int width[],
                                                const uint64_t qIn[], int count, int32_t n) {
  int j = 5;
  bool belowQuarter = true;
  for (int g = 0; g < kMontGroup; ++g) {
    while (j > 0 && (qIn[g] >> (1 << j)) == 0) --j;
    belowQuarter = belowQuarter && (qIn[g] >> 62) == 0;
  }
  uint64_t x[kMontGroup], mPrime[kMontGroup];
  for (int g = 0; g < kMontGroup; ++g) {
    mPrime[g] = MontInverse64(qIn[g]);
    DivideWide(uint64_t{1} << (1 << j), 0, qIn[g], &x[g]);
  }
  if (belowQuarter) {
    Chain1<MontSqr1LazyGroup>(x, qIn, mPrime, n - j);
  } else {
    Chain1<MontSqr1Group>(x, qIn, mPrime, n - j);
  }
  for (int g = 0; g < count; ++g) {
    // A lazy result below 2q leaves its Montgomery form as at most q; q
    // itself stands for 0.
    const uint64_t r = MontRedc1(x[g], qIn[g], mPrime[g]);
    residue[g][0] = r == qIn[g] ? 0 : r;
    residue[g][1] = residue[g][2] = 0;
    width[g] = 2;
  }
}

}  // namespace

namespace {

// Up to kMontGroup candidates on the scalar group kernels.
GROUP_ATTRIBUTES void ComputeFastResidueQuad(uint64_t residue[][3], int width[],
                                             const uint64_t* k, int count, int32_t n) {
  MONT_ASSERT(count >= 1 && count <= kMontGroup);
  uint64_t ks[kMontGroup];
  for (int g = 0; g < kMontGroup; ++g) ks[g] = k[g < count ? g : count - 1];
  uint64_t qBuilt[kMontGroup][3];
  int w[kMontGroup];
  bool grouped = n >= 5 && n <= 127;
  for (int g = 0; g < kMontGroup && grouped; ++g) {
    grouped = ks[g] != 0 && (ks[g] & 1) == 0;
    if (grouped) w[g] = BuildCandidateLimbs(qBuilt[g], ks[g], n);
    grouped = grouped && w[g] == w[0];
  }
  if (!grouped) {
    for (int g = 0; g < count; ++g) width[g] = ComputeFastResidue(residue[g], k[g], n);
    return;
  }

  // Every q below 2^64: one limb.
  bool oneLimb = w[0] == 2;
  uint64_t q0[kMontGroup];
  for (int g = 0; g < kMontGroup; ++g) {
    oneLimb = oneLimb && qBuilt[g][1] == 0;
    q0[g] = qBuilt[g][0];
  }
  if (oneLimb) {
    ComputeFastResidueOneLimb(residue, width, q0, count, n);
    return;
  }

  // Start from the Montgomery form of 2^(2^j) for the largest j <= 5 that
  // every row reaches in one division step; the squarings make up the rest.
  int j = 5;
  for (int g = 0; g < kMontGroup; ++g) {
    const int jRow = ChooseStartLog(qBuilt[g], w[g]);
    j = jRow < j ? jRow : j;
  }
  const int32_t squarings = n - j;
  const uint64_t one[3] = {1, 0, 0};
  uint64_t mPrime[kMontGroup];
  for (int g = 0; g < kMontGroup; ++g) mPrime[g] = MontInverse64(qBuilt[g][0]);
  if (w[0] == 2) {
    uint64_t q[kMontGroup][2], x[kMontGroup][2];
    bool narrow = true, belowQuarter = true, belowHalf = true;
    for (int g = 0; g < kMontGroup; ++g) {
      q[g][0] = qBuilt[g][0];
      q[g][1] = qBuilt[g][1];
      if (q[g][1] != 0) {
        BuildStartPowerOneStep2(x[g], q[g], j);
      } else {
        uint64_t start[3];
        BuildStartPowerNative(start, qBuilt[g], 2, j);
        x[g][0] = start[0];
        x[g][1] = start[1];
      }
      narrow = narrow && (q[g][1] >> 31) == 0;
      belowQuarter = belowQuarter && (q[g][1] >> 62) == 0;
      belowHalf = belowHalf && (q[g][1] >> 63) == 0;
    }
    SquareGroup2(x, q, mPrime, squarings, narrow, belowQuarter, belowHalf);
    for (int g = 0; g < count; ++g) {
      MontMul2(x[g], one, x[g], q[g], mPrime[g]);
      residue[g][0] = x[g][0];
      residue[g][1] = x[g][1];
      residue[g][2] = 0;
      width[g] = 2;
    }
  } else {
    uint64_t q[kMontGroup][3], x[kMontGroup][3];
    bool narrow = true, belowQuarter = true;
    for (int g = 0; g < kMontGroup; ++g) {
      BuildStartPowerNative(x[g], qBuilt[g], 3, j);
      std::memcpy(q[g], qBuilt[g], sizeof q[g]);
      narrow = narrow && (q[g][2] >> 31) == 0;
      belowQuarter = belowQuarter && (q[g][2] >> 62) == 0;
    }
    SquareGroup3(x, q, mPrime, squarings, narrow, belowQuarter);
    for (int g = 0; g < count; ++g) {
      MontMul3(x[g], one, x[g], q[g], mPrime[g]);
      std::memcpy(residue[g], x[g], sizeof x[g]);
      width[g] = 3;
    }
  }
}

#if defined(MONT_LANES)

// A full group of the AVX2 lanes: kMontGroup scalar rows and two lane groups
// beside them; a call's group of kFastGroupSize is cut into such groups.
constexpr int kLaneGroupSize = 12;
static_assert(kFastGroupSize % kLaneGroupSize == 0, "a call's group is whole lane groups");

// The rows of a full group beyond the first kMontGroup, in lanes.
constexpr int kLaneGroups = kLaneGroupSize / kMontGroup - 1;

// One scalar group (SquareRow, row by row) and kLaneGroups lane groups of L
// limbs squared `count` times side by side: the scalar rows keep the
// multiplier busy, the lanes the vector units.  For three-limb rows a lane
// group sits between the scalar rows, so that both kinds of work are in the
// processor's window at once.  W is the width of the rows, 2 or 3.
template <int W, int L, void (*SquareRow)(uint64_t*, const uint64_t*, uint64_t)>
CHAIN_ATTRIBUTES void ChainWithLanes(uint64_t xOut[][W], const uint64_t qIn[][W],
                                     const uint64_t mIn[], MontLanes lanesOut[],
                                     const MontLanes laneQ[], const __m256i laneM[],
                                     int32_t count) {
  static_assert(kMontGroup == 4 && kLaneGroups == 2, "the loop interleaves 4 rows and 2 lane groups");
  uint64_t x[kMontGroup][W], q[kMontGroup][W], mPrime[kMontGroup];
  for (int g = 0; g < kMontGroup; ++g) {
    for (int i = 0; i < W; ++i) {
      x[g][i] = xOut[g][i];
      q[g][i] = qIn[g][i];
    }
    mPrime[g] = mIn[g];
  }
  MontLanes lanes[kLaneGroups];
  for (int l = 0; l < kLaneGroups; ++l) lanes[l] = lanesOut[l];
  for (int32_t i = 0; i < count; ++i) {
    if constexpr (W == 2) {
      // The short two-limb rows leave room enough in a run of four
      // (measured faster this way).
      for (int g = 0; g < kMontGroup; ++g) SquareRow(x[g], q[g], mPrime[g]);
      for (int l = 0; l < kLaneGroups; ++l) MontSqrLanes<L>(lanes[l], laneQ[l], laneM[l]);
    } else {
      SquareRow(x[0], q[0], mPrime[0]);
      MontSqrLanes<L>(lanes[0], laneQ[0], laneM[0]);
      SquareRow(x[1], q[1], mPrime[1]);
      SquareRow(x[2], q[2], mPrime[2]);
      MontSqrLanes<L>(lanes[1], laneQ[1], laneM[1]);
      SquareRow(x[3], q[3], mPrime[3]);
    }
  }
  for (int g = 0; g < kMontGroup; ++g) {
    for (int i = 0; i < W; ++i) xOut[g][i] = x[g][i];
  }
  for (int l = 0; l < kLaneGroups; ++l) lanesOut[l] = lanes[l];
}

// A full group from its starting values x (rows below kMontGroup in the
// scalar Montgomery form, the others in that of L-limb lanes) on: the
// squarings, the conversion out of Montgomery form, residues fully reduced.
template <int W, int L, void (*SquareRow)(uint64_t*, const uint64_t*, uint64_t)>
void FinishWithLanes(uint64_t residue[][3], int width[], uint64_t x[][W],
                     const uint64_t q[][W], const uint64_t mPrime[], int32_t squarings) {
  MontLanes lanes[kLaneGroups], laneQ[kLaneGroups];
  __m256i laneM[kLaneGroups];
  for (int l = 0; l < kLaneGroups; ++l) {
    const int first = kMontGroup * (l + 1);
    PackLanes<L>(lanes[l], x + first);
    PackLanes<L>(laneQ[l], q + first);
    const uint64_t* m = mPrime + first;
    laneM[l] = LanesOf(m[0] & kLaneMask, m[1] & kLaneMask, m[2] & kLaneMask, m[3] & kLaneMask);
  }
  ChainWithLanes<W, L, SquareRow>(x, q, mPrime, lanes, laneQ, laneM, squarings);

  const uint64_t one[3] = {1, 0, 0};
  for (int g = 0; g < kMontGroup; ++g) {
    if constexpr (W == 2) {
      montdetail::MontReduceSelect2(x[g], x[g][0], x[g][1], 0, q[g]);
      MontMul2(x[g], one, x[g], q[g], mPrime[g]);
    } else {
      montdetail::MontReduceSelect3(x[g], x[g][0], x[g][1], x[g][2], 0, q[g]);
      MontMul3(x[g], one, x[g], q[g], mPrime[g]);
    }
  }
  for (int l = 0; l < kLaneGroups; ++l) {
    MontRedcLanes<L>(lanes[l], laneQ[l], laneM[l]);
    UnpackLanes<L>(x + kMontGroup * (l + 1), lanes[l]);
  }
  for (int g = 0; g < kLaneGroupSize; ++g) {
    // A lane result is at most q: q itself stands for 0.
    bool isQ = true;
    for (int i = 0; i < W; ++i) isQ = isQ && x[g][i] == q[g][i];
    for (int i = 0; i < 3; ++i) residue[g][i] = i < W && !isQ ? x[g][i] : 0;
    width[g] = W;
  }
}

// 2^e mod q for a three-limb q with 64 < e: below 2^191 (the division's
// first step) the power may already be below q.
void PowerOfTwoModThreeLimbs(uint64_t x[3], const uint64_t q[3], int e) {
  x[0] = x[1] = x[2] = 0;
  if (e < 191 - __builtin_clzll(q[2])) {
    x[e / 64] = uint64_t{1} << (e % 64);
  } else {
    PowerOfTwoMod<3>(x, q, e);
  }
}

// As ComputeFastResidueWithLanes for a full group of three-limb q below
// 2^190: the scalar lazy rows with R = 2^192, lanes of as few limbs as the
// largest q allows (six below 2^154, seven below 2^180, else eight).
template <int L>
void FinishWithLanes3(uint64_t residue[][3], int width[], uint64_t x[][3], const uint64_t q[][3],
                      const uint64_t mPrime[], int32_t squarings, bool narrow) {
  if (narrow) {
    FinishWithLanes<3, L, MontSqr3LazyRow<true>>(residue, width, x, q, mPrime, squarings);
  } else {
    FinishWithLanes<3, L, MontSqr3LazyRow<false>>(residue, width, x, q, mPrime, squarings);
  }
}

GROUP_ATTRIBUTES bool ComputeFastResidueWithLanes3(uint64_t residue[][3], int width[],
                                                   const uint64_t* k, int32_t n) {
  uint64_t q[kLaneGroupSize][3];
  int j = 5;
  bool narrow = true;
  uint64_t top = 0;
  for (int g = 0; g < kLaneGroupSize; ++g) {
    if (BuildCandidateLimbs(q[g], k[g], n) != 3 || (q[g][2] >> 62) != 0) return false;
    if (g < kMontGroup) narrow = narrow && (q[g][2] >> 31) == 0;
    top |= q[g][2];
    const int jRow = ChooseStartLog(q[g], 3);
    j = jRow < j ? jRow : j;
  }
  const int lanes = (top >> 26) == 0 ? 6 : (top >> 52) == 0 ? 7 : 8;
  uint64_t x[kLaneGroupSize][3], mPrime[kLaneGroupSize];
  for (int g = 0; g < kLaneGroupSize; ++g) {
    mPrime[g] = MontInverse64(q[g][0]);
    if (g < kMontGroup) {
      BuildStartPowerNative(x[g], q[g], 3, j);
    } else {
      PowerOfTwoModThreeLimbs(x[g], q[g], (1 << j) + 26 * lanes);
    }
  }
  if (lanes == 6) {
    FinishWithLanes3<6>(residue, width, x, q, mPrime, n - j, narrow);
  } else if (lanes == 7) {
    FinishWithLanes3<7>(residue, width, x, q, mPrime, n - j, narrow);
  } else {
    FinishWithLanes3<8>(residue, width, x, q, mPrime, n - j, narrow);
  }
  return true;
}

// A full group whose every q is odd, of two limbs with q1 != 0 and below
// 2^126: the first kMontGroup rows as the scalar lazy chain (R = 2^128), the
// others in lanes (R = 2^(26L)), all from 2^(2^j) for the same j; narrow
// scalar rows and four-limb lanes when every q is below 2^95.  Returns false,
// and writes nothing, for any other group.
GROUP_ATTRIBUTES bool ComputeFastResidueWithLanes(uint64_t residue[][3], int width[],
                                                  const uint64_t* k, int count, int32_t n) {
  if (count != kLaneGroupSize || n < 5 || n > 127) return false;
  uint64_t q[kLaneGroupSize][2];
  int j = 5;
  bool narrow = true;
  for (int g = 0; g < kLaneGroupSize; ++g) {
    if (k[g] == 0 || (k[g] & 1) != 0) return false;
  }
  if (n > 64) {
    uint64_t top[3];
    if (BuildCandidateLimbs(top, k[kLaneGroupSize - 1], n) == 3) {
      return ComputeFastResidueWithLanes3(residue, width, k, n);
    }
  }
  for (int g = 0; g < kLaneGroupSize; ++g) {
    uint64_t limbs[3];
    if (BuildCandidateLimbs(limbs, k[g], n) != 2 || limbs[1] == 0 || (limbs[1] >> 62) != 0) {
      return false;
    }
    narrow = narrow && (limbs[1] >> 31) == 0;
    q[g][0] = limbs[0];
    q[g][1] = limbs[1];
    const int jRow = ChooseStartLog(limbs, 2);
    j = jRow < j ? jRow : j;
  }
  const int laneBits = narrow ? 26 * 4 : 26 * 5;
  uint64_t x[kLaneGroupSize][2], mPrime[kLaneGroupSize];
  for (int g = 0; g < kLaneGroupSize; ++g) {
    mPrime[g] = MontInverse64(q[g][0]);
    PowerOfTwoModTwoLimbs(x[g], q[g], (1 << j) + (g < kMontGroup ? 128 : laneBits));
  }
  if (narrow) {
    FinishWithLanes<2, 4, MontSqr2LazyRow<true>>(residue, width, x, q, mPrime, n - j);
  } else {
    FinishWithLanes<2, 5, MontSqr2LazyRow<false>>(residue, width, x, q, mPrime, n - j);
  }
  return true;
}

#endif

#endif  // !MONT_IFMA

#if defined(MONT_IFMA)

namespace {

// The IFMA lanes: every candidate of a call in lanes of L limbs of 52 bits,
// G registers of eight side by side, so that the multiply latency is covered.
constexpr int kIfmaMaxRegisters = kFastGroupSize / kIfmaLanes;
static_assert(kFastGroupSize % kIfmaLanes == 0, "a call's group is whole registers");

// 2^e mod q for odd q > 1 of `len` 64-bit limbs: directly where 2^e is
// already below q; for one limb and e < 128 by one divide of 2^(e - 64)
// mod q times 2^64; for two limbs in one division step where that suffices;
// else by the long division.
void PowerOfTwoModAny(uint64_t x[3], const uint64_t q[3], int len, int e) {
  x[0] = x[1] = x[2] = 0;
  const int bits = 64 * (len - 1) + 64 - __builtin_clzll(q[len - 1]);
  if (e < bits - 1 && e < 192) {
    x[e / 64] = uint64_t{1} << (e % 64);
  } else if (len == 1 && e < 128) {
    if (e < 64) {
      x[0] = (uint64_t{1} << e) % q[0];
    } else {
      const uint64_t high = uint64_t{1} << (e - 64);
      DivideWide(e - 64 < bits - 1 ? high : high % q[0], 0, q[0], &x[0]);
    }
  } else if (len == 2 && e + __builtin_clzll(q[1]) >= 128 && e + __builtin_clzll(q[1]) <= 191) {
    PowerOfTwoModTwoLimbsOneStep(x, q, e);
  } else if (len == 3) {
    PowerOfTwoMod<3>(x, q, e);
  } else if (len == 2) {
    PowerOfTwoMod<2>(x, q, e);
  } else {
    PowerOfTwoMod<1>(x, q, e);
  }
}

// The lanes' rows as 64-bit limbs, limb by limb: limb[i][r] is limb i of
// row r, so that eight rows load as one register.
struct IfmaRows64 {
  alignas(64) uint64_t limb[3][kFastGroupSize];
};

// G registers of rows from their q and start values (64-bit limbs, the start
// in Montgomery form for R = 2^(52L)): `count` squarings in L-limb lanes,
// then out of Montgomery form, back in 64-bit limbs into out, fully reduced.
// Kept out of line with local copies, so that the loop holds its registers.
template <int L, int G>
__attribute__((noinline)) void ChainIfma(IfmaRows64& out, const IfmaRows64& start,
                                         const IfmaRows64& qIn, int32_t count, int first) {
  __m512i x[G][L], q[G][L], m[G];
  for (int g = 0; g < G; ++g) {
    const int at = (first + g) * kIfmaLanes;
    SplitIfmaLanes<L>(x[g], _mm512_load_si512(start.limb[0] + at), _mm512_load_si512(start.limb[1] + at),
                      _mm512_load_si512(start.limb[2] + at));
    SplitIfmaLanes<L>(q[g], _mm512_load_si512(qIn.limb[0] + at), _mm512_load_si512(qIn.limb[1] + at),
                      _mm512_load_si512(qIn.limb[2] + at));
    m[g] = IfmaInverseLanes(q[g][0]);
  }
  for (int32_t i = 0; i < count; ++i) IfmaSqr<L, G>(x, q, m);
  IfmaRedc<L, G>(x, q, m);
  const __m512i zero = _mm512_setzero_si512();
  for (int g = 0; g < G; ++g) {
    const int at = (first + g) * kIfmaLanes;
    __m512i v[3];
    JoinIfmaLanes<L>(v[0], v[1], v[2], x[g]);
    // The result is at most q: q itself stands for 0.
    __mmask8 isQ = 0xff;
    for (int i = 0; i < 3; ++i) isQ &= _mm512_cmpeq_epi64_mask(v[i], _mm512_load_si512(qIn.limb[i] + at));
    for (int i = 0; i < 3; ++i) _mm512_store_si512(out.limb[i] + at, _mm512_mask_mov_epi64(v[i], isQ, zero));
  }
}

// The squarings of a call's registers, up to six a chain, three of four limbs
// (bench_ifma: six of four limbs spill and run half as fast).
template <int L>
void ChainsOfCall(IfmaRows64& out, const IfmaRows64& start, const IfmaRows64& q, int32_t squarings, int registers) {
  constexpr int kWidest = L == 4 ? 3 : 6;
  for (int first = 0; first < registers; first += kWidest) {
    const int chain = registers - first < kWidest ? registers - first : kWidest;
    switch (chain) {
      case 1: ChainIfma<L, 1>(out, start, q, squarings, first); break;
      case 2: ChainIfma<L, 2>(out, start, q, squarings, first); break;
      case 3: ChainIfma<L, 3>(out, start, q, squarings, first); break;
      case 4: ChainIfma<L, 4 <= kWidest ? 4 : 1>(out, start, q, squarings, first); break;
      case 5: ChainIfma<L, 5 <= kWidest ? 5 : 1>(out, start, q, squarings, first); break;
      default: ChainIfma<L, 6 <= kWidest ? 6 : 1>(out, start, q, squarings, first); break;
    }
  }
}

// The largest j <= 5 for which PowerOfTwoModAny takes 2^(2^j + 52L) mod q
// in one divide (for one limb e < 128; else the division's steps run from
// 2^(64 len - 1) up to 2^(e + s), s the leading zeros of q's top limb), or
// 0.  The squarings in lanes are far cheaper than a second divide.
template <int L>
int IfmaStartLog(const uint64_t q[3], int len) {
  const int room =
      len == 1 ? 127 - 52 * L : 64 * len + 63 - 52 * L - __builtin_clzll(q[len - 1]);
  int j = 5;
  while (j > 0 && (1 << j) > room) --j;
  return j;
}

// The rows of a call in lanes of L limbs from their q: start values
// 2^(2^j + 52L) mod q, n - j squarings, out of Montgomery form.  Rows from
// count on are padding, copies of the last.
template <int L>
void ResiduesInIfmaLanes(IfmaRows64& out, const IfmaRows64& q, int count, int32_t n) {
  const int registers = (count + kIfmaLanes - 1) / kIfmaLanes;
  int j = 5;
  int len[kFastGroupSize];
  for (int r = 0; r < count; ++r) {
    const uint64_t row[3] = {q.limb[0][r], q.limb[1][r], q.limb[2][r]};
    len[r] = row[2] != 0 ? 3 : row[1] != 0 ? 2 : 1;
    const int jRow = IfmaStartLog<L>(row, len[r]);
    j = jRow < j ? jRow : j;
  }
  IfmaRows64 start;
  for (int r = 0; r < count; ++r) {
    const uint64_t row[3] = {q.limb[0][r], q.limb[1][r], q.limb[2][r]};
    uint64_t x[3];
    PowerOfTwoModAny(x, row, len[r], (1 << j) + 52 * L);
    for (int i = 0; i < 3; ++i) start.limb[i][r] = x[i];
  }
  for (int r = count; r < registers * kIfmaLanes; ++r) {
    for (int i = 0; i < 3; ++i) start.limb[i][r] = start.limb[i][count - 1];
  }
  ChainsOfCall<L>(out, start, q, n - j, registers);
}

// The lane limbs a q of `bits` bits needs: 4q < R = 2^(52L).
constexpr int IfmaLimbsFor(int bits) { return (bits + 2 + 51) / 52; }

int BitsOf(const uint64_t q[3]) {
  const int len = q[2] != 0 ? 3 : q[1] != 0 ? 2 : 1;
  return 64 * (len - 1) + 64 - __builtin_clzll(q[len - 1]);
}

void ResiduesInIfmaLanesOf(int limbs, IfmaRows64& out, const IfmaRows64& q, int count, int32_t n) {
  switch (limbs) {
    case 1: ResiduesInIfmaLanes<1>(out, q, count, n); break;
    case 2: ResiduesInIfmaLanes<2>(out, q, count, n); break;
    case 3: ResiduesInIfmaLanes<3>(out, q, count, n); break;
    default: ResiduesInIfmaLanes<4>(out, q, count, n); break;
  }
}

// The q = k 2^n - k + 1 of a call's register from row `at` on (rows past
// count repeat the last), or false when some k is odd, 0 or has a bit in
// kHigh.
MONT_INLINE bool CallRegisterQ(const uint64_t* k, int count, int at, __m512i kHigh, __m512i shift, __m512i& qv) {
  const __m512i one = _mm512_set1_epi64(1);
  const __mmask8 rows = static_cast<__mmask8>(count - at >= kIfmaLanes ? 0xff : (1u << (count - at)) - 1);
  const __m512i last = _mm512_set1_epi64(static_cast<long long>(k[count - 1]));
  const __m512i kv = _mm512_mask_loadu_epi64(last, rows, k + at);
  if (_mm512_test_epi64_mask(kv, one) != 0 || _mm512_cmpeq_epi64_mask(kv, _mm512_setzero_si512()) != 0 ||
      _mm512_test_epi64_mask(kv, kHigh) != 0) {
    return false;
  }
  // The zero-masking shift keeps every lane: GCC 12's unmasked form starts
  // from an undefined vector, which -Wmaybe-uninitialized reports.
  qv = _mm512_add_epi64(_mm512_sub_epi64(_mm512_maskz_sllv_epi64(0xff, kv, shift), kv), one);
  return true;
}

// The calls of small n and k, where every q is below 2^50 (one 52-bit limb
// with 4q < 2^52), built and started eight rows a register: q = k 2^n - k + 1
// in 64-bit lanes, and the start 2^84 mod q from the quotient of 2^84 / q in
// double precision (q below 2^53 is exact there and the quotient, below
// 2^51, is off by at most one), the remainder exact in the low 64 bits.
// Returns false, computing nothing, unless every k is even and not 0 and
// every q lies in [2^33, 2^50), so that the quotient fits 51 bits.
GROUP_ATTRIBUTES bool ResiduesOfOneLimbCall(IfmaRows64& out, IfmaRows64& q, const uint64_t* k, int count,
                                            int32_t n) {
  if (n >= 50) return false;
  const int registers = (count + kIfmaLanes - 1) / kIfmaLanes;
  IfmaRows64 start;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i low = _mm512_set1_epi64(int64_t{1} << 33);
  const __m512i high = _mm512_set1_epi64(int64_t{1} << 50);
  const __m512i kHigh = _mm512_set1_epi64(static_cast<long long>(~uint64_t{0} << (50 - n)));
  const __m512d twoTo84 = _mm512_set1_pd(19342813113834066795298816.0);
  const __m512i shift = _mm512_set1_epi64(n);
  for (int g = 0; g < registers; ++g) {
    const int at = g * kIfmaLanes;
    __m512i qv;
    // k below 2^(50 - n), so that k 2^n cannot wrap.
    if (!CallRegisterQ(k, count, at, kHigh, shift, qv)) return false;
    if (_mm512_cmplt_epu64_mask(qv, low) != 0 || _mm512_cmpge_epu64_mask(qv, high) != 0) return false;
    const __m512i quotient = _mm512_cvttpd_epu64(_mm512_div_pd(twoTo84, _mm512_cvtepu64_pd(qv)));
    // 2^84 = 0 (mod 2^64): the remainder is minus the product, in (-2q, 2q).
    __m512i r = _mm512_sub_epi64(zero, _mm512_mullo_epi64(quotient, qv));
    r = _mm512_mask_add_epi64(r, _mm512_cmplt_epi64_mask(r, zero), r, qv);
    r = _mm512_mask_add_epi64(r, _mm512_cmplt_epi64_mask(r, zero), r, qv);
    r = _mm512_mask_sub_epi64(r, _mm512_cmpge_epi64_mask(r, qv), r, qv);
    r = _mm512_mask_sub_epi64(r, _mm512_cmpge_epi64_mask(r, qv), r, qv);
    _mm512_store_si512(q.limb[0] + at, qv);
    _mm512_store_si512(start.limb[0] + at, r);
    for (int i = 1; i < 3; ++i) {
      _mm512_store_si512(q.limb[i] + at, zero);
      _mm512_store_si512(start.limb[i] + at, zero);
    }
  }
  // The start is 2^(2^5) in Montgomery form for R = 2^52.
  ChainsOfCall<1>(out, start, q, n - 5, registers);
  return true;
}

// t 2^shift mod q in each lane, for t < q < 2^62 and shift <= 50: the
// quotient from double precision (within 3/8 of the true one, so its
// integer part is off by at most one), one less so as never to exceed the
// true one, and the remainder, below 3q, from the low 64 bits.
MONT_INLINE __m512i TimesPowerOfTwoModLanes(__m512i t, __m512i q, __m512d qd, int shift) {
  const __m512d scale = _mm512_set1_pd(static_cast<double>(uint64_t{1} << shift));
  __m512i quotient = _mm512_cvttpd_epu64(_mm512_div_pd(_mm512_mul_pd(_mm512_cvtepu64_pd(t), scale), qd));
  quotient = _mm512_mask_sub_epi64(quotient, _mm512_test_epi64_mask(quotient, quotient), quotient,
                                   _mm512_set1_epi64(1));
  __m512i r = _mm512_sub_epi64(_mm512_maskz_sllv_epi64(0xff, t, _mm512_set1_epi64(shift)),
                               _mm512_mullo_epi64(quotient, q));
  r = _mm512_mask_sub_epi64(r, _mm512_cmpge_epu64_mask(r, q), r, q);
  return _mm512_mask_sub_epi64(r, _mm512_cmpge_epu64_mask(r, q), r, q);
}

// The calls where every q lies in [2^50, 2^62): one 64-bit limb, two lane
// limbs, built and started eight rows a register as ResiduesOfOneLimbCall
// does, the start 2^120 mod q (2^(2^4) in Montgomery form for R = 2^104) in
// steps from 2^50.  Returns false, computing nothing, unless every k is even
// and not 0 and every q lies there.
GROUP_ATTRIBUTES bool ResiduesOfTwoLaneLimbCall(IfmaRows64& out, IfmaRows64& q, const uint64_t* k, int count,
                                                int32_t n) {
  if (n > 61) return false;
  const int registers = (count + kIfmaLanes - 1) / kIfmaLanes;
  IfmaRows64 start;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i low = _mm512_set1_epi64(int64_t{1} << 50);
  const __m512i kHigh = _mm512_set1_epi64(static_cast<long long>(~uint64_t{0} << (62 - n)));
  const __m512i shift = _mm512_set1_epi64(n);
  for (int g = 0; g < registers; ++g) {
    const int at = g * kIfmaLanes;
    __m512i qv;
    // k below 2^(62 - n), so that q < 2^62.
    if (!CallRegisterQ(k, count, at, kHigh, shift, qv)) return false;
    if (_mm512_cmplt_epu64_mask(qv, low) != 0) return false;
    // 2^50 < q (q is odd), then 2^100 and 2^120 mod q.
    const __m512d qd = _mm512_cvtepu64_pd(qv);
    const __m512i r = TimesPowerOfTwoModLanes(TimesPowerOfTwoModLanes(low, qv, qd, 50), qv, qd, 20);
    _mm512_store_si512(q.limb[0] + at, qv);
    _mm512_store_si512(start.limb[0] + at, r);
    for (int i = 1; i < 3; ++i) {
      _mm512_store_si512(q.limb[i] + at, zero);
      _mm512_store_si512(start.limb[i] + at, zero);
    }
  }
  ChainsOfCall<2>(out, start, q, n - 4, registers);
  return true;
}

// The residues of a call for 5 <= n <= 127 whose every k is even and not 0,
// in IFMA lanes of as few limbs as each q needs: out.limb[i][r] is limb i of
// the residue for k[r], fully reduced, and q.limb[i][r] that of its q.  The
// k of a call rise, so its rows need at most a few widths, each a run of
// rows: a call whose rows differ is split by width, each part padded to
// whole registers.  Returns false, computing nothing, when some k is 0 or
// odd (which the pass never hands over).
GROUP_ATTRIBUTES bool ResiduesOfCallInIfmaLanes(IfmaRows64& out, IfmaRows64& q, const uint64_t* k,
                                                int count, int32_t n) {
  if (ResiduesOfOneLimbCall(out, q, k, count, n) || ResiduesOfTwoLaneLimbCall(out, q, k, count, n)) return true;
  int limbs[kFastGroupSize];
  bool oneWidth = true;
  for (int r = 0; r < count; ++r) {
    if (k[r] == 0 || (k[r] & 1) != 0) return false;
    uint64_t row[3];
    BuildCandidateLimbs(row, k[r], n);
    for (int i = 0; i < 3; ++i) q.limb[i][r] = row[i];
    limbs[r] = IfmaLimbsFor(BitsOf(row));
    oneWidth = oneWidth && limbs[r] == limbs[0];
  }
  if (oneWidth) {
    const int registers = (count + kIfmaLanes - 1) / kIfmaLanes;
    for (int r = count; r < registers * kIfmaLanes; ++r) {
      for (int i = 0; i < 3; ++i) q.limb[i][r] = q.limb[i][count - 1];
    }
    ResiduesInIfmaLanesOf(limbs[0], out, q, count, n);
    return true;
  }
  // Each width apart, in the rows' order.
  for (int width = 1; width <= 4; ++width) {
    IfmaRows64 part, partOut;
    int index[kFastGroupSize];
    int rows = 0;
    for (int r = 0; r < count; ++r) {
      if (limbs[r] != width) continue;
      for (int i = 0; i < 3; ++i) part.limb[i][rows] = q.limb[i][r];
      index[rows++] = r;
    }
    if (rows == 0) continue;
    const int registers = (rows + kIfmaLanes - 1) / kIfmaLanes;
    for (int r = rows; r < registers * kIfmaLanes; ++r) {
      for (int i = 0; i < 3; ++i) part.limb[i][r] = part.limb[i][rows - 1];
    }
    ResiduesInIfmaLanesOf(width, partOut, part, rows, n);
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < 3; ++i) out.limb[i][index[r]] = partOut.limb[i][r];
    }
  }
  return true;
}

// Every candidate of a call for 5 <= n <= 127 in IFMA lanes; a call holding
// k = 0 or an odd k through the single path.
GROUP_ATTRIBUTES void ComputeFastResidueIfma(uint64_t residue[][3], int width[], const uint64_t* k,
                                             int count, int32_t n) {
  IfmaRows64 out, q;
  if (!ResiduesOfCallInIfmaLanes(out, q, k, count, n)) {
    for (int g = 0; g < count; ++g) width[g] = ComputeFastResidue(residue[g], k[g], n);
    return;
  }
  for (int r = 0; r < count; ++r) {
    for (int i = 0; i < 3; ++i) residue[r][i] = out.limb[i][r];
    width[r] = q.limb[2][r] != 0 ? 3 : 2;
  }
}

#endif
}  // namespace

void ComputeFastResidueGroup(uint64_t residue[][3], int width[], const uint64_t* k,
                             int count, int32_t n) {
  MONT_ASSERT(count >= 1 && count <= kFastGroupSize);
#if defined(MONT_IFMA)
  if (n >= 5 && n <= 127) {
    ComputeFastResidueIfma(residue, width, k, count, n);
  } else {
    for (int g = 0; g < count; ++g) width[g] = ComputeFastResidue(residue[g], k[g], n);
  }
#else
#if defined(MONT_LANES)
  for (; count >= kLaneGroupSize; count -= kLaneGroupSize) {
    if (!ComputeFastResidueWithLanes(residue, width, k, kLaneGroupSize, n)) break;
    residue += kLaneGroupSize;
    width += kLaneGroupSize;
    k += kLaneGroupSize;
  }
#endif
  for (int i = 0; i < count; i += kMontGroup) {
    const int rows = count - i < kMontGroup ? count - i : kMontGroup;
    ComputeFastResidueQuad(residue + i, width + i, k + i, rows, n);
  }
#endif
}

void FastResidueIsTwoGroup(const uint64_t* k, int count, int32_t n,
                           FastVerdict* verdicts, uint64_t* residueLow) {
  if (n >= kWideMinN) return WideResidueIsTwoGroup(k, count, n, verdicts, residueLow);
#if defined(MONT_IFMA)
  // The verdicts straight from the lanes' rows.
  if (n >= 5 && n <= 127) {
    IfmaRows64 out, q;
    if (ResiduesOfCallInIfmaLanes(out, q, k, count, n)) {
      for (int g = 0; g < count; ++g) {
        const bool two = out.limb[0][g] == 2 && (out.limb[1][g] | out.limb[2][g]) == 0;
        verdicts[g] = two ? FastVerdict::PossibleDivisor : FastVerdict::NotDivisor;
        if (residueLow != nullptr) residueLow[g] = out.limb[0][g];
      }
      return;
    }
  }
#endif
  uint64_t residue[kFastGroupSize][3];
  int width[kFastGroupSize];
  ComputeFastResidueGroup(residue, width, k, count, n);
  for (int g = 0; g < count; ++g) {
    if (width[g] == 0) {
      verdicts[g] = FastVerdict::NotApplicable;
    } else {
      verdicts[g] = residue[g][0] == 2 && residue[g][1] == 0 && residue[g][2] == 0
                        ? FastVerdict::PossibleDivisor
                        : FastVerdict::NotDivisor;
      if (residueLow != nullptr) residueLow[g] = residue[g][0];
    }
  }
}
