// One pass of the candidate sieve: each filter prime strikes the even k of
// its class window by window, and every survivor goes to TestCandidate in
// increasing order.
#include "sieve.h"

#include "candidate_test.h"
#include "range_file.h"
#include "search_state.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

// A prime whose offset is 0 divides 2^n - 1 and so no candidate of this
// exponent: it waits at a position no window reaches.
constexpr uint64_t kNeverStrikes = UINT64_MAX;

// The first even k of p's class above first.  It lies in [m + p, m + 2p) or p
// higher, m being the multiple of p at or below first, so the first k of a
// pass is never struck and a candidate equal to a filter prime is still tested.
uint64_t FirstPosition(uint64_t first, uint32_t p, uint32_t offset) {
  if (offset == 0) return kNeverStrikes;
  uint64_t pos = p * (first / p) + p + offset;
  if (pos & 1) pos += p;
  return pos;
}

}  // namespace

void RunWindowSieve(SearchState& state, uint64_t first, uint64_t last) {
  const size_t primeCount = state.primes.size();
  std::unique_ptr<uint64_t[]> nextPos(new (std::nothrow) uint64_t[primeCount + 1]);
  std::unique_ptr<uint8_t[]> flags(new (std::nothrow) uint8_t[kWindowFlags]);
  if (!nextPos || !flags)
    StopRun("There is not enough memory to allocate the composite table.  Program terminated");

  const uint32_t* primes = state.primes.data();
  for (size_t i = 0; i < primeCount; ++i)
    nextPos[i] = FirstPosition(first, primes[i], state.offsets[i]);

  double t0 = ProcessorSeconds();
  for (uint64_t base = first; base <= last; base += kWindowSpan) {
    const uint64_t limit = base + kWindowSpan;
    std::memset(flags.get(), 1, kWindowFlags);
    for (size_t i = 0; i < primeCount; ++i) {
      const uint64_t step = 2 * uint64_t{primes[i]};
      uint64_t pos = nextPos[i];
      for (; pos < limit; pos += step) flags[(pos - base) / 2] = 0;
      nextPos[i] = pos;
    }

    const uint64_t windowLast = last - base < kWindowSpan ? last : limit - 1;
    const uint32_t flagEnd = static_cast<uint32_t>((windowLast - base) / 2) + 1;
    for (uint32_t j = 0; j < flagEnd; ++j) {
      if (flags[j]) {
        TestCandidate(state, base + 2 * uint64_t{j});
        if (gStopSignal) StopOnSignal(state);
      }
    }

    if (ProcessorSeconds() > t0 + state.checkpointSeconds) {
      SaveRangeFile(state, limit);
      t0 = ProcessorSeconds();
    }
  }
}
