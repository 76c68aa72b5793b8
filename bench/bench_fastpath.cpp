// Speed of the Montgomery squarings (dependent chains, ns per squaring) and of
// one candidate through FastResidueIsTwo versus plain GMP mpz_powm.
#include "montgomery.h"

#include <benchmark/benchmark.h>
#include <gmp.h>

#include <cstdint>

namespace {

constexpr int kChain = 64;  // squarings per benchmark iteration

// Reports ns per item from a fixed number of items per iteration.
void ReportPerItem(benchmark::State& state, double items) {
  state.counters["ns_per_item"] = benchmark::Counter(
      items * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                        benchmark::Counter::kInvert);
}

void BM_MontSqr2Small(benchmark::State& state) {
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

// Candidates k = 2^30 + 8j and 2^30 + 8j + 2, as the candidate pass sees them.
constexpr uint64_t kBase = uint64_t{1} << 30;
constexpr int kCandidates = 256;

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
BENCHMARK(BM_FastResidueIsTwo)->Arg(61)->Arg(89)->Arg(127);

// The general test: q built as a GMP integer, then 2^(2^n) mod q.
void BM_GmpResidue(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  mpz_t q, twoPowN, exponent, base, residue;
  mpz_inits(q, twoPowN, exponent, base, residue, nullptr);
  mpz_set_ui(base, 2);
  mpz_setbit(exponent, n);
  mpz_set(twoPowN, exponent);
  for (auto _ : state) {
    for (int i = 0; i < kCandidates; ++i) {
      mpz_mul_ui(q, twoPowN, CandidateK(i));
      mpz_sub_ui(q, q, CandidateK(i) - 1);
      mpz_powm(residue, base, exponent, q);
      benchmark::DoNotOptimize(mpz_cmp_ui(residue, 2));
    }
  }
  ReportPerItem(state, kCandidates);
  mpz_clears(q, twoPowN, exponent, base, residue, nullptr);
}
BENCHMARK(BM_GmpResidue)->Arg(61)->Arg(89)->Arg(127);

}  // namespace

BENCHMARK_MAIN();
