// SPDX-License-Identifier: GPL-3.0-or-later
// Speed of the AVX-512 IFMA lanes against their floor: the throughput of
// vpmadd52luq on this core (independent chains), each lane kernel per
// candidate and squaring with its count of IFMA instructions, and whole
// groups of the fast path on the IFMA level against the AVX2 level.
#include "dispatch.h"
#include "fast_path.h"
#include "montgomery_ifma.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>

namespace {

constexpr int kChains = 16;  // independent accumulators, more than the latency needs

// Nanoseconds per vpmadd52luq with kChains independent chains, measured once.
// Written in assembly: the compiler would keep the accumulators in memory
// around anything that stops it folding them.
__attribute__((noinline)) double MeasureMaddNanoseconds(int64_t rounds) {
  const int64_t total = rounds;
  const auto start = std::chrono::steady_clock::now();
  __asm__ volatile(
      "vpxorq %%zmm16, %%zmm16, %%zmm16\n\t"
      "vpternlogq $0xff, %%zmm0, %%zmm0, %%zmm0\n\t"
      "vpsrlq $12, %%zmm0, %%zmm0\n\t"
      "vmovdqa64 %%zmm0, %%zmm1\n\t"
      "1:\n\t"
      ".irp r, 16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n\t"
      "vpmadd52luq %%zmm0, %%zmm1, %%zmm\\r\n\t"
      ".endr\n\t"
      "decq %[rounds]\n\t"
      "jnz 1b"
      : [rounds] "+r"(rounds)
      :
      : "xmm0", "xmm1", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",
        "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "cc");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds * 1e9 / (static_cast<double>(total) * kChains);
}

double MaddNanoseconds() {
  // The best of a few tries: the floor is what the core can do.
  static const double ns = [] {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      const double t = MeasureMaddNanoseconds(2000000);
      best = t < best ? t : best;
    }
    return best;
  }();
  return ns;
}

void BM_Madd52Throughput(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MeasureMaddNanoseconds(100000));
  state.counters["ns_per_madd"] = MaddNanoseconds();
}
BENCHMARK(BM_Madd52Throughput);

// IFMA instructions per squaring of one register of eight candidates: the
// square's L(L+1) and the reduction's 2L^2 (IfmaSqr in montgomery_ifma.h).
constexpr int MaddsPerSquaring(int L) { return 3 * L * L + L; }

constexpr int kSquarings = 64;

// One squaring chain of G registers of L-limb lanes, ns per candidate and
// squaring, and that as a multiple of its floor.
template <int L, int G>
void BM_IfmaSqr(benchmark::State& state) {
  std::mt19937_64 random(L * 10 + G);
  __m512i x[G][L], q[G][L], m[G];
  for (int g = 0; g < G; ++g) {
    alignas(64) uint64_t qs[L][kIfmaLanes], xs[L][kIfmaLanes], ms[kIfmaLanes];
    for (int lane = 0; lane < kIfmaLanes; ++lane) {
      // q odd with its top limb small enough that 4q < R; x below q.
      for (int i = 0; i < L; ++i) {
        qs[i][lane] = random() & kIfmaMask;
        xs[i][lane] = random() & kIfmaMask;
      }
      qs[0][lane] |= 1;
      qs[L - 1][lane] >>= 3;
      xs[L - 1][lane] = qs[L - 1][lane] >> 1;
      ms[lane] = MontInverse64(qs[0][lane]) & kIfmaMask;
    }
    for (int i = 0; i < L; ++i) {
      q[g][i] = _mm512_load_si512(qs[i]);
      x[g][i] = _mm512_load_si512(xs[i]);
    }
    m[g] = _mm512_load_si512(ms);
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kSquarings; ++i) IfmaSqr<L, G>(x, q, m);
    benchmark::DoNotOptimize(x);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double candidates = static_cast<double>(G) * kIfmaLanes * kSquarings;
  state.counters["per_item"] = benchmark::Counter(
      candidates, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // The floor: the kernel's IFMA instructions at the measured throughput.
  const double floorNs = MaddsPerSquaring(L) * MaddNanoseconds() / kIfmaLanes;
  const double ns = seconds * 1e9 / (candidates * static_cast<double>(state.iterations()));
  state.counters["madds"] = MaddsPerSquaring(L);
  state.counters["floor_ns"] = floorNs;
  state.counters["x_floor"] = ns / floorNs;
}
BENCHMARK(BM_IfmaSqr<1, 6>);
BENCHMARK(BM_IfmaSqr<2, 4>);
BENCHMARK(BM_IfmaSqr<2, 6>);
BENCHMARK(BM_IfmaSqr<2, 3>);
BENCHMARK(BM_IfmaSqr<3, 2>);
BENCHMARK(BM_IfmaSqr<3, 3>);
BENCHMARK(BM_IfmaSqr<3, 4>);
BENCHMARK(BM_IfmaSqr<4, 2>);
BENCHMARK(BM_IfmaSqr<4, 3>);
BENCHMARK(BM_IfmaSqr<3, 6>);
BENCHMARK(BM_IfmaSqr<4, 4>);
BENCHMARK(BM_IfmaSqr<4, 6>);

// Whole calls of the group path on one level: ns per candidate at n, for k of
// `bits` bits (the widths the programs' benchmark ranges use).
void BM_GroupOnLevel(benchmark::State& state, const char* level) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const int bits = static_cast<int>(state.range(1));
  if (!ForceFastPathKernelsForTesting(level)) {
    state.SkipWithError("level not available here");
    return;
  }
  uint64_t k[kFastGroupSize];
  for (int g = 0; g < kFastGroupSize; ++g) k[g] = (uint64_t{1} << (bits - 1)) + 8 * g;
  FastVerdict verdicts[kFastGroupSize];
  uint64_t low[kFastGroupSize];
  for (auto _ : state) {
    FastResidueIsTwoGroup(k, kFastGroupSize, n, verdicts, low);
    benchmark::DoNotOptimize(low);
    for (uint64_t& value : k) value += 8 * kFastGroupSize;
  }
  ForceFastPathKernelsForTesting(nullptr);
  state.counters["per_item"] = benchmark::Counter(
      kFastGroupSize, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// n and k's bits as the programs' benchmark ranges (bench/compare.sh) have them.
#define GROUP_CASES Args({13, 31})->Args({31, 31})->Args({61, 30})->Args({89, 29})->Args({107, 29})->Args({127, 28})
// And the widest q of each exponent, k near the largest accepted: every
// narrow lane width against the AVX2 level's kernels.
#define WIDEST_CASES Args({5, 63})->Args({20, 63})->Args({40, 63})->Args({64, 63})->Args({80, 63})->Args({100, 63})->Args({126, 63})->Args({127, 63})
BENCHMARK_CAPTURE(BM_GroupOnLevel, avx512ifma, "avx512ifma")->GROUP_CASES->WIDEST_CASES;
BENCHMARK_CAPTURE(BM_GroupOnLevel, avx2, "avx2")->GROUP_CASES->WIDEST_CASES;

}  // namespace

BENCHMARK_MAIN();
