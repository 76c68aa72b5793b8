// SPDX-License-Identifier: GPL-3.0-or-later
// The wide IFMA kernels against their floor: the throughput of vpmadd52luq on
// this core (sixteen independent 512-bit chains), each kernel's squaring of
// the registers of eight candidates a call takes (ns per candidate and
// squaring), and
// whole candidates through the IFMA level, each as a multiple of the floor:
// its IFMA instructions at the throughput measured beside it.  Compiled as the IFMA
// level is; on a processor without it the program says so and stops.
#include "dispatch.h"
#include "wide_ifma.h"
#include "wide_path.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#if defined(__AVX512IFMA__)

namespace {

using wideifma::IfmaModulus;
using wideifma::IfmaMontColumns;
using wideifma::IfmaPerSquaring;
using wideifma::IfmaRegistersAt;
using wideifma::kMask52;

// One round of sixteen independent vpmadd52luq chains, four deep.
inline void IfmaPeakRound() {
#define VANTREL_IFMA_STEP(n) "vpmadd52luq %%zmm30, %%zmm31, %%zmm" #n "\n\t"
#define VANTREL_IFMA_ROUND                                                                   \
  VANTREL_IFMA_STEP(0) VANTREL_IFMA_STEP(1) VANTREL_IFMA_STEP(2) VANTREL_IFMA_STEP(3)        \
  VANTREL_IFMA_STEP(4) VANTREL_IFMA_STEP(5) VANTREL_IFMA_STEP(6) VANTREL_IFMA_STEP(7)        \
  VANTREL_IFMA_STEP(8) VANTREL_IFMA_STEP(9) VANTREL_IFMA_STEP(10) VANTREL_IFMA_STEP(11)      \
  VANTREL_IFMA_STEP(12) VANTREL_IFMA_STEP(13) VANTREL_IFMA_STEP(14) VANTREL_IFMA_STEP(15)
  __asm__ volatile(VANTREL_IFMA_ROUND VANTREL_IFMA_ROUND VANTREL_IFMA_ROUND VANTREL_IFMA_ROUND ::
                       : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                         "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#undef VANTREL_IFMA_ROUND
#undef VANTREL_IFMA_STEP
}
constexpr int kPeakPerRound = 64;

// ns per vpmadd52luq at full throughput, the best of a few short runs,
// measured once for the floors below.
double IfmaPeakNs() {
  static const double peak = [] {
    double best = 1e9;
    for (int run = 0; run < 40; ++run) {
      constexpr long kRounds = 200000;
      const auto start = std::chrono::steady_clock::now();
      for (long i = 0; i < kRounds; ++i) IfmaPeakRound();
      const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
      const double ns = took.count() / (kRounds * kPeakPerRound);
      best = ns < best ? ns : best;
    }
    return best;
  }();
  return peak;
}

// A short run of the peak loop, timed: the benchmarks below run one beside
// each measurement and take the floor from it, as the core's clock and
// whatever shares it change from second to second on a loaded machine.
constexpr int kPeakRoundsBeside = 64;

double TimePeakBeside() {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPeakRoundsBeside; ++i) IfmaPeakRound();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_IfmaPeak(benchmark::State& state) {
  for (auto _ : state) IfmaPeakRound();
  state.counters["per_ifma"] = benchmark::Counter(
      kPeakPerRound, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IfmaPeak);

constexpr uint64_t kBenchK = 1000000;  // the k of bench_wide's groups, 20 bits

// The kernel of L limbs with the top of q D limbs above a = n/52 on G
// registers: ns per candidate and squaring, and the multiple of its floor.
template <int L, int D, int G = IfmaRegistersAt(L), bool kSeparate = false>
void BM_IfmaSqr(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  if (L - n / 52 != D) {
    state.SkipWithError("n does not give this kernel");
    return;
  }
  IfmaModulus<G> mod;
  alignas(64) uint64_t x[L][G][8], y[L][G][8];
  for (int lane = 0; lane < 8 * G; ++lane) {
    const uint64_t k = kBenchK + 8 * lane;
    wideifma::IfmaSetLane(mod, lane / 8, lane % 8, k, n);
    // Any value below q: all ones but in the top limb.
    for (int i = 0; i < L; ++i) x[i][lane / 8][lane % 8] = i + 1 < L ? kMask52 - i : 1;
  }
  constexpr int kChain = 16;
  double kernelNs = 0, peakNs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChain; i += 2) {
      if constexpr (kSeparate) {
        wideifma::IfmaSqrThenReduce<L, D, G, true>(y, x, mod);
        wideifma::IfmaSqrThenReduce<L, D, G, true>(x, y, mod);
      } else {
        IfmaMontColumns<L, D, G, true, true>(y, x, mod);
        IfmaMontColumns<L, D, G, true, true>(x, y, mod);
      }
    }
    benchmark::DoNotOptimize(x);
    kernelNs +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    peakNs += TimePeakBeside();
  }
  const double iterations = static_cast<double>(state.iterations());
  const double perSqr = kernelNs / (iterations * kChain * 8 * G);
  const double peak = peakNs / (iterations * kPeakRoundsBeside * kPeakPerRound);
  const double floorNs = IfmaPerSquaring(L, D, true) * peak / 8;
  state.counters["per_sqr_ns"] = perSqr;
  state.counters["ifma_per_sqr"] = IfmaPerSquaring(L, D, true);
  state.counters["floor_ns"] = floorNs;
  state.counters["x_floor"] = perSqr / floorNs;
}
// k = 10^6: n = 128 gives 3 limbs, 150 and 180 4 (the top of q two and one
// limbs above n/52), 200 5, 250 6, 521 11, 607 13, 1279 26, 1600 32.  At 3 and 4 limbs, three registers too: the kernels of
// a group split by width, and what six gain on them.
BENCHMARK_TEMPLATE(BM_IfmaSqr, 3, 1)->Arg(128);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 3, 1, 3)->Arg(128);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 4, 2)->Arg(150);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 4, 2, 3)->Arg(150);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 4, 1)->Arg(180);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 5, 2)->Arg(200);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 6, 2)->Arg(250);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 11, 1)->Arg(521);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 13, 2)->Arg(607);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 26, 2)->Arg(1279);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 32, 2)->Arg(1600);
// The whole product first, then the reduction.
BENCHMARK_TEMPLATE(BM_IfmaSqr, 5, 2, 3, true)->Arg(200);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 13, 2, 3, true)->Arg(607);
BENCHMARK_TEMPLATE(BM_IfmaSqr, 26, 2, 3, true)->Arg(1279);

// Whole candidates on the IFMA level, a full group of neighbouring k as the
// pass hands them over: ns per candidate, and the multiple of the floor of
// its n - 5 squarings.
void BM_IfmaCandidates(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  if (!ForceFastPathKernelsForTesting("avx512ifma")) {
    state.SkipWithError("this processor lacks the IFMA level");
    return;
  }
  uint64_t k[kFastGroupSize];
  for (int g = 0; g < kFastGroupSize; ++g) k[g] = kBenchK + 8 * g;
  double candidatesNs = 0, peakNs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    FastVerdict verdicts[kFastGroupSize];
    uint64_t low[kFastGroupSize];
    WideResidueIsTwoGroup(k, kFastGroupSize, n, verdicts, low);
    benchmark::DoNotOptimize(low);
    candidatesNs +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    peakNs += TimePeakBeside();
  }
  ForceFastPathKernelsForTesting(nullptr);
  // The width and offset of these k at n, as the IFMA level picks them.
  const int bits = n + 64 - __builtin_clzll(kBenchK);
  int limbs = (bits + 2 + 51) / 52;
  limbs = limbs < 3 ? 3 : limbs;
  const int offset = limbs - n / 52;
  const double iterations = static_cast<double>(state.iterations());
  const double perCandidate = candidatesNs / (iterations * kFastGroupSize);
  const double peak = peakNs / (iterations * kPeakRoundsBeside * kPeakPerRound);
  const double floorNs = double(n - 5) * IfmaPerSquaring(limbs, offset, true) * peak / 8;
  state.counters["per_candidate_ns"] = perCandidate;
  state.counters["floor_ns"] = floorNs;
  state.counters["x_floor"] = perCandidate / floorNs;
  state.counters["limbs"] = limbs;
}
BENCHMARK(BM_IfmaCandidates)
    ->Arg(128)->Arg(150)->Arg(180)->Arg(200)->Arg(250)->Arg(300)->Arg(521)->Arg(607)->Arg(800)->Arg(1000)
    ->Arg(1279)->Arg(1600);

}  // namespace

int main(int argc, char** argv) {
  if (!__builtin_cpu_supports("avx512ifma")) {
    std::printf("this processor lacks AVX-512 IFMA: nothing to measure\n");
    return 0;
  }
  std::printf("vpmadd52luq: %.4f ns per instruction at full throughput\n", IfmaPeakNs());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#else

int main() {
  std::printf("built without AVX-512 IFMA: nothing to measure\n");
  return 0;
}

#endif
