// Montgomery arithmetic on two and three 64-bit limbs, and the fast residue
// test of vantrel built on it.  The kernel is inline so that the squaring loop
// of FastResidueIsTwo compiles to straight-line register code.
//
// Notation, fixed for the whole file:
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

#include "candidate_test.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

// Sum of a limb chain: lo limb and carry out.  Stays in 128 bits because
// (2^64-1)^2 + 2*(2^64-1) = 2^128 - 1.
MONT_INLINE uint64_t Lo(MontWide v) { return static_cast<uint64_t>(v); }
MONT_INLINE uint64_t Hi(MontWide v) { return static_cast<uint64_t>(v >> 64); }
MONT_INLINE MontWide Mul(uint64_t a, uint64_t b) {
  return static_cast<MontWide>(a) * b;
}

// One row of a two-limb product with the carry word: t = (t + ai*b + m*q) / 2^64
// where p0 = ai*b0 and p1 = ai*b1 are passed in so that squares can share
// their cross product.  t[2] is the carry word (0 or 1 between rows).
MONT_INLINE void MontRow2(uint64_t t[3], MontWide p0, MontWide p1,
                          const uint64_t q[2], uint64_t mPrime) {
  MontWide s = p0 + t[0];
  const uint64_t s0 = Lo(s);
  s = p1 + t[1] + Hi(s);
  const uint64_t s1 = Lo(s);
  const uint64_t cProduct = Hi(s);
  const uint64_t m = s0 * mPrime;
  MontWide r = Mul(m, q[0]) + s0;  // low limb is now 0
  r = Mul(m, q[1]) + s1 + Hi(r);
  t[0] = Lo(r);
  // The two chains and the old carry word may together pass 2^64; the row
  // result is below 2q < 2^129, so the sum fits in one limb and one bit.
  const MontWide top = static_cast<MontWide>(t[2]) + cProduct + Hi(r);
  t[1] = Lo(top);
  t[2] = Hi(top);
}

// The same row without a carry word, for q < 2^127: then t < 2q < 2^128 after
// every row, so the top chains sum to one limb.
MONT_INLINE void MontRow2Small(uint64_t t[2], MontWide p0, MontWide p1,
                               const uint64_t q[2], uint64_t mPrime) {
  MontWide s = p0 + t[0];
  const uint64_t s0 = Lo(s);
  s = p1 + t[1] + Hi(s);
  const uint64_t s1 = Lo(s);
  const uint64_t cProduct = Hi(s);
  const uint64_t m = s0 * mPrime;
  MontWide r = Mul(m, q[0]) + s0;
  r = Mul(m, q[1]) + s1 + Hi(r);
  t[0] = Lo(r);
  t[1] = cProduct + Hi(r);
}

// One row of a three-limb product: t = (t + ai*b + m*q) / 2^64, t[3] the carry
// word.
MONT_INLINE void MontRow3(uint64_t t[4], MontWide p0, MontWide p1, MontWide p2,
                          const uint64_t q[3], uint64_t mPrime) {
  MontWide s = p0 + t[0];
  const uint64_t s0 = Lo(s);
  s = p1 + t[1] + Hi(s);
  const uint64_t s1 = Lo(s);
  s = p2 + t[2] + Hi(s);
  const uint64_t s2 = Lo(s);
  const uint64_t cProduct = Hi(s);
  const uint64_t m = s0 * mPrime;
  MontWide r = Mul(m, q[0]) + s0;
  r = Mul(m, q[1]) + s1 + Hi(r);
  t[0] = Lo(r);
  r = Mul(m, q[2]) + s2 + Hi(r);
  t[1] = Lo(r);
  const MontWide top = static_cast<MontWide>(t[3]) + cProduct + Hi(r);
  t[2] = Lo(top);
  t[3] = Hi(top);
}

// out = t - q if t >= q, else t, for t = (t0, t1) + carry * 2^128 < 2q.
// Branch-free: whether t reaches q is close to a coin toss.
MONT_INLINE void MontReduce2(uint64_t out[2], uint64_t t0, uint64_t t1,
                             uint64_t carry, const uint64_t q[2]) {
  const MontWide t = (static_cast<MontWide>(t1) << 64) | t0;
  const MontWide qq = (static_cast<MontWide>(q[1]) << 64) | q[0];
  const MontWide d = t - qq;
  const bool subtract = (carry != 0) | (t >= qq);
  const MontWide v = subtract ? d : t;
  out[0] = Lo(v);
  out[1] = Hi(v);
}

MONT_INLINE void MontReduce3(uint64_t out[3], const uint64_t t[4],
                             const uint64_t q[3]) {
  MontWide d = static_cast<MontWide>(t[0]) - q[0];
  const uint64_t d0 = Lo(d);
  d = static_cast<MontWide>(t[1]) - q[1] - (Hi(d) & 1);
  const uint64_t d1 = Lo(d);
  d = static_cast<MontWide>(t[2]) - q[2] - (Hi(d) & 1);
  const uint64_t d2 = Lo(d);
  const uint64_t borrow = Hi(d) & 1;
  const uint64_t keep = 0 - static_cast<uint64_t>((t[3] == 0) & (borrow != 0));
  out[0] = (t[0] & keep) | (d0 & ~keep);
  out[1] = (t[1] & keep) | (d1 & ~keep);
  out[2] = (t[2] & keep) | (d2 & ~keep);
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
  uint64_t t[3] = {0, 0, 0};
  MontRow2(t, Mul(a[0], b0), Mul(a[0], b1), q, mPrime);
  MontRow2(t, Mul(a[1], b0), Mul(a[1], b1), q, mPrime);
  MontReduce2(out, t[0], t[1], t[2], q);
  MONT_ASSERT(Below2(out, q));
}

// x = x^2*2^-128 mod q, in place.
// Conditions: q odd, x < q, mPrime = MontInverse64(q[0]).  Any odd q < 2^128.
MONT_INLINE void MontSqr2(uint64_t x[2], const uint64_t q[2], uint64_t mPrime) {
  using namespace montdetail;
  MONT_ASSERT(q[0] & 1);
  MONT_ASSERT(Below2(x, q));
  const uint64_t x0 = x[0], x1 = x[1];
  const MontWide cross = Mul(x0, x1);
  uint64_t t[3] = {0, 0, 0};
  MontRow2(t, Mul(x0, x0), cross, q, mPrime);
  MontRow2(t, cross, Mul(x1, x1), q, mPrime);
  MontReduce2(x, t[0], t[1], t[2], q);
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
  const MontWide cross = Mul(x0, x1);
  uint64_t t[2] = {0, 0};
  MontRow2Small(t, Mul(x0, x0), cross, q, mPrime);
  MontRow2Small(t, cross, Mul(x1, x1), q, mPrime);
  MontReduce2(x, t[0], t[1], 0, q);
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
  uint64_t t[4] = {0, 0, 0, 0};
  MontRow3(t, Mul(a[0], b0), Mul(a[0], b1), Mul(a[0], b2), q, mPrime);
  MontRow3(t, Mul(a[1], b0), Mul(a[1], b1), Mul(a[1], b2), q, mPrime);
  MontRow3(t, Mul(a[2], b0), Mul(a[2], b1), Mul(a[2], b2), q, mPrime);
  MontReduce3(out, t, q);
  MONT_ASSERT(Below3(out, q));
}

// x = x^2*2^-192 mod q, in place.
// Conditions: q odd, x < q, mPrime = MontInverse64(q[0]).  Any odd q < 2^192.
MONT_INLINE void MontSqr3(uint64_t x[3], const uint64_t q[3], uint64_t mPrime) {
  using namespace montdetail;
  MONT_ASSERT(q[0] & 1);
  MONT_ASSERT(Below3(x, q));
  const uint64_t x0 = x[0], x1 = x[1], x2 = x[2];
  const MontWide p01 = Mul(x0, x1), p02 = Mul(x0, x2), p12 = Mul(x1, x2);
  uint64_t t[4] = {0, 0, 0, 0};
  MontRow3(t, Mul(x0, x0), p01, p02, q, mPrime);
  MontRow3(t, p01, Mul(x1, x1), p12, q, mPrime);
  MontRow3(t, p02, p12, Mul(x2, x2), q, mPrime);
  MontReduce3(x, t, q);
  MONT_ASSERT(Below3(x, q));
}

// ---- fast path -----------------------------------------------------------------

// Writes q = k*(2^n - 1) + 1 into q[0..2] and returns its width W: 2 when
// q < 2^128 (q[2] = 0), else 3.
// Conditions: 5 <= n <= 127, any k (odd k gives an even q, which the kernel
// does not take).
int BuildCandidateLimbs(uint64_t q[3], uint64_t k, int32_t n);

// Writes x = 2^32*R mod q, the Montgomery form of 2^32 = 2^(2^5), with
// R = 2^(64*width); limbs of x at and above width are set to 0.
// Conditions: q odd, width as returned by BuildCandidateLimbs (q[2] != 0 when
// width is 3).  Allocates nothing.
void BuildStartValue(uint64_t x[3], const uint64_t q[3], int width);

// Writes 2^(2^n) mod q for q = k*(2^n - 1) + 1 into residue[0..2] (zero
// above the width) and returns the width used, 2 or 3; returns 0 and writes
// nothing for n outside 5..127 or odd k.  One mpn_tdiv_qr, n - 5 squarings.
int ComputeFastResidue(uint64_t residue[3], uint64_t k, int32_t n);

// The verdict of ComputeFastResidue for the candidate test.
// Returns NotApplicable for n outside 5..127 (and for odd k), PossibleDivisor
// when the residue is 2, NotDivisor otherwise; the residue is exact, so
// NotDivisor is final.  Matches FastResidueFn.
FastVerdict FastResidueIsTwo(uint64_t k, int32_t n);
