// SPDX-License-Identifier: GPL-3.0-or-later
// vantrel with a broken fast path, for the tests only: the k named by
// VANTREL_FAULT_K at the exponent VANTREL_FAULT_N is declared NotDivisor with
// its residue's lowest bit flipped; and from the k named by VANTREL_GUESS_FROM
// on, no residue is computed at all: each is declared NotDivisor with a low
// limb made up from k, as a run that skips part of its range would.  Every
// other verdict is the real one.
#include "console.h"
#include "montgomery.h"
#include "search_state.h"

#include <cstdint>
#include <cstdlib>

namespace {

uint64_t gFaultK = 0;
int32_t gFaultN = 0;
uint64_t gGuessFrom = UINT64_MAX;

FastVerdict Faulty(uint64_t k, int32_t n, uint64_t* residueLow) {
  if (k >= gGuessFrom) {
    if (residueLow != nullptr) *residueLow = k * 0x2545F4914F6CDD1Du;
    return FastVerdict::NotDivisor;
  }
  uint64_t low = 0;
  FastVerdict verdict = FastResidueIsTwo(k, n, &low);
  if (k == gFaultK && n == gFaultN && verdict != FastVerdict::NotApplicable) {
    verdict = FastVerdict::NotDivisor;
    low ^= 1;
  }
  if (residueLow != nullptr) *residueLow = low;
  return verdict;
}

void FaultyGroup(const uint64_t* k, int count, int32_t n, FastVerdict* verdicts, uint64_t* residueLow) {
  for (int i = 0; i < count; ++i) verdicts[i] = Faulty(k[i], n, residueLow != nullptr ? residueLow + i : nullptr);
}

}  // namespace

int main() {
  if (const char* k = std::getenv("VANTREL_FAULT_K")) gFaultK = std::strtoull(k, nullptr, 10);
  if (const char* n = std::getenv("VANTREL_FAULT_N")) gFaultN = std::atoi(n);
  if (const char* k = std::getenv("VANTREL_GUESS_FROM")) gGuessFrom = std::strtoull(k, nullptr, 10);
  SearchState state;
  state.checkpointSeconds = VANTREL_CHECKPOINT_SECONDS;
  state.statusSeconds = VANTREL_STATUS_SECONDS;
  state.fastResidue = Faulty;
  state.fastResidueGroup = FaultyGroup;
  return RunSearch(state);
}
