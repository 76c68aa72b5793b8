// vantrel-basic: the search with every candidate tested by GMP alone.
#include "search_state.h"

int main() {
  SearchState state;
  state.checkpointSeconds = VANTREL_CHECKPOINT_SECONDS;
  return RunSearch(state);
}
