// SPDX-License-Identifier: GPL-3.0-or-later
// The invariant checks: VANTREL_CHECK stops the process on a broken condition
// in a Release build too (NDEBUG set), and the libraries' checks are there
// exactly when the build asks for them.
#include "search_state.h"
#include "sieve.h"

#include <gtest/gtest.h>

#ifndef NDEBUG
#error "this test must be compiled with NDEBUG, as a Release build is"
#endif

namespace {

TEST(InvariantCheckDeathTest, StopsTheProcessWhateverNDEBUG) {
  const int two = 2;
  EXPECT_DEATH(VANTREL_CHECK(two == 3), "invariant failed: two == 3");
}

TEST(InvariantCheck, EvaluatesAHoldingConditionOnceAndGoesOn) {
  int evaluated = 0;
  VANTREL_CHECK(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
}

// PowTwoMod asks for an odd prime p >= 3.
TEST(InvariantCheckDeathTest, LibraryChecksFollowTheBuild) {
  if (!VANTREL_LIBRARY_CHECKS) {
    EXPECT_EQ(PowTwoMod(5, 7), 4u);  // 32 mod 7: the call works without checks
    GTEST_SKIP() << "the libraries are built without invariant checks (-DVANTREL_ASSERT=ON adds them)";
  }
  EXPECT_DEATH(PowTwoMod(5, 2), "invariant failed: n >= 0 && p >= 3");
}

}  // namespace
