// SPDX-License-Identifier: GPL-3.0-or-later
// vantrel-basic: the search with every candidate tested by GMP alone.
#include "console.h"
#include "search_state.h"

int main(int argc, char** argv) {
  if (AnswerInfoArguments(argc, argv, "vantrel-basic", "it tests every candidate with GMP alone.",
                          VersionLine("vantrel-basic"))) {
    return 0;
  }
  SearchState state;
  state.checkpointSeconds = VANTREL_CHECKPOINT_SECONDS;
  state.statusSeconds = VANTREL_STATUS_SECONDS;
  return RunSearch(state);
}
