// vantrel: the search with the fixed-width fast path deciding candidates with
// 5 <= n <= 127 and GMP confirming every possible divisor.
#include "montgomery.h"
#include "search_state.h"

int main() {
  SearchState state;
  state.checkpointSeconds = VANTREL_CHECKPOINT_SECONDS;
  state.fastResidue = FastResidueIsTwo;
  state.fastResidueGroup = FastResidueIsTwoGroup;
  return RunSearch(state);
}
