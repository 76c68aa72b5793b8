// The run driver: start-up, one pass per exponent with its rate line, and
// shutdown.  Both programs run this; they differ only in state.fastResidue.
#include "search_state.h"

#include "console.h"
#include "range_file.h"
#include "sieve.h"

#include <gmp.h>

#include <signal.h>

#include <cinttypes>
#include <csignal>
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
  ConsolePrint("%s\n", text);
  std::exit(1);
}

volatile std::sig_atomic_t gStopSignal = 0;

namespace {

void NoteStopSignal(int signal) {
  if (gStopSignal == 0) gStopSignal = signal;
}

}  // namespace

void InstallStopHandlers() {
  struct sigaction action = {};
  action.sa_handler = NoteStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // file writes and syncs go on undisturbed
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void StopOnSignal(SearchState& state) {
  WriteCheckpoint(state);
  ConsolePrint("\nStopped by signal %d; zemrak.ini resumes the run at n = %d, k = %" PRIu64 ".\n",
              static_cast<int>(gStopSignal), state.nCurrent, state.kCurrent);
  std::exit(128 + gStopSignal);
}

namespace {

void RunPass(SearchState& state) {
  ConsolePrint("\nTesting for n = %d\n", state.nCurrent);
  SetPassExponent(state, state.nCurrent);
  ComputeSieveOffsets(state, state.nCurrent);
  state.testedCount = 0;
  state.kPassStart = state.kCurrent;
  state.passStartTime = ProcessorSeconds();
  StartStatusPass();
  StartPassRecord(state);

  RunWindowSieve(state, state.kCurrent, state.kEnd);

  double now = ProcessorSeconds();
  uint64_t span = state.kEnd - state.kPassStart;  // wraps for an empty pass
  double count = static_cast<double>(span);
  double elapsed = now - state.passStartTime;
  ConsolePrint(
      "\nOverall rate for n=%d:  tested %" PRIu64 " of %" PRIu64
      " numbers (%5.2f pct) in %8.2f seconds at %.0f k per second\n",
      state.nCurrent, state.testedCount, span,
      RatioOrZero(static_cast<double>(state.testedCount) * 100.0, count), elapsed,
      RatioOrZero(count, elapsed));
  FinishPassRecord(state);
}

}  // namespace

int RunSearch(SearchState& state) {
  StartConsole(state.statusSeconds);
  ConsolePrint("Vantrel version %s\n\n", kVersionText);
  if (const char* message = LoadRangeFile(state)) {
    ConsolePrint("%s\n", message);
    StopRun("Exiting");
  }
  InstallStopHandlers();
  BuildFilterPrimeTable(state);
  CreateScratchValues(state);

  if (state.nCurrent <= state.nEnd) {
    for (;;) {
      if (gStopSignal) StopOnSignal(state);
      RunPass(state);
      state.kCurrent = state.kStart;
      // Stop before the increment: nEnd may be the largest 32-bit value.
      if (state.nCurrent == state.nEnd) break;
      ++state.nCurrent;
    }
  }

  ConsolePrint("\nDone\n");
  ReleaseTables(state);
  SaveRangeFile(state, 0);
  return 0;
}
