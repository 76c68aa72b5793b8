// SPDX-License-Identifier: GPL-3.0-or-later
// The wide fast path: q = k*2^n - (k - 1) for n from 128 on, in the fewest
// limbs that keep q below R/4, 2^32*R mod q as the start (one GMP division),
// then n - 5 special-form squarings and one reduction out of Montgomery form;
// in groups, two candidates side by side up to kWidePairMaxLimbs limbs.  The
// IFMA level's groups go through the radix-2^52 lanes of wide_ifma.h instead.
#include "wide_path.h"

#include "wide_ifma.h"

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

namespace {

// The group form on the scalar kernels.
void ScalarResidueIsTwoGroup(const uint64_t* k, int count, int32_t n, FastVerdict* verdicts,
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

}  // namespace

#if defined(__AVX512IFMA__)
// ---- the IFMA level: eight candidates a register, up to six registers ----

namespace {

using wideifma::IfmaModulus;
using wideifma::IfmaRegistersAt;
using wideifma::kIfmaMaxLimbs;
using wideifma::kIfmaMaxRegisters;
using wideifma::kIfmaMinLimbs;
using wideifma::kMask52;
using widedetail::WideProduct;

// One candidate of an IFMA group: k, its width in 52-bit limbs (the fewest,
// at least three, that keep q below R/4) and the 64-bit limbs that hold its
// residue.
struct IfmaRow {
  uint64_t k;
  int limbs;
  int width;
};

bool BuildIfmaRow(IfmaRow& row, uint64_t k, int32_t n) {
  if (n < kWideMinN || n > kWideMaxN || k == 0 || (k & 1) != 0) return false;
  // q = k*2^n - (k - 1) has the bits of k*2^n, one fewer for k a power of two.
  const int bits = n + 64 - __builtin_clzll(k) - ((k & (k - 1)) == 0 ? 1 : 0);
  const int limbs = (bits + 2 + 51) / 52;
  row.k = k;
  row.limbs = limbs < kIfmaMinLimbs ? kIfmaMinLimbs : limbs;
  row.width = (52 * row.limbs + 63) / 64;
  return row.limbs <= kIfmaMaxLimbs;
}

// The L limbs of 52 bits of a number of `count` 64-bit limbs (which must fit).
void LimbsTo52(uint64_t out[], int limbs, const uint64_t in[], int count) {
  for (int i = 0; i < limbs; ++i) {
    const int word = 52 * i / 64, shift = 52 * i % 64;
    uint64_t v = word < count ? in[word] >> shift : 0;
    if (shift > 12 && word + 1 < count) v |= in[word + 1] << (64 - shift);
    out[i] = v & kMask52;
  }
}

// The `count` 64-bit limbs of a number of L limbs of 52 bits (which must fit).
void LimbsFrom52(uint64_t out[], int count, const uint64_t in[], int limbs) {
  for (int w = 0; w < count; ++w) out[w] = 0;
  for (int i = 0; i < limbs; ++i) {
    const int word = 52 * i / 64, shift = 52 * i % 64;
    if (word < count) out[word] |= in[i] << shift;
    if (shift > 12 && word + 1 < count) out[word + 1] |= in[i] >> (64 - shift);
  }
}

// 2^32*R mod q, lazily (below 2q), in L limbs of 52 bits, R = 2^(52L),
// without a division by q: 2^(32 + 52L) = 2^e*2^n with e <= 149, and
// 2^e = A*k + r; as k*2^n = k - 1 (mod q), the value is A*(k - 1) + r*2^n,
// below 2^e + (k - 1)*2^n < 2q (2^e < 2^n < q, as 52L <= n + 117).
void IfmaStartValue(uint64_t out[], int limbs, uint64_t k, int32_t n) {
  const int e = 32 + 52 * limbs - n;
  uint64_t y[3] = {};
  y[e / 64] = uint64_t{1} << (e % 64);
  uint64_t quotient[3] = {}, rest = 0;
  for (int w = e / 64; w >= 0; --w) {
    __asm__("divq %[k]" : "=a"(quotient[w]), "=d"(rest) : "a"(y[w]), "d"(rest), [k] "r"(k) : "cc");
  }
  uint64_t value[kWideMaxLimbs + 1] = {};
  uint64_t carry = 0;
  for (int w = 0; w < 3; ++w) {
    const WideProduct p = static_cast<WideProduct>(quotient[w]) * (k - 1) + carry;
    value[w] = static_cast<uint64_t>(p);
    carry = static_cast<uint64_t>(p >> 64);
  }
  value[3] = carry;
  // + r*2^n, r < k: two words from n on, and the carry up.
  const int word = n / 64, shift = n % 64;
  const uint64_t part[2] = {rest << shift, shift == 0 ? 0 : rest >> (64 - shift)};
  uint64_t up = 0;
  for (int w = word; w <= kWideMaxLimbs; ++w) {
    const uint64_t add = w - word < 2 ? part[w - word] : 0;
    const WideProduct sum = static_cast<WideProduct>(value[w]) + add + up;
    value[w] = static_cast<uint64_t>(sum);
    up = static_cast<uint64_t>(sum >> 64);
    if (w - word >= 1 && up == 0) break;
  }
  LimbsTo52(out, limbs, value, kWideMaxLimbs + 1);
}

// The n - 5 squarings from x and the step out of Montgomery form, through
// y; returns the array that holds the result.  Up to kIfmaInlineMaxLimbs
// limbs the squarings are inlined in the loop, where a call each was 3 to 5 %
// of a candidate (n = 128 to 250); wider the call is lost in the squaring.
constexpr int kIfmaInlineMaxLimbs = 6;

template <int L, int D, int G, bool kSmallK>
__attribute__((noinline)) const uint64_t (*IfmaChain(uint64_t x[][G][8], uint64_t y[][G][8], const IfmaModulus<G>& mod,
                           int32_t n))[G][8] {
  uint64_t(*from)[G][8] = x;
  uint64_t(*to)[G][8] = y;
  for (int32_t i = 5; i < n; ++i) {
    if constexpr (L <= kIfmaInlineMaxLimbs) {
      wideifma::IfmaMontColumnsInline<L, D, G, true, kSmallK>(to, from, mod);
    } else {
      wideifma::IfmaMontColumns<L, D, G, true, kSmallK>(to, from, mod);
    }
    uint64_t(*swap)[G][8] = from;
    from = to;
    to = swap;
  }
  wideifma::IfmaMontColumns<L, D, G, false, kSmallK>(to, from, mod);
  return to;
}

// 2^(2^n) mod q, fully reduced, in the row's 64-bit width, for count <= 8G
// rows of L limbs: the lanes past count repeat the first row.
template <int L, int D, int G>
void IfmaResidueOf(uint64_t residue[][kWideMaxLimbs], const IfmaRow* const rows[], int count,
                   int32_t n) {
  alignas(64) uint64_t x[L][G][8], y[L][G][8];
  IfmaModulus<G> mod;
  for (int lane = 0; lane < 8 * G; ++lane) {
    const IfmaRow& row = *rows[lane < count ? lane : 0];
    const int g = lane / 8, e = lane % 8;
    wideifma::IfmaSetLane(mod, g, e, row.k, n);
    uint64_t start52[L];
    IfmaStartValue(start52, L, row.k, n);
    for (int i = 0; i < L; ++i) x[i][g][e] = start52[i];
  }
  bool smallK = true;
  for (int lane = 0; lane < count; ++lane) smallK = smallK && rows[lane]->k - 1 <= kMask52;
  const uint64_t(*result)[G][8] =
      smallK ? IfmaChain<L, D, G, true>(x, y, mod, n) : IfmaChain<L, D, G, false>(x, y, mod, n);
  for (int lane = 0; lane < count; ++lane) {
    const IfmaRow& row = *rows[lane];
    uint64_t limbs52[L];
    for (int i = 0; i < L; ++i) limbs52[i] = result[i][lane / 8][lane % 8];
    // The result is at most q, and q only for a value 0 mod q, which no
    // power of two is (q is odd): it is fully reduced.
    LimbsFrom52(residue[lane], row.width, limbs52, L);
  }
}

using IfmaResidueFn = void (*)(uint64_t[][kWideMaxLimbs], const IfmaRow* const[], int, int32_t);

// The kernels by width L, by D = L - n/52 (1 to 3) and by the registers G.
constexpr int kIfmaOffsets = 3;

// Under the sanitizers every slot takes the kernels of all the registers its
// width has, padded: the kernels of fewer compiled there for several minutes
// more.  Slots of more registers than the width has stay empty.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kIfmaEveryRegisterCount = false;
#else
constexpr bool kIfmaEveryRegisterCount = true;
#endif

template <int Slot>
constexpr IfmaResidueFn IfmaResidueOfSlot() {
  constexpr int D = Slot / kIfmaMaxRegisters % kIfmaOffsets + 1,
                L = Slot / (kIfmaMaxRegisters * kIfmaOffsets) + kIfmaMinLimbs,
                wanted = Slot % kIfmaMaxRegisters + 1,
                G = kIfmaEveryRegisterCount ? wanted : IfmaRegistersAt(L);
  if constexpr (L - D >= 2 && wanted <= IfmaRegistersAt(L)) {
    return &IfmaResidueOf<L, D, G>;
  } else {
    return nullptr;
  }
}

template <int... Slot>
constexpr auto MakeIfmaTable(std::integer_sequence<int, Slot...>) {
  return std::array<IfmaResidueFn, sizeof...(Slot)>{IfmaResidueOfSlot<Slot>()...};
}

constexpr auto kIfmaResidue = MakeIfmaTable(
    std::make_integer_sequence<int, (kIfmaMaxLimbs - kIfmaMinLimbs + 1) * kIfmaOffsets *
                                        kIfmaMaxRegisters>());

// The kernel for `registers` registers of rows of L limbs at n, or null.
IfmaResidueFn IfmaKernelOf(int limbs, int32_t n, int registers) {
  const int offset = limbs - n / 52;
  if (offset < 1 || offset > kIfmaOffsets) return nullptr;
  return kIfmaResidue[((limbs - kIfmaMinLimbs) * kIfmaOffsets + offset - 1) * kIfmaMaxRegisters +
                      registers - 1];
}

// Fewer rows of one width than this go to the scalar kernels: eight lanes of
// one register wait on the multiplier's latency, and measured at n = 150 four
// rows took 1.4 us each there against 1.0 us on the scalar pairs, eight 0.75
// against 1.36 (at n = 1279 the lanes win from three rows on).
constexpr int kIfmaMinRows = 5;

// Whether the IFMA kernels beat the scalar ones at n: everywhere in the wide
// range for full groups (bench_wide's BM_WideLevelsSweep, every 16th n from
// 128 to 1600, k from 10^6 and from 2^62: the AVX2 level took 3.0 to 11.5
// times as long).
bool IfmaPays(int32_t n) { return n >= kWideMinN && n <= kWideMaxN; }

// The group form on the IFMA kernels: the rows split by width in 52-bit
// limbs, each width's rows in lanes of as few registers as hold them.
void IfmaResidueIsTwoGroup(const uint64_t* k, int count, int32_t n, FastVerdict* verdicts,
                           uint64_t* residueLow) {
  IfmaRow rows[kFastGroupSize];
  bool pending[kFastGroupSize];
  for (int g = 0; g < count; ++g) {
    pending[g] = BuildIfmaRow(rows[g], k[g], n) && IfmaKernelOf(rows[g].limbs, n, 1) != nullptr;
    // NotApplicable, or too wide for the lanes: the scalar kernels say.
    if (!pending[g]) {
      verdicts[g] = WideResidueIsTwo(k[g], n, residueLow != nullptr ? residueLow + g : nullptr);
    }
  }
  for (int first = 0; first < count; ++first) {
    if (!pending[first]) continue;
    // Every row of this width, in as few chunks of at most eight rows a
    // register the width has as hold them, evenly filled.
    const int limbs = rows[first].limbs;
    int index[kFastGroupSize];
    int used = 0;
    for (int g = first; g < count; ++g) {
      if (pending[g] && rows[g].limbs == limbs) {
        index[used++] = g;
        pending[g] = false;
      }
    }
    if (used < kIfmaMinRows) {
      uint64_t ks[kFastGroupSize], low[kFastGroupSize];
      FastVerdict v[kFastGroupSize];
      for (int r = 0; r < used; ++r) ks[r] = k[index[r]];
      ScalarResidueIsTwoGroup(ks, used, n, v, low);
      for (int r = 0; r < used; ++r) {
        verdicts[index[r]] = v[r];
        if (residueLow != nullptr) residueLow[index[r]] = low[r];
      }
      continue;
    }
    constexpr int kChunkRows = 8 * kIfmaMaxRegisters;
    const int chunkRows = 8 * IfmaRegistersAt(limbs);
    const int chunks = (used + chunkRows - 1) / chunkRows;
    for (int c = 0, done = 0; c < chunks; ++c) {
      const int rowsHere = (used - done) / (chunks - c) + ((used - done) % (chunks - c) != 0);
      const IfmaRow* lanes[kChunkRows];
      for (int r = 0; r < rowsHere; ++r) lanes[r] = &rows[index[done + r]];
      uint64_t out[kChunkRows][kWideMaxLimbs];
      IfmaKernelOf(limbs, n, (rowsHere + 7) / 8)(out, lanes, rowsHere, n);
      for (int r = 0; r < rowsHere; ++r) {
        const int g = index[done + r];
        verdicts[g] = VerdictOf(out[r], rows[g].width,
                                residueLow != nullptr ? residueLow + g : nullptr);
      }
      done += rowsHere;
    }
  }
}

}  // namespace
#endif  // __AVX512IFMA__

void WideResidueIsTwoGroup(const uint64_t* k, int count, int32_t n, FastVerdict* verdicts,
                           uint64_t* residueLow) {
#if defined(__AVX512IFMA__)
  if (IfmaPays(n)) {
    IfmaResidueIsTwoGroup(k, count, n, verdicts, residueLow);
    return;
  }
#endif
  ScalarResidueIsTwoGroup(k, count, n, verdicts, residueLow);
}
