// The fast residue test of vantrel: 2^(2^n) mod q by n - 5 Montgomery
// squarings of 2^32, on two limbs for q < 2^128 and three limbs above.
// GMP is used once per candidate, for the starting value 2^32*R mod q.
#include "montgomery.h"

#include <gmp.h>

#include <cstdint>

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

FastVerdict FastResidueIsTwo(uint64_t k, int32_t n) {
  uint64_t x[3];
  if (ComputeFastResidue(x, k, n) == 0) return FastVerdict::NotApplicable;
  return x[0] == 2 && x[1] == 0 && x[2] == 0 ? FastVerdict::PossibleDivisor
                                             : FastVerdict::NotDivisor;
}
