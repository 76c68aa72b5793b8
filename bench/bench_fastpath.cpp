// SPDX-License-Identifier: GPL-3.0-or-later
// Speed of the Montgomery squarings (dependent chains, ns per squaring; the
// group kernels in ns per squaring per candidate) and of one candidate
// through FastResidueIsTwo, FastResidueIsTwoGroup and plain GMP mpz_powm.
#include "montgomery.h"
#include "montgomery_one_limb.h"

#include <benchmark/benchmark.h>
#include <gmp.h>

#include <cstdint>
#include <cstring>

namespace {

// Times chains in which every squaring takes the previous result as its input, then whole residue
// tests on a fixed list of candidates. The squaring benchmarks set up odd moduli, their Montgomery
// inverses and starting values before the timed loop, so only the kernel calls and some register
// copies are measured. The group and lane templates take the kernel or its widths at compile time
// and the top limb at run time, and small wrappers fix both for registration. The candidate
// benchmarks draw their k from CandidateK and take n from the registered argument, so their rows
// can be compared at equal n. Results go through ReportPerItem, whose item count must match the
// work done in one iteration.
constexpr int kChain = 64;  // squarings per benchmark iteration

// Reports the time per item from a fixed number of items per iteration.
void ReportPerItem(benchmark::State& state, double items) {
  // The rate flag multiplies items by the iteration count and divides by the elapsed time; kInvert
  // turns items per second into seconds per item. With 64 items and 128 ns per iteration it
  // reports 2 ns.
  state.counters["per_item"] = benchmark::Counter(
      items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MontSqr1(benchmark::State& state) {
  const uint64_t q = 0xfc6ef372fe94f82b;  // 64 bits
  const uint64_t mPrime = MontInverse64(q);
  uint64_t x = 0x0123456789abcdef;
  for (auto _ : state) {
    // Each call needs the previous x, so the squarings cannot overlap and the figure is latency,
    // not throughput.
    for (int i = 0; i < kChain; ++i) x = MontSqr1(x, q, mPrime);
    benchmark::DoNotOptimize(x);
  }
  ReportPerItem(state, kChain);
}
BENCHMARK(BM_MontSqr1);

void BM_MontSqr2Small(benchmark::State& state) {
  // Limbs run from least to most significant: q[0] must be odd for the inverse to exist, and q[1]
  // sets the size.
  const uint64_t q[2] = {0x9e3779b97f4a7c15, 0x3c6ef372fe94f82b};  // < 2^127
  const uint64_t mPrime = MontInverse64(q[0]);
  uint64_t x[2] = {0x0123456789abcdef, 0x1edcba9876543210};
  for (auto _ : state) {
    for (int i = 0; i < kChain; ++i) MontSqr2Small(x, q, mPrime);
    benchmark::DoNotOptimize(x);
  }
  ReportPerItem(state, kChain);
}
BENCHMARK(BM_MontSqr2Small);

void BM_MontSqr2(benchmark::State& state) {
  const uint64_t q[2] = {0x9e3779b97f4a7c15, 0xfc6ef372fe94f82b};  // 128 bits
  const uint64_t mPrime = MontInverse64(q[0]);
  uint64_t x[2] = {0x0123456789abcdef, 0xfedcba9876543210};
  for (auto _ : state) {
    for (int i = 0; i < kChain; ++i) MontSqr2(x, q, mPrime);
    benchmark::DoNotOptimize(x);
  }
  ReportPerItem(state, kChain);
}
BENCHMARK(BM_MontSqr2);

void BM_MontSqr3(benchmark::State& state) {
  const uint64_t q[3] = {0x9e3779b97f4a7c15, 0xfc6ef372fe94f82b,
                         0xa54ff53a5f1d36f1};  // 192 bits
  const uint64_t mPrime = MontInverse64(q[0]);
  uint64_t x[3] = {0x0123456789abcdef, 0xfedcba9876543210, 0x0f1e2d3c4b5a6978};
  for (auto _ : state) {
    for (int i = 0; i < kChain; ++i) MontSqr3(x, q, mPrime);
    benchmark::DoNotOptimize(x);
  }
  ReportPerItem(state, kChain);
}
BENCHMARK(BM_MontSqr3);

// Group squarings: four chains of the sizes above, ns per squaring of one
// candidate.  The rows start from copies, so that x lives in registers.
template <int W, void (*Square)(uint64_t (*)[W], const uint64_t (*)[W], const uint64_t*)>
void BM_Group(benchmark::State& state, uint64_t top) {
  uint64_t q[kMontGroup][W], x[kMontGroup][W], mPrime[kMontGroup];
  for (int g = 0; g < kMontGroup; ++g) {
    // The step is even, so the low limb stays odd for each g while the four moduli differ.
    q[g][0] = 0x9e3779b97f4a7c15 + 0x2468ace0 * static_cast<uint64_t>(g);
    // Only with three limbs is index 1 a middle limb; with two it is the top limb, which the next
    // line sets.
    if (W == 3) q[g][1] = 0xfc6ef372fe94f82b;
    q[g][W - 1] = top - static_cast<uint64_t>(g);
    mPrime[g] = MontInverse64(q[g][0]);
    x[g][0] = 0x0123456789abcdef + static_cast<uint64_t>(g);
    x[g][1] = 0x0edcba9876543210;
    if (W == 2) x[g][1] %= top;  // below q
    if (W == 3) x[g][2] = 0x0f1e2d3c4b5a6978 % top;  // below q
  }
  for (auto _ : state) {
    uint64_t y[kMontGroup][W];
    std::memcpy(y, x, sizeof y);
    for (int i = 0; i < kChain; ++i) Square(y, q, mPrime);
    // Copying back carries the chain into the next iteration and gives DoNotOptimize a result that
    // depends on every squaring. Passing y itself would force it into memory.
    std::memcpy(x, y, sizeof y);
    benchmark::DoNotOptimize(x);
  }
  // One Square call advances kMontGroup candidates, so an iteration counts 64 * 4 = 256 items.
  ReportPerItem(state, kChain * kMontGroup);
}
// The one-limb groups: four chains, per candidate.
template <void (*Square)(uint64_t*, const uint64_t*, const uint64_t*)>
void BM_Group1(benchmark::State& state, uint64_t top) {
  uint64_t q[kMontGroup], x[kMontGroup], mPrime[kMontGroup];
  for (int g = 0; g < kMontGroup; ++g) {
    // Stepping down by an even amount from an odd top keeps q odd and never above the bound noted
    // at the registration.
    q[g] = top - 0x2468ace0 * static_cast<uint64_t>(g);
    mPrime[g] = MontInverse64(q[g]);
    x[g] = (0x0123456789abcdef + static_cast<uint64_t>(g)) % q[g];
  }
  for (auto _ : state) {
    uint64_t y[kMontGroup];
    std::memcpy(y, x, sizeof y);
    for (int i = 0; i < kChain; ++i) Square(y, q, mPrime);
    std::memcpy(x, y, sizeof y);
    benchmark::DoNotOptimize(x);
  }
  ReportPerItem(state, kChain * kMontGroup);
}
void BM_MontSqr1LazyGroup(benchmark::State& state) {
  // The top two bits are clear, so 4q still fits in 64 bits.
  BM_Group1<MontSqr1LazyGroup>(state, 0x3c6ef372fe94f82b);  // < 2^62
}
void BM_MontSqr1Group(benchmark::State& state) {
  BM_Group1<MontSqr1Group>(state, 0xfc6ef372fe94f82b);  // 64 bits
}
BENCHMARK(BM_MontSqr1LazyGroup);
BENCHMARK(BM_MontSqr1Group);

void BM_MontSqr2LazyGroup(benchmark::State& state) {
  BM_Group<2, MontSqr2LazyGroup>(state, 0x3c6ef372fe94f82b);  // < 2^126
}
void BM_MontSqr2LazyNarrowGroup(benchmark::State& state) {
  BM_Group<2, MontSqr2LazyNarrowGroup>(state, 0x3e94f82b);  // < 2^95
}
#if defined(MONT_LANES)
// Two lane groups of four side by side, as the fast path runs them next to
// a scalar group; per candidate.  top: the top limb of the moduli, rows of
// W limbs.
template <int W, int L>
void BM_Lanes(benchmark::State& state, uint64_t top) {
  uint64_t q[2][kMontGroup][W], x[2][kMontGroup][W];
  MontLanes laneQ[2], lanes[2];
  __m256i laneM[2];
  for (int l = 0; l < 2; ++l) {
    uint64_t m[kMontGroup];
    for (int g = 0; g < kMontGroup; ++g) {
      // g + 4 * l runs from 0 to 7, which gives the second lane group moduli of its own.
      q[l][g][0] = 0x9e3779b97f4a7c15 + 0x2468ace0 * static_cast<uint64_t>(g + 4 * l);
      q[l][g][W - 1] = top - static_cast<uint64_t>(g);
      x[l][g][0] = 0x0123456789abcdef + static_cast<uint64_t>(g);
      // A top limb smaller than q's own top limb puts x below q whatever the lower limbs hold.
      x[l][g][W - 1] = 0x0edcba9876543210 % q[l][g][W - 1];
      if (W == 3) q[l][g][1] = x[l][g][1] = 0x5851f42d4c957f2d;
      // An inverse modulo 2^64 stays an inverse modulo any smaller power of two, so masking is
      // enough and no second inversion is needed.
      m[g] = MontInverse64(q[l][g][0]) & kLaneMask;
    }
    // Packing into L-limb lanes happens before the timed loop, so the conversion is not part of
    // the reported time.
    PackLanes<L>(laneQ[l], q[l]);
    PackLanes<L>(lanes[l], x[l]);
    laneM[l] = LanesOf(m[0], m[1], m[2], m[3]);
  }
  for (auto _ : state) {
    MontLanes a = lanes[0], b = lanes[1];
    for (int i = 0; i < kChain; ++i) {
      // The chains a and b do not depend on each other, so the processor can overlap them; within
      // each chain the squarings stay sequential.
      MontSqrLanes<L>(a, laneQ[0], laneM[0]);
      MontSqrLanes<L>(b, laneQ[1], laneM[1]);
    }
    lanes[0] = a;
    lanes[1] = b;
    benchmark::DoNotOptimize(lanes);
  }
  ReportPerItem(state, kChain * 2 * kMontGroup);
}
void BM_MontSqrLanes4(benchmark::State& state) { BM_Lanes<2, 4>(state, 0x3e94f82b); }  // < 2^95
void BM_MontSqrLanes5(benchmark::State& state) {
  BM_Lanes<2, 5>(state, 0x3c6ef372fe94f82b);  // < 2^126
}
// The top limb has 22 bits above two full limbs, so these moduli have 150 bits.
void BM_MontSqrLanes6(benchmark::State& state) { BM_Lanes<3, 6>(state, 0x3e94f8); }  // < 2^152
void BM_MontSqrLanes7(benchmark::State& state) { BM_Lanes<3, 7>(state, 0x3e94f82b); }  // < 2^159
void BM_MontSqrLanes8(benchmark::State& state) {
  BM_Lanes<3, 8>(state, 0x254ff53a5f1d36f1);  // < 2^190
}
#endif
void BM_MontSqr2SmallGroup(benchmark::State& state) {
  BM_Group<2, MontSqr2SmallGroup>(state, 0x7c6ef372fe94f82b);  // < 2^127
}
void BM_MontSqr2Group(benchmark::State& state) {
  BM_Group<2, MontSqr2Group>(state, 0xfc6ef372fe94f82b);  // 128 bits
}
void BM_MontSqr3LazyGroup(benchmark::State& state) {
  BM_Group<3, MontSqr3LazyGroup>(state, 0x254ff53a5f1d36f1);  // < 2^190
}
void BM_MontSqr3LazyNarrowGroup(benchmark::State& state) {
  BM_Group<3, MontSqr3LazyNarrowGroup>(state, 0x254ff53a);  // < 2^159
}
void BM_MontSqr3Group(benchmark::State& state) {
  BM_Group<3, MontSqr3Group>(state, 0xa54ff53a5f1d36f1);  // 192 bits
}
BENCHMARK(BM_MontSqr2LazyGroup);
BENCHMARK(BM_MontSqr2LazyNarrowGroup);
#if defined(MONT_LANES)
BENCHMARK(BM_MontSqrLanes4);
BENCHMARK(BM_MontSqrLanes5);
BENCHMARK(BM_MontSqrLanes6);
BENCHMARK(BM_MontSqrLanes7);
BENCHMARK(BM_MontSqrLanes8);
#endif
BENCHMARK(BM_MontSqr2SmallGroup);
BENCHMARK(BM_MontSqr2Group);
BENCHMARK(BM_MontSqr3LazyGroup);
BENCHMARK(BM_MontSqr3LazyNarrowGroup);
BENCHMARK(BM_MontSqr3Group);

// Candidates k = 2^30 + 8j and 2^30 + 8j + 2, as the candidate pass sees them.
constexpr uint64_t kBase = uint64_t{1} << 30;
constexpr int kCandidates = 240;  // whole groups of kFastGroupSize

// Gives 2^30, 2^30 + 2, 2^30 + 8, 2^30 + 10 and so on. With q = k * (2^n - 1) + 1 and n at least
// 3, k = 0 or 2 mod 8 makes q = 1 or 7 mod 8, so q is always odd.
uint64_t CandidateK(int i) { return kBase + 8 * static_cast<uint64_t>(i / 2) + 2 * (i & 1); }

void BM_FastResidueIsTwo(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < kCandidates; ++i) {
      benchmark::DoNotOptimize(FastResidueIsTwo(CandidateK(i), n));
    }
  }
  ReportPerItem(state, kCandidates);
}
// q has about n + 30 bits: 13 and 31 fit one limb, 61 and 89 need two, and 127 needs three.
BENCHMARK(BM_FastResidueIsTwo)->Arg(13)->Arg(31)->Arg(61)->Arg(89)->Arg(127);

// The same candidates four at a time, as the sieve hands them over.
void BM_FastResidueIsTwoGroup(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  uint64_t ks[kCandidates];
  // Filled before timing, because the group call reads its k from an array.
  for (int i = 0; i < kCandidates; ++i) ks[i] = CandidateK(i);
  FastVerdict verdicts[kFastGroupSize];
  for (auto _ : state) {
    // Every call passes a full group, so kCandidates must stay a multiple of kFastGroupSize or the
    // last call would read past ks.
    for (int i = 0; i < kCandidates; i += kFastGroupSize) {
      FastResidueIsTwoGroup(ks + i, kFastGroupSize, n, verdicts);
      benchmark::DoNotOptimize(verdicts);
    }
  }
  ReportPerItem(state, kCandidates);
}
BENCHMARK(BM_FastResidueIsTwoGroup)->Arg(13)->Arg(31)->Arg(61)->Arg(89)->Arg(107)->Arg(127);

// The starting value 2^32*R mod q alone: mpn_tdiv_qr against the inline
// long division.
template <void (*Build)(uint64_t*, const uint64_t*, int)>
void BM_StartValue(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < kCandidates; ++i) {
      uint64_t q[3], x[3];
      // Building q is timed too, at the same cost for both Build functions, so the difference
      // between their rows is what compares the divisions.
      const int width = BuildCandidateLimbs(q, CandidateK(i), n);
      Build(x, q, width);
      benchmark::DoNotOptimize(x);
    }
  }
  ReportPerItem(state, kCandidates);
}
BENCHMARK(BM_StartValue<BuildStartValue>)->Arg(61)->Arg(89)->Arg(127);
BENCHMARK(BM_StartValue<BuildStartValueNative>)->Arg(61)->Arg(89)->Arg(127);

// The general test: q built as a GMP integer, then 2^(2^n) mod q.
void BM_GmpResidue(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  mpz_t q, twoPowN, exponent, base, residue;
  mpz_inits(q, twoPowN, exponent, base, residue, nullptr);
  mpz_set_ui(base, 2);
  // mpz_inits leaves the value zero, so setting bit n makes it exactly 2^n. The same number serves
  // as exponent and, through twoPowN, as the factor for q.
  mpz_setbit(exponent, n);
  mpz_set(twoPowN, exponent);
  for (auto _ : state) {
    for (int i = 0; i < kCandidates; ++i) {
      mpz_mul_ui(q, twoPowN, CandidateK(i));
      // k * 2^n - (k - 1) equals k * (2^n - 1) + 1, reached with one multiplication and one
      // subtraction.
      mpz_sub_ui(q, q, CandidateK(i) - 1);
      mpz_powm(residue, base, exponent, q);
      // The comparison gives 0 exactly when 2^(2^n) = 2 mod q. As q is odd, this means that q
      // divides 2^(2^n - 1) - 1.
      benchmark::DoNotOptimize(mpz_cmp_ui(residue, 2));
    }
  }
  ReportPerItem(state, kCandidates);
  // The null pointer ends the variable argument list, here as in mpz_inits; without it GMP would
  // read on past the last integer.
  mpz_clears(q, twoPowN, exponent, base, residue, nullptr);
}
BENCHMARK(BM_GmpResidue)->Arg(13)->Arg(31)->Arg(61)->Arg(89)->Arg(107)->Arg(127);

}  // namespace

BENCHMARK_MAIN();
