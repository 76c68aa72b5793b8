// SPDX-License-Identifier: GPL-3.0-or-later
// A window's presieve copy and survivor scan in AVX-512 registers: compiled
// apart from the rest of the sieve (sieve_avx512.cpp) and used only where the
// processor has what kSieveAvx512Needs in cpu_levels.h names.
#pragma once

#include <cstddef>
#include <cstdint>

// Like the offsets' lanes, this code defines nothing outside its namespace,
// so that no copy compiled for AVX-512 can stand in for the baseline's.
namespace vantrel_kernels_sieve_avx512 {

// Whether the forms were compiled in: false where AVX-512 could not be
// enabled (then the functions below must not be called).
bool LanesBuilt();

// to[i] = the AND over the patterns g < count of from[g][i] >> shift[g] |
// from[g][i + 1] << (64 - shift[g]) for i < words (shift 0: from[g][i]
// alone), with count >= 1 and shifts in 0..63; reads from[g][0..words].
void CopyAndShifted(const uint64_t* const* from, const uint32_t* shift, uint32_t count, uint64_t* to,
                    uint32_t words);

// The set flags j in [start, end) of `flags`, in increasing order: k[i] gets
// aligned + 8 * (j / 2) + 2 * (j % 2) for the i-th, canonical[i] whether bit j
// of notCanonical is clear.  Returns their count; k and canonical need room
// for it and no more.
size_t ScanFlags(const uint64_t* flags, const uint64_t* notCanonical, uint32_t start, uint32_t end,
                 uint64_t aligned, uint64_t* k, bool* canonical);

}  // namespace vantrel_kernels_sieve_avx512
