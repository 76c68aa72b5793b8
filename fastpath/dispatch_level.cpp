// SPDX-License-Identifier: GPL-3.0-or-later
// The table of one level's entry points, compiled with that level's options
// beside the level's copy of the fast path (VANTREL_KERNEL_LEVEL names it).
#include "dispatch.h"

#define VANTREL_PASTE2(a, b) a##b
#define VANTREL_PASTE(a, b) VANTREL_PASTE2(a, b)
#define VANTREL_STRING2(a) #a
#define VANTREL_STRING(a) VANTREL_STRING2(a)
#define VANTREL_KERNEL_NAMESPACE VANTREL_PASTE(vantrel_kernels_, VANTREL_KERNEL_LEVEL)

// The entry points as the level's sources define them, declared here from the
// list so that a signature that drifts from it fails to link.
namespace VANTREL_KERNEL_NAMESPACE {
#define VANTREL_KERNEL_DECLARE(ret, function, params, args) ret function params;
VANTREL_FASTPATH_FUNCTIONS(VANTREL_KERNEL_DECLARE)
#undef VANTREL_KERNEL_DECLARE
}  // namespace VANTREL_KERNEL_NAMESPACE

#if defined(__x86_64__)
#define VANTREL_KERNEL_ARCH "x86-64"
#elif defined(__aarch64__)
#define VANTREL_KERNEL_ARCH "aarch64"
#else
#define VANTREL_KERNEL_ARCH "portable"
#endif
#if defined(VANTREL_KERNEL_NATIVE)
#define VANTREL_KERNEL_TUNING " native"
#else
#define VANTREL_KERNEL_TUNING ""
#endif
// The vector lanes of the fast path exist exactly when AVX2 is enabled, and
// are radix-2^52 lanes when IFMA is.
#if defined(__AVX512IFMA__)
#define VANTREL_KERNEL_KIND "AVX-512 IFMA lanes"
#elif defined(__AVX2__)
#define VANTREL_KERNEL_KIND "AVX2 lanes"
#else
#define VANTREL_KERNEL_KIND "scalar"
#endif

extern const FastPathKernels VANTREL_PASTE(kFastPathKernels_, VANTREL_KERNEL_LEVEL);
const FastPathKernels VANTREL_PASTE(kFastPathKernels_, VANTREL_KERNEL_LEVEL) = {
    VANTREL_STRING(VANTREL_KERNEL_LEVEL),
    VANTREL_KERNEL_ARCH VANTREL_KERNEL_TUNING ", " VANTREL_KERNEL_KIND,
#define VANTREL_KERNEL_ENTRY(ret, function, params, args) &VANTREL_KERNEL_NAMESPACE::function,
    VANTREL_FASTPATH_FUNCTIONS(VANTREL_KERNEL_ENTRY)
#undef VANTREL_KERNEL_ENTRY
};
