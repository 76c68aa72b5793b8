// SPDX-License-Identifier: GPL-3.0-or-later
// The threaded search: the sieve started at any window of a pass, the
// figures of a window folded as runs, and whole runs of both programs on 1,
// 2, 3 and 8 threads giving the bytes of a one-thread run, also when killed
// or stopped and resumed.
#include "candidate_check.h"
#include "search_record.h"
#include "search_state.h"
#include "sieve.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <map>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kBasic = VANTREL_BASIC_PROGRAM;
const std::string kBasicQuick = VANTREL_BASIC_QUICK_PROGRAM;
const std::string kFast = VANTREL_PROGRAM;
const std::string kFastQuick = VANTREL_QUICK_PROGRAM;

// ---- the sieve from a later window ---------------------------------------------

struct Tables {
  SearchState state;
  explicit Tables(int32_t filterPrimes, int32_t n) {
    state.FilterPrimes = filterPrimes;
    state.nEnd = n;
    BuildFilterPrimeTable(state);
    ComputeSieveOffsets(state, n);
  }
};

// Window after window from window 0, and from each later start, the same
// survivors with the same canonical flags: a thread that starts its run at
// window w hands over what the one-thread pass hands over there.
TEST(ThreadsSieve, StartedAtAnyWindowHandsOverWhatAPassFromTheStartDoes) {
  struct Case {
    const char* what;
    int32_t filterPrimes;
    int32_t n;
    uint64_t first, last;
    std::vector<uint64_t> starts = {};  // the later windows to start at; none: every one
  };
  const Case cases[] = {
      // Bucket primes up to 7.3 million strike from windows far ahead.
      {"default table, n = 61", 500000, 61, 2, 12 * kWindowSpan + 345678},
      // A first k that is no multiple of 8: every window starts 1 or 2 flags in.
      {"unaligned first k", 500000, 61, 1000000006, 1000000006 + 9 * kWindowSpan},
      // Primes above last strike nothing; k near the start are not canonical.
      {"small table, small k, n = 36", 20000, 36, 2, 5 * kWindowSpan - 1},
      // Bucket primes strike spans of windows: starts in the first span, at
      // its end, at the second's start and in it.
      {"default table, spans of windows, n = 13", 500000, 13, 4, (kBucketSpanWindows + 3) * kWindowSpan + 2345,
       {1, 2, kBucketSpanWindows / 2, kBucketSpanWindows - 1, kBucketSpanWindows, kBucketSpanWindows + 1,
        kBucketSpanWindows + 3}},
      // Even n: 3 divides 2^n - 1 and strikes nothing.
      {"even exponent", 100000, 64, 10, 7 * kWindowSpan + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tables tables(c.filterPrimes, c.n);
    const SearchState& s = tables.state;
    std::vector<std::vector<uint64_t>> survivors;
    std::vector<std::vector<bool>> canonical;
    PassSieve whole(s.primes, s.offsets, c.n, c.first, c.last);
    while (whole.SieveNextWindow()) {
      survivors.emplace_back(whole.Survivors(), whole.Survivors() + whole.SurvivorCount());
      canonical.emplace_back(whole.Canonical(), whole.Canonical() + whole.SurvivorCount());
    }
    ASSERT_EQ(survivors.size(), PassSieve::WindowCount(c.first, c.last));
    std::vector<uint64_t> starts = c.starts;
    for (uint64_t from = 1; starts.empty() && from < survivors.size(); ++from) starts.push_back(from);
    for (uint64_t from : starts) {
      ASSERT_LT(from, survivors.size());
      PassSieve run(s.primes, s.offsets, c.n, c.first, c.last, from);
      for (uint64_t w = from; w < survivors.size(); ++w) {
        ASSERT_TRUE(run.SieveNextWindow());
        ASSERT_EQ(run.Window(), w);
        std::vector<uint64_t> got(run.Survivors(), run.Survivors() + run.SurvivorCount());
        std::vector<bool> flags(run.Canonical(), run.Canonical() + run.SurvivorCount());
        ASSERT_EQ(got, survivors[w]) << "from window " << from << ", window " << w;
        ASSERT_EQ(flags, canonical[w]) << "from window " << from << ", window " << w;
      }
      EXPECT_FALSE(run.SieveNextWindow());
      // A run told where to stop: the same windows up to there, then none,
      // though the pass goes on (and its spans of windows with it).
      const uint64_t to = std::min<uint64_t>(survivors.size(), from + 1 + from % 3);
      PassSieve bounded(s.primes, s.offsets, c.n, c.first, c.last, from, to);
      for (uint64_t w = from; w < to; ++w) {
        ASSERT_TRUE(bounded.SieveNextWindow());
        ASSERT_EQ(bounded.Window(), w);
        std::vector<uint64_t> got(bounded.Survivors(), bounded.Survivors() + bounded.SurvivorCount());
        ASSERT_EQ(got, survivors[w]) << "from window " << from << " to " << to << ", window " << w;
      }
      EXPECT_FALSE(bounded.SieveNextWindow());
      EXPECT_EQ(bounded.SurvivorCount(), 0u);
    }
  }
}

// ---- the figures of a window as runs -------------------------------------------

// Folding a window's runs gives the record that folding its candidates one
// by one gives, divisors and the held-apart last candidate included.
TEST(ThreadsRecord, RunsFoldAsTheirCandidatesDo) {
  std::mt19937_64 random(20261225);
  uint64_t witnessSum = 0;
  while (RecordMix(0, witnessSum) >= kWitnessLimit) ++witnessSum;
  for (int round = 0; round < 200; ++round) {
    PassRecord one, runs;
    // Some rounds start with a candidate pending from an earlier window.
    if (round % 2 == 1) {
      FoldCandidate(one, 2, true, 77, round % 4 == 1);
      std::vector<CandidateRun> first;
      AddToCandidateRuns(first, 2, true, 77, round % 4 == 1);
      for (const CandidateRun& run : first) FoldCandidateRun(runs, run);
    }
    std::vector<CandidateRun> window;
    const int count = static_cast<int>(random() % 40);
    uint64_t k = 1000;
    for (int i = 0; i < count; ++i) {
      k += 8 * (1 + random() % 5);
      const bool canonical = i % 4 == 0 || random() % 3 != 0;
      const bool divisor = random() % 7 == 0;
      // Every fourth a witness: the term mixes residue + k * 0x9E3779B97F4A7C15,
      // so one sum with a term below kWitnessLimit serves every k.
      uint64_t residue = random();
      if (i % 4 == 0) residue = witnessSum - k * 0x9E3779B97F4A7C15u;
      FoldCandidate(one, k, canonical, residue, divisor);
      AddToCandidateRuns(window, k, canonical, residue, divisor);
    }
    for (const CandidateRun& run : window) FoldCandidateRun(runs, run);
    SCOPED_TRACE(testing::Message() << "round " << round);
    EXPECT_EQ(runs.tested, one.tested);
    EXPECT_EQ(runs.canonical, one.canonical);
    EXPECT_EQ(runs.checksum, one.checksum);
    EXPECT_EQ(runs.divisors, one.divisors);
    EXPECT_EQ(runs.witnesses, one.witnesses);
    if (count >= 8) {
      EXPECT_FALSE(one.witnesses.empty());
    }
    EXPECT_EQ(runs.pending, one.pending);
    EXPECT_EQ(runs.pendingK, one.pendingK);
    EXPECT_EQ(runs.pendingMix, one.pendingMix);
    EXPECT_EQ(runs.pendingCanonical, one.pendingCanonical);
    EXPECT_EQ(runs.pendingDivisor, one.pendingDivisor);
  }
}

// ---- whole programs ------------------------------------------------------------

// The rate lines' seconds and rates, and the record's times, are the only
// bytes that may differ between two runs.
std::string WithoutTimes(const std::string& console) {
  static const std::regex rate("in +[0-9.]+ seconds at [0-9]+ k per second");
  static const std::regex progress("at [0-9]+ per second");
  return std::regex_replace(std::regex_replace(console, rate, "in T seconds at R k per second"), progress,
                            "at R per second");
}

std::string RecordsWithoutTimes(const std::string& records) {
  static const std::regex times("\"processorSeconds\":[0-9.]+,\"wallSeconds\":[0-9.]+,\"finished\":\"[^\"]*\"");
  return std::regex_replace(records, times, "T");
}

struct Outcome {
  int exitStatus = -1;
  std::string console, factors, range, records;
};

// What a finished run left: its status, console and files, times aside.
Outcome OutcomeOf(const ProgramRun& run, const ScratchDir& dir) {
  return {run.exitStatus, WithoutTimes(run.output), ReadWholeFile(dir.File("factors.txt")),
          ReadWholeFile(dir.File("zemrak.ini")), RecordsWithoutTimes(ReadWholeFile(dir.File("results.jsonl")))};
}

Outcome RunIn(const std::string& program, const std::string& range, const std::vector<std::string>& arguments) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), range);
  return OutcomeOf(RunProgramWithArguments(program, arguments, dir.path()), dir);
}

// The console, factors.txt, zemrak.ini and results.jsonl of a run equal
// those of the plain one-thread run.
void ExpectThePlainRun(const Outcome& run, const Outcome& plain) {
  EXPECT_EQ(run.console, plain.console);
  EXPECT_EQ(run.factors, plain.factors);
  EXPECT_EQ(run.range, plain.range);
  EXPECT_EQ(run.records, plain.records);
}

struct RangeCase {
  const char* what;
  const std::string& program;
  std::string range;
};

// The case on each thread count ends with the status and bytes of its plain run.
void ExpectEachThreadCountGivesThePlainRun(const RangeCase& c, const Outcome& plain,
                                           std::initializer_list<const char*> counts) {
  for (const char* threads : counts) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const Outcome threaded = RunIn(c.program, c.range, {"--threads", threads});
    EXPECT_EQ(threaded.exitStatus, 0);
    ExpectThePlainRun(threaded, plain);
  }
}

// Each range on 1, 2, 3 and 8 threads: the console (times aside), factors.txt,
// the final zemrak.ini and results.jsonl (times aside) of the plain run.
TEST(ThreadsProgram, EveryThreadCountGivesTheBytesOfOneThread) {
  const RangeCase cases[] = {
      // 100 windows: runs of 8 or more windows, committed across run ends.
      {"one long pass", kFast, "kStart=2\nkEnd=100000000\nnStart=61\nnEnd=61\n"},
      // One window each: whole exponents to the threads, committed in n order.
      {"many short passes", kFast, "kStart=2\nkEnd=20000\nnStart=5\nnEnd=300\n"},
      {"many short passes, GMP alone", kBasic, "kStart=2\nkEnd=200000\nnStart=5\nnEnd=70\nFilterPrimes=20000\n"},
      // k = 2, 200, 754, 16840 divide at n = 36, all in the first window.
      {"several divisors in one window", kFast, "kStart=2\nkEnd=20000000\nnStart=35\nnEnd=36\nFilterPrimes=20000\n"},
      // A checkpoint without record figures, then whole passes.
      {"a resumed range", kFast,
       "kStart=2\nkCurrent=3000002\nkEnd=30000000\nnStart=31\nnCurrent=33\nnEnd=34\nFilterPrimes=20000\n"},
      {"a resumed range ending on an odd k", kBasic,
       "kStart=10\nkCurrent=1234566\nkEnd=5000001\nnStart=15\nnCurrent=15\nnEnd=17\nFilterPrimes=20000\n"},
      // Resumed at the odd kEnd: an empty first pass.
      {"an empty first pass", kBasic,
       "kStart=2\nkCurrent=4001\nkEnd=4001\nnStart=19\nnCurrent=19\nnEnd=21\nFilterPrimes=2000\n"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome plain = RunIn(c.program, c.range, {});
    ASSERT_EQ(plain.exitStatus, 0) << plain.console;
    ASSERT_NE(plain.console.find("\nDone\n"), std::string::npos);
    ExpectEachThreadCountGivesThePlainRun(c, plain, {"1", "2", "3", "8"});
  }
}

// The edges of what the programs take, on 3 and 8 threads against one: the
// largest kEnd the sieve allows, whose windows and first strikes run up to
// the top of 64 bits, with candidates crossing from two to three limbs at
// n = 64; and the widest n of the fast path with the first exponents beyond
// it, which the general library alone decides.
TEST(ThreadsProgram, EdgesOfTheRangeGiveTheBytesOfOneThread) {
  const RangeCase cases[] = {
      {"the largest k, one pass of five windows", kFast,
       "kStart=18446744004985074880\nkEnd=18446744004990074879\nnStart=61\nnEnd=61\n"},
      {"the largest k across the limb widths", kFast,
       "kStart=18446744004988074880\nkEnd=18446744004990074879\nnStart=62\nnEnd=66\nFilterPrimes=20000\n"},
      {"the largest k, GMP alone", kBasic,
       "kStart=18446744004988074880\nkEnd=18446744004990074879\nnStart=63\nnEnd=65\nFilterPrimes=20000\n"},
      {"the widest n of the fast path and beyond", kFast, "kStart=2\nkEnd=6000\nnStart=1598\nnEnd=1602\n"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome plain = RunIn(c.program, c.range, {});
    ASSERT_EQ(plain.exitStatus, 0) << plain.console;
    ASSERT_NE(plain.console.find("\nDone\n"), std::string::npos);
    // Every pass tested some candidates: the range was searched, not skipped.
    ASSERT_EQ(plain.console.find("tested 0 of"), std::string::npos) << plain.console;
    ExpectEachThreadCountGivesThePlainRun(c, plain, {"3", "8"});
  }
}

// Runs vantrel on 8 threads in dir, its console and errors on one pipe,
// once limit() has set what the child may have (false: it could not).
template <typename Limit>
ProgramRun RunEightThreadsUnder(const std::string& dir, Limit limit) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(ends[1], STDERR_FILENO);  // an abort's words would show here
    if (::chdir(dir.c_str()) != 0 || !limit()) ::_exit(126);
    ::execl(kFast.c_str(), kFast.c_str(), "--threads", "8", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ends[1]);
  ProgramRun run;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<size_t>(got));
  ::close(ends[0]);
  run.exitStatus = WaitProgram(pid);
  return run;
}

// A limit on tasks refuses threads, as ulimit -u or a batch system's cgroup
// does: the run goes on with those it started (with one alone, or none, on
// the main thread as a one-thread run), says so in one line and ends with
// the files, records and the rest of the console of an unlimited run.  The
// program runs under a user id of its own, so that the limit counts its
// threads alone, and the limit is the process itself plus 0, 1 and 2.
TEST(ThreadsProgram, ALimitOnTasksLeavesTheRunToTheThreadsThatStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program under a user id with no other tasks";
  constexpr uid_t kUser = 54321;
  const std::string range = "kStart=2\nkEnd=20000000\nnStart=35\nnEnd=36\nFilterPrimes=20000\n";
  const Outcome plain = RunIn(kFast, range, {});
  ASSERT_EQ(plain.exitStatus, 0) << plain.console;
  ASSERT_FALSE(plain.factors.empty());
  // A sanitizer's runtime may take a task of its own (a thread, or a tracer
  // at exit), so the count is read from the line and checked against the limit.
  const std::regex said("(Only )?([0-9]+) of 8 threads could be started \\([^)\n]+\\); the run goes on "
                        "(in one thread|with ([0-9]+))\\.\n");
  for (const rlim_t limit : {1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << limit << " tasks");
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), range);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.File("zemrak.ini").c_str(), 0666), 0);
    const ProgramRun run = RunEightThreadsUnder(dir.path(), [limit] {
      const struct rlimit tasks = {limit, limit};
      // LeakSanitizer's tracer at exit is a task too.
      const char* asan = ::getenv("ASAN_OPTIONS");
      ::setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
      return ::setrlimit(RLIMIT_NPROC, &tasks) == 0 && ::setgid(kUser) == 0 && ::setuid(kUser) == 0;
    });
    const std::string& console = run.output;
    ASSERT_EQ(run.exitStatus, 0) << console;
    std::smatch line;
    ASSERT_TRUE(std::regex_search(console, line, said)) << console;
    const rlim_t started = std::stoul(line[2].str());
    EXPECT_LT(started, limit);  // the process itself is one of the tasks
    EXPECT_EQ(line[1].matched, started >= 2);
    EXPECT_EQ(line[4].matched ? line[4].str() : "", started >= 2 ? line[2].str() : "");
    Outcome limited = OutcomeOf(run, dir);
    limited.console = WithoutTimes(console.substr(0, static_cast<size_t>(line.position(0))) + line.suffix().str());
    ExpectThePlainRun(limited, plain);
  }
}

// A limit on address space (ulimit -v, a batch system's virtual memory)
// that holds what eight threads use, their stacks of 8 MB included, lets
// them run: glibc's 64 MB arenas a thread, reserved and never used, once
// took it past 400 MB and ended such a run with a memory message.
TEST(ThreadsProgram, AnAddressSpaceLimitHoldsWhatTheThreadsUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory takes terabytes of address space";
#endif
  const std::string range = "kStart=2\nkEnd=300000000\nnStart=61\nnEnd=62\n";
  const Outcome plain = RunIn(kFast, range, {});
  ASSERT_EQ(plain.exitStatus, 0) << plain.console;
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), range);
  const ProgramRun run = RunEightThreadsUnder(dir.path(), [] {
    const struct rlimit stack = {rlim_t{8} << 20, rlim_t{8} << 20}, space = {rlim_t{256} << 20, rlim_t{256} << 20};
    return ::setrlimit(RLIMIT_STACK, &stack) == 0 && ::setrlimit(RLIMIT_AS, &space) == 0;
  });
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  ExpectThePlainRun(OutcomeOf(run, dir), plain);
}

// The option's forms, 0 for the processors of the affinity mask, and the
// values refused with a message and status 1 before any file is touched.
TEST(ThreadsProgram, ThreadsOption) {
  const std::string range = "kStart=2\nkEnd=400\nnStart=6\nnEnd=8\n";
  const Outcome plain = RunIn(kBasic, range, {});
  ASSERT_EQ(plain.exitStatus, 0);
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"-t", "4"}, {"-t4"}, {"--threads=4"}, {"-t", "0"}, {"--threads", "1"},
                                             {"-t", "9", "--threads", "2"}, {"-t", "64"}}) {
    SCOPED_TRACE(arguments.back());
    const Outcome run = RunIn(kBasic, range, arguments);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.console, plain.console);
    EXPECT_EQ(run.factors, plain.factors);
  }
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"-t"}, {"--threads"}, {"-t", "x"}, {"-t", "-1"}, {"--threads=1025"}, {"-t", "2.5"}, {"--threads="}}) {
    SCOPED_TRACE(arguments.back());
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), range);
    ProgramRun run = RunProgramWithArguments(kFast, arguments, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output.rfind("vantrel: -t and --threads take the number of threads", 0), 0u) << run.output;
    EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), range);
    EXPECT_FALSE(FileExists(dir.File("factors.txt")));
  }
}

// The threads a process has, from /proc.
int ThreadsOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The threads a running program has once its first pass runs, and a while
// later; the program is killed then.  A sanitizer's own thread counts too.
std::pair<int, int> ThreadsWhileRunning(const std::vector<std::string>& arguments, const cpu_set_t* affinity) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkEnd=1000000000000\nnStart=61\nnEnd=61\nFilterPrimes=20000\n");
  cpu_set_t original;
  ::sched_getaffinity(0, sizeof original, &original);
  if (affinity != nullptr) ::sched_setaffinity(0, sizeof *affinity, affinity);
  const int pid = StartProgramWithArguments(kFast, arguments, dir.path());
  ::sched_setaffinity(0, sizeof original, &original);
  // The threads start with the first pass.
  for (int i = 0; i < 6000 && ReadWholeFile(dir.File("console.txt")).find("Testing for n = 61") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int first = ThreadsOf(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int later = ThreadsOf(pid);
  ::kill(pid, SIGKILL);
  WaitProgram(pid);
  return {first, later};
}

// -t 0 runs one thread per processor of the affinity mask (taskset, cgroups
// and a batch system's allocation set it): as many as -t 2 on two
// processors, and one more with -t 3.
TEST(ThreadsProgram, ZeroThreadsFollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  }
  if (allowed.size() < 2) GTEST_SKIP() << "the test process may run on one processor only";
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(allowed[0], &two);
  CPU_SET(allowed[1], &two);
  const std::pair<int, int> zero = ThreadsWhileRunning({"-t", "0"}, &two);
  const std::pair<int, int> explicitTwo = ThreadsWhileRunning({"-t", "2"}, nullptr);
  const std::pair<int, int> explicitThree = ThreadsWhileRunning({"-t", "3"}, nullptr);
  EXPECT_EQ(zero.first, zero.second);
  EXPECT_EQ(zero.first, explicitTwo.first);
  EXPECT_EQ(explicitThree.first, explicitTwo.first + 1);
}

// A divisor that cannot be logged (factors.txt is a directory) in the third
// window of a pass stops a threaded run as it stops one thread: the same
// lines, and a checkpoint at the k before the divisor with the same figures,
// while the other threads had windows beyond it in hand.
TEST(ThreadsProgram, DivisorThatCannotBeLoggedStopsAtTheSamePlace) {
  const std::string range = "kStart=1000002\nkEnd=30000000\nnStart=34\nnEnd=34\nFilterPrimes=20000\n";
  auto stopped = [&](const std::vector<std::string>& arguments) {
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), range);
    EXPECT_EQ(::mkdir(dir.File("factors.txt").c_str(), 0755), 0);
    ProgramRun run = RunProgramWithArguments(kFast, arguments, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    static const std::regex seconds("rSeconds=[0-9.]+ [0-9.]+\n");
    return std::make_pair(run.output, std::regex_replace(ReadWholeFile(dir.File("zemrak.ini")), seconds, ""));
  };
  const auto plain = stopped({});
  EXPECT_NE(plain.first.find("Found factor 3815994*(2^34-1)+1 of 2^2^34-1\033[0m\n"
                             "The factor above could not be written to factors.txt; the run stops"),
            std::string::npos)
      << plain.first;
  EXPECT_NE(plain.second.find("rN=34\n"), std::string::npos) << plain.second;
  for (const char* threads : {"2", "4", "8"}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const auto threaded = stopped({"-t", threads});
    EXPECT_EQ(threaded.first, plain.first);
    EXPECT_EQ(threaded.second, plain.second);
  }
}

// ---- killed and stopped --------------------------------------------------------

// A few seconds of search with divisors in several passes, long enough for
// checkpoints of the quick builds (every 0.05 s).
const std::string kKillRange = "kStart=2\nkEnd=600000000\nnStart=31\nnEnd=34\nFilterPrimes=20000\n";
const std::string kKillFinal = "kStart=2\nkEnd=600000000\nnStart=31\nnEnd=34\nFilterPrimes=20000\n";

const Outcome& Uninterrupted() {
  static const Outcome outcome = RunIn(kFast, kKillRange, {});
  return outcome;
}

// The figures of each pass's last record that a resume keeps: the canonical
// count, the checksum and the divisors (a resumed pass tests a few k near
// its new start that the sieve would have struck, so "tested" may grow, and
// times and resumes differ).  A pass done again after a kill may have its
// line twice.
std::map<std::string, std::string> FiguresByPass(const std::string& records) {
  std::map<std::string, std::string> figures;
  for (const std::string& line : LinesInOrder(records)) {
    std::map<std::string, std::string> fields = RecordFields(line);
    figures[fields["n"]] = fields["kRecordStart"] + " " + fields["canonical"] + " " +
                           fields["checksum"] + " " + fields["divisors"];
  }
  return figures;
}

// SIGKILL at seeded random moments, resumed each time on another number of
// threads, until a run completes: the uninterrupted run's divisors and
// figures, and a final range file.
TEST(ThreadsResume, RandomKillsEndWithTheUninterruptedFiles) {
  ASSERT_EQ(Uninterrupted().exitStatus, 0);
  const unsigned seed = 20261225;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(20, 250);
  const char* threads[] = {"3", "8", "2", "1"};
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), kKillRange);
  int kills = 0;
  bool completed = false;
  for (int round = 0; round < 100 && !completed; ++round) {
    const int pid = StartProgramWithArguments(kFastQuick, {"-t", threads[round % 4]}, dir.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    ::kill(pid, SIGKILL);
    const int status = WaitProgram(pid);
    if (status == 128 + SIGKILL) {
      ++kills;
    } else {
      ASSERT_EQ(status, 0) << "seed " << seed << " round " << round;
      completed = true;
    }
  }
  if (!completed) {
    ASSERT_EQ(RunProgramWithArguments(kFastQuick, {"-t", "3"}, dir.path()).exitStatus, 0);
  }
  EXPECT_GT(kills, 0);
  EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), kKillFinal);
  EXPECT_EQ(LinesOf(ReadWholeFile(dir.File("factors.txt"))), LinesOf(Uninterrupted().factors));
  EXPECT_EQ(FiguresByPass(ReadWholeFile(dir.File("results.jsonl"))), FiguresByPass(Uninterrupted().records));
  std::printf("survived %d kills (seed %u)\n", kills, seed);
}

bool WaitForCheckpoint(const ScratchDir& dir) {
  for (int i = 0; i < 12000; ++i) {  // a minute at most, however slow the machine
    if (ReadWholeFile(dir.File("zemrak.ini")).find("kCurrent=") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A stop signal to a threaded run: a checkpoint at the committed prefix, the
// message naming it, and a resume (on another number of threads) that ends
// with the uninterrupted run's files and figures, nothing skipped and
// nothing counted twice.
TEST(ThreadsResume, StopSignalsCheckpointTheCommittedPrefix) {
  ASSERT_EQ(Uninterrupted().exitStatus, 0);
  const std::regex checkpointForm(
      "kStart=2\nkCurrent=([0-9]+)\nkEnd=600000000\nnStart=31\nnCurrent=(3[1-4])\nnEnd=34\nFilterPrimes=20000\n"
      "(r[A-Za-z]+=[0-9a-f. ]+\n)*");
  struct Case {
    int signal;
    const char* threads;
    const char* resumeThreads;
  };
  for (const Case& c : {Case{SIGINT, "4", "2"}, Case{SIGTERM, "8", "1"}, Case{SIGHUP, "3", "3"}}) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal << " on " << c.threads << " threads");
    ScratchDir dir;
    WriteWholeFile(dir.File("zemrak.ini"), kKillRange);
    const int pid = StartProgramWithArguments(kFastQuick, {"-t", c.threads}, dir.path());
    ASSERT_TRUE(WaitForCheckpoint(dir));
    ::kill(pid, c.signal);
    EXPECT_EQ(WaitProgram(pid), 128 + c.signal);

    const std::string checkpoint = ReadWholeFile(dir.File("zemrak.ini"));
    std::smatch position;
    ASSERT_TRUE(std::regex_match(checkpoint, position, checkpointForm)) << checkpoint;
    const std::string console = ReadWholeFile(dir.File("console.txt"));
    const std::string said = "\nStopped by signal " + std::to_string(c.signal) +
                             "; zemrak.ini resumes the run at n = " + position[2].str() + ", k = " +
                             position[1].str() + ".\n";
    ASSERT_GE(console.size(), said.size());
    EXPECT_EQ(console.substr(console.size() - said.size()), said);
    // Every divisor announced before the stop is in factors.txt.
    EXPECT_EQ(static_cast<size_t>(std::count(console.begin(), console.end(), '\033')) / 2,
              LinesInOrder(ReadWholeFile(dir.File("factors.txt"))).size());

    ProgramRun resumed = RunProgramWithArguments(kFast, {"-t", c.resumeThreads}, dir.path());
    EXPECT_EQ(resumed.exitStatus, 0);
    EXPECT_EQ(LinesOf(ReadWholeFile(dir.File("factors.txt"))), LinesOf(Uninterrupted().factors));
    EXPECT_EQ(FiguresByPass(ReadWholeFile(dir.File("results.jsonl"))), FiguresByPass(Uninterrupted().records));
    EXPECT_EQ(ReadWholeFile(dir.File("zemrak.ini")), kKillFinal);
  }
}

}  // namespace
