// The functions montgomery.h declares, forwarded to the level of the fast
// path in use: the fastest one built in that this processor runs.
#include "dispatch.h"

#include "montgomery.h"

#include <cstring>

// One table per level, from dispatch_level.cpp; VANTREL_KERNEL_LEVELS lists
// them fastest first, as X(avx2) X(baseline).
#define X(level) extern const FastPathKernels kFastPathKernels_##level;
VANTREL_KERNEL_LEVELS
#undef X

namespace {

#define X(level) &kFastPathKernels_##level,
const FastPathKernels* const kLevels[] = {VANTREL_KERNEL_LEVELS};
#undef X

// Whether this processor (and its operating system, for the vector state)
// runs what the level was compiled for: the options of the level in
// fastpath/CMakeLists.txt.  The baseline and native levels run wherever the
// program does.
bool RunsHere(const FastPathKernels& kernels) {
#if defined(__x86_64__)
  if (std::strcmp(kernels.id, "avx2") == 0) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx") &&
           __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("popcnt");
  }
#endif
  (void)kernels;
  return true;
}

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
