// SPDX-License-Identifier: GPL-3.0-or-later
// The test of candidates: the mod-8 filter, the optional fast path, the
// exact GMP residue and the durable report of a divisor, either straight on
// the search state or, on a thread of a threaded run, into a window's
// results that the driver commits in k order.
#include "candidate_check.h"

#include "console.h"
#include "folder_files.h"
#include "range_file.h"
#include "search_state.h"

#include <gmp.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kFactorFileName = "factors.txt";

void ReportFactor(SearchState& state, uint64_t k) {
  const int n = state.nCurrent;
  ConsolePrint("\n\033[7mFound factor %" PRIu64 "*(2^%d-1)+1 of 2^2^%d-1\033[0m\n", k, n, n);

  char line[128];
  int length = std::snprintf(line, sizeof line, "Found factor %" PRIu64 "*(2^%d-1)+1 of 2^2^%d-1\n",
                             k, n, n);
  // Synced before the search moves on, so a divisor that was announced is
  // on disk; logged even when the console has gone away.
  int error = AppendLineDurably(kFactorFileName, line, static_cast<size_t>(length));
  if (error == 0) return;

  // kCurrent still names the k before this one, so the checkpoint resumes
  // with this candidate and finds the divisor again.
  StopWithCheckpoint(state, "The factor above could not be written to factors.txt", kFactorFileName, error);
}

// 2^(2^n) mod q into residue, with base = 2 and exponent = 2^n; the other
// values are scratch.
bool ExactResidueIsTwo(mpz_t kValue, mpz_t shifted, mpz_t modulus, mpz_t residue, const mpz_t base,
                       const mpz_t exponent, int32_t n, uint64_t k) {
  mpz_set_ui(kValue, k);
  mpz_mul_2exp(shifted, kValue, static_cast<mp_bitcnt_t>(n));
  mpz_add_ui(modulus, shifted, 1);
  mpz_sub(modulus, modulus, kValue);
  mpz_powm(residue, base, exponent, modulus);
  return mpz_cmp_ui(residue, 2) == 0;
}

// Survivors in order through the fast path, a group at a time when it has a
// group form: finish(k, verdict, canonical, residueLow) takes each counted
// candidate and returns false to stop.  Without a fast path every verdict
// is NotApplicable.
template <class Finish>
void TestSurvivors(FastResidueFn one, FastResidueGroupFn group, int32_t n, const uint64_t* k,
                   const bool* canonical, size_t count, Finish finish) {
  if (group == nullptr) {
    for (size_t i = 0; i < count; ++i) {
      // Only k = 0 or 2 (mod 8) can give a divisor.
      if (k[i] & 5) continue;
      uint64_t residueLow = 0;
      FastVerdict verdict = one != nullptr ? one(k[i], n, &residueLow) : FastVerdict::NotApplicable;
      if (!finish(k[i], verdict, canonical == nullptr || canonical[i], residueLow)) return;
    }
    return;
  }
  FastVerdict verdicts[kFastGroupSize];
  uint64_t residueLow[kFastGroupSize];
  for (size_t i = 0; i < count; i += kFastGroupSize) {
    int size = count - i < kFastGroupSize ? static_cast<int>(count - i) : kFastGroupSize;
    group(k + i, size, n, verdicts, residueLow);
    for (int j = 0; j < size; ++j) {
      VANTREL_CHECK((k[i + j] & 5) == 0);
      if (!finish(k[i + j], verdicts[j], canonical == nullptr || canonical[i + j], residueLow[j])) return;
    }
  }
}

}  // namespace

bool ExactResidueIsTwo(SearchState& s, uint64_t k) {
  return ExactResidueIsTwo(s.kValue, s.shifted, s.modulus, s.residue, s.base, s.exponent, s.nCurrent, k);
}

namespace {

// The test of one counted candidate once the fast path has spoken: a
// NotDivisor verdict comes with the residue's low limb, any other verdict
// goes to GMP, whose residue then counts.
inline void FinishCandidate(SearchState& state, uint64_t k, FastVerdict verdict, bool canonical,
                            uint64_t residueLow) {
  bool divisor = false;
  if (verdict != FastVerdict::NotDivisor) {
    divisor = ExactResidueIsTwo(state, k);
    residueLow = mpz_getlimbn(state.residue, 0);
    if (divisor) ReportFactor(state, k);
  }
  FoldCandidate(state.record, k, canonical, residueLow, divisor);
  state.kCurrent = k;
  TickStatusLine(state);
  if (gStopSignal) StopOnSignal(state);
}

}  // namespace

namespace {

// The candidates in order, each finished on the search state at once.
void TestOnState(SearchState& state, FastResidueGroupFn group, const uint64_t* k, const bool* canonical,
                 size_t count) {
  TestSurvivors(state.fastResidue, group, state.nCurrent, k, canonical, count,
                [&](uint64_t each, FastVerdict verdict, bool isCanonical, uint64_t residueLow) {
                  ++state.testedCount;
                  FinishCandidate(state, each, verdict, isCanonical, residueLow);
                  return true;
                });
}

// The candidates in order, a group at a time through the fast path: those it
// rules out are summed as a run in registers and folded in at once, as
// FoldCandidate would fold them one by one (a witness ends its run).  A
// candidate that goes to GMP, a status line to tick or a stop signal first
// brings the state up to date, and is then finished as TestOnState does.
void TestGroupsOnState(SearchState& state, FastResidueGroupFn group, const uint64_t* k, const bool* canonical,
                       size_t count) {
  FastVerdict verdicts[kFastGroupSize];
  uint64_t residueLow[kFastGroupSize];
  CandidateRun run;
  auto flush = [&] {
    if (run.count == 0) return;
    FoldCandidateRun(state.record, run);
    state.testedCount += run.count;
    state.kCurrent = run.lastK;
    run = CandidateRun{};
  };
  for (size_t i = 0; i < count; i += kFastGroupSize) {
    const int size = count - i < kFastGroupSize ? static_cast<int>(count - i) : kFastGroupSize;
    group(k + i, size, state.nCurrent, verdicts, residueLow);
    // The checksum terms first, each on its own: the run's loop below then
    // waits on no chain of multiplies.
    uint64_t mix[kFastGroupSize];
    for (int j = 0; j < size; ++j) mix[j] = RecordMix(k[i + j], residueLow[j]);
    bool plain = gStatusCountdown == 0;
    for (int j = 0; j < size; ++j) plain = plain && verdicts[j] == FastVerdict::NotDivisor;
    if (plain) {
      // Most groups: every candidate ruled out and no status line due.  The
      // run in a copy whose address never leaves here, so that it stays in
      // registers across the stop signal's loads.
      CandidateRun r = run;
      for (int j = 0; j < size; ++j) {
        const uint64_t each = k[i + j];
        VANTREL_CHECK((each & 5) == 0);
        if (CandidateRunEnded(r)) {
          run = r;
          flush();
          r = CandidateRun{};
        }
        ExtendCandidateRun(r, each, mix[j], canonical == nullptr || canonical[i + j]);
        if (gStopSignal.load(std::memory_order_relaxed) != 0) {
          run = r;
          flush();
          StopOnSignal(state);
        }
      }
      run = r;
      continue;
    }
    for (int j = 0; j < size; ++j) {
      const uint64_t each = k[i + j];
      VANTREL_CHECK((each & 5) == 0);
      const bool isCanonical = canonical == nullptr || canonical[i + j];
      if (verdicts[j] != FastVerdict::NotDivisor || gStatusCountdown != 0) {
        flush();
        ++state.testedCount;
        FinishCandidate(state, each, verdicts[j], isCanonical, residueLow[j]);
        continue;
      }
      if (CandidateRunEnded(run)) flush();
      ExtendCandidateRun(run, each, mix[j], isCanonical);
      if (gStopSignal) {
        flush();
        StopOnSignal(state);
      }
    }
  }
  flush();
}

}  // namespace

void TestCandidate(SearchState& state, uint64_t k) { TestOnState(state, nullptr, &k, nullptr, 1); }

void TestCandidates(SearchState& state, const uint64_t* k, const bool* canonical, size_t count) {
  if (state.fastResidueGroup != nullptr) {
    TestGroupsOnState(state, state.fastResidueGroup, k, canonical, count);
  } else {
    TestOnState(state, nullptr, k, canonical, count);
  }
}

CandidateTester::CandidateTester(FastResidueFn fastResidue, FastResidueGroupFn fastResidueGroup)
    : fastResidue_(fastResidue), fastResidueGroup_(fastResidueGroup) {
  mpz_inits(exponent_, base_, kValue_, shifted_, modulus_, residue_, nullptr);
  mpz_set_ui(base_, 2);
}

CandidateTester::~CandidateTester() { mpz_clears(exponent_, base_, kValue_, shifted_, modulus_, residue_, nullptr); }

void CandidateTester::SetExponent(int32_t n) {
  if (n == n_) return;
  n_ = n;
  mpz_set_ui(exponent_, 2);
  mpz_pow_ui(exponent_, exponent_, static_cast<unsigned long>(n));
}

bool CandidateTester::TestWindow(const uint64_t* k, const bool* canonical, size_t count,
                                 const std::atomic<int>& stop, const std::atomic<bool>& halt,
                                 WindowResult& result) {
  bool stopped = false;
  TestSurvivors(fastResidue_, fastResidueGroup_, n_, k, canonical, count,
                [&](uint64_t each, FastVerdict verdict, bool isCanonical, uint64_t residueLow) {
                  bool divisor = false;
                  if (verdict != FastVerdict::NotDivisor) {
                    divisor = ExactResidueIsTwo(kValue_, shifted_, modulus_, residue_, base_, exponent_, n_, each);
                    residueLow = mpz_getlimbn(residue_, 0);
                  }
                  AddToCandidateRuns(result.runs, each, isCanonical, residueLow, divisor);
                  stopped = stop.load(std::memory_order_relaxed) != 0 || halt.load(std::memory_order_relaxed);
                  return !stopped;
                });
  return !stopped;
}

void CommitWindowResult(SearchState& state, const WindowResult& result) {
  for (const CandidateRun& run : result.runs) {
    // As in FinishCandidate: reported while kCurrent still names the k before.
    if (run.divisor) ReportFactor(state, run.lastK);
    FoldCandidateRun(state.record, run);
    state.testedCount += run.count;
    state.kCurrent = run.lastK;
  }
  state.record.threadProcessorSeconds += result.processorSeconds;
  if (result.wallDone > state.record.sessionWallEnd) state.record.sessionWallEnd = result.wallDone;
}
