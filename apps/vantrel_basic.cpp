// SPDX-License-Identifier: GPL-3.0-or-later
// vantrel-basic: the search with every candidate tested by GMP alone.
#include "console.h"
#include "search_state.h"

#include <cstdio>

// Answers an information request or a bad thread count first, otherwise fills a SearchState and
// hands it to RunSearch, whose result becomes the exit status.
int main(int argc, char** argv) {
  if (AnswerInfoArguments(argc, argv, "vantrel-basic", "it tests every candidate with GMP alone.",
                          VersionLine("vantrel-basic"))) {
    return 0;
  }
  SearchState state;
  if (const char* message = ReadThreadsArgument(argc, argv, &state.threads)) {
    std::printf("%s: %s\n", "vantrel-basic", message);
    return 1;
  }
  state.checkpointSeconds = VANTREL_CHECKPOINT_SECONDS;
  state.statusSeconds = VANTREL_STATUS_SECONDS;
  // fastResidue and fastResidueGroup keep SearchState's defaults here.
  return RunSearch(state);
}
