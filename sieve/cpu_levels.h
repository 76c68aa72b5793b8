// SPDX-License-Identifier: GPL-3.0-or-later
// The one probe of the processor: what CPUID and XCR0 say, asked once, and
// the table of instruction-set levels the vector code is built for.  The fast
// path's kernels and the sieve's offsets both choose from it.
#pragma once

#include <cstdint>

// Features as bits.  An OS bit means the operating system saves that
// register state on a context switch (XCR0); without it the instructions
// fault even where the processor has them.
enum CpuFeature : uint32_t {
  kCpuPopcnt = 1u << 0,
  kCpuLzcnt = 1u << 1,
  kCpuBmi1 = 1u << 2,
  kCpuBmi2 = 1u << 3,
  kCpuAdx = 1u << 4,
  kCpuAvx2 = 1u << 5,
  kCpuAvx512F = 1u << 6,
  kCpuAvx512Vl = 1u << 7,
  kCpuAvx512Bw = 1u << 8,
  kCpuAvx512Dq = 1u << 9,
  kCpuAvx512Ifma = 1u << 10,
  kCpuAvx512Vbmi2 = 1u << 11,
  kCpuOsAvx = 1u << 12,     // XCR0 bits 1-2: SSE and AVX state
  kCpuOsAvx512 = 1u << 13,  // XCR0 bits 5-7: opmask and ZMM state
};

// The raw words the probe reads: CPUID leaf 1 ECX, leaf 7 subleaf 0 EBX and
// ECX, leaf 0x80000001 ECX, and XCR0 (only read when leaf 1 says OSXSAVE).
struct CpuidWords {
  uint32_t leaf1Ecx = 0;
  uint32_t leaf7Ebx = 0;
  uint32_t leaf7Ecx = 0;
  uint32_t extendedEcx = 0;
  uint64_t xcr0 = 0;
};

// The features those words name; pure, so that tests can hand in the words of
// processors and operating systems other than this one.  A vector feature
// whose register state the OS does not save is left out.
uint32_t DecodeCpuFeatures(const CpuidWords& words);

// This processor's features, probed on first use (0 off x86-64).
uint32_t ProbeCpuFeatures();

// One instruction-set level: its id as the build names it, what --version
// shows for it, and every feature its compile options let the compiler use.
struct CpuLevel {
  const char* id;
  const char* name;
  uint32_t needs;
};

// The x86-64 levels, fastest first; "baseline" needs nothing.
// No POPCNT: the levels' code holds no popcnt (tests/level_instructions_test.sh).
inline constexpr uint32_t kAvx2LevelNeeds = kCpuLzcnt | kCpuBmi1 | kCpuBmi2 | kCpuAvx2 | kCpuOsAvx;
inline constexpr uint32_t kAvx512IfmaLevelNeeds =
    (kAvx2LevelNeeds & ~kCpuBmi1) | kCpuAvx512F | kCpuAvx512Vl | kCpuAvx512Bw | kCpuAvx512Dq |
    kCpuAvx512Ifma | kCpuOsAvx512;
inline constexpr CpuLevel kCpuLevels[] = {
    {"avx512ifma", "AVX-512 IFMA lanes", kAvx512IfmaLevelNeeds},
    {"avx2", "AVX2 lanes", kAvx2LevelNeeds},
    {"baseline", "scalar", 0},
};

// The sieve's pieces compiled apart, each used where the processor has every
// feature its compile options enable (sieve/CMakeLists.txt): the offsets'
// vector lanes in AVX2 and in AVX-512, the presieve copy and survivor scan
// in AVX-512, and a pass's first strikes in AVX-512.
inline constexpr uint32_t kOffsetLanesNeeds = kCpuAvx2 | kCpuOsAvx;
inline constexpr uint32_t kSieveAvx512Needs =
    kCpuPopcnt | kCpuAvx2 | kCpuOsAvx | kCpuAvx512F | kCpuAvx512Bw | kCpuAvx512Vbmi2 | kCpuOsAvx512;
inline constexpr uint32_t kOffsetLanesAvx512Needs = kCpuAvx2 | kCpuOsAvx | kCpuAvx512F | kCpuOsAvx512;
inline constexpr uint32_t kFirstStrikesAvx512Needs =
    kCpuAvx2 | kCpuOsAvx | kCpuAvx512F | kCpuAvx512Dq | kCpuAvx512Vl | kCpuOsAvx512;

// The level of that id in kCpuLevels, or nullptr.
const CpuLevel* FindCpuLevel(const char* id);

// Whether a processor with `features` runs the level `id`; a level the table
// does not list (native, portable) runs wherever the program does.
bool CpuRunsLevel(const char* id, uint32_t features);
inline bool CpuRunsLevel(const char* id) { return CpuRunsLevel(id, ProbeCpuFeatures()); }
