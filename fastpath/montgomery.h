// SPDX-License-Identifier: GPL-3.0-or-later
// The fixed-width Montgomery kernels and the fast path of vantrel, all in one
// include: the notation, single routines, groups, lanes and entry points.
#pragma once

#include "montgomery_core.h"
#include "montgomery_group.h"
#include "montgomery_lanes.h"
#include "fast_path.h"
