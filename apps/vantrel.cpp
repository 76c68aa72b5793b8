// SPDX-License-Identifier: GPL-3.0-or-later
// vantrel: the search with the fixed-width fast path deciding candidates with
// 5 <= n <= 1600 and GMP confirming every possible divisor.
#include "console.h"
#include "dispatch.h"
#include "montgomery.h"
#include "search_state.h"
#include "sieve.h"

#include <string>

#include <cstdio>

int main(int argc, char** argv) {
  // The version line names the fast-path kernels and the sieve offsets' form
  // this processor gets.
  const std::string kernels =
      std::string(FastPathKernelName()) + "; sieve offsets in " + SieveOffsetsKernelName();
  if (AnswerInfoArguments(argc, argv, "vantrel",
                          "it decides the candidates with 5 <= n <= 1600 in\n"
                          "fixed-width Montgomery arithmetic and confirms every divisor with GMP.",
                          VersionLine("vantrel", kernels.c_str()))) {
    return 0;
  }
  SearchState state;
  if (const char* message = ReadThreadsArgument(argc, argv, &state.threads)) {
    std::printf("%s: %s\n", "vantrel", message);
    return 1;
  }
  state.checkpointSeconds = VANTREL_CHECKPOINT_SECONDS;
  state.statusSeconds = VANTREL_STATUS_SECONDS;
  state.fastResidue = FastResidueIsTwo;
  state.fastResidueGroup = FastResidueIsTwoGroup;
  return RunSearch(state);
}
