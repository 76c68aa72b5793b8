// VANTREL_CHECK: an internal invariant, checked when VANTREL_ASSERT is set
// (every Debug build), compiled away otherwise.
#pragma once

#if VANTREL_ASSERT
#include <cassert>
#define VANTREL_CHECK(cond) assert(cond)
#else
#define VANTREL_CHECK(cond) ((void)0)
#endif
