// SPDX-License-Identifier: GPL-3.0-or-later
// Nothing lost: runs killed at random moments, stopped by signals, denied
// disk space, or fed hostile range files keep every divisor and a readable
// checkpoint.
#include "test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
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
const std::string kFast = VANTREL_PROGRAM;
const std::string kFastQuick = VANTREL_QUICK_PROGRAM;
const std::string kBanner = "Vantrel version " VANTREL_VERSION "\n\n";
const std::string kFileMessage = "The file zemrak.ini could not be opened or was not found.\nExiting program.\n";
const std::string kLockMessage = "The lock file zemrak.ini.lock could not be made or opened.\nExiting program.\n";
// What a range file that cannot be written says: where the file as it
// stands resumes the run.
std::string WriteFailure(int n, uint64_t k) {
  return "The file zemrak.ini could not be written; as it stands it resumes the run at n = " + std::to_string(n) +
         ", k = " + std::to_string(k) + ".\nExiting program.\n";
}

// A search of a few seconds with divisors at several exponents.
const std::string kRange = "kStart=2\nkEnd=30000000\nnStart=31\nnEnd=34\nFilterPrimes=20000\n";
const std::regex kCheckpointForm(
    "kStart=2\nkCurrent=([0-9]+)\nkEnd=30000000\nnStart=31\nnCurrent=(3[1-4])\nnEnd=34\nFilterPrimes=20000\n"
    "(r[A-Za-z]+=[0-9a-f. ]+\n)*");
const std::string kFinalForm = "kStart=2\nkEnd=30000000\nnStart=31\nnEnd=34\nFilterPrimes=20000\n";

std::string Escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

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
  EXPECT_EQ(TemporaryFilesIn(dir.path()), std::vector<std::string>{});
  EXPECT_FALSE(FileExists(dir.File("zemrak.ini.lock")));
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

bool WaitForConsole(const ScratchDir& dir, const std::string& text) {
  for (int i = 0; i < 12000; ++i) {  // a minute at most
    if (ReadWholeFile(dir.File("console.txt")).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A batch system signals every process of a job, and a job runner in between
// forwards its own signal: the stop signals of a burst are one stop, which
// writes its checkpoint, though the pass has written none before.
TEST(Resilience, ABurstOfStopSignalsIsOneStop) {
  const std::string range = "kStart=2\nkEnd=100000000000\nnStart=61\nnEnd=61\nFilterPrimes=20000\n";
  const std::regex checkpointForm(
      "kStart=2\nkCurrent=([0-9]+)\nkEnd=100000000000\nnStart=61\nnCurrent=61\nnEnd=61\nFilterPrimes=20000\n"
      "(r[A-Za-z]+=[0-9a-f. ]+\n)*");
  const std::vector<int> bursts[] = {{SIGTERM, SIGTERM}, {SIGTERM, SIGINT, SIGHUP, SIGTERM}, {SIGINT, SIGINT, SIGINT}};
  for (const std::vector<int>& burst : bursts) {
    SCOPED_TRACE(testing::Message() << "signal " << burst[0] << " first, " << burst.size() << " in all");
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), range);
    int pid = StartProgram(kBasic, dir.path());
    ASSERT_TRUE(WaitForConsole(dir, "Testing for n = 61\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the pass
    for (int signal : burst) ::kill(pid, signal);
    int status = WaitProgramFor(pid, 120);
    if (status == -2) ::kill(pid, SIGKILL), WaitProgram(pid);
    // Signals pending together arrive lowest number first: the stop is that
    // of any signal of the burst.
    EXPECT_NE(std::find(burst.begin(), burst.end(), status - 128), burst.end()) << status;
    std::string checkpoint = ReadWholeFile(dir.File("zemrak.ini"));
    std::smatch position;
    ASSERT_TRUE(std::regex_match(checkpoint, position, checkpointForm)) << checkpoint;
    const std::string said = "\nStopped by signal " + std::to_string(status - 128) +
                             "; zemrak.ini resumes the run at n = 61, k = " + position[1].str() + ".\n";
    std::string console = ReadWholeFile(dir.File("console.txt"));
    ASSERT_GE(console.size(), said.size());
    EXPECT_EQ(console.substr(console.size() - said.size()), said);
    EXPECT_FALSE(FileExists(dir.File("zemrak.ini.lock")));
  }
}

// Passes shorter than the checkpoint interval write no checkpoint of their
// own: a sweep of them saves its place between passes, at the next exponent,
// so a killed sweep resumes near where it was and records no pass before
// that twice.
TEST(Resilience, SweepOfShortPassesSavesItsPlace) {
  const std::string range = "kStart=2\nkEnd=2000\nnStart=5\nnEnd=300\nFilterPrimes=1000\n";
  std::string uninterrupted;
  {
    ScratchDir whole;
    WriteWholeFile(whole.File("zemrak.ini"), range);
    ASSERT_EQ(RunProgram(kBasic, whole.path()).exitStatus, 0);
    uninterrupted = ReadWholeFile(whole.File("factors.txt"));
  }
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), range);
  int pid = StartProgram(kBasicQuick, dir.path());
  ASSERT_TRUE(WaitForCheckpoint(dir));
  ::kill(pid, SIGKILL);
  int status = WaitProgram(pid);
  if (status == 0) GTEST_SKIP() << "the sweep ended before it was killed";
  ASSERT_EQ(status, 128 + SIGKILL);
  // Between passes: the next exponent from kStart, with no record keys.
  std::smatch saved;
  const std::string checkpoint = ReadWholeFile(dir.File("zemrak.ini"));
  ASSERT_TRUE(std::regex_match(checkpoint, saved,
                               std::regex("kStart=2\nkCurrent=2\nkEnd=2000\nnStart=5\nnCurrent=([0-9]+)\nnEnd=300\n"
                                          "FilterPrimes=1000\n")))
      << checkpoint;
  const int resumeAt = std::stoi(saved[1].str());
  EXPECT_GT(resumeAt, 5);

  ProgramRun resumed = RunProgram(kBasic, dir.path());
  EXPECT_EQ(resumed.exitStatus, 0);
  EXPECT_NE(resumed.output.find("Restarting range of k from 2 to 2000 at 2 and range of n from 5 to 300 at " +
                                std::to_string(resumeAt) + "\n"),
            std::string::npos)
      << resumed.output;
  // Every pass recorded; those before the checkpoint once only.
  std::map<int, int> records;
  for (const std::string& line : LinesInOrder(ReadWholeFile(dir.File("results.jsonl")))) {
    ++records[std::stoi(RecordFields(line)["n"])];
  }
  for (int n = 5; n <= 300; ++n) {
    EXPECT_GE(records[n], 1) << "n = " << n;
    if (n < resumeAt) {
      EXPECT_EQ(records[n], 1) << "n = " << n;
    }
  }
  // The divisor lines likewise: those of the passes before it once, in order.
  std::vector<std::string> lines = LinesInOrder(ReadWholeFile(dir.File("factors.txt")));
  std::vector<std::string> expected = LinesInOrder(uninterrupted);
  EXPECT_EQ(LinesOf(ReadWholeFile(dir.File("factors.txt"))), LinesOf(uninterrupted));
  auto before = [&](const std::vector<std::string>& all) {
    std::vector<std::string> kept;
    for (const std::string& line : all) {
      const int n = std::stoi(line.substr(line.find("(2^") + 3));
      if (n < resumeAt) kept.push_back(line);
    }
    return kept;
  };
  EXPECT_EQ(before(lines), before(expected));
}

TEST(Resilience, RangeFileThatCannotBeWrittenStaysAsItWas) {
  // A full disk at the end of a pass: the record line does not fit, nor does
  // the checkpoint that would resume the pass; the old file stays.
  ScratchDir dir;
  const std::string original = "kStart=2\nkEnd=100\nnStart=5\nnEnd=5\nFilterPrimes=10\n";
  WriteWholeFile(dir.File("zemrak.ini"), original);
  // The test write of the temporary file at start finds it, before any pass.
  ProgramRun run = RunProgram(kBasic, dir.path(), 30);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, kBanner + "Processing range of k from 2 to 100 and range of n from 5 to 5\n" + WriteFailure(5, 2));
  EXPECT_TRUE(std::regex_match(run.errors, std::regex("zemrak\\.ini\\.tmp\\.[A-Za-z0-9]{6}: File too large\n")))
      << run.errors;
  EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), original);
  EXPECT_EQ(TemporaryFilesIn(dir.path()), std::vector<std::string>{});

  // A folder the program may not write to (as root the program runs as
  // nobody) is refused at start, though the record file in it is writable:
  // nothing is searched, so nothing is recorded.
  ScratchDir locked;
  WriteWholeFile(locked.File("zemrak.ini"), original);
  WriteWholeFile(locked.File("results.jsonl"), "");
  ASSERT_EQ(::chmod(locked.File("results.jsonl").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(locked.path().c_str(), 0555), 0);
  ProgramRun refused = RunProgram(kBasic, locked.path(), 0, ::geteuid() == 0 ? 65534 : -1);
  ASSERT_EQ(::chmod(locked.path().c_str(), 0755), 0);
  if (refused.exitStatus == 126 || refused.exitStatus == 127) GTEST_SKIP() << "nobody cannot run the program here";
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.output.find("Testing for n"), std::string::npos) << refused.output;
  EXPECT_EQ(ReadWholeFile(locked.File("zemrak.ini")), original);
  EXPECT_EQ(ReadWholeFile(locked.File("results.jsonl")), "");
  EXPECT_EQ(TemporaryFilesIn(locked.path()), std::vector<std::string>{});

  // A checkpoint that does not fit ends the run with the old file in place.
  ScratchDir busy;
  WriteWholeFile(busy.File("zemrak.ini"), kRange);
  ProgramRun stopped = RunProgram(kBasicQuick, busy.path(), 80);
  EXPECT_EQ(stopped.exitStatus, 1);
  EXPECT_EQ(stopped.output.substr(stopped.output.size() - WriteFailure(31, 2).size()), WriteFailure(31, 2));
  EXPECT_EQ(ReadWholeFile(busy.File("zemrak.ini")), kRange);
  EXPECT_EQ(TemporaryFilesIn(busy.path()), std::vector<std::string>{});
}

TEST(Resilience, DivisorThatCannotBeLoggedIsFoundAgain) {
  const std::string range = "kStart=2\nkEnd=2000\nnStart=10\nnEnd=11\nFilterPrimes=1000\n";
  const std::string all = FactorLine(2, 10) + FactorLine(586, 10) + FactorLine(64, 11) + FactorLine(354, 11);
  struct Case {
    const char* what;
    bool directory;  // factors.txt is a directory, else the disk is full
    const char* reason;
  };
  for (Case c : {Case{"disk full", false, "File too large"}, Case{"factors.txt is a directory", true, "Is a directory"}}) {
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
    EXPECT_EQ(run.errors, "factors.txt: "s + c.reason + "\n");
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

// A file-size limit, as a batch system passes on from the submitting shell:
// the line that would go past it is taken back whole, the run stops with its
// message and a checkpoint, and the resumed run appends whole lines.
TEST(Resilience, FileSizeLimitTearsNoLine) {
  const std::string range = "kStart=2\nkEnd=1000\nnStart=8\nnEnd=8\nFilterPrimes=10\n";
  const std::string earlier = std::string(999, '#') + "\n";  // 1000 bytes, 24 below the limit
  struct Case {
    const char* file;  // the file that is nearly full
    std::string stop;  // the line that says why the run stops
  };
  const Case cases[] = {
      {"factors.txt", "The factor above could not be written to factors.txt"},
      {"results.jsonl", "The search record could not be written to results.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), range);
    WriteWholeFile(dir.File(c.file), earlier);
    ProgramRun run = RunProgram(kBasic, dir.path(), 1024);
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex(Escaped(c.stop + "; the run stops and zemrak.ini resumes it at n = 8, k = ") +
                                                         "[0-9]+" + Escaped(".\nExiting program.\n") + "$")))
        << run.output;
    EXPECT_EQ(run.errors, std::string(c.file) + ": File too large\n");
    EXPECT_EQ(ReadWholeFile(dir.File(c.file)), earlier);
    EXPECT_TRUE(std::regex_search(ReadWholeFile(dir.File("zemrak.ini")), std::regex("^kStart=2\nkCurrent=")));

    ProgramRun resumed = RunProgram(kBasic, dir.path());
    EXPECT_EQ(resumed.exitStatus, 0);
    const std::string factors = ReadWholeFile(dir.File("factors.txt"));
    const std::string found = FactorLine(418, 8) + FactorLine(514, 8);
    EXPECT_EQ(factors, (c.file == std::string("factors.txt") ? earlier : "") + found);
    const std::vector<std::string> records = LinesInOrder(ReadWholeFile(dir.File("results.jsonl")));
    ASSERT_EQ(records.size(), c.file == std::string("results.jsonl") ? 2u : 1u);
    EXPECT_EQ(RecordFields(records.back())["n"], "8");
  }
}

// A file that ends in half a line (a crash, a kill in a write, a hand edit)
// gets its newline before the next line, so that a line-based reader sees
// the torn line apart and every new line whole.
TEST(Resilience, TornLastLineIsEndedBeforeAnAppend) {
  const std::string range = "kStart=2\nkEnd=1000\nnStart=8\nnEnd=8\nFilterPrimes=10\n";
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), range);
  WriteWholeFile(dir.File("factors.txt"), "Found factor 418*(2^8-1)");
  WriteWholeFile(dir.File("results.jsonl"), "{\"program\":\"vantrel");
  ProgramRun run = RunProgram(kBasic, dir.path());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadWholeFile(dir.File("factors.txt")),
            "Found factor 418*(2^8-1)\n" + FactorLine(418, 8) + FactorLine(514, 8));
  const std::vector<std::string> records = LinesInOrder(ReadWholeFile(dir.File("results.jsonl")));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "{\"program\":\"vantrel");
  EXPECT_EQ(RecordFields(records[1])["n"], "8");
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
       "The ending value for k (kEnd) in zemrak.ini is too large (at most 18446744073709551615).\nExiting\n"},
      {"a value of a million digits", "kStart=2\nkEnd=" + std::string(1000000, '9') + "\nnStart=5\nnEnd=5\n", 1,
       "The ending value for k (kEnd) in zemrak.ini is too large (at most 18446744073709551615).\nExiting\n"},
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
  EXPECT_EQ(run.errors, "zemrak.ini: Permission denied\n");
}

// ---- hostile folders --------------------------------------------------------

const std::string kSmallRange = "kStart=2\nkEnd=2000\nnStart=10\nnEnd=11\nFilterPrimes=1000\n";
const std::string kSmallFactors = FactorLine(2, 10) + FactorLine(586, 10) + FactorLine(64, 11) + FactorLine(354, 11);
// A range of its own, so that a program reading it through a link would run
// it and write it back.
const std::string kVictim = "kStart=2\nkEnd=4\nnStart=5\nnEnd=5\n# not the program's file\n";
const std::string kFirstDivisorLost =
    "\n\033[7mFound factor 2*(2^10-1)+1 of 2^2^10-1\033[0m\n"
    "The factor above could not be written to factors.txt; the run stops and zemrak.ini resumes it at n = 10, k = 2.\n";
const std::string kSmallCheckpoint =
    "kStart=2\nkCurrent=2\nkEnd=2000\nnStart=10\nnCurrent=10\nnEnd=11\nFilterPrimes=1000\n";
const std::string kSmallAnnouncement = "Processing range of k from 2 to 2000 and range of n from 10 to 11\n";
const std::string kTemporaryName = "zemrak\\.ini\\.tmp\\.[A-Za-z0-9]{6}";

namespace fs = std::filesystem;

fs::file_type TypeOf(const std::string& path) { return fs::symlink_status(path).type(); }

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A working folder with the small range, and a folder outside it whose one
// file a hostile entry points at.
struct HostileFolder {
  ScratchDir dir, outside;
  std::string victim = outside.File("victim");
  int fifoReader = -1;
  HostileFolder() {
    WriteWholeFile(dir.File("zemrak.ini"), kSmallRange);
    WriteWholeFile(victim, kVictim);
  }
  ~HostileFolder() {
    if (fifoReader >= 0) ::close(fifoReader);
  }
};

struct Hostile {
  const char* what;
  std::function<void(HostileFolder&)> prepare;
  long fileSizeLimit;
  int status;
  std::string says;  // a regular expression the console must contain
  std::function<void(HostileFolder&)> check;
  std::string errors = "^$";  // one standard error must match: the failed file and why
};

void ExpectNothingOutsideTouched(HostileFolder& f, bool lockFileBefore) {
  EXPECT_EQ(ReadWholeFile(f.victim), kVictim);
  EXPECT_EQ(NamesIn(f.outside.path()), std::vector<std::string>{"victim"});
  // The lock file the run made goes with it; a link of that name is never
  // followed.  One that was there before stays where the folder is read-only.
  if (!lockFileBefore) {
    EXPECT_NE(TypeOf(f.dir.File("zemrak.ini.lock")), fs::file_type::regular);
  }
}

void RunHostileCases(const std::vector<Hostile>& cases, int uid = -1) {
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    HostileFolder f;
    c.prepare(f);
    const bool lockFileBefore = TypeOf(f.dir.File("zemrak.ini.lock")) == fs::file_type::regular;
    ProgramRun run = RunProgramBounded(kBasic, f.dir.path(), 120, c.fileSizeLimit, uid);
    if (uid >= 0 && (run.exitStatus == 126 || run.exitStatus == 127)) {
      GTEST_SKIP() << "the unprivileged user cannot run the program here";
    }
    EXPECT_EQ(run.exitStatus, c.status) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex(c.says))) << run.output;
    EXPECT_TRUE(std::regex_search(run.errors, std::regex(c.errors))) << run.errors;
    ExpectNothingOutsideTouched(f, lockFileBefore);
    c.check(f);
  }
}

// Symlinks to a file outside, dangling links, FIFOs and stale files in the
// folder: the program reads and writes only regular files of the folder,
// never through a link, and never blocks on a FIFO.
TEST(HostileFolder, NoFileOutsideTheFolderIsTouched) {
  const std::string finished = "\nDone\n$";
  auto completed = [](HostileFolder& f) {
    EXPECT_EQ(ReadWholeFile(f.dir.File("zemrak.ini")), kSmallRange);
    EXPECT_EQ(TypeOf(f.dir.File("zemrak.ini")), fs::file_type::regular);
    EXPECT_EQ(ReadWholeFile(f.dir.File("factors.txt")), kSmallFactors);
  };
  auto refusedAtStart = [](HostileFolder& f) {
    EXPECT_FALSE(FileExists(f.dir.File("factors.txt")));
    EXPECT_EQ(TemporaryFilesIn(f.dir.path()), std::vector<std::string>{});
  };
  auto stoppedAtTheFirstDivisor = [](HostileFolder& f) {
    // The range keys, then the search record's figures so far.
    EXPECT_EQ(ReadWholeFile(f.dir.File("zemrak.ini")).substr(0, kSmallCheckpoint.size()), kSmallCheckpoint);
    EXPECT_EQ(TemporaryFilesIn(f.dir.path()), std::vector<std::string>{});
  };
  const std::vector<Hostile> cases = {
      {"zemrak.ini.tmp links to a file outside",
       [](HostileFolder& f) { ASSERT_EQ(::symlink(f.victim.c_str(), f.dir.File("zemrak.ini.tmp").c_str()), 0); }, 0,
       0, finished,
       [&](HostileFolder& f) {
         completed(f);
         EXPECT_EQ(TypeOf(f.dir.File("zemrak.ini.tmp")), fs::file_type::symlink);
       }},
      {"zemrak.ini.tmp dangles to a path outside",
       [](HostileFolder& f) {
         ASSERT_EQ(::symlink(f.outside.File("created").c_str(), f.dir.File("zemrak.ini.tmp").c_str()), 0);
       },
       0, 0, finished, completed},
      {"zemrak.ini.tmp is a FIFO",
       [](HostileFolder& f) { ASSERT_EQ(::mkfifo(f.dir.File("zemrak.ini.tmp").c_str(), 0644), 0); }, 0, 0, finished,
       [&](HostileFolder& f) {
         completed(f);
         EXPECT_EQ(TypeOf(f.dir.File("zemrak.ini.tmp")), fs::file_type::fifo);
       }},
      {"a temporary file left by a killed run",
       [](HostileFolder& f) { WriteWholeFile(f.dir.File("zemrak.ini.tmp.Ab3dE9"), "kStart=2\nkCu"); }, 0, 0, finished,
       [&](HostileFolder& f) {
         completed(f);
         EXPECT_EQ(TemporaryFilesIn(f.dir.path()), std::vector<std::string>{});
       }},
      {"a link with a temporary file's name",
       [](HostileFolder& f) { ASSERT_EQ(::symlink(f.victim.c_str(), f.dir.File("zemrak.ini.tmp.Zz0aB1").c_str()), 0); },
       0, 0, finished,
       [&](HostileFolder& f) {
         completed(f);
         EXPECT_EQ(TemporaryFilesIn(f.dir.path()), std::vector<std::string>{});
       }},
      {"a lock file left by a killed run",
       [](HostileFolder& f) { WriteWholeFile(f.dir.File("zemrak.ini.lock"), "stale"); }, 0, 0, finished,
       [&](HostileFolder& f) {
         completed(f);
         EXPECT_FALSE(FileExists(f.dir.File("zemrak.ini.lock")));
       }},
      {"zemrak.ini links to a range outside",
       [](HostileFolder& f) {
         ASSERT_EQ(::unlink(f.dir.File("zemrak.ini").c_str()), 0);
         ASSERT_EQ(::symlink(f.victim.c_str(), f.dir.File("zemrak.ini").c_str()), 0);
       },
       0, 1, "^" + Escaped(kBanner + kFileMessage) + "$",
       [&](HostileFolder& f) {
         refusedAtStart(f);
         EXPECT_EQ(TypeOf(f.dir.File("zemrak.ini")), fs::file_type::symlink);
       }, "^" + Escaped("zemrak.ini: is a symbolic link\n") + "$"},
      {"zemrak.ini is a FIFO",
       [](HostileFolder& f) {
         ASSERT_EQ(::unlink(f.dir.File("zemrak.ini").c_str()), 0);
         ASSERT_EQ(::mkfifo(f.dir.File("zemrak.ini").c_str(), 0644), 0);
       },
       0, 1, "^" + Escaped(kBanner + kFileMessage) + "$", refusedAtStart, "^" + Escaped("zemrak.ini: is not a regular file\n") + "$"},
      {"zemrak.ini.lock links to a file outside",
       [](HostileFolder& f) { ASSERT_EQ(::symlink(f.victim.c_str(), f.dir.File("zemrak.ini.lock").c_str()), 0); }, 0, 1,
       "^" + Escaped(kBanner + kLockMessage) + "$",
       [&](HostileFolder& f) {
         refusedAtStart(f);
         EXPECT_EQ(ReadWholeFile(f.dir.File("zemrak.ini")), kSmallRange);
       }, "^" + Escaped("zemrak.ini.lock: is a symbolic link\n") + "$"},
      {"zemrak.ini.lock is a FIFO",
       [](HostileFolder& f) { ASSERT_EQ(::mkfifo(f.dir.File("zemrak.ini.lock").c_str(), 0644), 0); }, 0, 1,
       "^" + Escaped(kBanner + kLockMessage) + "$",
       [&](HostileFolder& f) {
         refusedAtStart(f);
         EXPECT_EQ(TypeOf(f.dir.File("zemrak.ini.lock")), fs::file_type::fifo);
       }, "^" + Escaped("zemrak.ini.lock: is not a regular file\n") + "$"},
      {"zemrak.ini.lock is a folder",
       [](HostileFolder& f) { ASSERT_EQ(::mkdir(f.dir.File("zemrak.ini.lock").c_str(), 0755), 0); }, 0, 1,
       "^" + Escaped(kBanner + kLockMessage) + "$",
       [&](HostileFolder& f) {
         refusedAtStart(f);
         EXPECT_EQ(TypeOf(f.dir.File("zemrak.ini.lock")), fs::file_type::directory);
       }, "^" + Escaped("zemrak.ini.lock: Is a directory\n") + "$"},
      // O_NOFOLLOW does not see a hard link: the link count does.
      {"factors.txt is a hard link to a file outside",
       [](HostileFolder& f) { ASSERT_EQ(::link(f.victim.c_str(), f.dir.File("factors.txt").c_str()), 0); }, 0, 1,
       Escaped(kFirstDivisorLost + "Exiting program.\n") + "$",
       stoppedAtTheFirstDivisor, "^" + Escaped("factors.txt: has more than one hard link\n") + "$"},
      {"results.jsonl is a hard link to a file outside",
       [](HostileFolder& f) { ASSERT_EQ(::link(f.victim.c_str(), f.dir.File("results.jsonl").c_str()), 0); }, 0, 1,
       Escaped("The search record could not be written to results.jsonl; the run stops and zemrak.ini resumes it "
               "at n = 10, k = ") +
           "[0-9]+" + Escaped(".\nExiting program.\n") + "$",
       [&](HostileFolder& f) {
         // Both divisors of the pass were logged; the checkpoint resumes the
         // pass at its last candidate, which writes the record then.
         EXPECT_EQ(ReadWholeFile(f.dir.File("factors.txt")), FactorLine(2, 10) + FactorLine(586, 10));
         EXPECT_TRUE(std::regex_search(ReadWholeFile(f.dir.File("zemrak.ini")), std::regex("^kStart=2\nkCurrent=")));
         EXPECT_EQ(TemporaryFilesIn(f.dir.path()), std::vector<std::string>{});
       }, "^" + Escaped("results.jsonl: has more than one hard link\n") + "$"},
      {"factors.txt links to a file outside",
       [](HostileFolder& f) { ASSERT_EQ(::symlink(f.victim.c_str(), f.dir.File("factors.txt").c_str()), 0); }, 0, 1,
       Escaped(kFirstDivisorLost + "Exiting program.\n") + "$",
       stoppedAtTheFirstDivisor, "^" + Escaped("factors.txt: is a symbolic link\n") + "$"},
      {"factors.txt dangles to a path outside",
       [](HostileFolder& f) {
         ASSERT_EQ(::symlink(f.outside.File("created").c_str(), f.dir.File("factors.txt").c_str()), 0);
       },
       0, 1, Escaped(kFirstDivisorLost + "Exiting program.\n") + "$",
       stoppedAtTheFirstDivisor, "^" + Escaped("factors.txt: is a symbolic link\n") + "$"},
      {"factors.txt is a FIFO nobody reads",
       [](HostileFolder& f) { ASSERT_EQ(::mkfifo(f.dir.File("factors.txt").c_str(), 0644), 0); }, 0, 1,
       Escaped(kFirstDivisorLost + "Exiting program.\n") + "$",
       stoppedAtTheFirstDivisor, "^" + Escaped("factors.txt: is not a regular file\n") + "$"},
      {"factors.txt is a FIFO with a reader",
       [](HostileFolder& f) {
         ASSERT_EQ(::mkfifo(f.dir.File("factors.txt").c_str(), 0644), 0);
         f.fifoReader = ::open(f.dir.File("factors.txt").c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(f.fifoReader, 0);
       },
       0, 1, Escaped(kFirstDivisorLost + "Exiting program.\n") + "$",
       [&](HostileFolder& f) {
         stoppedAtTheFirstDivisor(f);
         char byte;
         EXPECT_LE(::read(f.fifoReader, &byte, 1), 0);  // nothing went into the FIFO
       }, "^" + Escaped("factors.txt: is not a regular file\n") + "$"},
      {"files limited to 30 bytes: the temporary file is refused at start", [](HostileFolder&) {}, 30, 1,
       "^" + Escaped(kBanner + kSmallAnnouncement + WriteFailure(10, 2)) + "$",
       [&](HostileFolder& f) {
         refusedAtStart(f);
         EXPECT_EQ(ReadWholeFile(f.dir.File("zemrak.ini")), kSmallRange);
       }, "^" + kTemporaryName + ": File too large\n$"},
  };
  RunHostileCases(cases);
}

// Root writes anywhere, so an unwritable folder is tried as nobody.
TEST(HostileFolder, UnwritableFolderIsFoundAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
  auto unwritable = [](HostileFolder& f) {
    ASSERT_EQ(::chmod(f.dir.File("zemrak.ini").c_str(), 0666), 0);
    ASSERT_EQ(::chmod(f.dir.path().c_str(), 0555), 0);
  };
  auto untouched = [](HostileFolder& f) {
    EXPECT_EQ(ReadWholeFile(f.dir.File("zemrak.ini")), kSmallRange);
    EXPECT_FALSE(FileExists(f.dir.File("factors.txt")));
    EXPECT_EQ(TemporaryFilesIn(f.dir.path()), std::vector<std::string>{});
  };
  const std::vector<Hostile> cases = {
      {"no lock file can be made", unwritable, 0, 1,
       "^" + Escaped(kBanner + kLockMessage) + "$", untouched, "^" + Escaped("zemrak.ini.lock: Permission denied\n") + "$"},
      {"a writable lock file is left, the temporary file cannot be made",
       [&](HostileFolder& f) {
         WriteWholeFile(f.dir.File("zemrak.ini.lock"), "");
         ASSERT_EQ(::chmod(f.dir.File("zemrak.ini.lock").c_str(), 0666), 0);
         unwritable(f);
       },
       0, 1, "^" + Escaped(kBanner + kSmallAnnouncement + WriteFailure(10, 2)) + "$",
       untouched, "^" + kTemporaryName + ": Permission denied\n$"},
  };
  RunHostileCases(cases, 65534);
}

// A small tmpfs of the test's own, read-only or full.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& path) : path_(path) {
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  bool MakeReadOnly() { return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m") == 0; }
  // Writes a file until the file system has no room left.
  void Fill() {
    int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

TEST(HostileFolder, ReadOnlyAndFullFileSystems) {
  {
    ScratchDir probe;
    Tmpfs fs(probe.path());
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << fs.why() << ")";
  }
  struct Case {
    const char* what;
    bool readOnly;  // else full
    std::string says;
    std::string errors;  // standard error: the failed file and why
  };
  const Case cases[] = {
      {"read-only", true, "^" + Escaped(kBanner + kLockMessage) + "$", "^" + Escaped("zemrak.ini.lock: Read-only file system\n") + "$"},
      {"full", false,
       "^" + Escaped(kBanner + kSmallAnnouncement + WriteFailure(10, 2)) + "$", "^" + kTemporaryName + ": No space left on device\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Tmpfs fs(dir.path());
    ASSERT_TRUE(fs.mounted());
    WriteWholeFile(dir.File("zemrak.ini"), kSmallRange);
    if (c.readOnly) {
      ASSERT_TRUE(fs.MakeReadOnly());
    } else {
      fs.Fill();
    }
    ProgramRun run = RunProgramBounded(kBasic, dir.path(), 120);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(std::regex_search(run.output, std::regex(c.says))) << run.output;
    EXPECT_TRUE(std::regex_search(run.errors, std::regex(c.errors))) << run.errors;
    EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), kSmallRange);
    EXPECT_FALSE(FileExists(dir.File("factors.txt")));
    EXPECT_EQ(TemporaryFilesIn(dir.path()), std::vector<std::string>{});
  }

  // The disk fills during a run: the checkpoint that no longer fits ends it,
  // and the one before stays.
  ScratchDir dir;
  Tmpfs fs(dir.path());
  ASSERT_TRUE(fs.mounted());
  WriteWholeFile(dir.File("zemrak.ini"), kRange);
  int pid = StartProgram(kBasicQuick, dir.path());
  ASSERT_TRUE(WaitForCheckpoint(dir));
  fs.Fill();
  int status = WaitProgramFor(pid, 120);
  if (status == -2) ::kill(pid, SIGKILL);
  EXPECT_EQ(status, 1);
  std::string console = ReadWholeFile(dir.File("console.txt"));
  std::string checkpoint = ReadWholeFile(dir.File("zemrak.ini"));
  std::smatch position;
  EXPECT_TRUE(std::regex_match(checkpoint, position, kCheckpointForm)) << checkpoint;
  // The stop names the checkpoint that stands.
  EXPECT_TRUE(std::regex_search(console, std::regex(kTemporaryName + ": No space left on device\n" +
                                                    Escaped(WriteFailure(std::stoi(position[2].str()),
                                                                         std::stoull(position[1].str()))) +
                                                    "$")))
      << console;
  EXPECT_EQ(TemporaryFilesIn(dir.path()), std::vector<std::string>{});
}

// The disk is full when a pass's record is due, and the checkpoint that
// would resume the pass does not fit either: the stop names where the range
// file as it stands resumes the run, the start of the range.
TEST(HostileFolder, FullDiskNamesWhereTheRunReallyResumes) {
  ScratchDir dir;
  Tmpfs fs(dir.path());
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << fs.why() << ")";
  WriteWholeFile(dir.File("zemrak.ini"), kSmallRange);
  // One page left: the trial write at start takes it and gives it back, then
  // factors.txt takes it for good.
  WriteWholeFile(dir.File("spare"), std::string(4096, 's'));
  fs.Fill();
  ASSERT_EQ(::unlink(dir.File("spare").c_str()), 0);
  ProgramRun run = RunProgramBounded(kBasic, dir.path(), 120);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_TRUE(std::regex_search(
      run.output, std::regex(Escaped("The search record could not be written to results.jsonl; the run stops, and "
                                     "zemrak.ini, which could not be written either, resumes it at n = 10, k = 2.\n"
                                     "Exiting program.\n") + "$")))
      << run.output;
  EXPECT_TRUE(std::regex_match(run.errors, std::regex("results\\.jsonl: No space left on device\n" + kTemporaryName +
                                                      ": No space left on device\n")))
      << run.errors;
  EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), kSmallRange);
  EXPECT_EQ(TemporaryFilesIn(dir.path()), std::vector<std::string>{});
}

// The checkpoint and the final file replace zemrak.ini by a rename; they
// keep its mode, so a range file kept private stays private.
TEST(HostileFolder, RangeFileKeepsItsMode) {
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    for (const std::string& program : {kBasic, kBasicQuick}) {
      ScratchDir dir;
      WriteWholeFile(dir.File("zemrak.ini"), kRange);
      ASSERT_EQ(::chmod(dir.File("zemrak.ini").c_str(), mode), 0);
      if (program == kBasic) {
        ASSERT_EQ(RunProgram(program, dir.path()).exitStatus, 0);  // the final form
      } else {
        int pid = StartProgram(program, dir.path());
        ASSERT_TRUE(WaitForCheckpoint(dir));
        ::kill(pid, SIGKILL);
        WaitProgram(pid);
      }
      struct stat info = {};
      ASSERT_EQ(::stat(dir.File("zemrak.ini").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, mode) << program;
    }
  }
}

// ---- misuse -----------------------------------------------------------------

// Forks program into dir with its console in the file console, held until
// the write end of the gate pipe is closed, so that two programs start as
// nearly together as can be.
int StartAtGate(const std::string& program, const std::string& dir, const std::string& console, const int gate[2]) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(gate[1]);  // else this child's own copy keeps the gate shut
    char go;
    if (::read(gate[0], &go, 1) < 0) ::_exit(127);
    ::close(gate[0]);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Two programs started together in one folder, round after round: one runs,
// the other says that the folder is taken and leaves every file alone.
TEST(Misuse, TwoProgramsInOneFolder) {
  ScratchDir dir;
  ScratchDir consoles;  // outside, so that the loser writes nothing in dir
  WriteWholeFile(dir.File("zemrak.ini"), kRange);
  const std::string programs[][2] = {{kBasic, kBasic}, {kFast, kBasic}, {kFast, kFast}};
  // Each round's winner goes on from the checkpoint of the round before; on a
  // fast machine one may reach the range's end before its stop comes.
  bool completed = false;
  for (int round = 0; round < 45 && !completed; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const std::string* pair = programs[round % 3];
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    int pids[2];
    for (int i = 0; i < 2; ++i) {
      pids[i] = StartAtGate(pair[i], dir.path(), consoles.File("console" + std::to_string(i)), gate);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // both read end-of-file and go

    // The loser ends on its own; the winner runs until told to stop, or
    // until it reaches the range's end, which near the end may come before
    // the loser has ended.  A program that ended with 0 is that winner.
    int ended[2] = {-2, -2};
    int loser = -1;
    for (int waited = 0; waited < 60000 && loser < 0; waited += 5) {
      for (int i = 0; i < 2; ++i) {
        if (ended[i] == -2) ended[i] = WaitProgramFor(pids[i], 0);
      }
      for (int i = 0; i < 2 && loser < 0; ++i) {
        if (ended[i] != -2 && ended[i] != 0) loser = i;
      }
      if (ended[0] == 0 && ended[1] == 0) break;
      if (loser < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended[0] == 0 && ended[1] == 0) {
      // One started only after the other had finished the range's short
      // tail: it found the folder free and the range done, and searched it
      // again, as a run after a finished one does.  Nothing was contended.
      const std::string again = "This range was searched completely before";
      EXPECT_NE(ReadWholeFile(consoles.File("console0")).find(again) == std::string::npos,
                ReadWholeFile(consoles.File("console1")).find(again) == std::string::npos);
      EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), kFinalForm);
      completed = true;
      break;
    }
    ASSERT_GE(loser, 0) << "no program ended as the loser within a minute";
    const int winner = 1 - loser;
    const int loserStatus = ended[loser];
    int winnerStatus = ended[winner];
    if (winnerStatus == -2) {
      ::kill(pids[winner], SIGTERM);
      winnerStatus = WaitProgramFor(pids[winner], 120);
      if (winnerStatus == -2) ::kill(pids[winner], SIGKILL), WaitProgram(pids[winner]);
    }
    EXPECT_EQ(loserStatus, 1);
    completed = winnerStatus == 0;
    if (!completed) {
      EXPECT_EQ(winnerStatus, 128 + SIGTERM);
    }
    std::string said = ReadWholeFile(consoles.File("console" + std::to_string(loser)));
    const std::string taken = " holds zemrak.ini.lock in this folder; only one run at a time may use it.\n"
                              "Exiting program.\n";
    EXPECT_TRUE(said == kBanner + "Another run (pid " + std::to_string(pids[winner]) + ")" + taken ||
                said == kBanner + "Another run" + taken)
        << said;
    std::string file = ReadWholeFile(dir.File("zemrak.ini"));
    if (completed) {
      ASSERT_EQ(file, kFinalForm);
    } else {
      ASSERT_TRUE(file == kRange || std::regex_match(file, kCheckpointForm)) << file;
    }
    EXPECT_EQ(TemporaryFilesIn(dir.path()), std::vector<std::string>{});
  }
  if (!completed) {
    ProgramRun last = RunProgram(kBasic, dir.path());  // alone it runs to the end
    EXPECT_EQ(last.exitStatus, 0);
  }
  EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), kFinalForm);
  EXPECT_EQ(LinesOf(ReadWholeFile(dir.File("factors.txt"))), LinesOf(UninterruptedFactors()));
}

std::string WithoutEscapes(std::string line) {
  for (const char* code : {"\033[7m", "\033[0m"}) {
    for (size_t at; (at = line.find(code)) != std::string::npos;) line.erase(at, std::strlen(code));
  }
  return line;
}

// The reader of the console goes away, as `vantrel | head -1` does: the run
// stops as on a signal, with a checkpoint, and every divisor it printed is
// in factors.txt.
TEST(Misuse, ConsoleReaderThatGoesAway) {
  for (const std::string& program : {kFastQuick, kBasicQuick}) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), kRange);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      ::dup2(ends[1], STDOUT_FILENO);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    std::string shown;
    char buffer[4096];
    while (shown.find("\033[0m\n") == std::string::npos) {  // up to the first divisor line
      ssize_t got = ::read(ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      shown.append(buffer, static_cast<size_t>(got));
    }
    ::close(ends[0]);
    int status = WaitProgramFor(pid, 120);
    if (status == -2) ::kill(pid, SIGKILL), WaitProgram(pid);
    EXPECT_EQ(status, 128 + SIGPIPE);
    std::string checkpoint = ReadWholeFile(dir.File("zemrak.ini"));
    EXPECT_TRUE(std::regex_match(checkpoint, kCheckpointForm)) << checkpoint;
    std::set<std::string> logged = LinesOf(ReadWholeFile(dir.File("factors.txt")));
    int divisorsShown = 0;
    for (const std::string& line : LinesOf(WithoutEscapes(shown))) {
      if (line.rfind("Found factor", 0) != 0) continue;
      ++divisorsShown;
      EXPECT_EQ(logged.count(line), 1u) << line;
    }
    EXPECT_GT(divisorsShown, 0) << shown;

    ProgramRun resumed = RunProgram(kBasic, dir.path());
    EXPECT_EQ(resumed.exitStatus, 0);
    EXPECT_EQ(LinesOf(ReadWholeFile(dir.File("factors.txt"))), LinesOf(UninterruptedFactors()));
  }

  // The same through a shell pipeline, as a user types it.
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), kRange);
  std::string command = "cd '" + dir.path() + "' && { '" + kBasicQuick + "'; echo $? >status; } | head -1 >head.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadWholeFile(dir.File("head.txt")), "Vantrel version " VANTREL_VERSION "\n");
  EXPECT_EQ(ReadWholeFile(dir.File("status")), "141\n");
  std::string checkpoint = ReadWholeFile(dir.File("zemrak.ini"));
  EXPECT_TRUE(std::regex_match(checkpoint, kCheckpointForm)) << checkpoint;
}

// A console that takes no writes at all (a log on a full disk): the run stops
// as when the reader goes away, at its first line, with a checkpoint at the
// start of the range.
TEST(Misuse, ConsoleThatCannotBeWritten) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  for (const std::string& program : {kFast, kBasic}) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), kSmallRange);
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open("/dev/full", O_WRONLY);
      if (out < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
      ::dup2(out, STDOUT_FILENO);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = WaitProgramFor(pid, 120);
    if (status == -2) ::kill(pid, SIGKILL), WaitProgram(pid);
    EXPECT_EQ(status, 128 + SIGPIPE);
    EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")),
              "kStart=2\nkCurrent=2\nkEnd=2000\nnStart=10\nnCurrent=10\nnEnd=11\nFilterPrimes=1000\n");
    // Its first line already failed, so it stopped before any candidate.
    EXPECT_FALSE(FileExists(dir.File("factors.txt")));
    EXPECT_FALSE(FileExists(dir.File("zemrak.ini.lock")));
  }
}

// Started with its console closed, the program must not print into the first
// file it opens (the lock file, the range file): it runs to the end as with
// its console on /dev/null.
TEST(Misuse, ClosedConsole) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), kSmallRange);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::execl(kBasic.c_str(), kBasic.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = WaitProgramFor(pid, 120);
  if (status == -2) ::kill(pid, SIGKILL), WaitProgram(pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), kSmallRange);
  EXPECT_EQ(ReadWholeFile(dir.File("factors.txt")), kSmallFactors);
  EXPECT_EQ(NamesIn(dir.path()),
            (std::vector<std::string>{"factors.txt", "progress.ini", "results.jsonl", "zemrak.ini"}));
  EXPECT_EQ(ReadWholeFile(dir.File("progress.ini")).rfind("phase=done\n", 0), 0u);
}

// The console is a FIFO that is full and whose reader reads nothing: the
// program blocks in a write.  The first SIGINT cannot end it there (its stop
// message would block too), nor can one of the same burst; a later one ends
// it at once.
TEST(Misuse, SecondSignalEndsARunBlockedOnItsConsole) {
  ScratchDir dir;
  const std::string range = "kStart=2\nkEnd=2\nnStart=100\nnEnd=1000000\nFilterPrimes=10\n";
  WriteWholeFile(dir.File("zemrak.ini"), range);
  const std::string fifo = dir.File("console.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    // Filled before the program starts: its first write blocks.
    int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, '.');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, block.data(), 1) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ::close(filler);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(fifo.c_str(), O_WRONLY);
    if (out < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::execl(kBasic.c_str(), kBasic.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The first line blocks, after the stop handlers are in place: wait until
  // the kernel shows SIGINT caught.
  bool caught = false;
  for (int i = 0; i < 12000 && !caught; ++i) {
    std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigCgt:\t");
    caught = at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1u << (SIGINT - 1)));
    if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(caught) << "the program never caught SIGINT";

  // Two back to back are one stop, and nothing reads, so it cannot finish.
  ::kill(pid, SIGINT);
  ::kill(pid, SIGINT);
  EXPECT_EQ(WaitProgramFor(pid, 1.5), -2);
  ::kill(pid, SIGINT);
  // Beyond the burst: at once; the bound is generous for a loaded machine.
  int status = WaitProgramFor(pid, 10);
  if (status == -2) ::kill(pid, SIGKILL), WaitProgram(pid);
  EXPECT_EQ(status, 128 + SIGINT);
  ::close(reader);
  std::string file = ReadWholeFile(dir.File("zemrak.ini"));
  EXPECT_TRUE(file == range || std::regex_match(file, std::regex("kStart=2\nkCurrent=2\nkEnd=2\nnStart=100\n"
                                                                 "nCurrent=[0-9]+\nnEnd=1000000\nFilterPrimes=10\n")))
      << file;
  EXPECT_FALSE(FileExists(dir.File("zemrak.ini.lock")));
  EXPECT_EQ(TemporaryFilesIn(dir.path()), std::vector<std::string>{});
}

// GMP asks for more memory than there is (2^n for n = 2^31 - 1 takes 256 MiB):
// the run ends with the program's memory message and status 1.
TEST(Misuse, GmpOutOfMemoryEndsWithTheMessage) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkEnd=10\nnStart=2147483647\nnEnd=2147483647\nFilterPrimes=10\n");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    ::dup2(ends[1], STDOUT_FILENO);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves far more address space than any limit would
    // leave; its own allocator refuses large blocks instead.
    ::setenv("ASAN_OPTIONS", "allocator_may_return_null=1:max_allocation_size_mb=128", 1);
#else
    struct rlimit limit = {rlim_t{192} << 20, rlim_t{192} << 20};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
#endif
    ::execl(kBasic.c_str(), kBasic.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ends[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(got));
  ::close(ends[0]);
  EXPECT_EQ(WaitProgramFor(pid, 120), 1) << output;
  const std::string message = "There is not enough memory for the multiprecision values.  Program terminated\n";
  ASSERT_GE(output.size(), message.size()) << output;
  EXPECT_EQ(output.substr(output.size() - message.size()), message) << output;
}

// Too little address space for the sieve's tables and offsets, as a batch
// system's memory limit gives it: every allocation failure ends with a
// memory message and status 1, never with an abort.
TEST(Misuse, OutOfMemoryEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's operator new ends the process on a failed allocation instead of throwing";
#endif
  struct Case {
    std::string range;
    long megabytes;
  };
  // Enough exponents that the offsets worked out ahead take their full room.
  const std::string small = "kStart=2\nkEnd=1000000\nnStart=61\nnEnd=80\n";
  const Case cases[] = {
      {small, 16}, {small, 24}, {small, 32}, {small, 40},
      {"kStart=2\nkEnd=1000000\nnStart=61\nnEnd=61\nFilterPrimes=143165576\n", 1536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.megabytes << " MB for " << c.range);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), c.range);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      ::dup2(ends[1], STDOUT_FILENO);
      ::dup2(ends[1], STDERR_FILENO);  // an abort's words would show here
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      struct rlimit limit = {rlim_t(c.megabytes) << 20, rlim_t(c.megabytes) << 20};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
      ::execl(kBasic.c_str(), kBasic.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(got));
    ::close(ends[0]);
    EXPECT_EQ(WaitProgramFor(pid, 300), 1) << output;
    EXPECT_TRUE(std::regex_search(output, std::regex("\nThere is not enough memory [^\\n]*\\.  Program terminated\n$")))
        << output;
    EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), c.range);
  }
}

// With the largest filter table start-up takes many seconds (20 and more on a
// slow machine), and a stop used to wait for all of it.  Now it is looked at
// every few million steps: the run ends soon after the signal (the bound is
// generous, for a loaded machine) with a checkpoint at the start of the range.
TEST(Misuse, StopDuringStartUpOfTheLargestTable) {
  const std::string range = "kStart=2\nkEnd=1000000\nnStart=61\nnEnd=61\nFilterPrimes=143165576\n";
  for (double delay : {0.0, 4.0}) {
    SCOPED_TRACE(testing::Message() << "stopped " << delay << " s after it took its lock");
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), range);
    int pid = StartProgram(kFast, dir.path());
    // The lock file appears once the stop handlers are in place.
    for (int i = 0; i < 12000 && !FileExists(dir.File("zemrak.ini.lock")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(FileExists(dir.File("zemrak.ini.lock"))) << "the program never took its lock";
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    ::kill(pid, SIGTERM);
    auto sent = std::chrono::steady_clock::now();
    int status = WaitProgramFor(pid, 120);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    if (status == -2) ::kill(pid, SIGKILL), WaitProgram(pid);
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")),
              "kStart=2\nkCurrent=2\nkEnd=1000000\nnStart=61\nnCurrent=61\nnEnd=61\nFilterPrimes=143165576\n");
  }
}

}  // namespace
