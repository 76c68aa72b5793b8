// SPDX-License-Identifier: GPL-3.0-or-later
// Montgomery arithmetic on two and three 64-bit limbs, one number at a time:
// the notation and ranges every kernel file shares, and the single routines.
// The kernels are inline so that the squaring loops compile to straight-line
// register code.
//
// Notation, fixed for every kernel file:
//   - A number of width W (2 or 3) is an array of W uint64_t limbs, least
//     significant limb first.
//   - q is the modulus: odd, of width W; its upper limbs may be 0.
//   - R = 2^(64*W): 2^128 for the two-limb routines, 2^192 for the three-limb
//     routines.  The Montgomery form of x is x*R mod q.
//   - m' = -q^-1 mod 2^64 (note the sign), from the lowest limb of q alone.
//   - Every input is fully reduced (0 <= input < q) and every result is fully
//     reduced (0 <= result < q).
//   - Products and squares interleave the reduction with the product, one
//     limb of the first factor at a time (operand scanning).  Two separate
//     carry chains (product and reduction) meet only in the top word, so the
//     accumulator never needs more than W limbs plus one carry bit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// Invariant checks, on in Debug builds and with -DVANTREL_ASSERT=ON.
#if defined(VANTREL_ASSERT) && VANTREL_ASSERT
#define MONT_ASSERT(cond)                                                  \
  ((cond) ? void(0)                                                        \
          : (std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, \
                          __LINE__, #cond),                                \
             std::abort()))
#else
#define MONT_ASSERT(cond) void(0)
#endif

#define MONT_INLINE inline __attribute__((always_inline))

__extension__ typedef unsigned __int128 MontWide;
static_assert(sizeof(MontWide) == 16, "limb products need a 128-bit type");

// ---- inverse ---------------------------------------------------------------

// Returns m' = -q0^-1 mod 2^64, so that q0 * m' == 2^64 - 1 (mod 2^64).
// Conditions: q0 odd.  Newton's iteration x <- x*(2 - q0*x) doubles the number
// of correct low bits; the seed (3*q0) XOR 2 is right in 5 bits, so four steps
// reach 80 >= 64 bits.
constexpr uint64_t MontInverse64(uint64_t q0) {
  MONT_ASSERT(q0 & 1);
  uint64_t x = (3 * q0) ^ 2;
  x *= 2 - q0 * x;
  x *= 2 - q0 * x;
  x *= 2 - q0 * x;
  x *= 2 - q0 * x;
  return 0 - x;
}

// ---- kernel internals --------------------------------------------------------

namespace montdetail {

MONT_INLINE MontWide Mul(uint64_t a, uint64_t b) {
  return static_cast<MontWide>(a) * b;
}

// Returns the low limb of a*b + c + d and sets hi to its high limb; never
// overflows, as (2^64-1)^2 + 2*(2^64-1) = 2^128 - 1.  The additions are done
// on 64-bit halves with compare-for-carry, which both compilers turn into
// add/adc; adding a widened 64-bit value to a 128-bit one makes some
// compilers round-trip it through the stack.
MONT_INLINE uint64_t MulAdd(uint64_t a, uint64_t b, uint64_t c, uint64_t d,
                            uint64_t& hi) {
  const MontWide p = Mul(a, b);
  uint64_t lo = static_cast<uint64_t>(p);
  uint64_t h = static_cast<uint64_t>(p >> 64);
  lo += c;
  h += lo < c;
  lo += d;
  h += lo < d;
  hi = h;
  return lo;
}

// Returns the low limb of a + b + c and sets hi to the carry out (0 to 2).
MONT_INLINE uint64_t Add3(uint64_t a, uint64_t b, uint64_t c, uint64_t& hi) {
  uint64_t s = a + b;
  uint64_t h = s < b;
  s += c;
  h += s < c;
  hi = h;
  return s;
}

// Returns the low limb of a + b + carry and sets carry to the carry out.
// The intrinsic keeps the flag in the carry bit from one call to the next,
// so a chain of these is one add and a run of adc on both compilers.
MONT_INLINE uint64_t AddCarry(uint64_t a, uint64_t b, unsigned char& carry) {
#if defined(__x86_64__)
  unsigned long long out;
  carry = _addcarry_u64(carry, a, b, &out);
  return out;
#else
  const MontWide s = static_cast<MontWide>(a) + b + carry;
  carry = static_cast<unsigned char>(s >> 64);
  return static_cast<uint64_t>(s);
#endif
}

// Returns the low limb of a - b - borrow and sets borrow to the borrow out,
// through the flag as AddCarry does.
MONT_INLINE uint64_t SubWithBorrow(uint64_t a, uint64_t b, unsigned char& borrow) {
#if defined(__x86_64__)
  unsigned long long out;
  borrow = _subborrow_u64(borrow, a, b, &out);
  return out;
#else
  const MontWide d = static_cast<MontWide>(a) - b - borrow;
  borrow = static_cast<unsigned char>((d >> 64) & 1);
  return static_cast<uint64_t>(d);
#endif
}

// The carry out of m*q0 + s0 for m = s0*m'.  Its low limb is 0 by the choice
// of m: the low limb of m*q0 is -s0, so the sum carries exactly when s0 != 0.
// This keeps an addition off the critical path.
MONT_INLINE uint64_t ReduceCarry(uint64_t m, uint64_t q0, uint64_t s0) {
  return static_cast<uint64_t>(Mul(m, q0) >> 64) + (s0 != 0);
}

// One row of a two-limb product: (t0, t1, t2) = (t + ai*b + m*q) / 2^64 with
// t2 the carry word (0 or 1 between rows).  The product chain and the
// reduction chain are summed only in the top word: their carries plus t2 can
// pass 2^64 within the row, while the row result stays below 2q < 2^129.
MONT_INLINE void MontRow2(uint64_t& t0, uint64_t& t1, uint64_t& t2, uint64_t ai,
                          uint64_t b0, uint64_t b1, const uint64_t q[2],
                          uint64_t mPrime) {
  uint64_t c, cProduct, cReduce;
  const uint64_t s0 = MulAdd(ai, b0, t0, 0, c);
  const uint64_t s1 = MulAdd(ai, b1, t1, c, cProduct);
  const uint64_t m = s0 * mPrime;
  t0 = MulAdd(m, q[1], s1, ReduceCarry(m, q[0], s0), cReduce);
  t1 = Add3(t2, cProduct, cReduce, t2);
}

// The same row without a carry word, for q < 2^127: then t < 2q < 2^128 after
// every row and the two top carries sum to one limb.
MONT_INLINE void MontRow2Small(uint64_t& t0, uint64_t& t1, uint64_t ai,
                               uint64_t b0, uint64_t b1, const uint64_t q[2],
                               uint64_t mPrime) {
  uint64_t c, cProduct, cReduce;
  const uint64_t s0 = MulAdd(ai, b0, t0, 0, c);
  const uint64_t s1 = MulAdd(ai, b1, t1, c, cProduct);
  const uint64_t m = s0 * mPrime;
  t0 = MulAdd(m, q[1], s1, ReduceCarry(m, q[0], s0), cReduce);
  t1 = cProduct + cReduce;
}

// One row of a three-limb product, t3 the carry word.
MONT_INLINE void MontRow3(uint64_t& t0, uint64_t& t1, uint64_t& t2,
                          uint64_t& t3, uint64_t ai, uint64_t b0, uint64_t b1,
                          uint64_t b2, const uint64_t q[3], uint64_t mPrime) {
  uint64_t c, cProduct, cReduce;
  const uint64_t s0 = MulAdd(ai, b0, t0, 0, c);
  const uint64_t s1 = MulAdd(ai, b1, t1, c, c);
  const uint64_t s2 = MulAdd(ai, b2, t2, c, cProduct);
  const uint64_t m = s0 * mPrime;
  t0 = MulAdd(m, q[1], s1, ReduceCarry(m, q[0], s0), c);
  t1 = MulAdd(m, q[2], s2, c, cReduce);
  t2 = Add3(t3, cProduct, cReduce, t3);
}

// Returns the low limb of a - b - borrow and sets borrow to the borrow out.
MONT_INLINE uint64_t SubBorrow(uint64_t a, uint64_t b, uint64_t& borrow) {
  const uint64_t d = a - b;
  const uint64_t out = d - borrow;
  borrow = (a < b) | (d < borrow);
  return out;
}

// Picks a where mask is all ones, else b.
MONT_INLINE uint64_t Select(uint64_t mask, uint64_t a, uint64_t b) {
  return b ^ ((a ^ b) & mask);
}

// out = t - q if t >= q, else t, for t = (t0, t1) + carry*2^128 < 2q.  Free of
// branches: whether t reaches q is close to a coin toss for q near R.
MONT_INLINE void MontReduce2(uint64_t out[2], uint64_t t0, uint64_t t1,
                             uint64_t carry, const uint64_t q[2]) {
  uint64_t borrow = 0;
  const uint64_t d0 = SubBorrow(t0, q[0], borrow);
  const uint64_t d1 = SubBorrow(t1, q[1], borrow);
  const uint64_t keep = 0 - (borrow & (carry ^ 1));
  out[0] = Select(keep, t0, d0);
  out[1] = Select(keep, t1, d1);
}

MONT_INLINE void MontReduce3(uint64_t out[3], uint64_t t0, uint64_t t1,
                             uint64_t t2, uint64_t carry, const uint64_t q[3]) {
  uint64_t borrow = 0;
  const uint64_t d0 = SubBorrow(t0, q[0], borrow);
  const uint64_t d1 = SubBorrow(t1, q[1], borrow);
  const uint64_t d2 = SubBorrow(t2, q[2], borrow);
  const uint64_t keep = 0 - (borrow & (carry ^ 1));
  out[0] = Select(keep, t0, d0);
  out[1] = Select(keep, t1, d1);
  out[2] = Select(keep, t2, d2);
}

// Returns the low limb of a*b and sets hi to the high limb.  With BMI2 the
// intrinsic hands both limbs over as plain 64-bit values; g++ otherwise
// moves some 128-bit products through the stack.
MONT_INLINE uint64_t MulLoHi(uint64_t a, uint64_t b, uint64_t& hi) {
#if defined(__x86_64__) && defined(__BMI2__)
  unsigned long long h;
  const uint64_t lo = _mulx_u64(a, b, &h);
  hi = h;
  return lo;
#else
  const MontWide p = Mul(a, b);
  hi = static_cast<uint64_t>(p >> 64);
  return static_cast<uint64_t>(p);
#endif
}

MONT_INLINE bool Below2(const uint64_t x[2], const uint64_t q[2]) {
  return x[1] < q[1] || (x[1] == q[1] && x[0] < q[0]);
}

MONT_INLINE bool Below3(const uint64_t x[3], const uint64_t q[3]) {
  if (x[2] != q[2]) return x[2] < q[2];
  return Below2(x, q);
}

}  // namespace montdetail

// ---- two limbs ---------------------------------------------------------------

// out = a*b*2^-128 mod q.
// Conditions: q odd, a < q, b < q, mPrime = MontInverse64(q[0]).  out may be
// the same array as b, never the same as a.  Exact for every odd q < 2^128.
MONT_INLINE void MontMul2(uint64_t out[2], const uint64_t a[2],
                          const uint64_t b[2], const uint64_t q[2],
                          uint64_t mPrime) {
  using namespace montdetail;
  MONT_ASSERT(q[0] & 1);
  MONT_ASSERT(Below2(a, q) && Below2(b, q));
  const uint64_t b0 = b[0], b1 = b[1];
  uint64_t t0 = 0, t1 = 0, t2 = 0;
  MontRow2(t0, t1, t2, a[0], b0, b1, q, mPrime);
  MontRow2(t0, t1, t2, a[1], b0, b1, q, mPrime);
  MontReduce2(out, t0, t1, t2, q);
  MONT_ASSERT(Below2(out, q));
}

// x = x^2*2^-128 mod q, in place.
// Conditions: q odd, x < q, mPrime = MontInverse64(q[0]).  Any odd q < 2^128.
MONT_INLINE void MontSqr2(uint64_t x[2], const uint64_t q[2], uint64_t mPrime) {
  using namespace montdetail;
  MONT_ASSERT(q[0] & 1);
  MONT_ASSERT(Below2(x, q));
  const uint64_t x0 = x[0], x1 = x[1];
  uint64_t t0 = 0, t1 = 0, t2 = 0;
  MontRow2(t0, t1, t2, x0, x0, x1, q, mPrime);
  MontRow2(t0, t1, t2, x1, x0, x1, q, mPrime);
  MontReduce2(x, t0, t1, t2, q);
  MONT_ASSERT(Below2(x, q));
}

// x = x^2*2^-128 mod q, in place, with no carry word.
// Conditions: as MontSqr2, and q < 2^127 (q[1] < 2^63); wrong above that.
MONT_INLINE void MontSqr2Small(uint64_t x[2], const uint64_t q[2],
                               uint64_t mPrime) {
  using namespace montdetail;
  MONT_ASSERT(q[0] & 1);
  MONT_ASSERT((q[1] >> 63) == 0);
  MONT_ASSERT(Below2(x, q));
  const uint64_t x0 = x[0], x1 = x[1];
  uint64_t t0 = 0, t1 = 0;
  MontRow2Small(t0, t1, x0, x0, x1, q, mPrime);
  MontRow2Small(t0, t1, x1, x0, x1, q, mPrime);
  MontReduce2(x, t0, t1, 0, q);
  MONT_ASSERT(Below2(x, q));
}

// ---- three limbs -------------------------------------------------------------

// out = a*b*2^-192 mod q.
// Conditions: q odd, a < q, b < q, mPrime = MontInverse64(q[0]).  out may be
// the same array as b, never the same as a.  Exact for every odd q < 2^192.
MONT_INLINE void MontMul3(uint64_t out[3], const uint64_t a[3],
                          const uint64_t b[3], const uint64_t q[3],
                          uint64_t mPrime) {
  using namespace montdetail;
  MONT_ASSERT(q[0] & 1);
  MONT_ASSERT(Below3(a, q) && Below3(b, q));
  const uint64_t b0 = b[0], b1 = b[1], b2 = b[2];
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
  MontRow3(t0, t1, t2, t3, a[0], b0, b1, b2, q, mPrime);
  MontRow3(t0, t1, t2, t3, a[1], b0, b1, b2, q, mPrime);
  MontRow3(t0, t1, t2, t3, a[2], b0, b1, b2, q, mPrime);
  MontReduce3(out, t0, t1, t2, t3, q);
  MONT_ASSERT(Below3(out, q));
}

// x = x^2*2^-192 mod q, in place.
// Conditions: q odd, x < q, mPrime = MontInverse64(q[0]).  Any odd q < 2^192.
MONT_INLINE void MontSqr3(uint64_t x[3], const uint64_t q[3], uint64_t mPrime) {
  using namespace montdetail;
  MONT_ASSERT(q[0] & 1);
  MONT_ASSERT(Below3(x, q));
  const uint64_t x0 = x[0], x1 = x[1], x2 = x[2];
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
  MontRow3(t0, t1, t2, t3, x0, x0, x1, x2, q, mPrime);
  MontRow3(t0, t1, t2, t3, x1, x0, x1, x2, q, mPrime);
  MontRow3(t0, t1, t2, t3, x2, x0, x1, x2, q, mPrime);
  MontReduce3(x, t0, t1, t2, t3, q);
  MONT_ASSERT(Below3(x, q));
}

