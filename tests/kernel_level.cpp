// SPDX-License-Identifier: GPL-3.0-or-later
// Linked into a copy of a test program to run all of it on one level of the
// fast path (VANTREL_TEST_KERNEL_LEVEL).  tests/CMakeLists.txt builds such a
// copy only where this processor runs the level, so a refusal is a fault.
#include "dispatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class KernelLevel : public testing::Environment {
 public:
  void SetUp() override {
    if (!ForceFastPathKernelsForTesting(VANTREL_TEST_KERNEL_LEVEL)) {
      std::fprintf(stderr, "the fast path refuses the level %s on this processor\n",
                   VANTREL_TEST_KERNEL_LEVEL);
      std::exit(1);
    }
  }
  void TearDown() override { ForceFastPathKernelsForTesting(nullptr); }
};

[[maybe_unused]] testing::Environment* const kKernelLevel =
    testing::AddGlobalTestEnvironment(new KernelLevel);

}  // namespace
