// SPDX-License-Identifier: GPL-3.0-or-later
// The test of candidates q = k*(2^n - 1) + 1: the fast path (when installed)
// answers first, the exact GMP test decides, and a divisor is reported on the
// console and in "factors.txt".
#pragma once

#include "fast_verdict.h"
#include "search_record.h"

#include <gmp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

struct SearchState;

// Tests one surviving even k for n = state.nCurrent: drops k unless
// k mod 8 is 0 or 2, counts it, asks the fast path (if installed), decides
// with GMP, reports a divisor on the console and in "factors.txt", and
// records k in kCurrent.  Needs the scratch values and `exponent` = 2^n.
void TestCandidate(SearchState& state, uint64_t k);

// Tests the survivors of a window, all with k = 0 or 2 (mod 8), in the given
// (increasing) order, as TestCandidate would one by one; with a group fast path installed, asks it
// about kFastGroupSize at a time.  Stops the run after the candidate in
// progress when a stop signal has come.  canonical[i] says whether q for k[i]
// has no factor among the filter primes (q equal to one counts as none); the
// first k of a pass are tested although some of them have one.  A null
// canonical means every k is.
void TestCandidates(SearchState& state, const uint64_t* k, const bool* canonical, size_t count);

// The exact test alone: true when q = k*(2^n - 1) + 1 divides 2^(2^n - 1) - 1,
// i.e. when 2^(2^n) mod q is 2.  Uses the state's scratch values.
bool ExactResidueIsTwo(SearchState& state, uint64_t k);

// ---- the candidate test on the threads of a threaded run -------------------

// A window's results as a thread works them out, for the driver to commit in
// k order: the runs of its tested candidates, whether it was tested to its
// end (a stop leaves a prefix), and the thread's processor seconds for it and
// the wall clock when it was done.
struct WindowResult {
  std::vector<CandidateRun> runs;
  bool complete = false;
  double processorSeconds = 0.0;
  double wallDone = 0.0;
};

// What one thread needs to test candidates: the fast path's entry points
// (empty in vantrel-basic) and GMP scratch values of its own.
class CandidateTester {
 public:
  CandidateTester(FastResidueFn fastResidue, FastResidueGroupFn fastResidueGroup);
  ~CandidateTester();
  CandidateTester(const CandidateTester&) = delete;
  CandidateTester& operator=(const CandidateTester&) = delete;

  // The exponent of the candidates to come.
  void SetExponent(int32_t n);

  // Tests a window's survivors in their (increasing) order as TestCandidates
  // does, but reports nothing: result.runs gains their figures and divisors.
  // Stops after the candidate in progress once stop or halt is set; returns
  // whether every survivor was tested.
  bool TestWindow(const uint64_t* k, const bool* canonical, size_t count, const std::atomic<int>& stop,
                  const std::atomic<bool>& halt, WindowResult& result);

 private:
  FastResidueFn fastResidue_;
  FastResidueGroupFn fastResidueGroup_;
  int32_t n_ = 0;
  mpz_t exponent_, base_, kValue_, shifted_, modulus_, residue_;
};

// Commits a window's results to the search as TestCandidates would have
// tested them one by one: each divisor is reported (console, "factors.txt")
// with the figures before it folded in, and testedCount, kCurrent and the
// record move on.
void CommitWindowResult(SearchState& state, const WindowResult& result);
