// SPDX-License-Identifier: GPL-3.0-or-later
// The one record of a run, SearchState, and the driver that orders start-up,
// one pass per exponent, the rate lines and shutdown.
#pragma once

#include <gmp.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <vector>

#include "candidate_check.h"
#include "fast_verdict.h"
#include "invariant.h"
#include "search_record.h"
#include "sieve.h"

#ifndef VANTREL_CHECKPOINT_SECONDS
// Processor seconds between checkpoints of a pass.  The programs set it from
// this macro; test builds of them define it shorter.
#define VANTREL_CHECKPOINT_SECONDS 30.0
#endif

// The version, from CMake's project().
inline constexpr const char* kVersionText = VANTREL_VERSION;
inline constexpr uint32_t kDefaultFilterPrimes = 500000;

// The sieve's tables (filter primes, their offsets, the offsets' carry) are
// the record's base: the sieve is handed them and nothing else.
struct SearchState : SieveTables {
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
  double passStartTime = 0.0;  // PassClockSeconds at the start of the pass

  // The pass's figures for its line in "results.jsonl", over all sessions.
  PassRecord record;

  // Multiprecision scratch values; see CreateScratchValues.
  mpz_t exponent, base, kValue, shifted, modulus, residue;
  bool scratchCreated = false;

  // vantrel's fixed-width fast path, one candidate or a group at a time;
  // both empty in vantrel-basic.
  FastResidueFn fastResidue = nullptr;
  FastResidueGroupFn fastResidueGroup = nullptr;

  // Where "zemrak.ini" resumes the run now (as read, or as last written),
  // and the processor seconds (PassClockSeconds) when the run last wrote it.
  int32_t savedNCurrent = 0;
  uint64_t savedKCurrent = 0;
  double rangeFileWritten = 0.0;

  // Threads of the search (-t); 1 is the plain run on the main thread.
  uint32_t threads = 1;

  double checkpointSeconds = 30.0;
  double statusSeconds = 1.0;  // wall seconds between redraws of a terminal's status line

  SearchState() = default;
  SearchState(const SearchState&) = delete;
  SearchState& operator=(const SearchState&) = delete;
  ~SearchState();
};

// The sieve's tables for this run: the first FilterPrimes odd primes (a
// failed allocation stops the run), and their offsets for exponent n, worked
// out ahead no further than nEnd.  A stop signal leaves either unfinished:
// the caller then stops.
void BuildFilterPrimeTable(SearchState& state);
void ComputeSieveOffsets(SearchState& state, int32_t n);

// Processor time in seconds (the clock counts 1,000,000 ticks per second).
double ProcessorSeconds();

// The clock of a pass's rate and progress lines: processor seconds in a
// one-thread run, wall seconds with more threads (processor seconds would
// count every thread's).
double PassClockSeconds(const SearchState& state);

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

// Set while the threads of a threaded run work: StopRun and StopOnSignal
// call it first, and on the main thread it stops and joins them, so that
// nothing is tested or written behind the last checkpoint.
extern void (*gHaltThreads)();

// The signal (SIGINT, SIGTERM, SIGHUP, or SIGPIPE for a console that cannot
// be written) that asked the run to stop, or 0.  The pass looks at it after
// every candidate it tests, start-up every few million steps.
// Lock-free, so that the signal handler may set it and every thread of a
// threaded run may read it.
extern std::atomic<int> gStopSignal;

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

// A pass's bookkeeping, once its offsets are there: testedCount, kPassStart,
// the pass clock, the status line's clock and the search record.
void BeginPassFigures(SearchState& state);

// The rate line of the pass, its clock read as now (PassClockSeconds), and
// its line in "results.jsonl".
void EndPass(SearchState& state, double now);

// The whole run: banner, range file, tables, one pass per exponent, final
// range file.  Returns the exit status of a completed run (0).
int RunSearch(SearchState& state);
