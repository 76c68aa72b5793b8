// Linked into a copy of a test program to run all of it on one level of the
// fast path (VANTREL_TEST_KERNEL_LEVEL), or to skip it all where this
// processor cannot run that level.
#include "dispatch.h"

#include <gtest/gtest.h>

namespace {

class KernelLevel : public testing::Environment {
 public:
  void SetUp() override {
    if (!ForceFastPathKernelsForTesting(VANTREL_TEST_KERNEL_LEVEL)) {
      GTEST_SKIP() << "this processor cannot run the fast-path level " VANTREL_TEST_KERNEL_LEVEL;
    }
  }
  void TearDown() override { ForceFastPathKernelsForTesting(nullptr); }
};

[[maybe_unused]] testing::Environment* const kKernelLevel =
    testing::AddGlobalTestEnvironment(new KernelLevel);

}  // namespace
