// vantrel-basic: the search with every candidate tested by GMP alone.
#include "console.h"
#include "search_state.h"

#include <string>

namespace {

// The line --version prints.
std::string VersionLine() { return std::string("vantrel-basic ") + kVersionText; }

}  // namespace

int main(int argc, char** argv) {
  if (AnswerInfoArguments(argc, argv, "vantrel-basic", "it tests every candidate with GMP alone.",
                          VersionLine())) {
    return 0;
  }
  SearchState state;
  state.checkpointSeconds = VANTREL_CHECKPOINT_SECONDS;
  state.statusSeconds = VANTREL_STATUS_SECONDS;
  return RunSearch(state);
}
