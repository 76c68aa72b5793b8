// SPDX-License-Identifier: GPL-3.0-or-later
// The fast path's entry points (fast_path.h), forwarded to the level in use:
// the fastest one built in that this processor runs.
#include "dispatch.h"

#include "fast_path.h"
#include "wide_path.h"

#include "cpu_levels.h"

#include <cstring>

// One table per level, from dispatch_level.cpp; VANTREL_KERNEL_LEVELS lists
// them fastest first, as X(avx512ifma) X(avx2) X(baseline).
#define X(level) extern const FastPathKernels kFastPathKernels_##level;
VANTREL_KERNEL_LEVELS
#undef X

namespace {

#define X(level) &kFastPathKernels_##level,
const FastPathKernels* const kLevels[] = {VANTREL_KERNEL_LEVELS};
#undef X

// Whether this processor runs the level: what its entry in the table of
// sieve/cpu_levels.h needs.  The baseline, native and portable levels run
// wherever the program does.
bool RunsHere(const FastPathKernels& kernels) { return CpuRunsLevel(kernels.id); }

const FastPathKernels& ChooseKernels() {
  for (const FastPathKernels* kernels : kLevels) {
    if (RunsHere(*kernels)) return *kernels;
  }
  // The last level is the baseline one, which always runs.
  return *kLevels[sizeof kLevels / sizeof kLevels[0] - 1];
}

const FastPathKernels* forcedKernels = nullptr;

const FastPathKernels& ActiveKernels() {
  // Chosen once; the check of the test hook costs a load per call, and a call
  // decides a whole candidate or group.
  static const FastPathKernels& chosen = ChooseKernels();
  return forcedKernels != nullptr ? *forcedKernels : chosen;
}

}  // namespace

const char* FastPathKernelName() { return ActiveKernels().name; }

bool ForceFastPathKernelsForTesting(const char* id) {
  if (id == nullptr) {
    forcedKernels = nullptr;
    return true;
  }
  for (const FastPathKernels* kernels : kLevels) {
    if (std::strcmp(kernels->id, id) == 0 && RunsHere(*kernels)) {
      forcedKernels = kernels;
      return true;
    }
  }
  return false;
}

#define VANTREL_KERNEL_FORWARD(ret, function, params, args) \
  ret function params { return ActiveKernels().function args; }
VANTREL_FASTPATH_FUNCTIONS(VANTREL_KERNEL_FORWARD)
#undef VANTREL_KERNEL_FORWARD
