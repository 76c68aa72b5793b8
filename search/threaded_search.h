// SPDX-License-Identifier: GPL-3.0-or-later
// The search on several threads (-t N): the same lines, files and records as
// a one-thread run, in the same order.
#pragma once

#include <cstdint>

struct SearchState;

// The number of processors this process may run on, from its affinity mask
// (so taskset, cgroups and a batch system's allocation count); at least 1.
uint32_t AvailableProcessors();

// Runs the passes from nCurrent to nEnd on state.threads threads.  Windows
// of a pass are handed out in order, in runs of consecutive windows, or a
// whole exponent to a thread when its pass is only a few windows long; the
// main thread commits each window's results strictly in k order and the
// passes in n order, prints what a one-thread run prints and checkpoints the
// longest committed prefix.  The rate and progress lines count wall seconds,
// the search record the processor seconds of every thread; checkpoints
// come at most every state.checkpointSeconds of wall time.  A stop signal
// ends every thread after its candidate in progress; the finished prefix of
// the pass being committed is committed and checkpointed, and work beyond
// it is dropped, to be done again on resume.  Threads the system refuses
// (a limit on tasks) leave the run to those it started, with a line that
// says so; if it starts fewer than two, it says so too, sets state.threads
// to 1 and returns false before anything is done, for the caller to run the
// passes itself.
bool RunThreadedPasses(SearchState& state);
