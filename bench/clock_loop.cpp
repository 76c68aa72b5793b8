// SPDX-License-Identifier: GPL-3.0-or-later
// Work in registers alone, for a number of seconds: the rate of N copies at
// once against one copy is what this machine's clock gives N cores, with no
// cache, memory or lock shared between them.  bench/threads.sh sets the
// threads' speed-ups beside it.
// Usage: clock_loop scalar|ifma SECONDS; prints blocks of work per second.
#include <immintrin.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Eight independent chains of 64-bit products and sums: the multiplier's
// throughput, as the scalar kernels and the sieve's index arithmetic use it.
uint64_t ScalarBlock(uint64_t seed) {
  uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = seed + static_cast<uint64_t>(i);
  for (int step = 0; step < 4096; ++step) {
    for (int i = 0; i < 8; ++i) x[i] = x[i] * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(step);
    asm volatile("" : "+r"(x[0]), "+r"(x[1]), "+r"(x[2]), "+r"(x[3]), "+r"(x[4]), "+r"(x[5]), "+r"(x[6]),
                 "+r"(x[7]));
  }
  uint64_t sum = 0;
  for (uint64_t v : x) sum ^= v;
  return sum;
}

// Twelve independent chains of 52-bit multiply-adds in 512-bit registers,
// as the fast path's lanes run them.
__attribute__((target("avx512f,avx512ifma"))) uint64_t IfmaBlock(uint64_t seed) {
  __m512i acc[12];
  const __m512i a = _mm512_set1_epi64(static_cast<long long>((seed | 1) & ((1ull << 52) - 1)));
  const __m512i b = _mm512_set1_epi64(0x000F0F0F0F0F0F0Fll);
  for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_epi64(static_cast<long long>(seed + static_cast<uint64_t>(i)));
  for (int step = 0; step < 4096; ++step) {
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_madd52lo_epu64(acc[i], a, b);
    asm volatile("" : "+v"(acc[0]), "+v"(acc[1]), "+v"(acc[2]), "+v"(acc[3]), "+v"(acc[4]), "+v"(acc[5]));
    asm volatile("" : "+v"(acc[6]), "+v"(acc[7]), "+v"(acc[8]), "+v"(acc[9]), "+v"(acc[10]), "+v"(acc[11]));
  }
  __m512i sum = acc[0];
  for (int i = 1; i < 12; ++i) sum = _mm512_xor_si512(sum, acc[i]);
  uint64_t lanes[8];
  _mm512_storeu_si512(lanes, sum);
  uint64_t total = 0;
  for (uint64_t v : lanes) total += v;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "scalar") != 0 && std::strcmp(argv[1], "ifma") != 0)) {
    std::fprintf(stderr, "usage: clock_loop scalar|ifma SECONDS\n");
    return 2;
  }
  const bool ifma = std::strcmp(argv[1], "ifma") == 0;
  if (ifma && !(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma"))) {
    std::fprintf(stderr, "clock_loop: this processor has no AVX-512 IFMA\n");
    return 1;
  }
  const double seconds = std::atof(argv[2]);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  uint64_t blocks = 0, sink = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 256; ++i, ++blocks) sink += ifma ? IfmaBlock(blocks) : ScalarBlock(blocks);
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  // The sum keeps the work from being optimised away; it is printed to stderr.
  std::fprintf(stderr, "%" PRIu64 "\n", sink);
  std::printf("%.0f\n", static_cast<double>(blocks) / elapsed);
  return 0;
}
