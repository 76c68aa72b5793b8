// SPDX-License-Identifier: GPL-3.0-or-later
// Benchmarks of the search spine: table build, per-exponent offsets and
// set-up, one sieve window, and the exact GMP test per candidate.
#include "candidate_check.h"
#include "search_pass.h"
#include "search_state.h"
#include "sieve.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdint>

namespace {

FastVerdict Discard(uint64_t, int32_t, uint64_t*) { return FastVerdict::NotDivisor; }

void BM_BuildFilterPrimeTable(benchmark::State& run) {
  for (auto _ : run) {
    SearchState state;
    state.FilterPrimes = static_cast<int32_t>(run.range(0));
    BuildFilterPrimeTable(state);
    benchmark::DoNotOptimize(state.primes.data());
  }
}
BENCHMARK(BM_BuildFilterPrimeTable)->Arg(500000)->Unit(benchmark::kMillisecond);

void BM_ComputeSieveOffsets(benchmark::State& run) {
  SearchState state;
  state.FilterPrimes = 500000;
  BuildFilterPrimeTable(state);
  for (auto _ : run) {
    ComputeSieveOffsets(state, static_cast<int32_t>(run.range(0)));
    benchmark::DoNotOptimize(state.offsets.data());
  }
}
BENCHMARK(BM_ComputeSieveOffsets)->Arg(61)->Arg(127)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The offsets of consecutive exponents from n on with the default table, as a
// sweep over many exponents takes them: carried powers, batched inverses.
void BM_ConsecutiveSieveOffsets(benchmark::State& run) {
  SearchState state;
  state.FilterPrimes = 500000;
  BuildFilterPrimeTable(state);
  state.nEnd = INT32_MAX;
  int32_t n = static_cast<int32_t>(run.range(0));
  ComputeSieveOffsets(state, n);
  for (auto _ : run) {
    ComputeSieveOffsets(state, ++n);
    benchmark::DoNotOptimize(state.offsets.data());
  }
}
BENCHMARK(BM_ConsecutiveSieveOffsets)->Arg(5)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The same in the AVX2 lanes, as on a processor that lacks AVX-512.
void BM_ConsecutiveSieveOffsetsAvx2(benchmark::State& run) {
  ForceAvx2OffsetsForTesting(true);
  BM_ConsecutiveSieveOffsets(run);
  ForceAvx2OffsetsForTesting(false);
}
BENCHMARK(BM_ConsecutiveSieveOffsetsAvx2)->Arg(5)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The same without the vector lanes, as on a processor that lacks AVX2.
void BM_ConsecutiveSieveOffsetsPortable(benchmark::State& run) {
  ForcePortableOffsetsForTesting(true);
  BM_ConsecutiveSieveOffsets(run);
  ForcePortableOffsetsForTesting(false);
}
BENCHMARK(BM_ConsecutiveSieveOffsetsPortable)->Arg(5)->Arg(1000000)->Unit(benchmark::kMillisecond);

// One exponent's set-up in a sweep over k from 2 to 10,000: its offsets, the
// pass's start and its one window, without the tests.
void BM_SweepExponentSetUp(benchmark::State& run) {
  SearchState state;
  state.FilterPrimes = 500000;
  BuildFilterPrimeTable(state);
  state.nEnd = INT32_MAX;
  int32_t n = static_cast<int32_t>(run.range(0));
  size_t survivors = 0;
  for (auto _ : run) {
    state.nCurrent = n;
    ComputeSieveOffsets(state, n++);
    SieveSurvivors(state, 2, 10000, [&](const uint64_t*, const bool*, size_t count) { survivors += count; });
  }
  benchmark::DoNotOptimize(survivors);
}
BENCHMARK(BM_SweepExponentSetUp)->Arg(5)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A short pass's start with the default table, as a farm's chunk of 2,000,000
// k at 3 * 10^8 pays it once per exponent: a new PassSieve each time, as the
// one-thread search makes them (Arg 0), or one started again (Arg 1).
void BM_PassStart(benchmark::State& run) {
  SearchState state;
  state.FilterPrimes = 500000;
  BuildFilterPrimeTable(state);
  ComputeSieveOffsets(state, 61);
  const uint64_t first = 300000002, last = first + 2 * kWindowSpan - 1;
  PassSieve again(state.primes, state.offsets, 61, first, last);
  for (auto _ : run) {
    if (run.range(0) == 0) {
      PassSieve sieve(state.primes, state.offsets, 61, first, last);
      benchmark::DoNotOptimize(&sieve);
    } else {
      again.Restart(state.primes, state.offsets, 61, first, last);
    }
  }
}
BENCHMARK(BM_PassStart)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same with the first strikes in their portable form, as on a processor
// without AVX-512.
void BM_PassStartPortable(benchmark::State& run) {
  ForcePortableStartForTesting(true);
  BM_PassStart(run);
  ForcePortableStartForTesting(false);
}
BENCHMARK(BM_PassStartPortable)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Windows of 1,000,000 k with the default table: strike and scan, with every
// survivor handed to a test that returns at once.  A pass of 64 windows per
// iteration, so that the pass's start-up is spread as in a real run.
void BM_SieveWindow(benchmark::State& run) {
  SearchState state;
  state.FilterPrimes = 500000;
  BuildFilterPrimeTable(state);
  CreateScratchValues(state);
  state.nCurrent = static_cast<int32_t>(run.range(0));
  SetPassExponent(state, state.nCurrent);
  ComputeSieveOffsets(state, state.nCurrent);
  state.fastResidue = Discard;
  state.checkpointSeconds = 1e9;
  constexpr uint64_t kWindows = 64;
  uint64_t first = 1000000000;
  for (auto _ : run) {
    RunWindowSieve(state, first, first + kWindows * kWindowSpan - 1);
    first += kWindows * kWindowSpan;
  }
  const double windows = static_cast<double>(kWindows * run.iterations());
  run.counters["per_window"] =
      benchmark::Counter(windows, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  run.counters["tested_per_window"] = static_cast<double>(state.testedCount) / windows;
}
BENCHMARK(BM_SieveWindow)->Arg(61)->Unit(benchmark::kMillisecond);

// The same with the presieve copy and the scan in their portable forms, as on
// a processor without AVX-512.
void BM_SieveWindowPortableScan(benchmark::State& run) {
  ForcePortableScanForTesting(true);
  BM_SieveWindow(run);
  ForcePortableScanForTesting(false);
}
BENCHMARK(BM_SieveWindowPortableScan)->Arg(61)->Unit(benchmark::kMillisecond);

// The exact test per candidate: 2^(2^n) mod q with GMP.
void BM_ExactTest(benchmark::State& run) {
  SearchState state;
  CreateScratchValues(state);
  state.nCurrent = static_cast<int32_t>(run.range(0));
  SetPassExponent(state, state.nCurrent);
  uint64_t k = 1000000000;
  for (auto _ : run) {
    benchmark::DoNotOptimize(ExactResidueIsTwo(state, k));
    k += 8;
  }
}
BENCHMARK(BM_ExactTest)->Arg(61)->Arg(89)->Arg(127)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
