// SPDX-License-Identifier: GPL-3.0-or-later
// One pass of the search over exponent nCurrent: the sieve's windows, their
// survivors tested in k order, the checkpoints and the status line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct SearchState;

// The pass over the even k from first to last (first even): every survivor
// of the sieve with k = 0, 2 (mod 8) is tested in increasing order, and after
// a window a checkpoint is written once state.checkpointSeconds of processor
// time have passed since the pass began or since its last checkpoint.
void RunWindowSieve(SearchState& state, uint64_t first, uint64_t last);

// The sieve of the same pass without the test and the checkpoints: visit
// receives every window's survivors and their canonical flags.
void SieveSurvivors(const SearchState& state, uint64_t first, uint64_t last,
                    const std::function<void(const uint64_t* k, const bool* canonical, size_t count)>& visit);
