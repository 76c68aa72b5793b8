// SPDX-License-Identifier: GPL-3.0-or-later
// The progress file: its text for a given position, and the whole programs
// keeping it current from their first seconds, at a stop and at the end,
// with the console's bytes what they were without it.
#include "progress_file.h"
#include "search_state.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

const std::string kBasic = VANTREL_BASIC_PROGRAM;
const std::string kFast = VANTREL_PROGRAM;

std::map<std::string, std::string> Keys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find('=');
    if (at != std::string::npos) keys[line.substr(0, at)] = line.substr(at + 1);
  }
  return keys;
}

std::string FormatFor(const SearchState& state, const char* phase, const ProgressFigures& figures) {
  char buffer[512];
  FormatProgressFile(state, phase, figures, buffer, sizeof buffer);
  return buffer;
}

TEST(ProgressFile, TextOfAPositionWithItsRateAndTimeLeft) {
  SearchState state;
  state.kStart = 2; state.kEnd = 1000002; state.nStart = 10; state.nEnd = 13;
  state.nCurrent = 11; state.kPassStart = 2; state.kCurrent = 500002; state.testedCount = 1234;
  ProgressFigures figures;
  figures.sessionSeconds = 40.0;   // the session began at the start of the range
  figures.passSeconds = 10.0;      // half a pass of 10^6 k in 10 s
  figures.processorSeconds = 39.5;
  figures.pid = 4321;
  // One pass and a half of four: 37.5 % in 40 s leaves 62.5 % for 66.7 s.
  EXPECT_EQ(FormatFor(state, "running", figures),
            "phase=running\npid=4321\nn=11\nk=500002\nnStart=10\nnEnd=13\nkStart=2\nkEnd=1000002\n"
            "tested=1234\ndone=0.375000\nrate=50000.0\nleft=67\nwallSeconds=40.0\nprocessorSeconds=39.5\nthreads=1\n");
}

TEST(ProgressFile, NoRateOrTimeLeftBeforeTheRunAdvances) {
  SearchState state;
  state.kStart = 2; state.kEnd = 100; state.nStart = 5; state.nEnd = 5;
  state.nCurrent = 5; state.kPassStart = 2; state.kCurrent = 2;
  ProgressFigures figures;
  std::map<std::string, std::string> keys = Keys(FormatFor(state, "running", figures));
  EXPECT_EQ(keys["rate"], "0.0");
  EXPECT_EQ(keys["left"], "-1");  // unknown, not 0 and not infinite
  EXPECT_EQ(keys["done"], "0.000000");
  // A resumed session counts only what it did itself.
  state.kCurrent = 50;
  figures.shareAtStart = RangeShare(state);
  figures.sessionSeconds = 5.0;
  EXPECT_EQ(Keys(FormatFor(state, "running", figures))["left"], "-1");
  EXPECT_EQ(Keys(FormatFor(state, "done", figures))["done"], "1.000000");
}

// Both programs: the file is there and moving within seconds of the start,
// long before the first checkpoint (30 processor seconds), is never seen
// half-written, and tells of the stop with the checkpoint's position.
TEST(ProgressFile, WrittenFromTheFirstSecondsAndAtAStop) {
  for (const std::string& program : {kBasic, kFast}) {
    SCOPED_TRACE(program);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkEnd=400000000000\nnStart=61\nnEnd=62\nFilterPrimes=2000\n");
    int pid = StartProgram(program, dir.path());
    std::map<std::string, std::string> first, later;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6000; ++i) {  // 60 s at most on a loaded machine
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string text = ReadWholeFile(dir.File("progress.ini"));
      if (text.empty()) continue;
      // Renamed into place whole: every read ends with the last key.
      ASSERT_NE(text.find("\nprocessorSeconds="), std::string::npos) << text;
      ASSERT_EQ(text.back(), '\n') << text;
      std::map<std::string, std::string> keys = Keys(text);
      if (keys["phase"] != "running") continue;
      if (first.empty()) first = keys;
      if (keys["k"] != first["k"]) { later = keys; break; }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(later.empty()) << "the progress file did not move";
    EXPECT_LT(seconds, 30.0);
    EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")).find("kCurrent="), std::string::npos)
        << "a checkpoint came first: the test proves nothing";
    EXPECT_EQ(later["n"], "61");
    EXPECT_EQ(later["pid"], std::to_string(pid));
    EXPECT_GT(std::stod(later["rate"]), 0.0);
    EXPECT_GT(std::stod(later["left"]), 0.0);
    EXPECT_GT(std::stoull(later["k"]), std::stoull(first["k"]));
    // The first write of a pass that has moved has its rate already.
    if (std::stoull(first["k"]) > 2) {
      EXPECT_GT(std::stod(first["rate"]), 0.0) << "k=" << first["k"];
    }

    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitProgram(pid), 128 + SIGTERM);
    std::map<std::string, std::string> stopped = Keys(ReadWholeFile(dir.File("progress.ini")));
    std::map<std::string, std::string> checkpoint = Keys(ReadWholeFile(dir.File("zemrak.ini")));
    EXPECT_EQ(stopped["phase"], "stopped");
    EXPECT_EQ(stopped["k"], checkpoint["kCurrent"]);
    EXPECT_EQ(stopped["n"], checkpoint["nCurrent"]);
    EXPECT_FALSE(FileExists(dir.File("progress.ini.tmp")));
  }
}

TEST(ProgressFile, DoneAtTheEndAndTheConsoleUnchanged) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkEnd=20000\nnStart=5\nnEnd=7\nFilterPrimes=100\n");
  ProgramRun run = RunProgram(kBasic, dir.path());
  ASSERT_EQ(run.exitStatus, 0);
  std::map<std::string, std::string> keys = Keys(ReadWholeFile(dir.File("progress.ini")));
  EXPECT_EQ(keys["phase"], "done");
  EXPECT_EQ(keys["done"], "1.000000");
  EXPECT_EQ(keys["n"], "7");
  EXPECT_EQ(keys["kEnd"], "20000");
  EXPECT_EQ(run.output.find("progress"), std::string::npos);
}

TEST(ProgressFile, NotWrittenForARangeThatIsRefused) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nnStart=5\nnEnd=5\n");
  ProgramRun run = RunProgram(kBasic, dir.path());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_FALSE(FileExists(dir.File("progress.ini")));
}

}  // namespace
