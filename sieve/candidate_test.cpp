// SPDX-License-Identifier: GPL-3.0-or-later
// The test of one candidate: the mod-8 filter, the optional fast path, the
// exact GMP residue and the durable report of a divisor.
#include "candidate_test.h"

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

}  // namespace

bool ExactResidueIsTwo(SearchState& s, uint64_t k) {
  mpz_set_ui(s.kValue, k);
  mpz_mul_2exp(s.shifted, s.kValue, static_cast<mp_bitcnt_t>(s.nCurrent));
  mpz_add_ui(s.modulus, s.shifted, 1);
  mpz_sub(s.modulus, s.modulus, s.kValue);
  mpz_powm(s.residue, s.base, s.exponent, s.modulus);
  return mpz_cmp_ui(s.residue, 2) == 0;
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

void TestOne(SearchState& state, uint64_t k, bool canonical) {
  // Only k = 0 or 2 (mod 8) can give a divisor.
  if (k & 5) return;
  ++state.testedCount;
  uint64_t residueLow = 0;
  FastVerdict verdict = state.fastResidue != nullptr ? state.fastResidue(k, state.nCurrent, &residueLow)
                                                     : FastVerdict::NotApplicable;
  FinishCandidate(state, k, verdict, canonical, residueLow);
}

}  // namespace

void TestCandidate(SearchState& state, uint64_t k) { TestOne(state, k, true); }

void TestCandidates(SearchState& state, const uint64_t* k, const bool* canonical, size_t count) {
  if (state.fastResidueGroup == nullptr) {
    for (size_t i = 0; i < count; ++i) TestOne(state, k[i], canonical == nullptr || canonical[i]);
    return;
  }
  FastVerdict verdicts[kFastGroupSize];
  uint64_t residueLow[kFastGroupSize];
  for (size_t i = 0; i < count; i += kFastGroupSize) {
    int group = count - i < kFastGroupSize ? static_cast<int>(count - i) : kFastGroupSize;
    state.fastResidueGroup(k + i, group, state.nCurrent, verdicts, residueLow);
    for (int j = 0; j < group; ++j) {
      VANTREL_CHECK((k[i + j] & 5) == 0);
      ++state.testedCount;
      FinishCandidate(state, k[i + j], verdicts[j], canonical == nullptr || canonical[i + j], residueLow[j]);
    }
  }
}
