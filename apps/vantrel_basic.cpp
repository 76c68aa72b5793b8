// vantrel-basic: the search with every candidate tested by GMP alone.
#include "search_state.h"

int main() {
  SearchState state;
  return RunSearch(state);
}
