// SPDX-License-Identifier: GPL-3.0-or-later
// The wide fast path: q = k*2^n - (k - 1) for n from 128 on, in the fewest
// limbs that keep q below R/4, 2^32*R mod q as the start (one GMP division),
// then n - 5 special-form squarings and one reduction out of Montgomery form;
// in groups, two candidates side by side up to kWidePairMaxLimbs limbs.
#include "wide_path.h"

#include <gmp.h>

#include <cstdint>
#include <array>
#include <utility>

namespace {

// -q0^-1 mod 2^64 for odd q0, by Newton's iteration: q0 is its own inverse
// modulo 8, and each step doubles the bits that are right.
uint64_t NegatedInverse64(uint64_t q0) {
  uint64_t inverse = q0;
  for (int i = 0; i < 5; ++i) inverse *= 2 - q0 * inverse;
  return 0 - inverse;
}

}  // namespace

int BuildWideModulus(uint64_t limbs[kWideMaxLimbs], WideModulus& mod, uint64_t k, int32_t n) {
  if (n < kWideMinN || n > kWideMaxN || k == 0 || (k & 1) != 0) return 0;
  const int a = n / 64, b = n % 64;
  // k*2^n, then minus k - 1: the low limb becomes 1 - k, the borrow turns
  // limbs 1 to a - 1 into all ones and takes one from the limb of k*2^b.
  uint64_t q[kWideMaxLimbs + 1] = {};
  q[a] = k << b;
  q[a + 1] = b == 0 ? 0 : k >> (64 - b);
  q[0] = 1 - k;
  for (int i = 1; i < a; ++i) q[i] = ~uint64_t{0};
  uint64_t borrow = 1;
  for (int i = a; i <= a + 1 && borrow != 0; ++i) {
    borrow = q[i] == 0;
    q[i] -= 1;
  }
  const int top = q[a + 1] != 0 ? a + 1 : a;
  const int bits = 64 * top + 64 - __builtin_clzll(q[top]);
  int width = (bits + 2 + 63) / 64;
  width = width < 3 ? 3 : width;
  for (int i = 0; i < width; ++i) limbs[i] = q[i];
  mod.kS0 = k << b;
  mod.kS1 = b == 0 ? 0 : k >> (64 - b);
  mod.kMinus1 = k - 1;
  mod.mPrime = NegatedInverse64(q[0]);
  mod.limbShift = a;
  return width;
}

namespace {

// The rows of a residue computation: each row's modulus limbs and data.
struct WideRow {
  uint64_t q[kWideMaxLimbs];
  WideModulus mod;
  int width;
};

// 2^(2^n) mod q, fully reduced, for R rows of width W and limb shift A.
template <int W, int A, int R>
void ComputeWideResidueOf(uint64_t residue[][kWideMaxLimbs], const WideRow rows[], int32_t n) {
  uint64_t x[R][W];
  WideModulus mod[R];
  for (int r = 0; r < R; ++r) {
    // 2^32*R mod q: R*2^32 is W + 1 limbs with only its top limb set; the
    // divisor must not have a zero top limb.
    const uint64_t* q = rows[r].q;
    mp_limb_t start[W + 1] = {};
    start[W] = mp_limb_t{1} << 32;
    const mp_size_t dLen = q[W - 1] != 0 ? W : W - 1;
    mp_limb_t quotient[3];
    mp_limb_t remainder[W] = {};
    mpn_tdiv_qr(quotient, remainder, 0, start, W + 1, reinterpret_cast<const mp_limb_t*>(q),
                dLen);
    for (int i = 0; i < W; ++i) x[r][i] = remainder[i];
    mod[r] = rows[r].mod;
  }
  for (int32_t i = 5; i < n; ++i) WideSqrRows<W, A, R>(x, mod);
  for (int r = 0; r < R; ++r) {
    WideRedc<W, A>(x[r], mod[r]);
    // The result is at most q; q itself stands for 0.
    bool isQ = true;
    for (int i = 0; i < W; ++i) isQ = isQ && x[r][i] == rows[r].q[i];
    for (int i = 0; i < W; ++i) residue[r][i] = isQ ? 0 : x[r][i];
  }
}

using WideResidueFn = void (*)(uint64_t[][kWideMaxLimbs], const WideRow[], int32_t);

// The kernels by width W and by D = W - a: the top of q lies one to three
// limbs above a = n / 64 (see BuildWideModulus).  Slots that no n reaches
// stay empty, as do those of pairs wider than kWidePairMaxLimbs: from there
// on one row alone keeps the multiplier busy (at 15 and 16 limbs a pair
// measured level with two rows one after the other, at 12 to 14 about 7 %
// faster).
constexpr int kWideOffsets = 3;
constexpr int kWideMaxShift = kWideMaxN / 64;
constexpr int kWidePairMaxLimbs = 14;

template <int Slot, int R>
constexpr WideResidueFn WideResidueOfSlot() {
  constexpr int W = Slot / kWideOffsets + 3, A = W - (Slot % kWideOffsets + 1);
  if constexpr (A >= 2 && A <= kWideMaxShift && (R == 1 || W <= kWidePairMaxLimbs)) {
    return &ComputeWideResidueOf<W, A, R>;
  } else {
    return nullptr;
  }
}

template <int R, int... Slot>
constexpr auto MakeWideTable(std::integer_sequence<int, Slot...>) {
  return std::array<WideResidueFn, sizeof...(Slot)>{WideResidueOfSlot<Slot, R>()...};
}

constexpr int kWideSlots = (kWideMaxLimbs - 2) * kWideOffsets;
constexpr auto kWideResidue = MakeWideTable<1>(std::make_integer_sequence<int, kWideSlots>());
constexpr auto kWidePairResidue = MakeWideTable<2>(std::make_integer_sequence<int, kWideSlots>());

// The kernel for rows of this width and shift, or null.
WideResidueFn KernelOf(const std::array<WideResidueFn, kWideSlots>& table, const WideRow& row) {
  const int offset = row.width - row.mod.limbShift;
  if (row.width < 3 || offset < 1 || offset > kWideOffsets) return nullptr;
  return table[(row.width - 3) * kWideOffsets + offset - 1];
}

bool BuildRow(WideRow& row, uint64_t k, int32_t n) {
  row.width = BuildWideModulus(row.q, row.mod, k, n);
  return row.width != 0 && KernelOf(kWideResidue, row) != nullptr;
}

FastVerdict VerdictOf(const uint64_t residue[], int width, uint64_t* residueLow) {
  if (residueLow != nullptr) *residueLow = residue[0];
  bool two = residue[0] == 2;
  for (int i = 1; i < width; ++i) two = two && residue[i] == 0;
  return two ? FastVerdict::PossibleDivisor : FastVerdict::NotDivisor;
}

}  // namespace

int ComputeWideResidue(uint64_t residue[kWideMaxLimbs], uint64_t k, int32_t n) {
  WideRow row[1];
  if (!BuildRow(row[0], k, n)) return 0;
  uint64_t out[1][kWideMaxLimbs];
  KernelOf(kWideResidue, row[0])(out, row, n);
  for (int i = 0; i < row[0].width; ++i) residue[i] = out[0][i];
  return row[0].width;
}

FastVerdict WideResidueIsTwo(uint64_t k, int32_t n, uint64_t* residueLow) {
  uint64_t residue[kWideMaxLimbs];
  const int width = ComputeWideResidue(residue, k, n);
  if (width == 0) return FastVerdict::NotApplicable;
  return VerdictOf(residue, width, residueLow);
}

void WideResidueIsTwoGroup(const uint64_t* k, int count, int32_t n, FastVerdict* verdicts,
                           uint64_t* residueLow) {
  // Two rows at a time on the pair kernels where both have one and share
  // width and shift, as nearly every pair of neighbouring k does.
  for (int g = 0; g < count;) {
    WideRow rows[2];
    if (g + 1 < count && BuildRow(rows[0], k[g], n) && BuildRow(rows[1], k[g + 1], n) &&
        rows[0].width == rows[1].width && rows[0].mod.limbShift == rows[1].mod.limbShift &&
        KernelOf(kWidePairResidue, rows[0]) != nullptr) {
      uint64_t out[2][kWideMaxLimbs];
      KernelOf(kWidePairResidue, rows[0])(out, rows, n);
      for (int r = 0; r < 2; ++r) {
        verdicts[g + r] = VerdictOf(out[r], rows[r].width,
                                    residueLow != nullptr ? residueLow + g + r : nullptr);
      }
      g += 2;
    } else {
      verdicts[g] = WideResidueIsTwo(k[g], n, residueLow != nullptr ? residueLow + g : nullptr);
      g += 1;
    }
  }
}
