// SPDX-License-Identifier: GPL-3.0-or-later
// The threaded search.  Worker threads take runs of consecutive windows of
// a pass in order (a run sieves from a fresh start, so it is several windows
// long), or a whole pass when it has only a few windows, and work out each
// window's results: the sieve's survivors tested as a group, their figures
// and divisors collected, nothing printed or written.  Between runs they
// work out the offsets of the passes to come, a part of the table each.  The main thread
// commits the windows in k order and the passes in n order through the same
// calls as a one-thread run, so every line, file and record comes out the
// same.
#include "threaded_search.h"

#include "candidate_check.h"
#include "console.h"
#include "progress_file.h"
#include "range_file.h"
#include "search_state.h"
#include "sieve.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

uint32_t AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

namespace {

// A run restarts the sieve, which moves every filter prime to its strikes
// in the run's first window: with the default table some 7 ms, the time of
// eight windows at n = 61 but a seventh of one at n = 521.  So a run is at
// least as many windows as make a restart a thirtieth of it, as measured by
// the threads (kRunWindowsMin until they have measured), and a pass of no
// more goes whole to one thread.  Runs are cut guided, each a share of what
// is left of the pass: long ones while much is left (up to kRunWindowsMax),
// shorter towards the end, so that the threads finish a pass together.  At
// the range's very end a thread left idle costs more than a restart, and the
// last runs may be as short as make a restart a tenth of them.
constexpr uint64_t kRunWindowsMin = 8;
constexpr uint64_t kRunWindowsMax = 1024;
constexpr double kRestartShare = 1.0 / 30;
constexpr double kTailRestartShare = 0.1;

// Runs handed out and not yet committed, per thread: how far the threads may
// work ahead of the commit.  The main thread syncs the record and the
// checkpoint now and then (an fsync, up to some 15 ms on the build machine),
// so in a sweep of short passes it falls behind for a while and the threads
// must be able to carry on meanwhile; what waits costs a few dozen bytes a
// window.
constexpr size_t kRunsAheadPerThread = 16;

// An exponent's offsets take some 1.3 ms of one thread, about half of what
// its whole pass takes in a sweep of short passes at small n; one after
// another under one thread they would hold up the others.  So the table is
// cut into parts, each with its own carry, and the threads work out the
// parts as they come due: part j of exponent n once part j of n - 1 is
// done, so that several exponents and parts are in work at once.  Parts are
// at least kPartPrimesMin primes, cut at multiples of kPartAlign.
constexpr size_t kOffsetPartsMax = 16;
constexpr size_t kPartPrimesMin = 4096;
constexpr size_t kPartAlign = 64;

enum class PartState : uint8_t { kDue, kInWork, kDone };

double ThreadProcessorSeconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One exponent's pass, from its creation by the thread that first needs work
// of it until the main thread has committed it.
struct PassJob {
  int32_t n = 0;
  uint64_t first = 0, last = 0;
  uint64_t windows = 0;
  std::deque<uint64_t> runEnds;  // the last window of each run handed out, in order
  FilterArray offsets;  // released once every run of the pass is done
  std::vector<PartState> parts;   // of the offsets, per part of the table
  size_t partsLeft = 0;           // not done: no window goes out before they are
  uint64_t handedOut = 0;         // windows handed to threads
  uint32_t runsOpen = 0;          // runs handed out and still worked on
  double wallStart = 0.0;         // when its first run began
  std::map<uint64_t, WindowResult> results;  // done and not yet committed
};

// A stretch of the filter primes, [from, from + tables.primes.size()), with
// its own offsets and carry; only the thread working out its part of an
// exponent touches it.
struct OffsetPart {
  SieveTables tables;
  size_t from = 0;
};

struct Run {
  PassJob* job = nullptr;
  uint64_t from = 0, to = 0;  // windows [from, to)
};

class ThreadedSearch {
 public:
  explicit ThreadedSearch(SearchState& state)
      : state_(state), firstK_(state.kCurrent), nextN_(state.nCurrent) {}

  bool Run();  // false: fewer than two threads could be started, nothing was done
  void Halt();  // stops and joins the threads; idempotent

 private:
  void Work();
  bool Take(::Run& run);
  void CutTable();  // before the threads start
  // Under the lock; WorkOutPart lets it go while it works.
  bool WantsJob() const;
  void MakeNextJob();
  bool ClaimPart(PassJob*& job, size_t& part);
  bool WorkOutPart(std::unique_lock<std::mutex>& lock, PassJob* job, size_t part);
  PassJob* NextJobWithWork() const;
  void Publish(PassJob* job, uint64_t window, WindowResult&& result, bool runEnds, double restartSeconds,
               double windowSeconds);
  uint64_t ShortestRun(double restartShare) const;            // under the lock
  void NoteCosts(double restartSeconds, double windowSeconds);  // under the lock
  void EndRun(PassJob* job);  // under the lock
  void Fail(const char* message);

  PassJob& WaitForJob(int32_t n);
  WindowResult WaitForResult(PassJob& job, uint64_t window);
  void WaitABit(std::unique_lock<std::mutex>& lock);
  void EndOnFailureOrStop(std::unique_lock<std::mutex>& lock);
  [[noreturn]] void StopAfterSignal();
  void CommitRunEnd(PassJob& job, uint64_t window);

  SearchState& state_;
  const uint64_t firstK_;  // the first pass starts where the range file left it
  int64_t nextN_;          // the next exponent to make a job for
  bool firstJob_ = true;

  std::mutex mutex_;
  std::condition_variable workReady_;    // the threads wait for room ahead
  std::condition_variable resultReady_;  // the main thread waits for a window
  // The window the main thread waits for, if any: only its result wakes it,
  // not every window a thread finishes ahead of the commit.
  const PassJob* awaitedJob_ = nullptr;
  uint64_t awaitedWindow_ = 0;
  std::deque<std::unique_ptr<PassJob>> jobs_;  // uncommitted passes, in n order
  size_t runsAhead_ = 0;
  std::vector<OffsetPart> parts_;
  std::vector<FilterArray> spareOffsets_;  // of passes let go, for reuse
  double restartSeconds_ = 0.0;  // a sieve's restart and a window's work, as measured
  double windowSeconds_ = 0.0;
  std::atomic<bool> halt_{false};
  bool started_ = false;  // the threads may begin: the table is cut for them
  const char* failure_ = nullptr;
  std::vector<std::thread> threads_;
  std::thread::id mainThread_ = std::this_thread::get_id();

  PassJob* committing_ = nullptr;  // the pass the main thread commits
  uint64_t nextWindow_ = 0;        // its next window to commit
};

ThreadedSearch* gSearch = nullptr;

void HaltFromExit() {
  if (gSearch != nullptr) gSearch->Halt();
}

// ---- the threads --------------------------------------------------------------

void ThreadedSearch::CutTable() {
  const size_t count = state_.primes.size();
  size_t parts = std::min<size_t>({state_.threads, kOffsetPartsMax, count / kPartPrimesMin});
  parts = std::max<size_t>(parts, 1);
  parts_.resize(parts);
  for (size_t j = 0; j < parts; ++j) {
    const size_t from = j == 0 ? 0 : count * j / parts / kPartAlign * kPartAlign;
    const size_t to = j + 1 == parts ? count : count * (j + 1) / parts / kPartAlign * kPartAlign;
    OffsetPart& part = parts_[j];
    part.from = from;
    part.tables.primes.assign(state_.primes.begin() + static_cast<ptrdiff_t>(from),
                              state_.primes.begin() + static_cast<ptrdiff_t>(to));
    // Its share of what the carry may keep ahead: the parts together keep
    // what one carry over the whole table would.
    part.tables.offsetAheadBytes =
        static_cast<uint64_t>(static_cast<double>(state_.offsetAheadBytes) * static_cast<double>(to - from) /
                              static_cast<double>(count));
  }
}

// Passes are made (their offsets worked out) ahead of need while there are
// fewer windows to hand out than two per thread, and fewer passes waiting
// than threads: enough for every thread in a sweep of one-window passes,
// one pass ahead in a range of long passes.
bool ThreadedSearch::WantsJob() const {
  if (nextN_ > state_.nEnd) return false;
  size_t waiting = 0;
  uint64_t windows = 0;
  for (auto job = jobs_.rbegin(); job != jobs_.rend(); ++job) {
    if ((*job)->partsLeft == 0 && (*job)->handedOut == (*job)->windows) break;
    ++waiting;
    windows += (*job)->windows - (*job)->handedOut;
  }
  return waiting < state_.threads && windows < 2 * uint64_t{state_.threads};
}

void ThreadedSearch::MakeNextJob() {
  auto job = std::make_unique<PassJob>();
  job->n = static_cast<int32_t>(nextN_);
  job->first = firstJob_ ? firstK_ : state_.kStart;
  firstJob_ = false;
  job->last = state_.kEnd;
  job->windows = PassSieve::WindowCount(job->first, job->last);
  // A pass with no windows needs no offsets; the parts start afresh after it.
  job->parts.assign(parts_.size(), job->windows > 0 ? PartState::kDue : PartState::kDone);
  job->partsLeft = job->windows > 0 ? parts_.size() : 0;
  if (job->windows > 0) {
    if (!spareOffsets_.empty()) {
      job->offsets = std::move(spareOffsets_.back());
      spareOffsets_.pop_back();
    }
    job->offsets.resize(state_.primes.size());
  }
  jobs_.push_back(std::move(job));
  ++nextN_;
  resultReady_.notify_one();
}

// A part due whose part of the exponent before is done, the earliest first.
bool ThreadedSearch::ClaimPart(PassJob*& job, size_t& part) {
  for (size_t i = 0; i < jobs_.size(); ++i) {
    PassJob* candidate = jobs_[i].get();
    if (candidate->partsLeft == 0) continue;
    for (size_t j = 0; j < parts_.size(); ++j) {
      if (candidate->parts[j] != PartState::kDue) continue;
      if (i > 0 && jobs_[i - 1]->parts[j] != PartState::kDone) continue;
      candidate->parts[j] = PartState::kInWork;
      job = candidate;
      part = j;
      return true;
    }
  }
  return false;
}

bool ThreadedSearch::WorkOutPart(std::unique_lock<std::mutex>& lock, PassJob* job, size_t part) {
  lock.unlock();
  OffsetPart& own = parts_[part];
  bool done = false;
  try {
    ComputeSieveOffsets(own.tables, job->n, state_.nEnd, gStopSignal);
    done = gStopSignal == 0;  // else unfinished
    // No other thread touches this stretch of the pass's offsets.
    if (done) std::copy(own.tables.offsets.begin(), own.tables.offsets.end(), job->offsets.begin() + own.from);
  } catch (const std::bad_alloc&) {
    Fail("There is not enough memory for the sieve offsets.  Program terminated");
  }
  lock.lock();
  if (!done) return false;
  job->parts[part] = PartState::kDone;
  --job->partsLeft;
  // The pass's windows may go out, or the part of the next exponent is due.
  workReady_.notify_all();
  return true;
}

// The first pass whose offsets are there and whose windows are not all
// handed out: windows go out in n and k order.
PassJob* ThreadedSearch::NextJobWithWork() const {
  for (const auto& job : jobs_) {
    if (job->partsLeft > 0) return nullptr;
    if (job->handedOut < job->windows) return job.get();
  }
  return nullptr;
}

bool ThreadedSearch::Take(::Run& run) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (halt_ || gStopSignal || failure_ != nullptr) return false;
    PassJob* job = nullptr;
    size_t part = 0;
    if (ClaimPart(job, part)) {
      if (!WorkOutPart(lock, job, part)) return false;
      continue;
    }
    if (WantsJob()) {
      MakeNextJob();
      continue;
    }
    job = NextJobWithWork();
    if (job == nullptr && nextN_ > state_.nEnd &&
        std::none_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->partsLeft > 0; })) {
      return false;  // every window of the range is handed out
    }
    if (job == nullptr || runsAhead_ >= kRunsAheadPerThread * state_.threads) {
      workReady_.wait(lock);
      continue;
    }
    {
      const uint64_t left = job->windows - job->handedOut;
      const uint64_t share = (left + 3 * state_.threads - 1) / (3 * state_.threads);
      uint64_t shortest = ShortestRun(kRestartShare);
      if (job->n == state_.nEnd && job->windows > shortest && left <= 3 * state_.threads * shortest) {
        shortest = ShortestRun(kTailRestartShare);
      }
      const uint64_t length = job->windows <= shortest ? left : std::clamp(share, shortest, kRunWindowsMax);
      run.job = job;
      run.from = job->handedOut;
      run.to = std::min(job->windows, run.from + length);
      job->runEnds.push_back(run.to - 1);
      if (run.from == 0) job->wallStart = WallClockSeconds();
      job->handedOut = run.to;
      ++job->runsOpen;
      ++runsAhead_;
      return true;
    }
  }
}

uint64_t ThreadedSearch::ShortestRun(double restartShare) const {
  if (windowSeconds_ <= 0.0) return kRunWindowsMin;
  const double windows = std::ceil(restartSeconds_ / (restartShare * windowSeconds_));
  return windows < 1.0 ? 1 : windows > kRunWindowsMax ? kRunWindowsMax : static_cast<uint64_t>(windows);
}

void ThreadedSearch::NoteCosts(double restartSeconds, double windowSeconds) {
  auto average = [](double& estimate, double value) {
    estimate = estimate > 0.0 ? 0.75 * estimate + 0.25 * value : value;
  };
  if (restartSeconds > 0.0) average(restartSeconds_, restartSeconds);
  if (windowSeconds > 0.0) average(windowSeconds_, windowSeconds);
}

void ThreadedSearch::Publish(PassJob* job, uint64_t window, WindowResult&& result, bool runEnds,
                             double restartSeconds, double windowSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  NoteCosts(restartSeconds, windowSeconds);
  job->results.emplace(window, std::move(result));
  // The main thread may commit the pass and let it go as soon as this is in:
  // the run's last look at its job is here, under the lock.
  if (runEnds) EndRun(job);
  if (job == awaitedJob_ && window == awaitedWindow_) resultReady_.notify_one();
}

void ThreadedSearch::EndRun(PassJob* job) {
  if (--job->runsOpen == 0 && job->handedOut == job->windows) {
    // Kept for the passes to come, no more than can be in use at once: a
    // pass per thread being sieved and one per thread waiting.
    if (spareOffsets_.size() < 2 * size_t{state_.threads}) spareOffsets_.push_back(std::move(job->offsets));
    job->offsets = {};
  }
}

void ThreadedSearch::Fail(const char* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_ == nullptr) failure_ = message;
  resultReady_.notify_one();
  workReady_.notify_all();
}

void ThreadedSearch::Work() {
  CandidateTester tester(state_.fastResidue, state_.fastResidueGroup);
  // One sieve per thread, started again for every run: it keeps its memory.
  std::unique_ptr<PassSieve> sieve;
  ::Run run;
  while (Take(run)) {
    PassJob* job = run.job;
    try {
      tester.SetExponent(job->n);
      double cpu = ThreadProcessorSeconds();
      if (sieve) {
        sieve->Restart(state_.primes, job->offsets, job->n, job->first, job->last, run.from, run.to);
      } else {
        sieve = std::make_unique<PassSieve>(state_.primes, job->offsets, job->n, job->first, job->last, run.from,
                                            run.to);
      }
      double restart = ThreadProcessorSeconds() - cpu;
      for (uint64_t w = run.from; w < run.to; ++w) {
        const double windowStart = ThreadProcessorSeconds();
        sieve->SieveNextWindow();
        WindowResult result;
        result.complete = tester.TestWindow(sieve->Survivors(), sieve->Canonical(), sieve->SurvivorCount(),
                                            gStopSignal, halt_, result);
        const double now = ThreadProcessorSeconds();
        result.processorSeconds = now - cpu;
        cpu = now;
        result.wallDone = WallClockSeconds();
        const bool complete = result.complete;
        // A pass's last window may be short: it does not count as a window.
        const double windowSeconds = complete && w + 1 < job->windows ? now - windowStart : 0.0;
        Publish(job, w, std::move(result), w + 1 == run.to || !complete, restart, windowSeconds);
        restart = 0.0;
        if (!complete) break;
      }
    } catch (const std::bad_alloc&) {
      // The pass cannot be finished, so the main thread never lets it go.
      Fail("There is not enough memory to allocate the composite table.  Program terminated");
    }
  }
}

void ThreadedSearch::Halt() {
  if (std::this_thread::get_id() != mainThread_) return;  // a thread ends the process itself
  {
    std::lock_guard<std::mutex> lock(mutex_);
    halt_ = true;
  }
  workReady_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

// ---- the main thread: commit in order -----------------------------------------

void ThreadedSearch::WaitABit(std::unique_lock<std::mutex>& lock) {
  resultReady_.wait_for(lock, std::chrono::milliseconds(20));
  // A slow window still lets the status line move on.
  if (gStatusCountdown != 0) {
    lock.unlock();
    CheckStatusLine(state_);
    lock.lock();
  }
}

// The main thread, waiting: a worker's failure or a stop signal ends the run.
void ThreadedSearch::EndOnFailureOrStop(std::unique_lock<std::mutex>& lock) {
  if (failure_ == nullptr && !gStopSignal) return;
  const char* failure = failure_;
  lock.unlock();
  if (failure != nullptr) StopRun(failure);
  StopAfterSignal();
}

PassJob& ThreadedSearch::WaitForJob(int32_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!jobs_.empty() && jobs_.front()->n == n) return *jobs_.front();
    EndOnFailureOrStop(lock);
    WaitABit(lock);
  }
}

WindowResult ThreadedSearch::WaitForResult(PassJob& job, uint64_t window) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto found = job.results.find(window);
    if (found != job.results.end()) {
      awaitedJob_ = nullptr;
      WindowResult result = std::move(found->second);
      job.results.erase(found);
      return result;
    }
    EndOnFailureOrStop(lock);
    awaitedJob_ = &job;
    awaitedWindow_ = window;
    WaitABit(lock);
  }
}

// The threads stop after their candidates in progress; what is finished of
// the pass being committed, in order, goes in before the checkpoint.
void ThreadedSearch::StopAfterSignal() {
  Halt();
  if (committing_ != nullptr) {
    for (;;) {
      auto found = committing_->results.find(nextWindow_);
      if (found == committing_->results.end()) break;
      CommitWindowResult(state_, found->second);
      if (!found->second.complete) break;
      ++nextWindow_;
    }
  }
  StopOnSignal(state_);
}

void ThreadedSearch::CommitRunEnd(PassJob& job, uint64_t window) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job.runEnds.empty() || job.runEnds.front() != window) return;
    job.runEnds.pop_front();
    --runsAhead_;
  }
  workReady_.notify_one();
}

bool ThreadedSearch::Run() {
  // The stop signals go to the main thread, which commits and checkpoints.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&blocked, signal);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
#ifdef M_ARENA_MAX
  // The threads allocate a little now and then: one arena serves them, where
  // glibc would reserve 64 MB of address space for each, and a limit on it
  // (ulimit -v, a batch system's virtual memory) would end a run whose
  // threads need a few MB each.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  // A limit on tasks (ulimit -u, a cgroup's pids.max) may refuse some of the
  // threads: the run goes on with those it has.  They wait until the table
  // is cut for as many as there are.
  const uint32_t asked = state_.threads;
  std::string refused;
  for (uint32_t i = 0; i < asked; ++i) {
    try {
      threads_.emplace_back([this] {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          workReady_.wait(lock, [this] { return started_ || halt_; });
        }
        Work();
      });
    } catch (const std::system_error& error) {
      refused = error.code().message();
      break;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  const auto count = static_cast<uint32_t>(threads_.size());
  if (count < 2) {
    // One thread alone is a one-thread run, which the caller makes.
    Halt();
    state_.threads = 1;
    ConsolePrint("%u of %u threads could be started (%s); the run goes on in one thread.\n", count, asked,
                 refused.c_str());
    return false;
  }
  if (count < asked) {
    ConsolePrint("Only %u of %u threads could be started (%s); the run goes on with %u.\n", count, asked,
                 refused.c_str(), count);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.threads = count;
    CutTable();
    started_ = true;
  }
  workReady_.notify_all();
  // The interval between checkpoints is of wall time from here, as a
  // one-thread run's is of processor time from its start.
  state_.rangeFileWritten = PassClockSeconds(state_);

  for (;;) {
    NoteConsoleFailure();
    if (gStopSignal) StopAfterSignal();
    ConsolePrint("\nTesting for n = %d\n", state_.nCurrent);
    SetPassExponent(state_, state_.nCurrent);
    PassJob& job = WaitForJob(state_.nCurrent);
    BeginPassFigures(state_);
    state_.record.threadSummed = true;
    committing_ = &job;
    nextWindow_ = 0;
    double lastCheckpoint = WallClockSeconds();
    for (; nextWindow_ < job.windows; ++nextWindow_) {
      WindowResult result = WaitForResult(job, nextWindow_);
      if (nextWindow_ == 0) {
        // The pass began when its first run did, maybe long before its commit.
        std::lock_guard<std::mutex> lock(mutex_);
        if (job.wallStart > 0.0 && job.wallStart < state_.passStartTime) {
          state_.passStartTime = job.wallStart;
          state_.record.sessionWallStart = job.wallStart;
        }
      }
      CommitWindowResult(state_, result);
      if (!result.complete) StopAfterSignal();  // only a stop leaves a window unfinished
      CommitRunEnd(job, nextWindow_);
      TickStatusLine(state_);
      if (WallClockSeconds() > lastCheckpoint + state_.checkpointSeconds) {
        SaveRangeFile(state_, job.first + (nextWindow_ + 1) * kWindowSpan);
        WriteProgressFile(state_, "running");
        lastCheckpoint = WallClockSeconds();
      } else {
        TickProgressFile(state_);
      }
    }
    // The pass ended when its last window was done, not when it was committed.
    const double end = state_.record.sessionWallEnd > 0.0 ? state_.record.sessionWallEnd : WallClockSeconds();
    EndPass(state_, end);
    committing_ = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.pop_front();
    }
    state_.kCurrent = state_.kStart;
    if (state_.nCurrent == state_.nEnd) break;
    ++state_.nCurrent;
    // As in a one-thread run: a sweep of short passes saves its place here.
    if (PassClockSeconds(state_) > state_.rangeFileWritten + state_.checkpointSeconds) WriteCheckpoint(state_);
  }
  Halt();
  return true;
}

}  // namespace

bool RunThreadedPasses(SearchState& state) {
  ThreadedSearch search(state);
  gSearch = &search;
  gHaltThreads = HaltFromExit;
  const bool ran = search.Run();
  gHaltThreads = nullptr;
  gSearch = nullptr;
  return ran;
}
