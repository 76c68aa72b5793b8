// SPDX-License-Identifier: GPL-3.0-or-later
// Montgomery arithmetic on one 64-bit limb, for odd q < 2^64: R = 2^64, m' as
// in montgomery_core.h; one number at a time and kMontGroup numbers at once.
// Three multiplications a squaring, against eight on two limbs.
#pragma once

#include "montgomery_core.h"
#include "montgomery_group.h"

#include <cstdint>

namespace montdetail {

// (lo + hi*2^64 + m*q) / 2^64 for m = lo*m', as (sum, carry out): the low
// limb of m*q is -lo, so it cancels lo and carries exactly when lo != 0.
// Below 2q for hi < q, so the carry is set only when q > 2^63.
MONT_INLINE uint64_t Redc1(uint64_t lo, uint64_t hi, uint64_t q, uint64_t mPrime,
                           unsigned char& carry) {
  uint64_t mqHigh;
  MulLoHi(lo * mPrime, q, mqHigh);
  carry = lo != 0;
  return AddCarry(hi, mqHigh, carry);
}

// s + carry*2^64 less q when that reaches q, for a value below 2q.
MONT_INLINE uint64_t ReduceOnce1(uint64_t s, unsigned char carry, uint64_t q) {
  unsigned char borrow = 0;
  const uint64_t d = SubWithBorrow(s, q, borrow);
  return borrow > carry ? s : d;
}

// One lazy squaring x = x^2*2^-64 mod q, below 2q, for x < 2q and q < 2^62,
// as MulLoHi and Redc1: written out because the compilers save the carry of
// lo != 0 in a register and spill the rows.  mulx with both outputs the same
// register keeps only the high limb of m*q; neg sets the carry to lo != 0.
MONT_INLINE uint64_t SqrLazy1(uint64_t x, uint64_t q, uint64_t mPrime) {
#if defined(__x86_64__) && defined(__BMI2__)
  uint64_t lo, mqHigh;
  __asm__(
      "movq %[x], %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[x]\n\t"
      "movq %[lo], %%rdx\n\t"
      "imulq %[mp], %%rdx\n\t"
      "mulxq %[q], %[mq], %[mq]\n\t"
      "negq %[lo]\n\t"
      "adcq %[mq], %[x]\n\t"
      : [x] "+&r"(x), [lo] "=&r"(lo), [mq] "=&r"(mqHigh)
      : [q] "rm"(q), [mp] "rm"(mPrime)
      : "rdx", "cc");
  return x;
#else
  uint64_t hi;
  const uint64_t lo = MulLoHi(x, x, hi);
  unsigned char carry;
  return Redc1(lo, hi, q, mPrime, carry);
#endif
}

}  // namespace montdetail

// a*b*2^-64 mod q.
// Conditions: q odd, a < q, b < q, mPrime = MontInverse64(q).  Any odd q < 2^64.
MONT_INLINE uint64_t MontMul1(uint64_t a, uint64_t b, uint64_t q, uint64_t mPrime) {
  using namespace montdetail;
  MONT_ASSERT((q & 1) && a < q && b < q);
  uint64_t hi;
  const uint64_t lo = MulLoHi(a, b, hi);
  unsigned char carry;
  const uint64_t s = Redc1(lo, hi, q, mPrime, carry);
  const uint64_t out = ReduceOnce1(s, carry, q);
  MONT_ASSERT(out < q);
  return out;
}

// x^2*2^-64 mod q; conditions as MontMul1 with a = b = x.
MONT_INLINE uint64_t MontSqr1(uint64_t x, uint64_t q, uint64_t mPrime) {
  return MontMul1(x, x, q, mPrime);
}

// Each row as MontSqr1: any odd q < 2^64, x < q, fully reduced.
MONT_INLINE void MontSqr1Group(uint64_t x[], const uint64_t q[], const uint64_t mPrime[]) {
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) x[g] = MontSqr1(x[g], q[g], mPrime[g]);
}

// The lazy form, as MontSqr2LazyGroup: for q < 2^62 = R/4 a value below 2q
// squares to (x^2 + m*q)/R < 2q, so the subtraction is left out and the chain
// carried on in [0, 2q); no carry leaves the limb.
// Each row: x < 2q, q odd and q < 2^62; x = x^2*2^-64 mod q, below 2q.
MONT_INLINE void MontSqr1LazyGroup(uint64_t x[], const uint64_t q[], const uint64_t mPrime[]) {
  using namespace montdetail;
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) {
    MONT_ASSERT((q[g] & 1) && (q[g] >> 62) == 0 && x[g] < 2 * q[g]);
    x[g] = SqrLazy1(x[g], q[g], mPrime[g]);
  }
}

// x*2^-64 mod q for x < 2q, q odd: at most q, equal to q only when x is 0 mod
// q.  Takes a value out of its Montgomery form.
MONT_INLINE uint64_t MontRedc1(uint64_t x, uint64_t q, uint64_t mPrime) {
  using namespace montdetail;
  unsigned char carry;
  return Redc1(x, 0, q, mPrime, carry);
}
