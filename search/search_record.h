// SPDX-License-Identifier: GPL-3.0-or-later
// The search record: one line of "results.jsonl" per completed pass, with a
// count and a checksum of the pass's canonical candidates that add up over
// disjoint k ranges, and their partial figures carried by checkpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct SearchState;

inline constexpr const char* kRecordFileName = "results.jsonl";

// The checksum term of one canonical candidate: the SplitMix64 finaliser of
// r + k * 0x9E3779B97F4A7C15 (mod 2^64), r being the low 64 bits of
// 2^(2^n) mod q.  The finaliser is a bijection, so for a given k every wrong r
// gives another term.
inline uint64_t RecordMix(uint64_t k, uint64_t residueLow) {
  uint64_t x = residueLow + k * 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// The witnesses of a pass: its canonical candidates whose term RecordMix
// falls below 2^44, about one in 2^20.  Which k they are depends on the
// residues, so only a search of the whole range can list them, and each one
// is checked with a single exponentiation.  A pass of fewer than 2^20
// canonical candidates is expected to hold none and is checked by a rerun.
inline constexpr int kWitnessBits = 20;
inline constexpr uint64_t kWitnessLimit = uint64_t{1} << (64 - kWitnessBits);

// The figures of the pass in progress, over all its sessions.  Those of the
// candidate at kCurrent are held apart until the next one finishes: a
// checkpoint resumes at kCurrent and tests it again, so it carries only the
// figures of k < kCurrent.
struct PassRecord {
  bool active = false;          // a pass is in progress
  uint64_t kRecordStart = 0;    // first k the figures cover
  bool oldCheckpoint = false;   // resumed from a checkpoint without usable figures
  bool figuresUnusable = false; // ... because those it carried did not parse or fit
  uint32_t resumes = 0;

  // k < kCurrent
  uint64_t tested = 0;
  uint64_t canonical = 0;
  uint64_t checksum = 0;
  std::vector<uint64_t> divisors;
  std::vector<uint64_t> witnesses;  // their k, in order

  // the candidate at kCurrent
  bool pending = false;
  bool pendingCanonical = false;
  bool pendingDivisor = false;
  uint64_t pendingK = 0;
  uint64_t pendingMix = 0;

  double earlierProcessorSeconds = 0.0;  // sessions before this one
  double earlierWallSeconds = 0.0;
  double sessionWallStart = 0.0;
  // A threaded run sums the processor seconds of the threads that worked out
  // the pass's committed windows, and ends its wall time when the last of
  // them was done (sessionWallEnd; until then the clock runs).
  bool threadSummed = false;
  double threadProcessorSeconds = 0.0;
  double sessionWallEnd = 0.0;

  // As read from a checkpoint, for the first pass of a resumed run.
  bool loaded = false;
  bool loadedComplete = false;  // every figure key was there
  unsigned loadedKeys = 0;      // which of them, one bit each
  int32_t loadedN = 0;
  int32_t loadedFilterPrimes = 0;
  uint64_t loadedKStart = 0;
  bool loadedOld = false;
  bool loadedUnusable = false;
  bool loadedAny = false;       // some record key was there
  bool loadedBad = false;       // some record key's value did not parse
  uint32_t loadedResumes = 0;
  uint64_t loadedTested = 0, loadedCanonical = 0, loadedChecksum = 0;
  double loadedProcessorSeconds = 0.0, loadedWallSeconds = 0.0;
  std::vector<uint64_t> loadedDivisors;
  std::vector<uint64_t> loadedWitnesses;
};

// Seconds of a monotonic wall clock.
double WallClockSeconds();

// Begins the figures of a pass over nCurrent from kCurrent: continues those a
// checkpoint of this very pass carried, when every one parsed and fits the
// pass so far, else starts them at kCurrent (a resume from a checkpoint
// without figures, or with unusable ones, is flagged).
void StartPassRecord(SearchState& state);

// Folds the candidate held apart, if any, into the figures.
inline void FoldPendingCandidate(PassRecord& record) {
  if (!record.pending) return;
  ++record.tested;
  record.canonical += record.pendingCanonical;
  record.checksum += record.pendingCanonical ? record.pendingMix : 0;
  if (record.pendingDivisor) record.divisors.push_back(record.pendingK);
  if (record.pendingCanonical && record.pendingMix < kWitnessLimit) record.witnesses.push_back(record.pendingK);
}

// Folds a finished candidate into the figures: canonical says whether its q
// has no factor among the filter primes, residueLow is the low 64 bits of
// 2^(2^n) mod q, divisor whether q divides.  Plain and allocation-free but
// for a divisor or a witness.
inline void FoldCandidate(PassRecord& record, uint64_t k, bool canonical, uint64_t residueLow,
                          bool divisor) {
  FoldPendingCandidate(record);
  record.pending = true;
  record.pendingCanonical = canonical;
  record.pendingDivisor = divisor;
  record.pendingK = k;
  record.pendingMix = RecordMix(k, residueLow);
}

// The figures of consecutive tested candidates, as FoldCandidate would fold
// them one by one: those of all but the last summed, the last held apart.
// A divisor is a run of its own, so that it is reported with the figures
// before it folded in, and a witness ends its run.  A thread of a threaded run collects them for a
// window; the driver folds them in k order.
struct CandidateRun {
  uint64_t count = 0;
  uint64_t canonicalBeforeLast = 0;
  uint64_t checksumBeforeLast = 0;
  uint64_t lastK = 0;
  uint64_t lastMix = 0;
  bool lastCanonical = false;
  bool divisor = false;
};

// Whether a run takes no more candidates: a divisor or a witness is never
// among a run's summed candidates.
inline bool CandidateRunEnded(const CandidateRun& run) {
  return run.count != 0 && (run.divisor || (run.lastCanonical && run.lastMix < kWitnessLimit));
}

// Adds a candidate to a run that has not ended, mix its checksum term.
inline void ExtendCandidateRun(CandidateRun& run, uint64_t k, uint64_t mix, bool canonical) {
  if (run.count != 0) {
    run.canonicalBeforeLast += run.lastCanonical;
    run.checksumBeforeLast += run.lastCanonical ? run.lastMix : 0;
  }
  ++run.count;
  run.lastK = k;
  run.lastMix = mix;
  run.lastCanonical = canonical;
}

// Appends one tested candidate to the runs of a window.
inline void AddToCandidateRuns(std::vector<CandidateRun>& runs, uint64_t k, bool canonical, uint64_t residueLow,
                               bool divisor) {
  if (runs.empty() || divisor || CandidateRunEnded(runs.back())) runs.push_back(CandidateRun{});
  ExtendCandidateRun(runs.back(), k, RecordMix(k, residueLow), canonical);
  runs.back().divisor = divisor;
}

// Folds a run in: the same figures as FoldCandidate for each of its
// candidates in turn.
inline void FoldCandidateRun(PassRecord& record, const CandidateRun& run) {
  if (run.count == 0) return;
  FoldPendingCandidate(record);
  record.tested += run.count - 1;
  record.canonical += run.canonicalBeforeLast;
  record.checksum += run.checksumBeforeLast;
  record.pending = true;
  record.pendingCanonical = run.lastCanonical;
  record.pendingDivisor = run.divisor;
  record.pendingK = run.lastK;
  record.pendingMix = run.lastMix;
}

// Folds the last candidate in, appends the pass's line to "results.jsonl" and
// ends the record.  Stops the run with a checkpoint when the line cannot be
// written, so that a resumed run writes it.
void FinishPassRecord(SearchState& state);

// 2^(2^n) mod (k * (2^n - 1) + 1) in lower-case hex, by GMP.
std::string ExactResidueHex(uint64_t k, int32_t n);

// The JSON line of the finished pass (without its newline).
std::string FormatPassRecord(const SearchState& state);

// Whether "results.jsonl" already holds a full record (from kStart on) of
// every exponent of the range with this range of k and table: the range was
// searched completely before.  A file that cannot be read counts as none.
bool RangeRecordedComplete(const SearchState& state);

// The record's keys in a checkpoint of "zemrak.ini", after the seven range
// keys: reading one chunk (false when it holds none of them; a value that is
// not a whole number of its key's range, up to the line's end, makes the
// figures unusable), clearing what was read, and writing them for the pass
// in progress (nothing between passes).
bool ReadRecordKey(SearchState& state, const char* chunk);
void ClearRecordKeys(SearchState& state);
bool WriteRecordKeys(const SearchState& state, FILE* file);
