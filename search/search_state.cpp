// The run driver: start-up, one pass per exponent with its rate line, and
// shutdown.  Both programs run this; they differ only in state.fastResidue.
#include "search_state.h"

#include "range_file.h"
#include "sieve.h"

#include <gmp.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

SearchState::~SearchState() {
  if (scratchCreated) {
    mpz_clears(exponent, base, kValue, shifted, modulus, residue, nullptr);
  }
}

double ProcessorSeconds() {
  return static_cast<double>(std::clock()) / 1000000.0;
}

void CreateScratchValues(SearchState& state) {
  if (state.scratchCreated) return;
  mpz_inits(state.exponent, state.base, state.kValue, state.shifted,
            state.modulus, state.residue, nullptr);
  state.scratchCreated = true;
}

void SetPassExponent(SearchState& state, int32_t n) {
  mpz_set_ui(state.exponent, 2);
  mpz_pow_ui(state.exponent, state.exponent, static_cast<unsigned long>(n));
  mpz_set_ui(state.base, 2);
}

void StopRun(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
  std::exit(1);
}

namespace {

void RunPass(SearchState& state) {
  std::printf("\nTesting for n = %d\n", state.nCurrent);
  SetPassExponent(state, state.nCurrent);
  ComputeSieveOffsets(state, state.nCurrent);
  state.testedCount = 0;
  state.kPassStart = state.kCurrent;
  state.passStartTime = ProcessorSeconds();

  RunWindowSieve(state, state.kCurrent, state.kEnd);

  double now = ProcessorSeconds();
  uint64_t span = state.kEnd - state.kPassStart;  // wraps for an empty pass
  double count = static_cast<double>(span);
  double elapsed = now - state.passStartTime;
  std::printf(
      "\nOverall rate for n=%d:  tested %" PRIu64 " of %" PRIu64
      " numbers (%5.2f pct) in %8.2f seconds at %.0f k per second\n",
      state.nCurrent, state.testedCount, span,
      RatioOrZero(static_cast<double>(state.testedCount) * 100.0, count), elapsed,
      RatioOrZero(count, elapsed));
}

}  // namespace

int RunSearch(SearchState& state) {
  std::printf("Vantrel version %s\n\n", kVersionText);
  if (const char* message = LoadRangeFile(state)) {
    std::printf("%s\n", message);
    StopRun("Exiting");
  }
  BuildFilterPrimeTable(state);
  CreateScratchValues(state);

  if (state.nCurrent <= state.nEnd) {
    for (;;) {
      RunPass(state);
      state.kCurrent = state.kStart;
      // Stop before the increment: nEnd may be the largest 32-bit value.
      if (state.nCurrent == state.nEnd) break;
      ++state.nCurrent;
    }
  }

  std::printf("\nDone\n");
  std::fflush(stdout);
  ReleaseTables(state);
  SaveRangeFile(state, 0);
  return 0;
}
