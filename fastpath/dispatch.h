// SPDX-License-Identifier: GPL-3.0-or-later
// The choice of fast-path kernels at run time: the fast path is compiled once
// per instruction-set level, each copy in a namespace of its own, and the
// entry points fast_path.h declares forward to the copy chosen at start.
#pragma once

// The headers the kernel sources take from outside fastpath/.  A level's
// translation unit includes this first, so that they stay in the global
// namespace when the sources are then included inside the level's namespace.
#include "fast_verdict.h"
#include "wide_modulus.h"

#include <gmp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// Every function the fast path's sources define outside their internal
// namespaces, as (return type, name, parameters, arguments).  A new one is
// added here and nowhere else.
#define VANTREL_FASTPATH_FUNCTIONS(X)                                                       \
  X(int, BuildCandidateLimbs, (uint64_t q[3], uint64_t k, int32_t n), (q, k, n))            \
  X(void, BuildStartValue, (uint64_t x[3], const uint64_t q[3], int width), (x, q, width))  \
  X(void, BuildStartValueNative, (uint64_t x[3], const uint64_t q[3], int width),           \
    (x, q, width))                                                                          \
  X(void, BuildStartPowerNative, (uint64_t x[3], const uint64_t q[3], int width, int j),    \
    (x, q, width, j))                                                                       \
  X(void, PowerOfTwoModTwoLimbs, (uint64_t x[2], const uint64_t q[2], int e), (x, q, e))    \
  X(void, BuildStartPowerOneStep2, (uint64_t x[2], const uint64_t q[2], int j), (x, q, j))  \
  X(int, ChooseStartLog, (const uint64_t q[3], int width), (q, width))                      \
  X(int, ComputeFastResidue, (uint64_t residue[3], uint64_t k, int32_t n), (residue, k, n)) \
  X(FastVerdict, FastResidueIsTwo, (uint64_t k, int32_t n, uint64_t* residueLow),           \
    (k, n, residueLow))                                                                     \
  X(void, ComputeFastResidueGroup,                                                          \
    (uint64_t residue[][3], int width[], const uint64_t* k, int count, int32_t n),          \
    (residue, width, k, count, n))                                                          \
  X(void, FastResidueIsTwoGroup,                                                            \
    (const uint64_t* k, int count, int32_t n, FastVerdict* verdicts, uint64_t* residueLow), \
    (k, count, n, verdicts, residueLow))                                                    \
  X(int, BuildWideModulus,                                                                  \
    (uint64_t limbs[kWideMaxLimbs], WideModulus & mod, uint64_t k, int32_t n),              \
    (limbs, mod, k, n))                                                                     \
  X(int, ComputeWideResidue, (uint64_t residue[kWideMaxLimbs], uint64_t k, int32_t n),      \
    (residue, k, n))                                                                        \
  X(FastVerdict, WideResidueIsTwo, (uint64_t k, int32_t n, uint64_t* residueLow),           \
    (k, n, residueLow))                                                                     \
  X(void, WideResidueIsTwoGroup,                                                            \
    (const uint64_t* k, int count, int32_t n, FastVerdict* verdicts, uint64_t* residueLow), \
    (k, count, n, verdicts, residueLow))

// One level's copy of the fast path.
struct FastPathKernels {
  const char* id;    // the level, as the build names it: "avx2", "baseline", "native", ...
  const char* name;  // what --version shows, e.g. "x86-64, AVX2 lanes"
#define VANTREL_KERNEL_POINTER(ret, function, params, args) ret(*function) params;
  VANTREL_FASTPATH_FUNCTIONS(VANTREL_KERNEL_POINTER)
#undef VANTREL_KERNEL_POINTER
};

// The kernels in use, as "x86-64, AVX2 lanes": the fastest level built in
// that this processor runs, chosen on first use.
const char* FastPathKernelName();

// For tests only, never reached from the programs: makes the level `id` the
// one in use (nullptr: back to the choice at start).  Returns false, and
// changes nothing, when no level of that id is built in or this processor
// lacks what it needs.
bool ForceFastPathKernelsForTesting(const char* id);
