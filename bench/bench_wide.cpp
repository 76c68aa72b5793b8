// SPDX-License-Identifier: GPL-3.0-or-later
// Speed of the wide special-form squarings (ns per squaring of a dependent
// chain, by width, one row or several side by side) and of candidates beyond
// n = 127 through the fast path, one at a time and in groups, against plain
// GMP mpz_powm.
#include "dispatch.h"
#include "montgomery.h"
#include "wide_path.h"

#include <benchmark/benchmark.h>
#include <gmp.h>

#include <chrono>
#include <cstdint>

namespace {

constexpr int kChain = 16;  // squarings per benchmark iteration

// An n that gives width W and a = W - 2 with a 40-bit k, and that k.
constexpr int32_t ExponentOfWidth(int w) { return 64 * w - 72; }
constexpr uint64_t kBenchK = 0x9e3779b97a;  // even, 40 bits

template <int W>
void BM_WideSqr(benchmark::State& state) {
  uint64_t q[kWideMaxLimbs];
  WideModulus mod;
  const int32_t n = ExponentOfWidth(W);
  if (BuildWideModulus(q, mod, kBenchK, n) != W || mod.limbShift != W - 2) {
    state.SkipWithError("width mismatch");
    return;
  }
  uint64_t x[W];
  for (int i = 0; i < W; ++i) x[i] = q[i] ^ (0x0123456789abcdef * (i + 1));
  x[W - 1] = q[W - 1] >> 1;
  for (auto _ : state) {
    for (int i = 0; i < kChain; ++i) WideSqr<W, W - 2>(x, mod);
    benchmark::DoNotOptimize(x);
  }
  state.counters["per_sqr"] = benchmark::Counter(
      kChain, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// R chains side by side, ns per squaring of one row.
template <int W, int R>
void BM_WideSqrRows(benchmark::State& state) {
  uint64_t q[kWideMaxLimbs];
  WideModulus mod[R];
  uint64_t x[R][W];
  for (int r = 0; r < R; ++r) {
    if (BuildWideModulus(q, mod[r], kBenchK + 8 * r, ExponentOfWidth(W)) != W ||
        mod[r].limbShift != W - 2) {
      state.SkipWithError("width mismatch");
      return;
    }
    for (int i = 0; i < W; ++i) x[r][i] = q[i] ^ (0x0123456789abcdef * (i + r + 1));
    x[r][W - 1] = q[W - 1] >> 1;
  }
  for (auto _ : state) {
    for (int i = 0; i < kChain; ++i) WideSqrRows<W, W - 2, R>(x, mod);
    benchmark::DoNotOptimize(x);
  }
  state.counters["per_sqr"] = benchmark::Counter(
      kChain * R, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Three limbs (n from 128 with k below about 2^60): the top of q one limb
// above a = 2.
template <int R>
void BM_WideSqrRows3(benchmark::State& state) {
  uint64_t q[kWideMaxLimbs];
  WideModulus mod[R];
  uint64_t x[R][3];
  for (int r = 0; r < R; ++r) {
    if (BuildWideModulus(q, mod[r], kBenchK + 8 * r, 140) != 3) {
      state.SkipWithError("width mismatch");
      return;
    }
    for (int i = 0; i < 3; ++i) x[r][i] = q[i] ^ (0x0123456789abcdef * (i + r + 1));
    x[r][2] = q[2] >> 1;
  }
  for (auto _ : state) {
    for (int i = 0; i < kChain; ++i) WideSqrRows<3, 2, R>(x, mod);
    benchmark::DoNotOptimize(x);
  }
  state.counters["per_sqr"] = benchmark::Counter(
      kChain * R, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WideSqrRows3<1>);
BENCHMARK(BM_WideSqrRows3<2>);
BENCHMARK(BM_WideSqrRows3<3>);
BENCHMARK(BM_WideSqrRows3<4>);

BENCHMARK(BM_WideSqrRows<4, 2>);
BENCHMARK(BM_WideSqrRows<4, 3>);
BENCHMARK(BM_WideSqrRows<5, 2>);
BENCHMARK(BM_WideSqrRows<5, 3>);
BENCHMARK(BM_WideSqrRows<9, 2>);
BENCHMARK(BM_WideSqrRows<10, 2>);
BENCHMARK(BM_WideSqrRows<11, 2>);
BENCHMARK(BM_WideSqrRows<13, 2>);
BENCHMARK(BM_WideSqrRows<16, 2>);
BENCHMARK(BM_WideSqrRows<21, 2>);

BENCHMARK(BM_WideSqr<4>);
BENCHMARK(BM_WideSqr<5>);
BENCHMARK(BM_WideSqr<9>);
BENCHMARK(BM_WideSqr<10>);
BENCHMARK(BM_WideSqr<11>);
BENCHMARK(BM_WideSqr<13>);
BENCHMARK(BM_WideSqr<16>);
BENCHMARK(BM_WideSqr<21>);
BENCHMARK(BM_WideSqr<22>);
BENCHMARK(BM_WideSqr<26>);

// One candidate at n: the fast path, then GMP alone.
void BM_WideCandidate(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  uint64_t k = 1000000;
  for (auto _ : state) {
    uint64_t low;
    benchmark::DoNotOptimize(FastResidueIsTwo(k, n, &low));
    benchmark::DoNotOptimize(low);
    k += 8;
  }
}
BENCHMARK(BM_WideCandidate)->Arg(128)->Arg(200)->Arg(521)->Arg(607)->Arg(1279)->Arg(1600);

// A full group of neighbouring k through the group form, as the pass hands
// them over: ns per candidate.
void BM_WideGroup(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  uint64_t k[kFastGroupSize];
  for (int g = 0; g < kFastGroupSize; ++g) k[g] = 1000000 + 8 * g;
  for (auto _ : state) {
    FastVerdict verdicts[kFastGroupSize];
    uint64_t low[kFastGroupSize];
    FastResidueIsTwoGroup(k, kFastGroupSize, n, verdicts, low);
    benchmark::DoNotOptimize(low);
    for (uint64_t& value : k) value += 8 * kFastGroupSize;
  }
  state.counters["per_candidate"] = benchmark::Counter(
      kFastGroupSize, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WideGroup)->Arg(128)->Arg(200)->Arg(521)->Arg(607)->Arg(1279)->Arg(1600);

// The same on one level of the fast path, forced: the AVX2 level against
// the IFMA level, ns per candidate.  Skipped where the processor lacks the
// level.
void BM_WideGroupOnLevel(benchmark::State& state, const char* level) {
  if (!ForceFastPathKernelsForTesting(level)) {
    state.SkipWithError("this processor lacks the level");
    return;
  }
  BM_WideGroup(state);
  ForceFastPathKernelsForTesting(nullptr);
}
#define VANTREL_WIDE_LEVEL_ARGS \
  ->Arg(128)->Arg(150)->Arg(200)->Arg(300)->Arg(521)->Arg(607)->Arg(800)->Arg(1000)->Arg(1279)->Arg(1600)
BENCHMARK_CAPTURE(BM_WideGroupOnLevel, avx2, "avx2") VANTREL_WIDE_LEVEL_ARGS;
BENCHMARK_CAPTURE(BM_WideGroupOnLevel, avx512ifma, "avx512ifma") VANTREL_WIDE_LEVEL_ARGS;

// A partial group (the last of a window, or one width of a group that holds
// two) of count candidates at n on one level: ns per candidate.
void BM_WidePartialGroupOnLevel(benchmark::State& state, const char* level) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  if (!ForceFastPathKernelsForTesting(level)) {
    state.SkipWithError("this processor lacks the level");
    return;
  }
  uint64_t k[kFastGroupSize];
  for (int g = 0; g < count; ++g) k[g] = 1000000 + 8 * g;
  for (auto _ : state) {
    FastVerdict verdicts[kFastGroupSize];
    uint64_t low[kFastGroupSize];
    FastResidueIsTwoGroup(k, count, n, verdicts, low);
    benchmark::DoNotOptimize(low);
  }
  ForceFastPathKernelsForTesting(nullptr);
  state.counters["per_candidate"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
#define VANTREL_WIDE_PARTIAL_ARGS ->ArgsProduct({{150, 521, 1279, 1600}, {1, 2, 3, 4, 8}})
BENCHMARK_CAPTURE(BM_WidePartialGroupOnLevel, avx2, "avx2") VANTREL_WIDE_PARTIAL_ARGS;
BENCHMARK_CAPTURE(BM_WidePartialGroupOnLevel, avx512ifma, "avx512ifma") VANTREL_WIDE_PARTIAL_ARGS;

void BM_GmpCandidate(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  mpz_t q, base, exponent, residue;
  mpz_inits(q, base, exponent, residue, nullptr);
  mpz_set_ui(base, 2);
  mpz_setbit(exponent, n);
  uint64_t k = 1000000;
  for (auto _ : state) {
    mpz_set_ui(q, 0);
    mpz_setbit(q, n);
    mpz_sub_ui(q, q, 1);
    mpz_mul_ui(q, q, k);
    mpz_add_ui(q, q, 1);
    mpz_powm(residue, base, exponent, q);
    benchmark::DoNotOptimize(residue->_mp_d[0]);
    k += 8;
  }
  mpz_clears(q, base, exponent, residue, nullptr);
}
BENCHMARK(BM_GmpCandidate)->Arg(128)->Arg(200)->Arg(521)->Arg(607)->Arg(1279)->Arg(1600);

// Every 16th n of the wide range, a full group on the AVX2 level and on the
// IFMA level by turns: the ratio of their times (above 1 where the IFMA level
// is faster), for k from 10^6 and from 2^62 (the widest q of each n).
void BM_WideLevelsSweep(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const uint64_t base = state.range(1) == 0 ? 1000000 : uint64_t{1} << 62;
  uint64_t k[kFastGroupSize];
  for (int g = 0; g < kFastGroupSize; ++g) k[g] = base + 8 * g;
  double took[2] = {0, 0};
  const char* const levels[2] = {"avx2", "avx512ifma"};
  for (auto _ : state) {
    for (int level = 0; level < 2; ++level) {
      if (!ForceFastPathKernelsForTesting(levels[level])) {
        state.SkipWithError("this processor lacks a level");
        return;
      }
      FastVerdict verdicts[kFastGroupSize];
      uint64_t low[kFastGroupSize];
      const auto start = std::chrono::steady_clock::now();
      FastResidueIsTwoGroup(k, kFastGroupSize, n, verdicts, low);
      benchmark::DoNotOptimize(low);
      took[level] += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
  }
  ForceFastPathKernelsForTesting(nullptr);
  state.counters["avx2_us"] = took[0] / (double(state.iterations()) * kFastGroupSize);
  state.counters["ifma_us"] = took[1] / (double(state.iterations()) * kFastGroupSize);
  state.counters["avx2_over_ifma"] = took[0] / took[1];
}
BENCHMARK(BM_WideLevelsSweep)
    ->ArgsProduct({benchmark::CreateDenseRange(128, 1600, 16), {0, 1}})
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
