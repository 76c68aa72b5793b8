// The wide fast path: q = k*2^n - (k - 1) for n from 128 on, in the fewest
// limbs that keep q below R/4, 2^32*R mod q as the start (one GMP division),
// then n - 5 special-form squarings and one reduction out of Montgomery form.
#include "wide_path.h"

#include "montgomery.h"

#include <gmp.h>

#include <cstdint>
#include <array>
#include <utility>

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
  mod.mPrime = MontInverse64(q[0]);
  mod.limbShift = a;
  return width;
}

namespace {

template <int W, int A>
void ComputeWideResidueOf(uint64_t residue[], const uint64_t q[], const WideModulus& modIn,
                          int32_t n) {
  // 2^32*R mod q: R*2^32 is W + 1 limbs with only its top limb set; the
  // divisor must not have a zero top limb.
  mp_limb_t start[W + 1] = {};
  start[W] = mp_limb_t{1} << 32;
  const mp_size_t dLen = q[W - 1] != 0 ? W : W - 1;
  mp_limb_t quotient[3];
  mp_limb_t remainder[W] = {};
  mpn_tdiv_qr(quotient, remainder, 0, start, W + 1, reinterpret_cast<const mp_limb_t*>(q), dLen);
  const WideModulus mod = modIn;
  uint64_t x[W];
  for (int i = 0; i < W; ++i) x[i] = remainder[i];
  for (int32_t i = 5; i < n; ++i) WideSqr<W, A>(x, mod);
  WideRedc<W, A>(x, mod);
  // The result is at most q; q itself stands for 0.
  bool isQ = true;
  for (int i = 0; i < W; ++i) isQ = isQ && x[i] == q[i];
  for (int i = 0; i < W; ++i) residue[i] = isQ ? 0 : x[i];
}

using WideResidueFn = void (*)(uint64_t[], const uint64_t[], const WideModulus&, int32_t);

// The kernels by width W and by D = W - a: the top of q lies one to three
// limbs above a = n / 64 (see BuildWideModulus).  Slots that no n reaches
// stay empty.
constexpr int kWideOffsets = 3;
constexpr int kWideMaxShift = kWideMaxN / 64;

template <int Slot>
constexpr WideResidueFn WideResidueOfSlot() {
  constexpr int W = Slot / kWideOffsets + 3, A = W - (Slot % kWideOffsets + 1);
  if constexpr (A >= 2 && A <= kWideMaxShift) {
    return &ComputeWideResidueOf<W, A>;
  } else {
    return nullptr;
  }
}

template <int... Slot>
constexpr auto MakeWideTable(std::integer_sequence<int, Slot...>) {
  return std::array<WideResidueFn, sizeof...(Slot)>{WideResidueOfSlot<Slot>()...};
}

constexpr auto kWideResidue =
    MakeWideTable(std::make_integer_sequence<int, (kWideMaxLimbs - 2) * kWideOffsets>());

}  // namespace

int ComputeWideResidue(uint64_t residue[kWideMaxLimbs], uint64_t k, int32_t n) {
  uint64_t q[kWideMaxLimbs];
  WideModulus mod;
  const int width = BuildWideModulus(q, mod, k, n);
  if (width == 0) return 0;
  const int offset = width - mod.limbShift;
  const WideResidueFn kernel =
      offset >= 1 && offset <= kWideOffsets ? kWideResidue[(width - 3) * kWideOffsets + offset - 1]
                                            : nullptr;
  if (kernel == nullptr) return 0;  // cannot happen for q built as above
  kernel(residue, q, mod, n);
  return width;
}

FastVerdict WideResidueIsTwo(uint64_t k, int32_t n, uint64_t* residueLow) {
  uint64_t residue[kWideMaxLimbs];
  const int width = ComputeWideResidue(residue, k, n);
  if (width == 0) return FastVerdict::NotApplicable;
  if (residueLow != nullptr) *residueLow = residue[0];
  bool two = residue[0] == 2;
  for (int i = 1; i < width; ++i) two = two && residue[i] == 0;
  return two ? FastVerdict::PossibleDivisor : FastVerdict::NotDivisor;
}

void WideResidueIsTwoGroup(const uint64_t* k, int count, int32_t n, FastVerdict* verdicts,
                           uint64_t* residueLow) {
  for (int g = 0; g < count; ++g) {
    verdicts[g] = WideResidueIsTwo(k[g], n, residueLow != nullptr ? residueLow + g : nullptr);
  }
}
