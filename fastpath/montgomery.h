// Montgomery arithmetic on two and three 64-bit limbs, one number at a time
// and four independent numbers at once (also in AVX2 lanes of 26-bit limbs),
// and the fast residue test of vantrel built on it.  The kernel is inline so that the squaring loops compile to
// straight-line register code.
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

// The reduction term of one row, m*(q0, q1) + u, as (lo, hi), where u is the
// high limb of m*q0 plus the carry of the cancelled lowest limb: for
// m = t0*m' the lowest limb of t0 + m*q0 is 0 and carries when t0 != 0.
// Never overflows: (2^64-1)^2 + 2^64-1 < 2^128.
MONT_INLINE uint64_t ReduceLimb2(uint64_t t0, uint64_t m, const uint64_t q[2],
                                 uint64_t& hi) {
  uint64_t u, h;
  MulLoHi(m, q[0], u);
  u += t0 != 0;
  uint64_t lo = MulLoHi(m, q[1], h);
  unsigned char c = 0;
  lo = AddCarry(lo, u, c);
  hi = AddCarry(h, 0, c);
  return lo;
}

// A group squaring is built from stages: the square, then one reduction row
// per limb.  The three-limb kernels and MontSqr2Group run each stage for
// every row before the next starts, so that the independent multiplications
// of the rows sit next to each other; the carry-free two-limb kernels run
// the stages row by row, which keeps one accumulator live instead of four
// (fewer spills, measured faster) and still leaves the rows independent for
// the processor to overlap.  Two-limb stages first.

// Stage 1: the square (t0, t1, t2, t3) of x, with the cross product x0*x1
// computed once.  `small` means x1 < 2^63, so that 2*x0*x1 < 2^128 is formed
// by doubling in two limbs; otherwise x0*x1 is added twice.  x^2 < 2^256
// never carries out.  Only additions run between the carries of a chain, as
// a shift in between would make a compiler that keeps source order save the
// carry flag.
MONT_INLINE void SquareLimbs2(uint64_t x0, uint64_t x1, bool small,
                              uint64_t t[4]) {
  uint64_t h00, h01, h11;
  const uint64_t l00 = MulLoHi(x0, x0, h00);
  const uint64_t l01 = MulLoHi(x0, x1, h01);
  const uint64_t l11 = MulLoHi(x1, x1, h11);
  unsigned char c = 0;
  t[0] = l00;
  if (small) {
    const uint64_t d0 = AddCarry(l01, l01, c);
    const uint64_t d1 = AddCarry(h01, h01, c);
    c = 0;
    t[1] = AddCarry(h00, d0, c);
    t[2] = AddCarry(l11, d1, c);
    t[3] = AddCarry(h11, 0, c);
  } else {
    t[1] = AddCarry(h00, l01, c);
    t[2] = AddCarry(l11, h01, c);
    t[3] = AddCarry(h11, 0, c);
    c = 0;
    t[1] = AddCarry(t[1], l01, c);
    t[2] = AddCarry(t[2], h01, c);
    t[3] = AddCarry(t[3], 0, c);
  }
}

// Stage 2 and 3: one reduction row, adding m*q at limb `row` (0 or 1) of the
// accumulator t, whose carry word is t[4].  When small (q < 2^127 with x < q,
// or q < 2^126 with x < 2q) the accumulator x^2 + M*q stays below
// 2^254 + 2^255 < 2^256 and t[4] is left alone.
template <int row>
MONT_INLINE void ReduceRow2(uint64_t t[5], const uint64_t q[2], uint64_t mPrime,
                            bool small) {
  uint64_t hi;
  const uint64_t lo = ReduceLimb2(t[row], t[row] * mPrime, q, hi);
  unsigned char c = 0;
  t[row + 1] = AddCarry(t[row + 1], lo, c);
  t[row + 2] = AddCarry(t[row + 2], hi, c);
  if (row == 0) {
    t[3] = AddCarry(t[3], 0, c);
    if (!small) t[4] = c;
  } else if (!small) {
    t[4] += c;
  }
}

// The same stages on three limbs: the square (t0..t5) with the three cross
// products summed (below 2^320) and doubled by a shift.
MONT_INLINE void SquareLimbs3(uint64_t x0, uint64_t x1, uint64_t x2,
                              uint64_t t[7]) {
  uint64_t h01, h02, h12, h00, h11, h22;
  const uint64_t l01 = MulLoHi(x0, x1, h01);
  const uint64_t l02 = MulLoHi(x0, x2, h02);
  const uint64_t l12 = MulLoHi(x1, x2, h12);
  unsigned char c = 0;
  const uint64_t c1 = l01;
  const uint64_t c2 = AddCarry(h01, l02, c);
  const uint64_t c3 = AddCarry(h02, l12, c);
  const uint64_t c4 = AddCarry(h12, 0, c);
  c = 0;
  const uint64_t d1 = AddCarry(c1, c1, c);
  const uint64_t d2 = AddCarry(c2, c2, c);
  const uint64_t d3 = AddCarry(c3, c3, c);
  const uint64_t d4 = AddCarry(c4, c4, c);
  const uint64_t d5 = c;
  const uint64_t l00 = MulLoHi(x0, x0, h00);
  const uint64_t l11 = MulLoHi(x1, x1, h11);
  const uint64_t l22 = MulLoHi(x2, x2, h22);
  c = 0;
  t[0] = l00;
  t[1] = AddCarry(h00, d1, c);
  t[2] = AddCarry(l11, d2, c);
  t[3] = AddCarry(h11, d3, c);
  t[4] = AddCarry(l22, d4, c);
  t[5] = AddCarry(h22, d5, c);
  t[6] = 0;
}

// One three-limb reduction row at limb `row` (0, 1, 2); t[6] is the carry
// word, kept only when `wide`: for q < 2^190 and x < 2q the accumulator stays
// below 2^383 and needs none.  After the third row (t3, t4, t5, t6) < 2q.
template <int row, bool wide>
MONT_INLINE void ReduceRow3(uint64_t t[7], const uint64_t q[3],
                            uint64_t mPrime) {
  const uint64_t m = t[row] * mPrime;
  uint64_t mid, hi;
  const uint64_t lo = ReduceLimb2(t[row], m, q, mid);
  mid = MulAdd(m, q[2], mid, 0, hi);
  unsigned char c = 0;
  t[row + 1] = AddCarry(t[row + 1], lo, c);
  t[row + 2] = AddCarry(t[row + 2], mid, c);
  t[row + 3] = AddCarry(t[row + 3], hi, c);
  if (row == 0) {
    t[4] = AddCarry(t[4], 0, c);
    t[5] = AddCarry(t[5], 0, c);
    if (wide) t[6] = c;
  } else if (row == 1) {
    t[5] = AddCarry(t[5], 0, c);
    if (wide) t[6] += c;
  } else if (wide) {
    t[6] += c;
  }
}

// out = t - q if t >= q, else t, for t = (t0, t1) + carry*2^128 < 2q, as
// MontReduce2 but written as a choice, which lets the compilers use cmov
// instead of a mask and four logic operations: fewer instructions, which is
// what limits a group.
MONT_INLINE void MontReduceSelect2(uint64_t out[2], uint64_t t0, uint64_t t1,
                                   uint64_t carry, const uint64_t q[2]) {
  unsigned char borrow = 0;
  const uint64_t d0 = SubWithBorrow(t0, q[0], borrow);
  const uint64_t d1 = SubWithBorrow(t1, q[1], borrow);
  const bool keep = borrow > carry;
  out[0] = keep ? t0 : d0;
  out[1] = keep ? t1 : d1;
}

MONT_INLINE void MontReduceSelect3(uint64_t out[3], uint64_t t0, uint64_t t1,
                                   uint64_t t2, uint64_t carry,
                                   const uint64_t q[3]) {
  unsigned char borrow = 0;
  const uint64_t d0 = SubWithBorrow(t0, q[0], borrow);
  const uint64_t d1 = SubWithBorrow(t1, q[1], borrow);
  const uint64_t d2 = SubWithBorrow(t2, q[2], borrow);
  const bool keep = borrow > carry;
  out[0] = keep ? t0 : d0;
  out[1] = keep ? t1 : d1;
  out[2] = keep ? t2 : d2;
}

#if defined(__x86_64__) && defined(__BMI2__)
#define MONT_LAZY_ASM 1
// The two ways SqrLazyRow2 squares the top limb, and its block around them.
#define SQR_LAZY_ROW2_WIDE_TOP              \
  "movq %[x1], %%rdx\n\t"                 \
  "mulxq %%rdx, %[t2], %[t3]\n\t"
#define SQR_LAZY_ROW2_NARROW_TOP            \
  "movq %[x1], %[t2]\n\t"                 \
  "imulq %[t2], %[t2]\n\t"                \
  "xorl %k[t3], %k[t3]\n\t"
#define SQR_LAZY_ROW2_ASM(TOP) \
  __asm__( \
      /* x^2 into (t0, t1, t2, t3). */ \
      "movq %[x0], %%rdx\n\t" \
      "mulxq %[x1], %[a], %[b]\n\t" \
      "mulxq %%rdx, %[t0], %[t1]\n\t" \
      TOP \
      "addq %[a], %[a]\n\t" \
      "adcq %[b], %[b]\n\t" \
      "addq %[a], %[t1]\n\t" \
      "adcq %[b], %[t2]\n\t" \
      "adcq $0, %[t3]\n\t" \
      /* Row 0: m = t0*m'; (x0, x1) = m*q1 + hi(m*q0) + (t0 != 0), added \
         at limb 1. */ \
      "movq %[t0], %%rdx\n\t" \
      "imulq %[mp], %%rdx\n\t" \
      "mulxq %[q0], %[b], %[b]\n\t" \
      "mulxq %[q1], %[x0], %[x1]\n\t" \
      "negq %[t0]\n\t" \
      "adcq %[b], %[x0]\n\t" \
      "adcq $0, %[x1]\n\t" \
      "addq %[x0], %[t1]\n\t" \
      "adcq %[x1], %[t2]\n\t" \
      "adcq $0, %[t3]\n\t" \
      /* Row 1, at limb 2; the result is (t2, t3). */ \
      "movq %[t1], %%rdx\n\t" \
      "imulq %[mp], %%rdx\n\t" \
      "mulxq %[q0], %[b], %[b]\n\t" \
      "mulxq %[q1], %[x0], %[x1]\n\t" \
      "negq %[t1]\n\t" \
      "adcq %[b], %[x0]\n\t" \
      "adcq $0, %[x1]\n\t" \
      "addq %[x0], %[t2]\n\t" \
      "adcq %[x1], %[t3]\n\t" \
      : [x0] "+&r"(x0), [x1] "+&r"(x1), [t0] "=&r"(t0), [t1] "=&r"(t1), \
        [t2] "=&r"(t2), [t3] "=&r"(t3), [a] "=&r"(a), [b] "=&r"(b) \
      : [q0] "rm"(q[0]), [q1] "rm"(q[1]), [mp] "rm"(mPrime) \
      : "rdx", "cc");
// One lazy two-limb squaring, x = x^2*2^-128 mod q below 2q, for x < 2q and
// q < 2^126, as SquareLimbs2(small) and the two ReduceRow2<row, small>: the
// same sums, in one block, about half the instructions the compilers make
// of them.  x1 < 2^63, so the doubled cross product fits in two limbs; the
// accumulator stays below 2^255, so no carry leaves t3.  mulx with both
// outputs the same register keeps only the high limb, all that row needs
// of m*q0: its low limb cancels t_row, carrying exactly when t_row != 0.
// With `narrow` (q < 2^95, so x1 < 2^32) x1^2 fits a limb and comes from
// the one-limb multiply, which the processor issues faster than the wide one.
template <bool narrow>
MONT_INLINE void SqrLazyRow2(uint64_t& x0, uint64_t& x1, const uint64_t q[2],
                             uint64_t mPrime) {
  uint64_t t0, t1, t2, t3, a, b;
  if constexpr (narrow) {
    SQR_LAZY_ROW2_ASM(SQR_LAZY_ROW2_NARROW_TOP)
  } else {
    SQR_LAZY_ROW2_ASM(SQR_LAZY_ROW2_WIDE_TOP)
  }
  x0 = t2;
  x1 = t3;
}

// The two ways SqrLazyRow3 squares the top limb: with the wide multiply at
// its place in the sum, or, for x2 < 2^32, with the one-limb multiply once
// the cross products are done (it spoils the flags, so not within a chain).
#define SQR_LAZY_ROW3_WIDE_CROSS_DONE
#define SQR_LAZY_ROW3_WIDE_TOP        \
  "movq %[x2], %%rdx\n\t"           \
  "mulxq %%rdx, %[a], %[b]\n\t"     \
  "adcq %[a], %[t4]\n\t"            \
  "adcq %[b], %[t5]\n\t"
#define SQR_LAZY_ROW3_NARROW_CROSS_DONE "imulq %[x2], %[x2]\n\t"
#define SQR_LAZY_ROW3_NARROW_TOP      \
  "adcq %[x2], %[t4]\n\t"           \
  "adcq $0, %[t5]\n\t"
#define SQR_LAZY_ROW3_ASM(CROSS_DONE, TOP) \
  __asm__( \
      /* Cross products x0*x1, x0*x2, x1*x2 summed into (t1, t2, t3, t4). */ \
      "movq %[x0], %%rdx\n\t" \
      "mulxq %[x1], %[t1], %[t2]\n\t" \
      "mulxq %[x2], %[a], %[t3]\n\t" \
      "movq %[x1], %%rdx\n\t" \
      "mulxq %[x2], %[b], %[t4]\n\t" \
      "addq %[a], %[t2]\n\t" \
      "adcq %[b], %[t3]\n\t" \
      "adcq $0, %[t4]\n\t" \
      CROSS_DONE \
      /* Doubled into (t1 .. t5). */ \
      "movq $0, %[t5]\n\t" \
      "addq %[t1], %[t1]\n\t" \
      "adcq %[t2], %[t2]\n\t" \
      "adcq %[t3], %[t3]\n\t" \
      "adcq %[t4], %[t4]\n\t" \
      "adcq $0, %[t5]\n\t" \
      /* Plus the squares of the limbs. */ \
      "movq %[x0], %%rdx\n\t" \
      "mulxq %%rdx, %[t0], %[a]\n\t" \
      "addq %[a], %[t1]\n\t" \
      "movq %[x1], %%rdx\n\t" \
      "mulxq %%rdx, %[a], %[b]\n\t" \
      "adcq %[a], %[t2]\n\t" \
      "adcq %[b], %[t3]\n\t" \
      TOP \
      /* Row 0: m = t0*m', add m*q at limb 0; the low limb cancels. */ \
      "movq %[t0], %%rdx\n\t" \
      "imulq %[mp], %%rdx\n\t" \
      "mulxq %[q0], %[a], %[b]\n\t" \
      "mulxq %[q1], %[x0], %[x1]\n\t" \
      "addq %[x0], %[b]\n\t" \
      "mulxq %[q2], %[x0], %[x2]\n\t" \
      "adcq %[x0], %[x1]\n\t" \
      "adcq $0, %[x2]\n\t" \
      "addq %[a], %[t0]\n\t" \
      "adcq %[b], %[t1]\n\t" \
      "adcq %[x1], %[t2]\n\t" \
      "adcq %[x2], %[t3]\n\t" \
      "adcq $0, %[t4]\n\t" \
      "adcq $0, %[t5]\n\t" \
      /* Row 1, at limb 1. */ \
      "movq %[t1], %%rdx\n\t" \
      "imulq %[mp], %%rdx\n\t" \
      "mulxq %[q0], %[a], %[b]\n\t" \
      "mulxq %[q1], %[x0], %[x1]\n\t" \
      "addq %[x0], %[b]\n\t" \
      "mulxq %[q2], %[x0], %[x2]\n\t" \
      "adcq %[x0], %[x1]\n\t" \
      "adcq $0, %[x2]\n\t" \
      "addq %[a], %[t1]\n\t" \
      "adcq %[b], %[t2]\n\t" \
      "adcq %[x1], %[t3]\n\t" \
      "adcq %[x2], %[t4]\n\t" \
      "adcq $0, %[t5]\n\t" \
      /* Row 2, at limb 2; the result is (t3, t4, t5). */ \
      "movq %[t2], %%rdx\n\t" \
      "imulq %[mp], %%rdx\n\t" \
      "mulxq %[q0], %[a], %[b]\n\t" \
      "mulxq %[q1], %[x0], %[x1]\n\t" \
      "addq %[x0], %[b]\n\t" \
      "mulxq %[q2], %[x0], %[x2]\n\t" \
      "adcq %[x0], %[x1]\n\t" \
      "adcq $0, %[x2]\n\t" \
      "addq %[a], %[t2]\n\t" \
      "adcq %[b], %[t3]\n\t" \
      "adcq %[x1], %[t4]\n\t" \
      "adcq %[x2], %[t5]\n\t" \
      : [x0] "+&r"(x0), [x1] "+&r"(x1), [x2] "+&r"(x2), [t0] "=&r"(t0), \
        [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), \
        [t5] "=&r"(t5), [a] "=&r"(a), [b] "=&r"(b) \
      : [q0] "rm"(q[0]), [q1] "rm"(q[1]), [q2] "rm"(q[2]), [mp] "rm"(mPrime) \
      : "rdx", "cc");
// One lazy three-limb squaring, x = x^2*2^-192 mod q below 2q, for x < 2q
// and q < 2^190, as SquareLimbs3 and the three ReduceRow3<row, false>: the
// same sums, in one block.  Written out because the compilers spill the
// accumulator and save carries with setb between the stages, which more
// than doubles the instruction count.  mulx and mov leave the flags alone,
// so each carry chain runs unbroken across them.  No carry leaves t5: the
// accumulator stays below 2^383.
template <bool narrow>
MONT_INLINE void SqrLazyRow3(uint64_t& x0, uint64_t& x1, uint64_t& x2,
                             const uint64_t q[3], uint64_t mPrime) {
  uint64_t t0, t1, t2, t3, t4, t5, a, b;
  if constexpr (narrow) {
    SQR_LAZY_ROW3_ASM(SQR_LAZY_ROW3_NARROW_CROSS_DONE, SQR_LAZY_ROW3_NARROW_TOP)
  } else {
    SQR_LAZY_ROW3_ASM(SQR_LAZY_ROW3_WIDE_CROSS_DONE, SQR_LAZY_ROW3_WIDE_TOP)
  }
  x0 = t3;
  x1 = t4;
  x2 = t5;
}
#undef SQR_LAZY_ROW2_WIDE_TOP
#undef SQR_LAZY_ROW2_NARROW_TOP
#undef SQR_LAZY_ROW2_ASM
#undef SQR_LAZY_ROW3_WIDE_CROSS_DONE
#undef SQR_LAZY_ROW3_WIDE_TOP
#undef SQR_LAZY_ROW3_NARROW_CROSS_DONE
#undef SQR_LAZY_ROW3_NARROW_TOP
#undef SQR_LAZY_ROW3_ASM
#endif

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

// ---- groups of candidates -------------------------------------------------------

// The squarings of one candidate form a dependent chain, so a single chain
// leaves the multiplier idle most of the time.  These routines square
// kMontGroup independent numbers, each modulo its own q with its own m',
// back to back in one straight-line block, which lets the processor overlap
// the chains.  Row g of x, q and mPrime belongs to candidate g; the
// conditions of the single routine hold for every row, and each row gets
// exactly the result of that routine.  The square is formed first (the cross
// products once, doubled) and then reduced, which saves a multiplication per
// cross product over the operand scanning of the single routines.
inline constexpr int kMontGroup = 4;
static_assert(kFastGroupSize % kMontGroup == 0, "a fast-path group is whole groups of rows");

// Each row as MontSqr2Small: q < 2^127.
MONT_INLINE void MontSqr2SmallGroup(uint64_t x[][2], const uint64_t q[][2],
                                    const uint64_t mPrime[]) {
  using namespace montdetail;
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) {
    MONT_ASSERT((q[g][0] & 1) && (q[g][1] >> 63) == 0);
    MONT_ASSERT(Below2(x[g], q[g]));
    uint64_t t[5];
    SquareLimbs2(x[g][0], x[g][1], true, t);
    ReduceRow2<0>(t, q[g], mPrime[g], true);
    ReduceRow2<1>(t, q[g], mPrime[g], true);
    MontReduceSelect2(x[g], t[2], t[3], 0, q[g]);
  }
}

// Each row as MontSqr2: any odd q < 2^128.
MONT_INLINE void MontSqr2Group(uint64_t x[][2], const uint64_t q[][2],
                               const uint64_t mPrime[]) {
  using namespace montdetail;
  uint64_t t[kMontGroup][5];
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) {
    MONT_ASSERT((q[g][0] & 1) && Below2(x[g], q[g]));
    SquareLimbs2(x[g][0], x[g][1], false, t[g]);
  }
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) ReduceRow2<0>(t[g], q[g], mPrime[g], false);
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) ReduceRow2<1>(t[g], q[g], mPrime[g], false);
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) MontReduceSelect2(x[g], t[g][2], t[g][3], t[g][4], q[g]);
}

namespace montdetail {

// The three-limb group square and its three reduction rows, each stage done
// for all four candidates before the next so their products interleave; t
// ends with the reduced value in limbs 3..6 (wide) or 3..5 (carry-free).
template <bool wide>
MONT_INLINE void SquareReduceStages3(const uint64_t x[][3], const uint64_t q[][3],
                                     const uint64_t mPrime[], uint64_t t[][7]) {
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) SquareLimbs3(x[g][0], x[g][1], x[g][2], t[g]);
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) ReduceRow3<0, wide>(t[g], q[g], mPrime[g]);
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) ReduceRow3<1, wide>(t[g], q[g], mPrime[g]);
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) ReduceRow3<2, wide>(t[g], q[g], mPrime[g]);
}

}  // namespace montdetail

// Each row as MontSqr3: any odd q < 2^192.
MONT_INLINE void MontSqr3Group(uint64_t x[][3], const uint64_t q[][3],
                               const uint64_t mPrime[]) {
  using namespace montdetail;
  uint64_t t[kMontGroup][7];
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) MONT_ASSERT((q[g][0] & 1) && Below3(x[g], q[g]));
  SquareReduceStages3<true>(x, q, mPrime, t);
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) {
    MontReduceSelect3(x[g], t[g][3], t[g][4], t[g][5], t[g][6], q[g]);
  }
}

// Lazy forms for the long squaring chains: with q < R/4 a value below 2q
// squares to (x^2 + M*q)/R < (4q^2 + R*q)/R < 2q, so the final subtraction
// can be left out and the chain carried on in [0, 2q).  Each row gets a
// result congruent to that of the single routine, below 2q.

// Each row: x < 2q, q odd and q < 2^126; x = x^2*2^-128 mod q, below 2q.
MONT_INLINE void MontSqr2LazyGroup(uint64_t x[][2], const uint64_t q[][2],
                                   const uint64_t mPrime[]) {
  using namespace montdetail;
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) {
    MONT_ASSERT((q[g][0] & 1) && (q[g][1] >> 62) == 0);
    MONT_ASSERT(x[g][1] <= 2 * q[g][1] + 1);  // x < 2q, on the top limb
#if defined(MONT_LAZY_ASM)
    SqrLazyRow2<false>(x[g][0], x[g][1], q[g], mPrime[g]);
#else
    uint64_t t[5];
    SquareLimbs2(x[g][0], x[g][1], true, t);
    ReduceRow2<0>(t, q[g], mPrime[g], true);
    ReduceRow2<1>(t, q[g], mPrime[g], true);
    x[g][0] = t[2];
    x[g][1] = t[3];
#endif
  }
}

// As MontSqr2LazyGroup, for q < 2^95 in every row.
MONT_INLINE void MontSqr2LazyNarrowGroup(uint64_t x[][2], const uint64_t q[][2],
                                         const uint64_t mPrime[]) {
#if defined(MONT_LAZY_ASM)
  using namespace montdetail;
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) {
    MONT_ASSERT((q[g][0] & 1) && (q[g][1] >> 31) == 0);
    MONT_ASSERT(x[g][1] <= 2 * q[g][1] + 1);
    SqrLazyRow2<true>(x[g][0], x[g][1], q[g], mPrime[g]);
  }
#else
  MontSqr2LazyGroup(x, q, mPrime);
#endif
}

// Each row: x < 2q, q odd and q < 2^190; x = x^2*2^-192 mod q, below 2q.
MONT_INLINE void MontSqr3LazyGroup(uint64_t x[][3], const uint64_t q[][3],
                                   const uint64_t mPrime[]) {
  using namespace montdetail;
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) {
    MONT_ASSERT((q[g][0] & 1) && (q[g][2] >> 62) == 0);
    MONT_ASSERT(x[g][2] <= 2 * q[g][2] + 1);  // x < 2q, on the top limb
  }
#if defined(MONT_LAZY_ASM)
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) {
    SqrLazyRow3<false>(x[g][0], x[g][1], x[g][2], q[g], mPrime[g]);
  }
#else
  uint64_t t[kMontGroup][7];
  SquareReduceStages3<false>(x, q, mPrime, t);
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) {
    x[g][0] = t[g][3];
    x[g][1] = t[g][4];
    x[g][2] = t[g][5];
  }
#endif
}

// As MontSqr3LazyGroup, for q < 2^159 in every row.
MONT_INLINE void MontSqr3LazyNarrowGroup(uint64_t x[][3], const uint64_t q[][3],
                                         const uint64_t mPrime[]) {
#if defined(MONT_LAZY_ASM)
  using namespace montdetail;
#pragma GCC unroll 4
  for (int g = 0; g < kMontGroup; ++g) {
    MONT_ASSERT((q[g][0] & 1) && (q[g][2] >> 31) == 0);
    MONT_ASSERT(x[g][2] <= 2 * q[g][2] + 1);
    SqrLazyRow3<true>(x[g][0], x[g][1], x[g][2], q[g], mPrime[g]);
  }
#else
  MontSqr3LazyGroup(x, q, mPrime);
#endif
}

// ---- four candidates in vector lanes -------------------------------------

// With AVX2 a group of four two-limb candidates can also square in the vector
// units, which the scalar squarings leave idle: lane g of limb[i] holds limb
// i of row g, 26 bits a limb (the lane multiply takes 32 bits), so a square
// is a sum of 52-bit products that carries nothing until the end.  L limbs:
// 4 for q < 2^102, 5 for q < 2^127 (so that 2q fits the two-limb rows they
// are packed from and unpacked to).  Here R = 2^(26L) and m' = -q^-1 mod
// 2^26.  Lazy, as the scalar lazy forms: x < 2q in, x < 2q out (4q < R),
// limbs below 2^26 in and out.
#if defined(__AVX2__)
#define MONT_LANES 1

inline constexpr int kMaxLaneLimbs = 5;

struct MontLanes {
  __m256i limb[kMaxLaneLimbs];  // the first L in use
};

inline constexpr uint64_t kLaneMask = (uint64_t{1} << 26) - 1;

// The vector of v0..v3, lane 0 first.  Built in registers: four scalar
// stores read back as one vector would stall.
inline __m256i LanesOf(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3) {
  return _mm256_set_epi64x(static_cast<long long>(v3), static_cast<long long>(v2),
                           static_cast<long long>(v1), static_cast<long long>(v0));
}

// Spreads rows x[0..3] (each below 2^(26L)) over L limbs of lanes.
template <int L>
inline void PackLanes(MontLanes& out, const uint64_t x[][2]) {
  static_assert(L == 4 || L == 5);
  const __m256i lo = LanesOf(x[0][0], x[1][0], x[2][0], x[3][0]);
  const __m256i hi = LanesOf(x[0][1], x[1][1], x[2][1], x[3][1]);
  const __m256i mask = LanesOf(kLaneMask, kLaneMask, kLaneMask, kLaneMask);
  out.limb[0] = _mm256_and_si256(lo, mask);
  out.limb[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
  const __m256i mid = _mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12));
  out.limb[2] = _mm256_and_si256(mid, mask);
  if constexpr (L == 4) {
    out.limb[3] = _mm256_srli_epi64(hi, 14);
  } else {
    out.limb[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    out.limb[4] = _mm256_srli_epi64(hi, 40);
  }
}

// The rows back from L limbs of lanes, each below 2^26 but the top one, whose
// row value is below 2^128.
template <int L>
inline void UnpackLanes(uint64_t x[][2], const MontLanes& in) {
  const __m256i lo = _mm256_or_si256(_mm256_or_si256(in.limb[0], _mm256_slli_epi64(in.limb[1], 26)),
                                     _mm256_slli_epi64(in.limb[2], 52));
  __m256i hi =
      _mm256_or_si256(_mm256_srli_epi64(in.limb[2], 12), _mm256_slli_epi64(in.limb[3], 14));
  if constexpr (L == 5) hi = _mm256_or_si256(hi, _mm256_slli_epi64(in.limb[4], 40));
  alignas(32) uint64_t loRows[4], hiRows[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(loRows), lo);
  _mm256_store_si256(reinterpret_cast<__m256i*>(hiRows), hi);
  for (int g = 0; g < 4; ++g) {
    x[g][0] = loRows[g];
    x[g][1] = hiRows[g];
  }
}

namespace montdetail {

MONT_INLINE __m256i LaneMul(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }
MONT_INLINE __m256i LaneAdd(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }

// The L reduction rows on the columns c[0..2L-1] and the carries out of them:
// row r adds m*q at column r with m = c[r]*m' mod 2^26, which clears the low
// 26 bits of c[r], and moves the rest of c[r] into c[r + 1].  The result,
// (c[0..2L-1]) / 2^(26L), is left normalised in x.  No column passes 2^57.
template <int L>
MONT_INLINE void ReduceLanes(MontLanes& x, __m256i c[2 * L], const MontLanes& q,
                             __m256i mPrime) {
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kLaneMask));
#pragma GCC unroll 5
  for (int r = 0; r < L; ++r) {
    const __m256i m = _mm256_and_si256(LaneMul(c[r], mPrime), mask);
    c[r] = LaneAdd(c[r], LaneMul(m, q.limb[0]));
    c[r + 1] = LaneAdd(LaneAdd(c[r + 1], _mm256_srli_epi64(c[r], 26)), LaneMul(m, q.limb[1]));
#pragma GCC unroll 5
    for (int i = 2; i < L; ++i) c[r + i] = LaneAdd(c[r + i], LaneMul(m, q.limb[i]));
  }
#pragma GCC unroll 5
  for (int i = 0; i < L - 1; ++i) {
    x.limb[i] = _mm256_and_si256(c[L + i], mask);
    c[L + i + 1] = LaneAdd(c[L + i + 1], _mm256_srli_epi64(c[L + i], 26));
  }
  x.limb[L - 1] = c[2 * L - 1];
}

}  // namespace montdetail

// Each lane: x < 2q, q odd, q < 2^102 for L = 4 and q < 2^127 for L = 5;
// x = x^2*2^-(26L) mod q, below 2q.
template <int L>
MONT_INLINE void MontSqrLanes(MontLanes& x, const MontLanes& q, __m256i mPrime) {
  using namespace montdetail;
  __m256i d[L];
#pragma GCC unroll 5
  for (int i = 0; i < L; ++i) d[i] = LaneAdd(x.limb[i], x.limb[i]);
  __m256i c[2 * L];
#pragma GCC unroll 10
  for (int i = 0; i < 2 * L; ++i) c[i] = _mm256_setzero_si256();
  // Squares of the limbs, then each cross product once, doubled.
#pragma GCC unroll 5
  for (int i = 0; i < L; ++i) {
    c[2 * i] = LaneAdd(c[2 * i], LaneMul(x.limb[i], x.limb[i]));
#pragma GCC unroll 5
    for (int j = i + 1; j < L; ++j) c[i + j] = LaneAdd(c[i + j], LaneMul(d[i], x.limb[j]));
  }
  ReduceLanes<L>(x, c, q, mPrime);
}

// Each lane: x < 2q, q as MontSqrLanes; x = x*2^-(26L) mod q, at most q (equal
// to q when x is 0 mod q).  Takes a lane value out of its Montgomery form.
template <int L>
MONT_INLINE void MontRedcLanes(MontLanes& x, const MontLanes& q, __m256i mPrime) {
  using namespace montdetail;
  __m256i c[2 * L];
#pragma GCC unroll 5
  for (int i = 0; i < L; ++i) {
    c[i] = x.limb[i];
    c[i + L] = _mm256_setzero_si256();
  }
  ReduceLanes<L>(x, c, q, mPrime);
}
#endif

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

// The same value as BuildStartValue, computed without GMP by long division
// with the hardware 128/64 divide: one or two quotient limbs, each estimated
// from the top limbs of the normalised divisor and corrected at most twice.
// Same conditions; also exact for q = 1 (x = 0).
void BuildStartValueNative(uint64_t x[3], const uint64_t q[3], int width);

// The Montgomery form of 2^(2^j), x = 2^(2^j)*R mod q, by the same division;
// BuildStartValueNative is j = 5.  Conditions: as BuildStartValue, 0 <= j <= 5.
void BuildStartPowerNative(uint64_t x[3], const uint64_t q[3], int width, int j);

// 2^e mod q for odd q with q1 != 0 and e + s >= 128, s the leading zeros of
// q1: the one division step that e + s <= 191 needs written out, for the
// group path; the general division above.
void PowerOfTwoModTwoLimbs(uint64_t x[2], const uint64_t q[2], int e);

// As BuildStartPowerNative for width 2 when q1 != 0 and 0 <= j <= 5: the
// power 2^(2^j + 128) by PowerOfTwoModTwoLimbs, one step for j <= ChooseStartLog.
void BuildStartPowerOneStep2(uint64_t x[2], const uint64_t q[2], int j);

// The largest j <= 5 for which BuildStartPowerNative needs one division step
// only (one 128/64 divide): j with 2^j <= 63 - s, s the leading zeros of the
// top limb of q; 5 when q < 2^64, which takes several steps for any j.
// Starting there costs 5 - j extra squarings, cheaper than a second step.
int ChooseStartLog(const uint64_t q[3], int width);

// Writes 2^(2^n) mod q for q = k*(2^n - 1) + 1 into residue[0..2] (zero
// above the width) and returns the width used, 2 or 3; returns 0 and writes
// nothing for n outside 5..127 or odd k.  One mpn_tdiv_qr, n - 5 squarings.
int ComputeFastResidue(uint64_t residue[3], uint64_t k, int32_t n);

// The verdict of ComputeFastResidue for the candidate test.
// Returns NotApplicable for n outside 5..127 (and for odd k), PossibleDivisor
// when the residue is 2, NotDivisor otherwise; the residue is exact, so
// NotDivisor is final.  Unless NotApplicable, *residueLow (when not null) gets
// the residue's low limb.  Matches FastResidueFn.
FastVerdict FastResidueIsTwo(uint64_t k, int32_t n, uint64_t* residueLow = nullptr);

// 2^(2^n) mod q for up to kFastGroupSize candidates of one exponent at once,
// their squarings interleaved; residue[i] is the residue for k[i], exactly
// as ComputeFastResidue writes it, and the return value is the width used
// for each (0 where ComputeFastResidue returns 0).  Conditions: 1 <= count <=
// kFastGroupSize.  A full group of two-limb q below 2^95 squares its first
// kMontGroup rows on the scalar kernels and the rest in vector lanes, all at
// once; any other group goes kMontGroup rows at a time, a partial one padded
// with its last k, and such a quarter whose candidates differ in width, or
// that holds k = 0 or an odd k, through the single path candidate by candidate.
void ComputeFastResidueGroup(uint64_t residue[][3], int width[],
                             const uint64_t* k, int count, int32_t n);

// The verdicts of ComputeFastResidueGroup: verdicts[i] is what
// FastResidueIsTwo says for k[i].  Writes exactly count verdicts, and when
// residueLow is not null the low limb of each residue that is not
// NotApplicable.  Matches FastResidueGroupFn.
void FastResidueIsTwoGroup(const uint64_t* k, int count, int32_t n,
                           FastVerdict* verdicts, uint64_t* residueLow = nullptr);
