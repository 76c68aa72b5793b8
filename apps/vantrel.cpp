// vantrel: the search with the fixed-width fast path deciding candidates with
// 5 <= n <= 127 and GMP confirming every possible divisor.
#include "dispatch.h"
#include "montgomery.h"
#include "search_state.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  // The version, and the fast-path kernels this processor gets.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vantrel %s (%s)\n", kVersionText, FastPathKernelName());
    return 0;
  }
  SearchState state;
  state.checkpointSeconds = VANTREL_CHECKPOINT_SECONDS;
  state.fastResidue = FastResidueIsTwo;
  state.fastResidueGroup = FastResidueIsTwoGroup;
  return RunSearch(state);
}
