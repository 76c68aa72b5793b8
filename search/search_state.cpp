// SPDX-License-Identifier: GPL-3.0-or-later
// The run driver: start-up, one pass per exponent with its rate line, and
// shutdown.  Both programs run this; they differ only in state.fastResidue.
#include "search_state.h"

#include "console.h"
#include "folder_files.h"
#include "progress_file.h"
#include "range_file.h"
#include "search_pass.h"
#include "threaded_search.h"
#include "sieve.h"

#include <gmp.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

SearchState::~SearchState() {
  if (scratchCreated) {
    mpz_clears(exponent, base, kValue, shifted, modulus, residue, nullptr);
  }
}

void BuildFilterPrimeTable(SearchState& state) {
  const char* failure =
      BuildFilterPrimeTable(static_cast<SieveTables&>(state), static_cast<uint32_t>(state.FilterPrimes), gStopSignal);
  if (failure != nullptr) StopRun(failure);
}

void ComputeSieveOffsets(SearchState& state, int32_t n) {
  try {
    ComputeSieveOffsets(static_cast<SieveTables&>(state), n, state.nEnd, gStopSignal);
  } catch (const std::bad_alloc&) {
    StopRun("There is not enough memory for the sieve offsets.  Program terminated");
  }
}

double ProcessorSeconds() {
  return static_cast<double>(std::clock()) / 1000000.0;
}

double PassClockSeconds(const SearchState& state) {
  return state.threads > 1 ? WallClockSeconds() : ProcessorSeconds();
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

void (*gHaltThreads)() = nullptr;

void StopRun(const char* text) {
  if (gHaltThreads != nullptr) gHaltThreads();
  ConsolePrint("%s\n", text);
  std::exit(1);
}

std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop signal is set in a signal handler");

namespace {

// When the first stop was asked for, on the monotonic clock.
struct timespec gFirstStop = {};

void NoteFirstStop(int signal) {
  ::clock_gettime(CLOCK_MONOTONIC, &gFirstStop);
  gStopSignal = signal;
}

// The first stop signal asks the run to stop at the next candidate, and those
// of the same burst change nothing; a later one ends it at once, for a run
// stuck in a call that does not come back (a console nobody reads, one
// enormous exponentiation).  The last checkpoint stands, and a temporary
// file being written goes.
void NoteStopSignal(int signal) {
  if (gStopSignal == 0) {
    NoteFirstStop(signal);
    return;
  }
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const double since = static_cast<double>(now.tv_sec - gFirstStop.tv_sec) +
                       static_cast<double>(now.tv_nsec - gFirstStop.tv_nsec) / 1e9;
  if (since < kStopBurstSeconds) return;
  RemoveNotedTemporaryFile();
  UnlockFolder();
  ::_exit(128 + signal);
}

// The console's reader went away (`vantrel | head`): stop as on a signal.
// Every later write to it fails at once, so there is nothing to escalate.
void NoteBrokenConsole(int) {
  if (gStopSignal == 0) NoteFirstStop(SIGPIPE);
}

constexpr const char* kGmpMemoryMessage =
    "There is not enough memory for the multiprecision values.  Program terminated";

// GMP's own answer to a failed allocation is to abort; these give the
// program's memory message and status instead.
void* AllocateForGmp(size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) StopRun(kGmpMemoryMessage);
  return block;
}

void* ReallocateForGmp(void* block, size_t, size_t size) {
  void* moved = std::realloc(block, size);
  if (moved == nullptr) StopRun(kGmpMemoryMessage);
  return moved;
}

void FreeForGmp(void* block, size_t) {
  std::free(block);
}

// A program started with standard output closed would hand descriptor 1 to
// the first file it opens, and print into its lock file or range file: the
// three standard descriptors are kept taken, by /dev/null where missing.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);  // fd was taken meanwhile
  }
}

}  // namespace

void NoteConsoleFailure() {
  if (std::ferror(stdout) && gStopSignal == 0) NoteFirstStop(SIGPIPE);
}

void InstallStopHandlers() {
  struct sigaction action = {};
  action.sa_handler = NoteStopSignal;
  // One handler at a time: a burst of different signals is still one stop.
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;  // file writes and syncs go on undisturbed
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  action.sa_handler = NoteBrokenConsole;
  sigaction(SIGPIPE, &action, nullptr);
  // Batch systems pass the submitting shell's file-size limit on; without
  // this the write past it would kill the run before it could take back
  // half a line.
  ::signal(SIGXFSZ, SIG_IGN);
}

void StopOnSignal(SearchState& state) {
  if (gHaltThreads != nullptr) gHaltThreads();
  WriteCheckpoint(state);
  WriteProgressFile(state, "stopped");
  ConsolePrint("\nStopped by signal %d; zemrak.ini resumes the run at n = %d, k = %" PRIu64 ".\n",
              gStopSignal.load(), state.nCurrent, state.kCurrent);
  std::exit(128 + gStopSignal);
}

void BeginPassFigures(SearchState& state) {
  state.testedCount = 0;
  state.kPassStart = state.kCurrent;
  state.passStartTime = PassClockSeconds(state);
  StartProgressPass(state);
  StartStatusPass();
  StartPassRecord(state);
}

void EndPass(SearchState& state, double now) {
  // A pass that starts past an odd kEnd is empty, not 2^64 - 1 long.
  uint64_t span = state.kPassStart <= state.kEnd ? state.kEnd - state.kPassStart : 0;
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

namespace {

void RunPass(SearchState& state) {
  ConsolePrint("\nTesting for n = %d\n", state.nCurrent);
  SetPassExponent(state, state.nCurrent);
  ComputeSieveOffsets(state, state.nCurrent);
  if (gStopSignal) StopOnSignal(state);  // the offsets may be unfinished
  BeginPassFigures(state);
  RunWindowSieve(state, state.kCurrent, state.kEnd);
  EndPass(state, PassClockSeconds(state));
}

}  // namespace

namespace {

void RunAllPasses(SearchState& state) {
  if (gStopSignal) StopOnSignal(state);  // the table may be unfinished
  CreateScratchValues(state);

  if (state.nCurrent <= state.nEnd && (state.threads <= 1 || !RunThreadedPasses(state))) {
    for (;;) {
      NoteConsoleFailure();
      if (gStopSignal) StopOnSignal(state);
      RunPass(state);
      state.kCurrent = state.kStart;
      // Stop before the increment: nEnd may be the largest 32-bit value.
      if (state.nCurrent == state.nEnd) break;
      ++state.nCurrent;
      // Passes shorter than the interval write no checkpoint of their own:
      // a sweep of them saves its place here, at the next exponent.
      if (ProcessorSeconds() > state.rangeFileWritten + state.checkpointSeconds) WriteCheckpoint(state);
    }
  }

  ConsolePrint("\nDone\n");
  ReleaseTables(state);
  SaveRangeFile(state, 0);
}

}  // namespace

int RunSearch(SearchState& state) {
  if (state.threads == 0) state.threads = AvailableProcessors();
  KeepStandardDescriptors();
  StartConsole(state.statusSeconds);
  // Before the first line: a console that blocks it must not make the stop
  // signals kill the run.
  InstallStopHandlers();
  ConsolePrint("Vantrel version %s\n\n", kVersionText);
  mp_set_memory_functions(AllocateForGmp, ReallocateForGmp, FreeForGmp);
  // One run per folder, before any file of it is read or written.
  LockFolder();
  RemoveStaleTemporaryFiles();
  try {
    if (const char* message = LoadRangeFile(state)) {
      ConsolePrint("%s\n", message);
      StopRun("Exiting");
    }
    // A complete range file gives no hint that it was searched; the record does.
    if (state.kCurrent == state.kStart && state.nCurrent == state.nStart && RangeRecordedComplete(state)) {
      ConsolePrint("This range was searched completely before (results.jsonl records each of its exponents); "
                   "it is searched again.\n");
    }
    // A folder that cannot take a checkpoint is found now, not at the first
    // divisor or checkpoint.
    TryRangeFileWrite(state);
    StartProgressFile(state);
    BuildFilterPrimeTable(state);
    RunAllPasses(state);
    WriteProgressFile(state, "done");
  } catch (const std::bad_alloc&) {
    // Every allocation without a message of its own.
    StopRun("There is not enough memory to go on.  Program terminated");
  }
  return 0;
}
