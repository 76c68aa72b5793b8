// SPDX-License-Identifier: GPL-3.0-or-later
// Montgomery squaring of kMontGroup independent numbers at once, each modulo
// its own q, on two and three limbs: the scalar kernels of the grouped path.
#pragma once

#include "fast_verdict.h"
#include "montgomery_core.h"

#include <cstdint>

namespace montdetail {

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

}  // namespace montdetail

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

// ---- single rows of the lazy groups ---------------------------------------------

// One row of MontSqr2LazyGroup (narrow: of MontSqr2LazyNarrowGroup) and of
// MontSqr3LazyGroup (MontSqr3LazyNarrowGroup), same conditions, for loops
// that put other work between the rows: the processor takes its
// instructions in order, so a run of four rows fills its integer queues and
// holds back the vector work behind them.
template <bool narrow>
MONT_INLINE void MontSqr2LazyRow(uint64_t x[2], const uint64_t q[2], uint64_t mPrime) {
  using namespace montdetail;
  MONT_ASSERT((q[0] & 1) && (q[1] >> (narrow ? 31 : 62)) == 0);
  MONT_ASSERT(x[1] <= 2 * q[1] + 1);
#if defined(MONT_LAZY_ASM)
  SqrLazyRow2<narrow>(x[0], x[1], q, mPrime);
#else
  uint64_t t[5];
  SquareLimbs2(x[0], x[1], true, t);
  ReduceRow2<0>(t, q, mPrime, true);
  ReduceRow2<1>(t, q, mPrime, true);
  x[0] = t[2];
  x[1] = t[3];
#endif
}

template <bool narrow>
MONT_INLINE void MontSqr3LazyRow(uint64_t x[3], const uint64_t q[3], uint64_t mPrime) {
  using namespace montdetail;
  MONT_ASSERT((q[0] & 1) && (q[2] >> (narrow ? 31 : 62)) == 0);
  MONT_ASSERT(x[2] <= 2 * q[2] + 1);
#if defined(MONT_LAZY_ASM)
  SqrLazyRow3<narrow>(x[0], x[1], x[2], q, mPrime);
#else
  uint64_t t[7];
  SquareLimbs3(x[0], x[1], x[2], t);
  ReduceRow3<0, false>(t, q, mPrime);
  ReduceRow3<1, false>(t, q, mPrime);
  ReduceRow3<2, false>(t, q, mPrime);
  x[0] = t[3];
  x[1] = t[4];
  x[2] = t[5];
#endif
}
