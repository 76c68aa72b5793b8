// Nothing lost: runs killed at random moments, stopped by signals, denied
// disk space, or fed hostile range files keep every divisor and a readable
// checkpoint.
#include "test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::string_literals;

const std::string kBasic = VANTREL_BASIC_PROGRAM;
const std::string kBasicQuick = VANTREL_BASIC_QUICK_PROGRAM;
const std::string kFastQuick = VANTREL_QUICK_PROGRAM;
const std::string kBanner = "Vantrel version 2.2\n\n";
const std::string kFileMessage = "The file zemrak.ini could not be opened or was not found.\nExiting program.\n";

// A search of a few seconds with divisors at several exponents.
const std::string kRange = "kStart=2\nkEnd=30000000\nnStart=31\nnEnd=34\nFilterPrimes=20000\n";
const std::regex kCheckpointForm(
    "kStart=2\nkCurrent=([0-9]+)\nkEnd=30000000\nnStart=31\nnCurrent=(3[1-4])\nnEnd=34\nFilterPrimes=20000\n"
    "(r[A-Za-z]+=[0-9a-f. ]+\n)*");
const std::string kFinalForm = "kStart=2\nkEnd=30000000\nnStart=31\nnEnd=34\nFilterPrimes=20000\n";

const std::string& UninterruptedFactors() {
  static const std::string factors = [] {
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), kRange);
    ProgramRun run = RunProgram(kBasic, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    return ReadWholeFile(dir.File("factors.txt"));
  }();
  return factors;
}

bool WaitForCheckpoint(const ScratchDir& dir) {
  for (int i = 0; i < 12000; ++i) {  // a minute at most, however slow the machine
    if (ReadWholeFile(dir.File("zemrak.ini")).find("kCurrent=") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// SIGKILL at seeded random moments, again and again, each time resumed from
// what is on disk, until a run completes.  At no kill may zemrak.ini be torn,
// and in the end no divisor of the uninterrupted run may be missing.
TEST(Resilience, SurvivesRandomKills) {
  ASSERT_FALSE(UninterruptedFactors().empty());
  const unsigned seed = 20261222;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(1, 100);
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), kRange);
  int kills = 0;
  bool completed = false;
  for (int round = 0; round < 400 && !completed; ++round) {
    int pid = StartProgram(kBasicQuick, dir.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    ::kill(pid, SIGKILL);
    int status = WaitProgram(pid);
    if (status == 128 + SIGKILL) {
      ++kills;
    } else {
      ASSERT_EQ(status, 0) << "seed " << seed << " round " << round;
      completed = true;
    }
    std::string file = ReadWholeFile(dir.File("zemrak.ini"));
    ASSERT_TRUE(file == kRange || file == kFinalForm || std::regex_match(file, kCheckpointForm))
        << "seed " << seed << " round " << round << ": " << file;
  }
  // After many kills let the rest run undisturbed.
  if (!completed) {
    ASSERT_EQ(RunProgram(kBasicQuick, dir.path()).exitStatus, 0);
  }
  EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), kFinalForm);
  EXPECT_EQ(LinesOf(ReadWholeFile(dir.File("factors.txt"))), LinesOf(UninterruptedFactors()));
  EXPECT_FALSE(FileExists(dir.File("zemrak.ini.tmp")));
  std::printf("survived %d kills (seed %u)\n", kills, seed);
  EXPECT_GT(kills, 0);
}

TEST(Resilience, StopSignalsWriteACheckpointAndResumeExactly) {
  struct Case {
    int signal;
    const std::string& program;
  };
  for (const Case& c : {Case{SIGINT, kBasicQuick}, Case{SIGTERM, kFastQuick}, Case{SIGHUP, kFastQuick}}) {
    const int signal = c.signal;
    SCOPED_TRACE(testing::Message() << "signal " << signal << " " << c.program);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), kRange);
    int pid = StartProgram(c.program, dir.path());
    ASSERT_TRUE(WaitForCheckpoint(dir));
    ::kill(pid, signal);
    ::kill(pid, signal);  // a second one while the first is handled changes nothing
    EXPECT_EQ(WaitProgram(pid), 128 + signal);

    std::string checkpoint = ReadWholeFile(dir.File("zemrak.ini"));
    std::smatch position;
    ASSERT_TRUE(std::regex_match(checkpoint, position, kCheckpointForm)) << checkpoint;
    std::string console = ReadWholeFile(dir.File("console.txt"));
    std::string said = "\nStopped by signal " + std::to_string(signal) + "; zemrak.ini resumes the run at n = " +
                       position[2].str() + ", k = " + position[1].str() + ".\n";
    ASSERT_GE(console.size(), said.size());
    EXPECT_EQ(console.substr(console.size() - said.size()), said);

    ProgramRun resumed = RunProgram(kBasic, dir.path());
    EXPECT_EQ(resumed.exitStatus, 0);
    EXPECT_NE(resumed.output.find(" at " + position[1].str() + " and range of n from 31 to 34 at " +
                                  position[2].str() + "\n"),
              std::string::npos)
        << resumed.output;
    EXPECT_EQ(LinesOf(ReadWholeFile(dir.File("factors.txt"))), LinesOf(UninterruptedFactors()));
  }
}

TEST(Resilience, RangeFileThatCannotBeWrittenStaysAsItWas) {
  // A full disk at the end of a pass: the record line does not fit, nor does
  // the checkpoint that would resume the pass; the old file stays.
  ScratchDir dir;
  const std::string original = "kStart=2\nkEnd=100\nnStart=5\nnEnd=5\nFilterPrimes=10\n";
  WriteWholeFile(dir.File("zemrak.ini"), original);
  ProgramRun run = RunProgram(kBasic, dir.path(), 30);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.output.find("\nThe search record could not be written to results.jsonl; the run stops "
                            "and zemrak.ini resumes it at n = 5, k = 90.\n" + kFileMessage),
            std::string::npos)
      << run.output;
  EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), original);
  EXPECT_EQ(ReadWholeFile(dir.File("results.jsonl")), "");
  EXPECT_FALSE(FileExists(dir.File("zemrak.ini.tmp")));

  // The final form cannot be written in a folder the program may not write
  // to (as root the program runs as nobody), though the record can.
  ScratchDir locked;
  WriteWholeFile(locked.File("zemrak.ini"), original);
  WriteWholeFile(locked.File("results.jsonl"), "");
  ASSERT_EQ(::chmod(locked.File("results.jsonl").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(locked.path().c_str(), 0555), 0);
  ProgramRun final = RunProgram(kBasic, locked.path(), 0, ::geteuid() == 0 ? 65534 : -1);
  ASSERT_EQ(::chmod(locked.path().c_str(), 0755), 0);
  if (final.exitStatus == 126 || final.exitStatus == 127) GTEST_SKIP() << "nobody cannot run the program here";
  EXPECT_EQ(final.exitStatus, 1);
  ASSERT_GE(final.output.size(), kFileMessage.size() + 6);
  EXPECT_EQ(final.output.substr(final.output.size() - kFileMessage.size() - 6), "\nDone\n" + kFileMessage);
  EXPECT_EQ(ReadWholeFile(locked.File("zemrak.ini")), original);
  EXPECT_NE(ReadWholeFile(locked.File("results.jsonl")).find("\"n\":5,"), std::string::npos);
  EXPECT_FALSE(FileExists(locked.File("zemrak.ini.tmp")));

  // A checkpoint that does not fit ends the run with the old file in place.
  ScratchDir busy;
  WriteWholeFile(busy.File("zemrak.ini"), kRange);
  ProgramRun stopped = RunProgram(kBasicQuick, busy.path(), 80);
  EXPECT_EQ(stopped.exitStatus, 1);
  EXPECT_EQ(stopped.output.substr(stopped.output.size() - kFileMessage.size()), kFileMessage);
  EXPECT_EQ(ReadWholeFile(busy.File("zemrak.ini")), kRange);
  EXPECT_FALSE(FileExists(busy.File("zemrak.ini.tmp")));
}

TEST(Resilience, DivisorThatCannotBeLoggedIsFoundAgain) {
  const std::string range = "kStart=2\nkEnd=2000\nnStart=10\nnEnd=11\nFilterPrimes=1000\n";
  const std::string all = FactorLine(2, 10) + FactorLine(586, 10) + FactorLine(64, 11) + FactorLine(354, 11);
  struct Case {
    const char* what;
    bool directory;  // factors.txt is a directory, else the disk is full
  };
  for (Case c : {Case{"disk full", false}, Case{"factors.txt is a directory", true}}) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), range);
    const std::string earlier(250, '#');
    long limit = 0;
    if (c.directory) {
      ASSERT_EQ(::mkdir(dir.File("factors.txt").c_str(), 0755), 0);
    } else {
      WriteWholeFile(dir.File("factors.txt"), earlier + "\n");
      limit = 280;  // room for a checkpoint, not for one more divisor line
    }
    ProgramRun run = RunProgram(kBasic, dir.path(), limit);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.output.find("\n\033[7mFound factor 2*(2^10-1)+1 of 2^2^10-1\033[0m\n"
                              "The factor above could not be written to factors.txt; the run stops "
                              "and zemrak.ini resumes it at n = 10, k = 2.\nExiting program.\n"),
              std::string::npos)
        << run.output;
    // The figures stop before k = 2, which the resumed run tests again.
    std::string checkpoint = ReadWholeFile(dir.File("zemrak.ini"));
    EXPECT_TRUE(std::regex_match(
        checkpoint, std::regex("kStart=2\nkCurrent=2\nkEnd=2000\nnStart=10\nnCurrent=10\nnEnd=11\nFilterPrimes=1000\n"
                               "rN=10\nrKStart=2\nrFilterPrimes=1000\nrTested=0\nrCanonical=0\n"
                               "rChecksum=0000000000000000\nrSeconds=[0-9.]+ [0-9.]+\nrResumes=0\n")))
        << checkpoint;
    if (c.directory) {
      ASSERT_EQ(::rmdir(dir.File("factors.txt").c_str()), 0);
    } else {
      EXPECT_EQ(ReadWholeFile(dir.File("factors.txt")), earlier + "\n");
    }
    ProgramRun resumed = RunProgram(kBasic, dir.path());
    EXPECT_EQ(resumed.exitStatus, 0);
    EXPECT_EQ(ReadWholeFile(dir.File("factors.txt")), (c.directory ? "" : earlier + "\n") + all);
  }
}

// Whatever zemrak.ini holds, the program runs what the reading rules give or
// refuses with a message and status 1; it never crashes or hangs.
TEST(Resilience, HostileRangeFiles) {
  const std::string valid = "kStart=2\nkEnd=100\nnStart=5\nnEnd=5\nFilterPrimes=10\n";
  struct Case {
    const char* what;
    std::string file;
    int status;
    std::string says;  // a piece of the console
  };
  const Case cases[] = {
      {"empty", "", 1, "The starting value for k (kStart) was not set in zemrak.ini.\nExiting\n"},
      {"binary noise", "\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe\n\x80"s, 1, "(kStart) was not set"},
      {"NUL bytes inside values", "kStart=2\0\nkEnd=100\0junk\nnStart=5\nnEnd=5\nFilterPrimes=10\0\n"s, 1,
       "The starting value for k (kStart) in zemrak.ini is not a whole decimal number.\nExiting\n"},
      {"NUL bytes in lines that are no keys", "#\0\nkStart=2\nkEnd=100\n\0kEnd=5\nnStart=5\nnEnd=5\n"s, 0,
       "Processing range of k from 2 to 100 and range of n from 5 to 5\n"},
      {"CRLF line ends", "kStart=2\r\nkEnd=100\r\nnStart=5\r\nnEnd=5\r\nFilterPrimes=10\r\n", 0,
       "Processing range of k from 2 to 100 and range of n from 5 to 5\n"},
      {"a line of a million characters", std::string(1000000, 'k') + "\n" + valid, 0,
       "Processing range of k from 2 to 100"},
      {"overflowing digits", "kStart=2\nkEnd=999999999999999999999999999\nnStart=5\nnEnd=5\n", 1,
       "The ending value for k (kEnd) in zemrak.ini is too large.\nExiting\n"},
      {"a value of a million digits", "kStart=2\nkEnd=" + std::string(1000000, '9') + "\nnStart=5\nnEnd=5\n", 1,
       "The ending value for k (kEnd) in zemrak.ini is too large.\nExiting\n"},
      {"signs and spaces", "kStart= +2\nkEnd=\t100\nnStart=-5\nnEnd=5\n", 1,
       "The starting value for n (nStart) in zemrak.ini is negative.\nExiting\n"},
      {"negative k", "kStart=-2\nkEnd=100\nnStart=5\nnEnd=5\n", 1,
       "The starting value for k (kStart) in zemrak.ini is negative.\nExiting\n"},
      {"no final newline", "kStart=2\nkEnd=100\nnStart=5\nnEnd=5\nFilterPrimes=10", 0, "Done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), c.file);
    ProgramRun run = RunProgram(kBasic, dir.path());
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    if (c.status != 0) {
      EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), c.file);
    }
  }
}

TEST(Resilience, UnreadableRangeFileIsRefused) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkEnd=100\nnStart=5\nnEnd=5\n");
  ASSERT_EQ(::chmod(dir.File("zemrak.ini").c_str(), 0), 0);
  // Root reads any file, so as root the program runs as nobody.
  int uid = ::geteuid() == 0 ? 65534 : -1;
  if (uid >= 0) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  }
  ProgramRun run = RunProgram(kBasic, dir.path(), 0, uid);
  if (run.exitStatus == 126 || run.exitStatus == 127) GTEST_SKIP() << "nobody cannot run the program here";
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, kBanner + kFileMessage);
}

}  // namespace
