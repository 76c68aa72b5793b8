// SPDX-License-Identifier: GPL-3.0-or-later
// The sieve through the whole programs at the edge of what the range file
// accepts: the largest filter-prime table, whose primes near 2^32 strike
// first up to 9p past the pass's first k.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const std::string kBasic = VANTREL_BASIC_PROGRAM;
const std::string kFast = VANTREL_PROGRAM;
constexpr int kLargestTable = 143165576;

// The count of the pass's rate line, or -1 when there is none.
long TestedCount(const std::string& output) {
  const size_t line = output.find("Overall rate for n=");
  const size_t at = line == std::string::npos ? line : output.find(":  tested ", line);
  if (at == std::string::npos) return -1;
  return std::strtol(output.c_str() + at + 10, nullptr, 10);
}

std::string RangeFile(uint64_t kStart, uint64_t kEnd, int n, int filterPrimes) {
  return "kStart=" + std::to_string(kStart) + "\nkEnd=" + std::to_string(kEnd) + "\nnStart=" +
         std::to_string(n) + "\nnEnd=" + std::to_string(n) + "\nFilterPrimes=" + std::to_string(filterPrimes) +
         "\n";
}

// q = 507165664739626 * (2^12 - 1) + 1 divides 2^(2^12 - 1) - 1 and has no
// factor in the table; a strike index cut to 32 bits used to sieve it out.
TEST(SieveProgram, LargestTableKeepsADivisorThatNoFilterPrimeDivides) {
  for (const std::string& program : {kFast, kBasic}) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), RangeFile(507165664739624, 507165664739626, 12, kLargestTable));
    ProgramRun run = RunProgram(program, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(TestedCount(run.output), 2);
    EXPECT_NE(run.output.find("Found factor 507165664739626*(2^12-1)+1 of 2^2^12-1"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(dir.File("factors.txt")), FactorLine(507165664739626, 12));
  }
}

// Every odd prime up to 5,000,000 is in a table of 348,513; the primes
// after it cannot strike a k below themselves, so every larger table, up to
// the largest, must leave the same candidates.
TEST(SieveProgram, TablesBeyondTheRangeLeaveTheSameCandidates) {
  for (int filterPrimes : {348513, 500000, 20000000, kLargestTable}) {
    SCOPED_TRACE(filterPrimes);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), RangeFile(2, 5000000, 5, filterPrimes));
    ProgramRun run = RunProgram(kFast, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(TestedCount(run.output), 145046);
  }
}

}  // namespace
