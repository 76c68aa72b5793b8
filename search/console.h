// SPDX-License-Identifier: GPL-3.0-or-later
// The console: every line reaches standard output as it is printed, and when
// standard output is a terminal a live status line is drawn between the lines.
#pragma once

#include <cstdint>
#include <string>

struct SearchState;

#ifndef VANTREL_STATUS_SECONDS
// Wall seconds between redraws of the status line.  The programs set it from
// this macro; test builds of them define it shorter.
#define VANTREL_STATUS_SECONDS 1.0
#endif

// Decides once whether standard output is a terminal: only then is a status
// line drawn, every statusSeconds of wall time.
void StartConsole(double statusSeconds);

// Prints like printf on standard output and flushes it.  On a terminal the
// status line is cleared first, so the bytes of the lines are what they
// would be without it.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints like printf on standard error, after what standard output holds;
// on a terminal the status line is cleared first.
void ConsoleError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Starts the wall clock of a pass: the status line's rate is k per wall
// second since then.
void StartStatusPass();

// Candidates (or windows) left before the next look at the wall clock; 0 when
// there is no status line.  Kept global so that the tick is one decrement.
extern uint32_t gStatusCountdown;

// Reads the wall clock, redraws the status line when it is due, and sets the
// countdown so that the clock is read a few dozen times per redraw.
void CheckStatusLine(const SearchState& state);

// Called after every tested candidate and every window; almost always only a
// decrement, so that a slow exponent still redraws on time and a fast one
// pays nothing.
inline void TickStatusLine(const SearchState& state) {
  if (gStatusCountdown != 0 && --gStatusCountdown == 0) CheckStatusLine(state);
}

// The status line's text for the pass in progress, passWallSeconds after it
// began, e.g. "n=61  k 7.48e9 of 1e11  7.5% of pass, 3.7% of range  249 M k/s
// ETA 6 min 12 s": the last tested k, the share of this pass and of all
// exponents (counting k alike in each), k per wall second and the time left
// in this pass at that rate.  Rate and time left are missing until the pass
// has advanced.
std::string FormatStatusLine(const SearchState& state, double passWallSeconds);

// The line --version prints: the program's name and version, then what is
// built in, when given, in parentheses ("vantrel VERSION (...)").
std::string VersionLine(const char* program, const char* builtIn = nullptr);

// Reads -t N, -tN, --threads N or --threads=N (the last one given) into
// *threads, 0 standing for every processor the process may run on; leaves
// *threads alone when none is given.  Returns nullptr, or the message for a
// value that is no whole number from 0 to kMaxThreads.
inline constexpr uint32_t kMaxThreads = 1024;
const char* ReadThreadsArgument(int argc, char** argv, uint32_t* threads);

// Answers --help, -h, --version and -V (the first of them among the
// arguments) with the usage or the version line on standard output; returns
// false, having printed nothing, when none of them is given.  Other
// arguments are ignored.  about says in a sentence how the program tests.
bool AnswerInfoArguments(int argc, char** argv, const char* program, const char* about,
                         const std::string& versionLine);
