// SPDX-License-Identifier: GPL-3.0-or-later
// The pass: the sieve hands over each window's survivors, the candidate test
// takes them in order, and the driver checkpoints between windows.
#include "search_pass.h"

#include "candidate_check.h"
#include "console.h"
#include "progress_file.h"
#include "range_file.h"
#include "search_state.h"
#include "sieve.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <new>

namespace {

// Window by window from the pass's first: visit(base, survivors, canonical,
// count).  A sieve that cannot have its memory stops the run.
template <class Visit>
void SievePass(const SearchState& state, uint64_t first, uint64_t last, Visit visit) {
  if (first > last) return;  // an empty pass: a range resumed past its end
  try {
    // One sieve for the thread's passes, started again for each: its
    // buffers, buckets and lists keep their memory, and a short pass does
    // not fault their pages in again exponent after exponent.  A pass run
    // from inside another's visit has one of its own.
    static thread_local std::unique_ptr<PassSieve> kept;
    static thread_local bool inUse = false;
    std::unique_ptr<PassSieve> own;
    std::unique_ptr<PassSieve>& held = inUse ? own : kept;
    if (held) {
      held->Restart(state.primes, state.offsets, state.nCurrent, first, last);
    } else {
      held = std::make_unique<PassSieve>(state.primes, state.offsets, state.nCurrent, first, last);
    }
    PassSieve& sieve = *held;
    const bool outer = !inUse;
    inUse = true;
    struct Release {
      bool outer;
      ~Release() {
        if (outer) inUse = false;
      }
    } release{outer};
    while (sieve.SieveNextWindow()) {
      visit(first + sieve.Window() * kWindowSpan, sieve.Survivors(), sieve.Canonical(), sieve.SurvivorCount());
    }
  } catch (const std::bad_alloc&) {
    StopRun("There is not enough memory to allocate the composite table.  Program terminated");
  }
}

}  // namespace

void RunWindowSieve(SearchState& state, uint64_t first, uint64_t last) {
  double t0 = ProcessorSeconds();
  SievePass(state, first, last, [&](uint64_t base, const uint64_t* k, const bool* canonical, size_t count) {
    TestCandidates(state, k, canonical, count);
    TickStatusLine(state);
    if (ProcessorSeconds() > t0 + state.checkpointSeconds) {
      SaveRangeFile(state, base + kWindowSpan);
      WriteProgressFile(state, "running");
      t0 = ProcessorSeconds();
    } else {
      TickProgressFile(state);
    }
  });
}

void SieveSurvivors(const SearchState& state, uint64_t first, uint64_t last,
                    const std::function<void(const uint64_t* k, const bool* canonical, size_t count)>& visit) {
  SievePass(state, first, last, [&](uint64_t, const uint64_t* k, const bool* canonical, size_t count) {
    visit(k, canonical, count);
  });
}
