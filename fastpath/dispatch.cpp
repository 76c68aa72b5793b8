// The fast path's entry points (fast_path.h), forwarded to the level in use:
// the fastest one built in that this processor runs.
#include "dispatch.h"

#include "fast_path.h"
#include "wide_path.h"

#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

// One table per level, from dispatch_level.cpp; VANTREL_KERNEL_LEVELS lists
// them fastest first, as X(avx2) X(baseline).
#define X(level) extern const FastPathKernels kFastPathKernels_##level;
VANTREL_KERNEL_LEVELS
#undef X

namespace {

#define X(level) &kFastPathKernels_##level,
const FastPathKernels* const kLevels[] = {VANTREL_KERNEL_LEVELS};
#undef X

#if defined(__x86_64__)
// What the AVX2 level was compiled for (its options in fastpath/CMakeLists.txt),
// from CPUID: AVX2, BMI1, BMI2 and ADX (leaf 7), LZCNT (leaf 0x80000001) and
// POPCNT (leaf 1); and that the operating system saves the vector registers
// (OSXSAVE, then XCR0 with the SSE and AVX state), without which AVX2 faults.
bool ProcessorRunsAvx2Level() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool popcnt = (ecx >> 23) & 1, osxsave = (ecx >> 27) & 1;
  if (!popcnt || !osxsave) return false;
  unsigned xcr0Low, xcr0High;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 6) != 6) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool bmi1 = (ebx >> 3) & 1, avx2 = (ebx >> 5) & 1, bmi2 = (ebx >> 8) & 1,
             adx = (ebx >> 19) & 1;
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool lzcnt = (ecx >> 5) & 1;
  return avx2 && bmi1 && bmi2 && adx && lzcnt;
}
#endif

// Whether this processor runs the level.  The baseline and native levels run
// wherever the program does.
bool RunsHere(const FastPathKernels& kernels) {
#if defined(__x86_64__)
  if (std::strcmp(kernels.id, "avx2") == 0) {
    // Asked once: CPUID is slow, and the answer does not change.
    static const bool runs = ProcessorRunsAvx2Level();
    return runs;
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
