// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-program tests: a scratch directory, a range file, the program run,
// then console, "factors.txt", the range file and the exit status compared.
#include "test_support.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kBasic = VANTREL_BASIC_PROGRAM;
const std::string kFast = VANTREL_PROGRAM;
const std::string kBasicQuick = VANTREL_BASIC_QUICK_PROGRAM;
const std::string kBanner = "Vantrel version " VANTREL_VERSION "\n\n";

// Processor times and rates differ from run to run; everything else is exact.
std::string MaskTimings(const std::string& output) {
  static const std::regex rate(R"(in +[0-9.]+ seconds at [0-9]+ k per second)");
  static const std::regex progress(R"(\rTested to ([0-9]+) \(tested +[0-9.]+ pct candidates\) at [0-9]+ per second   )");
  std::string masked = std::regex_replace(output, rate, "in T seconds at R k per second");
  return std::regex_replace(masked, progress, "<progress $1>");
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
  // kCurrent = kEnd = 11 becomes the empty first pass from 12 to 11: its count
  // is 0, not kEnd - kCurrent wrapped round to 2^64 - 1.
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkCurrent=11\nkEnd=11\nnStart=5\nnEnd=6\nFilterPrimes=10\n");
  ProgramRun run = RunProgram(kBasic, dir.path());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.output.find("Overall rate for n=5:  tested 0 of 0 numbers ( 0.00 pct) in "), std::string::npos)
      << run.output;
  EXPECT_TRUE(std::regex_search(run.output, std::regex("n=5:  tested 0 of 0 numbers [^\n]* at 0 k per second\n")))
      << run.output;
  // The next pass starts at kStart and counts as usual.
  EXPECT_TRUE(std::regex_search(run.output, std::regex("Overall rate for n=6:  tested [1-9] of 9 numbers"))) << run.output;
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
       "The ending value for k (kEnd) is too close to 2^64 for the sieve (at most 18446744004990074879, 2^64 - 2^36 - 1)."},
      // Values read in part, or wrapped, once ran a range nobody asked for.
      {"a power", "kStart=2\nkEnd=10^11\nnStart=61\nnEnd=61\n",
       "The ending value for k (kEnd) in zemrak.ini is not a whole decimal number."},
      {"digit groups", "kStart=2\nkEnd=100,000,000\nnStart=61\nnEnd=61\n",
       "The ending value for k (kEnd) in zemrak.ini is not a whole decimal number."},
      {"an exponent", "kStart=2\nkEnd=1e6\nnStart=61\nnEnd=61\n",
       "The ending value for k (kEnd) in zemrak.ini is not a whole decimal number."},
      {"a comment after the value", "kStart=2\nkEnd=1000\nnStart=5 # the first\nnEnd=6\n",
       "The starting value for n (nStart) in zemrak.ini is not a whole decimal number."},
      {"negative kStart", "kStart=-5\nkEnd=100\nnStart=5\nnEnd=5\n",
       "The starting value for k (kStart) in zemrak.ini is negative."},
      {"negative kCurrent", "kStart=2\nkCurrent=-4\nkEnd=100\nnStart=5\nnEnd=5\n",
       "The current value for k (kCurrent) in zemrak.ini is negative."},
      {"negative kEnd", "kStart=2\nkEnd=-100\nnStart=5\nnEnd=5\n",
       "The ending value for k (kEnd) in zemrak.ini is negative."},
      {"FilterPrimes beyond 32 bits", "kStart=2\nkEnd=100\nnStart=5\nnEnd=5\nFilterPrimes=4294967301\n",
       "The value FilterPrimes in zemrak.ini is outside of the range 1 to 143165576."},
      {"n of 2^32 + 5", "kStart=2\nkEnd=100\nnStart=4294967301\nnEnd=4294967301\n",
       "The starting value for n (nStart) in zemrak.ini is too large (at most 2147483647)."},
      {"k beyond 64 bits", "kStart=2\nkEnd=18446744073709551617\nnStart=5\nnEnd=5\n",
       "The ending value for k (kEnd) in zemrak.ini is too large (at most 18446744073709551615)."},
      // Made even, kStart would pass kEnd: the range could never be read back.
      {"odd kStart equal to kEnd", "kStart=121\nkEnd=121\nnStart=5\nnEnd=5\n",
       "The ending value for k (kEnd) is less than the starting value of k (kStart)."},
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

// Spaces and a CR after a value are fine, and the range runs as written.
TEST(Program, ValuesWithTrailingBlanksAndCrRun) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=2 \r\nkEnd=400\t\r\nnStart= 6\r\nnEnd=6   \nFilterPrimes=100\r\n");
  ProgramRun run = RunProgram(kBasic, dir.path());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.output.find("Processing range of k from 2 to 400 and range of n from 6 to 6\n"), std::string::npos)
      << run.output;
  EXPECT_EQ(ReadWholeFile(dir.File("factors.txt")), BruteForceFactors(400, 6, 6, 500000));
}

// --help and --version answer and end the program before it looks at any
// file: a range file beside it stays as it is and nothing is found.
TEST(Program, HelpAndVersionTouchNoFile) {
  struct Program {
    std::string path, name;
  };
  const std::string range = "kStart=1\nkEnd=400\nnStart=6\nnEnd=6\n";  // would find k = 2
  for (const Program& program : {Program{kBasic, "vantrel-basic"}, Program{kFast, "vantrel"}}) {
    for (const char* argument : {"--help", "-h", "--version", "-V"}) {
      for (bool afterOthers : {false, true}) {
        SCOPED_TRACE(testing::Message() << program.name << " " << argument << (afterOthers ? " after others" : ""));
        ScratchDir dir;
        WriteWholeFile(dir.File("zemrak.ini"), range);
        std::vector<std::string> arguments{argument};
        if (afterOthers) arguments = {"extra", "--frobnicate", argument, "--version"};
        ProgramRun run = RunProgramWithArguments(program.path, arguments, dir.path());
        EXPECT_EQ(run.exitStatus, 0);
        if (argument[1] == 'V' || argument[2] == 'v') {
          if (program.name == "vantrel") {
            // Then the fast-path kernels in use, which dispatch_test checks.
            EXPECT_EQ(run.output.rfind("vantrel " VANTREL_VERSION " (", 0), 0u) << run.output;
            EXPECT_EQ(run.output.substr(run.output.size() - 2), ")\n") << run.output;
          } else {
            EXPECT_EQ(run.output, program.name + " " VANTREL_VERSION "\n");
          }
        } else {
          EXPECT_EQ(run.output.rfind("Usage: " + program.name + " [-t N | --threads N] [--help | --version]\n", 0), 0u) << run.output;
          for (const std::string& piece : {std::string("zemrak.ini"), std::string("kStart="), std::string("nEnd="),
                                           std::string("FilterPrimes="), std::string("kCurrent="),
                                           std::string("factors.txt"), std::string("Exit status: 0"),
                                           std::string("128+N"), "man " + program.name}) {
            EXPECT_NE(run.output.find(piece), std::string::npos) << piece;
          }
        }
        EXPECT_EQ(run.output.find("Vantrel version"), std::string::npos);
        EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), range);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
          names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"zemrak.ini"});
      }
    }
  }
}

// Any other argument is ignored: the search runs as without it.
TEST(Program, OtherArgumentsAreIgnored) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=3\nkEnd=100\nnStart=5\nnEnd=5\n");
  ProgramRun run = RunProgramWithArguments(kBasic, {"--frobnicate", "-x", "help"}, dir.path());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output.rfind(kBanner + "kStart from zemrak.ini is odd", 0), 0u) << run.output;
  EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), "kStart=4\nkEnd=100\nnStart=5\nnEnd=5\nFilterPrimes=500000\n");
}

// Redirected to a file, every line is there as soon as it is printed, long
// before the first checkpoint (30 processor seconds) would flush it.
TEST(Program, LinesReachAFileAsTheyArePrinted) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkEnd=1000000000000\nnStart=61\nnEnd=61\n");
  int pid = StartProgram(kBasic, dir.path());
  const std::string expected = kBanner +
                               "The value FilterPrimes was not set, it will default to 500000.\n"
                               "Processing range of k from 2 to 1000000000000 and range of n from 61 to 61\n"
                               "\nTesting for n = 61\n";
  bool seen = false, ended = false;
  // Far less than the 30 s the buffer would otherwise have waited for.
  for (int i = 0; i < 2500 && !seen && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = ReadWholeFile(dir.File("console.txt")) == expected;
    ended = ::waitpid(pid, nullptr, WNOHANG) != 0;
  }
  if (!ended) ::kill(pid, SIGKILL);
  if (!ended) WaitProgram(pid);
  EXPECT_FALSE(ended);
  EXPECT_TRUE(seen) << ReadWholeFile(dir.File("console.txt"));
}

// The test builds with short intervals print progress lines but no status
// line when standard output is a pipe or a file: the bytes are those of the
// plain program, progress lines aside.
TEST(Program, NoStatusLineWithoutATerminal) {
  // Beyond the fast path's widths, so that vantrel too runs long enough for
  // checkpoints however fast its kernels get.
  const std::string range = "kStart=2\nkEnd=20000\nnStart=1601\nnEnd=1602\nFilterPrimes=20000\n";
  ScratchDir plainDir;
  WriteWholeFile(plainDir.File("zemrak.ini"), range);
  ProgramRun plain = RunProgram(kBasic, plainDir.path());
  ASSERT_EQ(plain.exitStatus, 0);
  static const std::regex progressMark("<progress [0-9]+>");
  for (const std::string& program : {kBasicQuick, std::string(VANTREL_QUICK_PROGRAM)}) {
    for (bool toFile : {false, true}) {
      SCOPED_TRACE(program + (toFile ? " to a file" : " to a pipe"));
      ScratchDir dir;
      WriteWholeFile(dir.File("zemrak.ini"), range);
      std::string output;
      if (toFile) {
        EXPECT_EQ(WaitProgram(StartProgram(program, dir.path())), 0);
        output = ReadWholeFile(dir.File("console.txt"));
      } else {
        ProgramRun run = RunProgram(program, dir.path());
        EXPECT_EQ(run.exitStatus, 0);
        output = run.output;
      }
      std::string masked = MaskTimings(output);
      EXPECT_NE(masked.find("<progress "), std::string::npos);
      EXPECT_EQ(output.find("\033[K"), std::string::npos);
      EXPECT_EQ(output.find("k/s"), std::string::npos);
      EXPECT_EQ(std::regex_replace(masked, progressMark, ""), MaskTimings(plain.output));
      EXPECT_EQ(ReadWholeFile(dir.File("factors.txt")), ReadWholeFile(plainDir.File("factors.txt")));
    }
  }
}

// Runs program in dir on a fresh pseudo-terminal of the given width and
// collects everything it writes there until it ends.  A stopSignal other
// than 0 is sent to it once it has drawn its first status line.
ProgramRun RunOnTerminal(const std::string& program, const std::string& dir, unsigned short columns,
                         int stopSignal = 0) {
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = columns;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    // Bytes as written: the line discipline would make every "\n" "\r\n".
    struct termios mode;
    if (::tcgetattr(STDOUT_FILENO, &mode) == 0) {
      mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      ::tcsetattr(STDOUT_FILENO, TCSANOW, &mode);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ProgramRun run;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<size_t>(got));
      if (stopSignal != 0 && run.output.find("\033[K") != std::string::npos) {
        ::kill(pid, stopSignal);
        stopSignal = 0;
      }
    } else if (got == 0 || errno != EINTR) {
      break;  // EIO: the program and its terminal are gone
    }
  }
  ::close(master);
  run.exitStatus = WaitProgram(pid);
  return run;
}

// A terminal transcript taken apart: the bytes other than the status line,
// and the status lines drawn.  A status line is drawn as "\r" TEXT ESC "[K"
// and erased by "\r" ESC "[K" followed by the row it covered; anything else
// printed while one is shown is a fault.
struct TerminalTranscript {
  std::string lines;
  std::vector<std::string> statusLines;
  std::string fault;
};

TerminalTranscript TakeApart(const std::string& out) {
  TerminalTranscript t;
  std::string row;  // what the plain bytes left on the cursor's row
  bool shown = false;
  size_t i = 0;
  while (i < out.size() && t.fault.empty()) {
    if (out.compare(i, 4, "\r\033[K") == 0) {
      if (!shown) t.fault = "an erase with no status line at byte " + std::to_string(i);
      if (out.compare(i + 4, row.size(), row) != 0) t.fault = "the row not restored at byte " + std::to_string(i);
      i += 4 + row.size();
      shown = false;
      continue;
    }
    if (out[i] == '\r') {
      size_t end = out.find_first_of("\r\n\033", i + 1);
      if (end != std::string::npos && out.compare(end, 3, "\033[K") == 0) {
        t.statusLines.push_back(out.substr(i + 1, end - i - 1));
        i = end + 3;
        shown = true;
        continue;
      }
    }
    if (shown) t.fault = "output over the status line at byte " + std::to_string(i);
    t.lines += out[i];
    row = out[i] == '\r' || out[i] == '\n' ? std::string() : row + out[i];
    ++i;
  }
  if (t.fault.empty() && shown) t.fault = "the status line left standing at the end";
  return t;
}

// On a terminal the status line comes and goes between the lines: with it
// taken out the bytes are those a pipe gets, found factors, progress and
// rate lines included, and it never grows wider than the terminal.
TEST(Program, StatusLineOnATerminal) {
  static const std::regex progressMark("<progress [0-9]+>");
  static const std::regex full(
      "n=1[3-6]  k [0-9.e]+ of 2e[78]  [0-9.]+% of pass, [0-9.]+% of range"
      "(  [0-9.]+ [MG]? ?k/s  ETA [0-9]+ (s|min [0-9]+ s|h [0-9]+ min|d [0-9]+ h))?");
  // The fast path's one-limb kernel needs ten times the range to reach a
  // checkpoint within a pass.
  for (const std::string& program : {kBasicQuick, std::string(VANTREL_QUICK_PROGRAM)}) {
    const std::string range = std::string("kStart=2\nkEnd=") + (program == kBasicQuick ? "20000000" : "200000000") +
                              "\nnStart=13\nnEnd=16\nFilterPrimes=20000\n";
    ScratchDir pipeDir;
    WriteWholeFile(pipeDir.File("zemrak.ini"), range);
    ProgramRun piped = RunProgram(program, pipeDir.path());
    ASSERT_EQ(piped.exitStatus, 0);
    for (unsigned short columns : {200, 30}) {
      SCOPED_TRACE(testing::Message() << program << " on " << columns << " columns");
      ScratchDir dir;
      WriteWholeFile(dir.File("zemrak.ini"), range);
      ProgramRun run = RunOnTerminal(program, dir.path(), columns);
      EXPECT_EQ(run.exitStatus, 0);
      TerminalTranscript t = TakeApart(run.output);
      EXPECT_EQ(t.fault, "");
      ASSERT_FALSE(t.statusLines.empty()) << run.output;
      bool withRate = false;
      for (const std::string& status : t.statusLines) {
        EXPECT_LT(status.size(), columns) << status;
        if (columns == 200) {
          EXPECT_TRUE(std::regex_match(status, full)) << status;
          withRate = withRate || status.find(" k/s  ETA ") != std::string::npos;
        } else {
          EXPECT_EQ(status.rfind("n=1", 0), 0u) << status;
        }
      }
      if (columns == 200) {
        EXPECT_TRUE(withRate);
      }
      std::string masked = MaskTimings(t.lines);
      EXPECT_NE(masked.find("<progress "), std::string::npos);
      EXPECT_NE(masked.find("\n\033[7mFound factor "), std::string::npos);
      EXPECT_EQ(std::regex_replace(masked, progressMark, ""),
                std::regex_replace(MaskTimings(piped.output), progressMark, ""));
      EXPECT_EQ(ReadWholeFile(dir.File("factors.txt")), ReadWholeFile(pipeDir.File("factors.txt")));
      EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), ReadWholeFile(pipeDir.File("zemrak.ini")));
    }
  }
}

// At a slow exponent one window of k takes many redraw intervals: the status
// line moves on within it, candidate by candidate, not only between windows.
TEST(Program, StatusLineMovesWithinASlowWindow) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkEnd=12000\nnStart=1000\nnEnd=1000\nFilterPrimes=1000\n");
  ProgramRun run = RunOnTerminal(kBasicQuick, dir.path(), 120);
  EXPECT_EQ(run.exitStatus, 0);
  TerminalTranscript t = TakeApart(run.output);
  EXPECT_EQ(t.fault, "");
  std::set<std::string> positions;
  static const std::regex position("^n=1000  k ([0-9]+) of 12000 ");
  for (const std::string& status : t.statusLines) {
    std::smatch k;
    if (std::regex_search(status, k, position)) positions.insert(k[1].str());
  }
  EXPECT_GE(positions.size(), 2u) << run.output;
}

// Stopped while its status line is shown, the program erases it before it
// says where the run resumes, and leaves no status line behind.
TEST(Program, StatusLineErasedBeforeAStopOnATerminal) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkEnd=1000000000000\nnStart=61\nnEnd=61\n");
  ProgramRun run = RunOnTerminal(kBasic, dir.path(), 120, SIGINT);
  EXPECT_EQ(run.exitStatus, 128 + SIGINT);
  TerminalTranscript t = TakeApart(run.output);
  EXPECT_EQ(t.fault, "");
  EXPECT_FALSE(t.statusLines.empty());
  const std::string checkpoint = ReadWholeFile(dir.File("zemrak.ini"));
  std::smatch resumed;
  ASSERT_TRUE(std::regex_search(checkpoint, resumed, std::regex("kCurrent=([0-9]+)\n"))) << checkpoint;
  EXPECT_EQ(t.lines, kBanner +
                         "The value FilterPrimes was not set, it will default to 500000.\n"
                         "Processing range of k from 2 to 1000000000000 and range of n from 61 to 61\n"
                         "\nTesting for n = 61\n"
                         "\nStopped by signal 2; zemrak.ini resumes the run at n = 61, k = " +
                         resumed[1].str() + ".\n");
}

TEST(Program, UnreadableRangeFileIsAFailure) {
  const std::string message = "The file zemrak.ini could not be opened or was not found.\nExiting program.\n";
  {
    ScratchDir dir;  // no file at all
    ProgramRun run = RunProgram(kBasic, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, kBanner + message);
    EXPECT_EQ(run.errors, "zemrak.ini: No such file or directory\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // not even a lock file
  }
  {
    ScratchDir dir;  // a directory of that name
    ASSERT_EQ(::mkdir(dir.File("zemrak.ini").c_str(), 0755), 0);
    ProgramRun run = RunProgram(kBasic, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, kBanner + message);
    EXPECT_EQ(run.errors, "zemrak.ini: Is a directory\n");
  }
  {
    ScratchDir dir;  // a FIFO with no writer must not hang the program
    ASSERT_EQ(::mkfifo(dir.File("zemrak.ini").c_str(), 0644), 0);
    ProgramRun run = RunProgram(kBasic, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, kBanner + message);
    EXPECT_EQ(run.errors, "zemrak.ini: is not a regular file\n");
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
    std::string expected = BruteForceFactors(r.kTo, r.nFrom, r.nTo, 500000);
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

// A complete range file looks like a new one; the search record tells that
// the range was searched before, and the run says so before it searches again.
TEST(Program, ARangeSearchedCompletelyBeforeIsNamedSo) {
  const std::string range = "kStart=3\nkEnd=2000\nnStart=10\nnEnd=11\nFilterPrimes=1000\n";
  const std::string notice =
      "This range was searched completely before (results.jsonl records each of its exponents); "
      "it is searched again.\n";
  struct Case {
    const char* what;
    std::string secondRange;                       // for the second run
    std::function<void(ScratchDir&)> betweenRuns;  // done to the folder after the first
    bool named;
  };
  const Case cases[] = {
      {"the same range again", range, [](ScratchDir&) {}, true},
      {"another kEnd", "kStart=3\nkEnd=2002\nnStart=10\nnEnd=11\nFilterPrimes=1000\n", [](ScratchDir&) {}, false},
      {"another table", "kStart=3\nkEnd=2000\nnStart=10\nnEnd=11\nFilterPrimes=999\n", [](ScratchDir&) {}, false},
      {"one more exponent", "kStart=3\nkEnd=2000\nnStart=10\nnEnd=12\nFilterPrimes=1000\n", [](ScratchDir&) {}, false},
      {"one exponent of two recorded",
       range,
       [](ScratchDir& dir) {
         std::string record = ReadWholeFile(dir.File("results.jsonl"));
         WriteWholeFile(dir.File("results.jsonl"), record.substr(0, record.find('\n') + 1));
       },
       false},
      {"a torn last line",
       range,
       [](ScratchDir& dir) {
         std::string record = ReadWholeFile(dir.File("results.jsonl"));
         WriteWholeFile(dir.File("results.jsonl"), record.substr(0, record.size() - 1));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), range);
    ProgramRun first = RunProgram(kBasic, dir.path());
    ASSERT_EQ(first.exitStatus, 0) << first.output;
    EXPECT_EQ(first.output.find(notice), std::string::npos) << first.output;
    c.betweenRuns(dir);
    WriteWholeFile(dir.File("zemrak.ini"), c.secondRange);
    ProgramRun second = RunProgram(kBasic, dir.path());
    EXPECT_EQ(second.exitStatus, 0) << second.output;
    const size_t at = second.output.find(notice);
    EXPECT_EQ(at != std::string::npos, c.named) << second.output;
    if (c.named) {
      EXPECT_LT(at, second.output.find("Testing for n")) << second.output;
    }
  }
}
