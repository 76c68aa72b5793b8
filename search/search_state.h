// SPDX-License-Identifier: GPL-3.0-or-later
// The one record of a run, SearchState, and the driver that orders start-up,
// one pass per exponent, the rate lines and shutdown.
#pragma once

#include <gmp.h>

#include <csignal>
#include <cstdint>
#include <vector>

#include "candidate_test.h"
#include "search_record.h"
#include "offset_carry.h"

#ifndef VANTREL_CHECKPOINT_SECONDS
// Processor seconds between checkpoints of a pass.  The programs set it from
// this macro; test builds of them define it shorter.
#define VANTREL_CHECKPOINT_SECONDS 30.0
#endif

// Invariant checks, on in Debug builds and with -DVANTREL_ASSERT=ON whatever
// the build type: not assert(), which NDEBUG (Release) would drop.
#if defined(VANTREL_ASSERT) && VANTREL_ASSERT
#include <cstdio>
#include <cstdlib>
#define VANTREL_CHECK(cond)                                                              \
  ((cond) ? void(0)                                                                      \
          : (std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond), \
             std::abort()))
#else
#define VANTREL_CHECK(cond) void(0)
#endif

// The version, from CMake's project().
inline constexpr const char* kVersionText = VANTREL_VERSION;
inline constexpr uint32_t kDefaultFilterPrimes = 500000;

struct SearchState {
  // Range and position: the seven keys of "zemrak.ini".  0 means not set.
  uint64_t kStart = 0;
  uint64_t kCurrent = 0;  // during a pass: the last k whose test finished
  uint64_t kEnd = 0;
  int32_t nStart = 0;
  int32_t nCurrent = 0;
  int32_t nEnd = 0;
  int32_t FilterPrimes = 0;

  // Pass bookkeeping, reset at the start of every pass.
  uint64_t kPassStart = 0;
  uint64_t testedCount = 0;
  double passStartTime = 0.0;

  // The pass's figures for its line in "results.jsonl", over all sessions.
  PassRecord record;

  // Filter primes and their per-exponent offsets, index for index.
  std::vector<uint32_t> primes;
  std::vector<uint32_t> offsets;
  OffsetCarry offsetCarry;  // ComputeSieveOffsets' state between exponents

  // Multiprecision scratch values; see CreateScratchValues.
  mpz_t exponent, base, kValue, shifted, modulus, residue;
  bool scratchCreated = false;

  // vantrel's fixed-width fast path, one candidate or a group at a time;
  // both empty in vantrel-basic.
  FastResidueFn fastResidue = nullptr;
  FastResidueGroupFn fastResidueGroup = nullptr;

  // Where "zemrak.ini" resumes the run now (as read, or as last written),
  // and the processor seconds when the run last wrote it.
  int32_t savedNCurrent = 0;
  uint64_t savedKCurrent = 0;
  double rangeFileWritten = 0.0;

  double checkpointSeconds = 30.0;
  double statusSeconds = 1.0;  // wall seconds between redraws of a terminal's status line

  SearchState() = default;
  SearchState(const SearchState&) = delete;
  SearchState& operator=(const SearchState&) = delete;
  ~SearchState();
};

// Processor time in seconds (the clock counts 1,000,000 ticks per second).
double ProcessorSeconds();

// Creates the six GMP scratch values once; they live as long as the record.
void CreateScratchValues(SearchState& state);

// Sets `exponent` to 2^n and `base` to 2 for a pass over exponent n.
void SetPassExponent(SearchState& state, int32_t n);

// numerator / divisor, or 0 when the divisor is 0 (an empty pass, a pass that
// took no measurable time): the rate and progress lines never show inf or nan.
inline double RatioOrZero(double numerator, double divisor) {
  return divisor != 0.0 ? numerator / divisor : 0.0;
}

// Prints text and a newline on standard output and ends the process with
// status 1: the end of every fatal condition (file, memory, invalid range).
[[noreturn]] void StopRun(const char* text);

// The signal (SIGINT, SIGTERM, SIGHUP, or SIGPIPE for a console that cannot
// be written) that asked the run to stop, or 0.  The pass looks at it after
// every candidate it tests, start-up every few million steps.
extern volatile std::sig_atomic_t gStopSignal;

// Asks the run to stop as on SIGPIPE when standard output has failed (a log
// on a full disk); called after the console is flushed and between passes.
void NoteConsoleFailure();

// Stop signals this close after the first count as one: a batch system
// signals every process of a job, and a job runner in between forwards its
// own signal too.
inline constexpr double kStopBurstSeconds = 1.0;

// Routes the three stop signals and SIGPIPE to gStopSignal.  A stop signal
// more than kStopBurstSeconds after the first ends the process at once with
// 128 + its number.  SIGXFSZ is ignored: a write beyond the file-size limit
// fails with EFBIG and the run stops with its message.
void InstallStopHandlers();

// Writes a checkpoint at the current position (a resumed run tests kCurrent
// again), says so, and ends the process with 128 + the signal number.
[[noreturn]] void StopOnSignal(SearchState& state);

// The whole run: banner, range file, tables, one pass per exponent, final
// range file.  Returns the exit status of a completed run (0).
int RunSearch(SearchState& state);
