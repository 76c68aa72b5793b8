// Whole-program tests: a scratch directory, a range file, the program run,
// then console, "factors.txt", the range file and the exit status compared.
#include "test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kBasic = VANTREL_BASIC_PROGRAM;
const std::string kFast = VANTREL_PROGRAM;
const std::string kBasicQuick = VANTREL_BASIC_QUICK_PROGRAM;
const std::string kBanner = "Vantrel version 2.2\n\n";

// Processor times and rates differ from run to run; everything else is exact.
std::string MaskTimings(const std::string& output) {
  static const std::regex rate(R"(in +[0-9.]+ seconds at [0-9]+ k per second)");
  static const std::regex progress(R"(\rTested to ([0-9]+) \(tested +[0-9.]+ pct candidates\) at [0-9]+ per second   )");
  std::string masked = std::regex_replace(output, rate, "in T seconds at R k per second");
  return std::regex_replace(masked, progress, "<progress $1>");
}

// The divisor lines a search of [2, kTo] x [nFrom, nTo] with the default
// table must find, by brute force over every k with k mod 8 in {0, 2}.  A
// composite candidate with a factor p among the filter primes is struck by
// design once k >= p (2^23 - 1 = 47 * 178481 at n = 11, k = 4098 divides,
// yet is sieved out), so such hits are left out.
std::string BruteForceFactors(uint64_t kTo, int nFrom, int nTo) {
  static const std::vector<uint32_t> filterPrimes = FirstOddPrimes(500000);
  std::string lines;
  for (int n = nFrom; n <= nTo; ++n) {
    for (uint64_t k = 2; k <= kTo; k += 2) {
      if ((k & 5) != 0 || !IsDivisorByGmp(k, n)) continue;
      bool struck = false;
      for (size_t i = 0; i < filterPrimes.size() && filterPrimes[i] <= k && !struck; ++i) {
        struck = CandidateModPrime(k, n, filterPrimes[i]) == 0;
      }
      if (!struck) lines += FactorLine(k, n);
    }
  }
  return lines;
}

TEST(Program, TranscriptOfAOnePassRun) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=3\nkEnd=100\nnStart=5\nnEnd=5\n");
  ProgramRun run = RunProgram(kBasic, dir.path());
  EXPECT_EQ(run.exitStatus, 0);
  // Of the k = 0, 2 (mod 8) from 4 to 100 the sieve leaves those whose
  // candidate is prime: 10, 42, 48, 82, 88, 90 (q = 311, 1303, 1489, 2543,
  // 2729, 2791); 6 of 96 is 6.25 pct.
  EXPECT_EQ(MaskTimings(run.output),
            kBanner +
                "kStart from zemrak.ini is odd, it will be made even.\n"
                "The value FilterPrimes was not set, it will default to 500000.\n"
                "Processing range of k from 4 to 100 and range of n from 5 to 5\n"
                "\nTesting for n = 5\n"
                "\nOverall rate for n=5:  tested 6 of 96 numbers ( 6.25 pct) in T seconds at R k per second\n"
                "\nDone\n");
  EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")),
            "kStart=4\nkEnd=100\nnStart=5\nnEnd=5\nFilterPrimes=500000\n");
  EXPECT_FALSE(FileExists(dir.File("factors.txt")));
}

TEST(Program, ResumedRunWithOnePassLeft) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"),
                 "kStart=2\nkCurrent=5\nkEnd=10\nnStart=5\nnCurrent=7\nnEnd=7\nFilterPrimes=3\n");
  ProgramRun run = RunProgram(kBasic, dir.path());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(MaskTimings(run.output),
            kBanner +
                "kCurrent from zemrak.ini is odd, it will be made even.\n"
                "Restarting range of k from 2 to 10 at 6 and range of n from 5 to 7 at 7\n"
                "\nTesting for n = 7\n"
                "\nOverall rate for n=7:  tested 2 of 4 numbers (50.00 pct) in T seconds at R k per second\n"
                "\nDone\n");
  EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")),
            "kStart=2\nkEnd=10\nnStart=5\nnEnd=7\nFilterPrimes=3\n");
}

TEST(Program, EmptyPassPrintsZeroNotNan) {
  // kStart = kEnd = 11 becomes the empty range from 12 to 11.
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=11\nkEnd=11\nnStart=5\nnEnd=5\nFilterPrimes=10\n");
  ProgramRun run = RunProgram(kBasic, dir.path());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.output.find("tested 0 of 18446744073709551615 numbers ( 0.00 pct)"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("nan"), std::string::npos);
  EXPECT_EQ(run.output.find("inf"), std::string::npos);
}

struct Refusal {
  const char* what;
  std::string file;  // contents of zemrak.ini
  std::string message;
};

TEST(Program, InvalidRangesAreRefusedWithoutWritingAnything) {
  const Refusal cases[] = {
      {"no kEnd", "kStart=2\nnStart=5\nnEnd=5\n", "The starting value for k (kEnd) was not set in zemrak.ini."},
      {"no keys at all", "", "The starting value for k (kStart) was not set in zemrak.ini."},
      {"nEnd below nStart", "kStart=2\nkEnd=10\nnStart=7\nnEnd=5\n",
       "The ending value for n (nEnd) is less than the starting value of n (nStart)."},
      {"kCurrent below kStart", "kStart=2\nkCurrent=1\nkEnd=10\nnStart=5\nnEnd=5\n",
       "The current value for k (kCurrent) is outside of the range of k."},
      {"keys that are not keys", "kStart=2\nkEnd=10\n nStart=5\nnstart=5\nnStart =5\nnEnd=5\n",
       "The starting value for n (nStart) was not set in zemrak.ini."},
      {"negative n", "kStart=2\nkEnd=10\nnStart=-5\nnEnd=5\n",
       "The starting value for n (nStart) in zemrak.ini is negative."},
      {"huge FilterPrimes", "kStart=2\nkEnd=10\nnStart=5\nnEnd=5\nFilterPrimes=200000000\n",
       "The value FilterPrimes in zemrak.ini is outside of the range 1 to 143165576."},
      {"kEnd near 2^64", "kStart=2\nkEnd=18446744073709551000\nnStart=5\nnEnd=5\n",
       "The ending value for k (kEnd) is too close to 2^64 for the sieve."},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), c.file);
    ProgramRun run = RunProgram(kBasic, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, kBanner + c.message + "\nExiting\n");
    EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), c.file);
    EXPECT_FALSE(FileExists(dir.File("factors.txt")));
  }
}

TEST(Program, UnreadableRangeFileIsAFailure) {
  const std::string message =
      kBanner + "The file zemrak.ini could not be opened or was not found.\nExiting program.\n";
  {
    ScratchDir dir;  // no file at all
    ProgramRun run = RunProgram(kBasic, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, message);
  }
  {
    ScratchDir dir;  // a directory of that name
    ASSERT_EQ(::mkdir(dir.File("zemrak.ini").c_str(), 0755), 0);
    ProgramRun run = RunProgram(kBasic, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, message);
  }
  {
    ScratchDir dir;  // a FIFO with no writer must not hang the program
    ASSERT_EQ(::mkfifo(dir.File("zemrak.ini").c_str(), 0644), 0);
    ProgramRun run = RunProgram(kBasic, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, message);
  }
}

// Each range holds one of the known divisors; both programs must find exactly
// what brute force finds, so no divisor is ever struck by the sieve or
// dismissed by the fast path.
TEST(Program, FindsEveryDivisorOfKnownRanges) {
  struct Range {
    uint64_t kTo;
    int nFrom, nTo;
  };
  const Range ranges[] = {
      {400, 6, 6},     // k = 2: q = 127 is itself a filter prime
      {400, 19, 19},   // k = 120
      {400, 22, 22},   // k = 144: 3 must not strike for even n
      {400, 35, 35},   // k = 64
      {400, 60, 60},   // k = 96, a prime of 67 bits
      {600, 64, 65},   // k = 362 and k = 210
      {100, 66, 66},   // k = 2: q = 2^67 - 1 is composite and still reported
      {20000, 8, 12},  // several divisors per exponent
  };
  for (const Range& r : ranges) {
    std::string expected = BruteForceFactors(r.kTo, r.nFrom, r.nTo);
    EXPECT_FALSE(expected.empty());
    for (const std::string& program : {kBasic, kFast}) {
      SCOPED_TRACE(testing::Message() << program << " n " << r.nFrom << ".." << r.nTo << " k 2.." << r.kTo);
      ScratchDir dir;
      WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkEnd=" + std::to_string(r.kTo) +
                                                 "\nnStart=" + std::to_string(r.nFrom) +
                                                 "\nnEnd=" + std::to_string(r.nTo) + "\n");
      ProgramRun run = RunProgram(program, dir.path());
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(ReadWholeFile(dir.File("factors.txt")), expected);
    }
  }
}

// The fast path changes speed, never a line: both programs print the same
// console (but for timings) and write the same files, over ranges that cross
// every width of the fast path and the exponents it does not cover.
TEST(Program, BothProgramsPrintTheSameLines) {
  const char* ranges[] = {
      "kStart=2\nkEnd=200000\nnStart=4\nnEnd=7\n",
      "kStart=2\nkEnd=1200000\nnStart=60\nnEnd=65\nFilterPrimes=50000\n",
      "kStart=268434000\nkEnd=268437000\nnStart=100\nnEnd=100\n",  // around 2^28
      "kStart=65000\nkEnd=66000\nnStart=112\nnEnd=112\n",          // q of exactly 128 bits
      "kStart=2\nkEnd=300000\nnStart=126\nnEnd=128\nFilterPrimes=100000\n",
  };
  for (const char* range : ranges) {
    SCOPED_TRACE(range);
    ScratchDir basicDir, fastDir;
    WriteWholeFile(basicDir.File("zemrak.ini"), range);
    WriteWholeFile(fastDir.File("zemrak.ini"), range);
    ProgramRun basic = RunProgram(kBasic, basicDir.path());
    ProgramRun fast = RunProgram(kFast, fastDir.path());
    EXPECT_EQ(basic.exitStatus, 0);
    EXPECT_EQ(fast.exitStatus, 0);
    EXPECT_EQ(MaskTimings(fast.output), MaskTimings(basic.output));
    EXPECT_EQ(ReadWholeFile(fastDir.File("factors.txt")), ReadWholeFile(basicDir.File("factors.txt")));
    EXPECT_EQ(ReadWholeFile(fastDir.File("zemrak.ini")), ReadWholeFile(basicDir.File("zemrak.ini")));
  }
}

TEST(Program, NoDivisorForNFiveUpToAMillion) {
  for (const std::string& program : {kBasic, kFast}) {
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkEnd=1000000\nnStart=5\nnEnd=5\n");
    ProgramRun run = RunProgram(program, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_FALSE(FileExists(dir.File("factors.txt")));
    EXPECT_EQ(run.output.find("Found factor"), std::string::npos);
  }
}

TEST(Program, HitsAccumulateAcrossRuns) {
  ScratchDir dir;
  const std::string range = "kStart=2\nkEnd=2000\nnStart=10\nnEnd=11\nFilterPrimes=1000\n";
  std::string once = FactorLine(2, 10) + FactorLine(586, 10) + FactorLine(64, 11) + FactorLine(354, 11);
  WriteWholeFile(dir.File("zemrak.ini"), range);
  ProgramRun first = RunProgram(kBasic, dir.path());
  EXPECT_EQ(ReadWholeFile(dir.File("factors.txt")), once);
  EXPECT_NE(first.output.find("\n\n\033[7mFound factor 586*(2^10-1)+1 of 2^2^10-1\033[0m\n"),
            std::string::npos);
  ProgramRun second = RunProgram(kBasic, dir.path());  // the final file starts it afresh
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(ReadWholeFile(dir.File("factors.txt")), once + once);
}

// A run with a short checkpoint interval, killed once a checkpoint is on
// disk and then resumed, finds what an uninterrupted run finds.
TEST(Program, KilledAfterACheckpointResumesAndFindsTheSame) {
  const std::string range = "kStart=2\nkEnd=30000000\nnStart=31\nnEnd=34\nFilterPrimes=20000\n";
  ScratchDir whole;
  WriteWholeFile(whole.File("zemrak.ini"), range);
  ProgramRun uninterrupted = RunProgram(kBasic, whole.path());
  ASSERT_EQ(uninterrupted.exitStatus, 0);
  std::string expected = ReadWholeFile(whole.File("factors.txt"));
  ASSERT_FALSE(expected.empty());

  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), range);
  int pid = StartProgram(kBasicQuick, dir.path());
  bool checkpointSeen = false;
  for (int i = 0; i < 6000 && !checkpointSeen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    checkpointSeen = ReadWholeFile(dir.File("zemrak.ini")).find("kCurrent=") != std::string::npos;
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(WaitProgram(pid), 128 + SIGKILL);
  ASSERT_TRUE(checkpointSeen);

  std::string checkpoint = ReadWholeFile(dir.File("zemrak.ini"));
  std::smatch found;
  ASSERT_TRUE(std::regex_search(checkpoint, found, std::regex("^kStart=2\nkCurrent=([0-9]+)\nkEnd=30000000\n"
                                                              "nStart=31\nnCurrent=(3[1-4])\nnEnd=34\n"
                                                              "FilterPrimes=20000\n(r[A-Za-z]+=[^\n]*\n)*$")))
      << checkpoint;

  ProgramRun resumed = RunProgram(kBasicQuick, dir.path());
  EXPECT_EQ(resumed.exitStatus, 0);
  std::string kCurrent = found[1], nCurrent = found[2];
  if (kCurrent != "2" || nCurrent != "31") {
    EXPECT_NE(resumed.output.find("Restarting range of k from 2 to 30000000 at " + kCurrent +
                                  " and range of n from 31 to 34 at " + nCurrent + "\n"),
              std::string::npos)
        << resumed.output;
  }
  EXPECT_NE(MaskTimings(resumed.output).find("<progress "), std::string::npos);
  EXPECT_EQ(LinesOf(ReadWholeFile(dir.File("factors.txt"))), LinesOf(expected));
  EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")),
            "kStart=2\nkEnd=30000000\nnStart=31\nnEnd=34\nFilterPrimes=20000\n");
}

}  // namespace
