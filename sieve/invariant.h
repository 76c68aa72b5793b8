// SPDX-License-Identifier: GPL-3.0-or-later
// VANTREL_CHECK: an internal invariant, checked in Debug builds and with
// -DVANTREL_ASSERT=ON whatever the build type (not assert(), which NDEBUG in
// Release would drop), compiled away otherwise.
#pragma once

#if defined(VANTREL_ASSERT) && VANTREL_ASSERT
#include <cstdio>
#include <cstdlib>
#define VANTREL_CHECK(cond)                                                                   \
  ((cond) ? void(0)                                                                           \
          : (std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond), \
             std::abort()))
#else
#define VANTREL_CHECK(cond) void(0)
#endif
