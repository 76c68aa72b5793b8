// SPDX-License-Identifier: GPL-3.0-or-later
// The console's status line text and version line; drawing it on a real
// terminal is tested with the whole programs.
#include "console.h"

#include "search_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct StatusCase {
  const char* what;
  uint64_t kStart, kPassStart, kCurrent, kEnd;
  int32_t nStart, nCurrent, nEnd;
  double passWallSeconds;
  const char* expected;
};

TEST(Console, StatusLineShowsPositionSharesRateAndTimeLeft) {
  const StatusCase cases[] = {
      // 7479999998 k in 7479999998 / 249e6 s is 249 M k/s exactly; the
      // 92.52e9 k left take 371.6 s; the pass is 7.48% done, the range of
      // two exponents 3.74%.
      {"the first of two passes", 2, 2, 7480000000u, 100000000000u, 61, 61, 62, 7479999998.0 / 249e6,
       "n=61  k 7.48e9 of 1e11  7.5% of pass, 3.7% of range  249 M k/s  ETA 6 min 12 s"},
      // Nothing tested yet: no rate and no time left, rather than a guess.
      {"a pass that has not advanced", 2, 2, 2, 100, 5, 5, 5, 0.5, "n=5  k 2 of 100  0.0% of pass, 0.0% of range"},
      // A resumed pass: the rate counts only the 1e8 k since it resumed at
      // 5e8, 10 s ago; 4e8 k are left.  Two of four passes are done, and 60%
      // of the third: 65% of the range.
      {"a resumed pass", 2, 500000000, 600000000, 1000000000, 10, 12, 13, 10.0,
       "n=12  k 6e8 of 1e9  60.0% of pass, 65.0% of range  10.0 M k/s  ETA 40 s"},
      // 9995000000 rounds up to 1.00e10, which is written 1e10; 1e6 k in
      // 1000 s is 1000 k/s, and the 10005000000 k left take 10005000 s.
      {"a count rounding up to the next power", 2, 9994000000u, 9995000000u, 20000000000u, 7, 7, 7, 1000.0,
       "n=7  k 1e10 of 2e10  50.0% of pass, 50.0% of range  1000 k/s  ETA 115 d 19 h"},
      // Below a million the count is written out; 1e7 k left at 1000 k/s
      // are 10000 s.
      {"a slow pass of hours", 2, 2, 999002, 10999002, 127, 127, 127, 999.0,
       "n=127  k 999002 of 1.1e7  9.1% of pass, 9.1% of range  1000 k/s  ETA 2 h 46 min"},
      {"billions a second", 2, 2, 2500000002u, 10000000002u, 20, 20, 21, 1.0,
       "n=20  k 2.5e9 of 1e10  25.0% of pass, 12.5% of range  2.50 G k/s  ETA 3 s"},
      // An odd kEnd equal to kStart leaves the empty pass 12..11: done, with
      // no division by its zero span.
      {"an empty pass", 12, 12, 12, 11, 5, 5, 5, 0.1, "n=5  k 12 of 11  100.0% of pass, 100.0% of range"},
      // The largest kEnd the reader accepts and the widest exponent: 2^63 k
      // in 4e9 s, and about as long again for the rest.
      {"the largest range", 2, 2, 9223372036854775808u, 18446744004990074879u, 1, 2147483647, 2147483647, 4e9,
       "n=2147483647  k 9.22e18 of 1.84e19  50.0% of pass, 100.0% of range  2.31 G k/s  ETA 46296 d 7 h"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    SearchState state;
    state.kStart = c.kStart, state.kPassStart = c.kPassStart, state.kCurrent = c.kCurrent, state.kEnd = c.kEnd;
    state.nStart = c.nStart, state.nCurrent = c.nCurrent, state.nEnd = c.nEnd;
    EXPECT_EQ(FormatStatusLine(state, c.passWallSeconds), c.expected);
  }
}

TEST(Console, VersionLineNamesProgramVersionAndWhatIsBuiltIn) {
  EXPECT_EQ(VersionLine("vantrel-basic"), "vantrel-basic " VANTREL_VERSION);
  EXPECT_EQ(VersionLine("vantrel", ""), "vantrel " VANTREL_VERSION);
  EXPECT_EQ(VersionLine("vantrel", "x86-64, AVX2 lanes"), "vantrel " VANTREL_VERSION " (x86-64, AVX2 lanes)");
}

}  // namespace
