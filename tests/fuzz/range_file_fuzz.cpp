// Fuzz target for the range-file reader: any bytes as "zemrak.ini" must read,
// validate and normalise without a fault, and a range that is accepted must
// leave the state the rest of the run relies on.
#include "range_file.h"
#include "search_state.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Normalisation prints its messages; keep the fuzzer's console readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> bytes(data, data + size);
  FILE* file = size > 0 ? ::fmemopen(bytes.data(), size, "r") : std::tmpfile();
  if (file == nullptr) return 0;
  SearchState state;
  ReadRangeKeys(state, file);
  std::fclose(file);
  if (ValidateRange(state) != nullptr) return 0;
  NormaliseRange(state);
  AnnounceRange(state);
  bool sound = state.kStart % 2 == 0 && state.kCurrent % 2 == 0 && state.kStart <= state.kCurrent &&
               state.kCurrent <= state.kEnd + 1 && state.nStart > 0 && state.nStart <= state.nCurrent &&
               state.nCurrent <= state.nEnd && state.FilterPrimes > 0 && state.kEnd + 1 > state.kEnd;
  if (!sound) std::abort();
  return 0;
}
