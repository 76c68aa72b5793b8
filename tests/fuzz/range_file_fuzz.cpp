// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target for the range-file reader: any bytes as "zemrak.ini" must read,
// validate and normalise without a fault, values that are read must read back
// the same from the written form, and a range that is accepted must leave the
// state the rest of the run relies on, whose status line reads sensibly
// wherever the pass stands.
#include "console.h"
#include "range_file.h"
#include "search_state.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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
  const char* refused = ReadRangeKeys(state, file);
  std::fclose(file);
  if (refused != nullptr) return 0;
  // What was read, written back in the file's own formats, reads as itself.
  char text[512];
  int length = std::snprintf(text, sizeof text,
                             "kStart=%" PRIu64 "\nkCurrent=%" PRIu64 "\nkEnd=%" PRIu64
                             "\nnStart=%d\nnCurrent=%d\nnEnd=%d\nFilterPrimes=%d\n",
                             state.kStart, state.kCurrent, state.kEnd, state.nStart, state.nCurrent,
                             state.nEnd, state.FilterPrimes);
  FILE* again = ::fmemopen(text, static_cast<size_t>(length), "r");
  if (again == nullptr) return 0;
  SearchState back;
  bool same = ReadRangeKeys(back, again) == nullptr && back.kStart == state.kStart &&
              back.kCurrent == state.kCurrent && back.kEnd == state.kEnd && back.nStart == state.nStart &&
              back.nCurrent == state.nCurrent && back.nEnd == state.nEnd &&
              back.FilterPrimes == state.FilterPrimes;
  std::fclose(again);
  if (!same) std::abort();
  if (ValidateRange(state) != nullptr) return 0;
  NormaliseRange(state);
  AnnounceRange(state);
  bool sound = state.kStart % 2 == 0 && state.kCurrent % 2 == 0 && state.kStart <= state.kCurrent &&
               state.kCurrent <= state.kEnd + 1 && state.nStart > 0 && state.nStart <= state.nCurrent &&
               state.nCurrent <= state.nEnd && state.FilterPrimes > 0 && state.kEnd + 1 > state.kEnd;
  if (!sound) std::abort();
  // The status line at the start and at the end of the first pass, after an
  // instant and after a very long time.
  state.kPassStart = state.kCurrent;
  for (uint64_t k : {state.kCurrent, state.kEnd}) {
    for (double seconds : {1e-9, 1e9}) {
      state.kCurrent = k;
      std::string status = FormatStatusLine(state, seconds);
      if (status.rfind("n=", 0) != 0 || status.find("nan") != std::string::npos ||
          status.find("inf") != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
