// SPDX-License-Identifier: GPL-3.0-or-later
// The progress file "progress.ini": where a run stands, for tools that watch
// its folder (the farm's status), rewritten a few wall seconds apart and at
// every checkpoint.  The console is not touched.
#pragma once

#include <cstdint>

struct SearchState;

inline constexpr const char* kProgressFileName = "progress.ini";
// Wall seconds between two rewrites while a pass runs.
inline constexpr double kProgressSeconds = 5.0;

// Starts the session's clocks; the file is first written a second later.
void StartProgressFile(const SearchState& state);

// Starts the pass clock of the rate: called as a pass begins, so that the
// first write of a pass knows how long it has run.
void StartProgressPass(const SearchState& state);

// Rewrites the file atomically (a whole new file renamed over the old one):
// phase is "running", "stopped" or "done".  A failure leaves the
// old file and is otherwise ignored: the file is a courtesy, the checkpoint
// is what counts.
void WriteProgressFile(const SearchState& state, const char* phase);

// Called after every window of the sieve: rewrites the file when
// kProgressSeconds of wall time have passed since the last time.
void TickProgressFile(const SearchState& state);

// The file's text for the run at this moment, sessionSeconds and
// passSeconds of wall time after the session and the pass began.
struct ProgressFigures {
  double sessionSeconds = 0.0;
  double passSeconds = 0.0;
  double shareAtStart = 0.0;  // share of the range done when the session began
  double processorSeconds = 0.0;
  long pid = 0;
};
double RangeShare(const SearchState& state);
void FormatProgressFile(const SearchState& state, const char* phase, const ProgressFigures& figures,
                        char* buffer, unsigned size);
