// SPDX-License-Identifier: GPL-3.0-or-later
// The progress file: a handful of key=value lines, written whole to a
// temporary name and renamed into place, so that a reader never sees half.
#include "progress_file.h"

#include "search_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kProgressTemporary = "progress.ini.tmp";
constexpr double kFirstProgressSeconds = 1.0;

struct Progress {
  bool started = false;
  double sessionStart = 0.0;
  double passStart = 0.0;
  double lastWrite = 0.0;
  double shareAtStart = 0.0;
  int32_t passN = 0;
  uint64_t passK = 0;
};

Progress gProgress;

double Now() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A new pass restarts the pass clock.
void NotePass(const SearchState& state, double now) {
  if (state.nCurrent != gProgress.passN || state.kPassStart != gProgress.passK) {
    gProgress.passN = state.nCurrent;
    gProgress.passK = state.kPassStart;
    gProgress.passStart = now;
  }
}

}  // namespace

double RangeShare(const SearchState& s) {
  uint64_t k = s.kCurrent < s.kStart ? s.kStart : s.kCurrent > s.kEnd ? s.kEnd : s.kCurrent;
  double span = s.kStart <= s.kEnd ? static_cast<double>(s.kEnd - s.kStart) : 0.0;
  double passShare = span > 0.0 ? static_cast<double>(k - s.kStart) / span : 1.0;
  double passes = static_cast<double>(int64_t{s.nEnd} - s.nStart + 1);
  double passesDone = static_cast<double>(int64_t{s.nCurrent} - s.nStart);
  if (passesDone < 0.0) passesDone = 0.0;
  double share = passes > 0.0 ? (passesDone + passShare) / passes : 1.0;
  return share < 0.0 ? 0.0 : share > 1.0 ? 1.0 : share;
}

void FormatProgressFile(const SearchState& s, const char* phase, const ProgressFigures& f, char* buffer,
                        unsigned size) {
  double share = std::strcmp(phase, "done") == 0 ? 1.0 : RangeShare(s);
  // k per wall second of this pass, and the time left at the pace of this
  // session over the whole range (k counted alike in every exponent).
  double advanced = s.kCurrent > s.kPassStart ? static_cast<double>(s.kCurrent - s.kPassStart) : 0.0;
  double rate = f.passSeconds > 0.0 ? advanced / f.passSeconds : 0.0;
  double gained = share - f.shareAtStart;
  double left = gained > 0.0 && f.sessionSeconds > 0.0 ? (1.0 - share) * f.sessionSeconds / gained : -1.0;
  std::snprintf(buffer, size,
                "phase=%s\npid=%ld\nn=%d\nk=%" PRIu64 "\nnStart=%d\nnEnd=%d\nkStart=%" PRIu64 "\nkEnd=%" PRIu64
                "\ntested=%" PRIu64 "\ndone=%.6f\nrate=%.1f\nleft=%.0f\nwallSeconds=%.1f\nprocessorSeconds=%.1f\nthreads=%u\n",
                phase, f.pid, s.nCurrent, s.kCurrent, s.nStart, s.nEnd, s.kStart, s.kEnd, s.testedCount, share,
                rate, left, f.sessionSeconds, f.processorSeconds, static_cast<unsigned>(s.threads));
}

void StartProgressFile(const SearchState& state) {
  gProgress = Progress{};
  gProgress.started = true;
  gProgress.sessionStart = Now();
  gProgress.shareAtStart = RangeShare(state);
  NotePass(state, gProgress.sessionStart);
  // The first write comes a second in: a run shorter than that (a small
  // chunk) makes only its last one.
  gProgress.lastWrite = gProgress.sessionStart - kProgressSeconds + kFirstProgressSeconds;
}

void StartProgressPass(const SearchState& state) {
  if (gProgress.started) NotePass(state, Now());
}

void WriteProgressFile(const SearchState& state, const char* phase) {
  if (!gProgress.started) return;
  double now = Now();
  NotePass(state, now);
  gProgress.lastWrite = now;
  ProgressFigures figures;
  figures.sessionSeconds = now - gProgress.sessionStart;
  figures.passSeconds = now - gProgress.passStart;
  figures.shareAtStart = gProgress.shareAtStart;
  figures.processorSeconds = ProcessorSeconds();
  figures.pid = static_cast<long>(::getpid());
  char text[512];
  FormatProgressFile(state, phase, figures, text, sizeof text);
  int fd = ::open(kProgressTemporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t length = std::strlen(text);
  bool whole = ::write(fd, text, length) == static_cast<ssize_t>(length);
  if (::close(fd) != 0) whole = false;
  if (!whole || ::rename(kProgressTemporary, kProgressFileName) != 0) ::unlink(kProgressTemporary);
}

void TickProgressFile(const SearchState& state) {
  if (!gProgress.started) return;
  double now = Now();
  if (now - gProgress.lastWrite >= kProgressSeconds) WriteProgressFile(state, "running");
}
