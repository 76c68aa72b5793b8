// SPDX-License-Identifier: GPL-3.0-or-later
// CPUID and XCR0, read once, decoded into the feature bits of cpu_levels.h.
#include "cpu_levels.h"

#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

// Turns raw CPUID and XCR0 words into one feature mask and checks that mask against what a level
// needs. ReadCpuFeatures gathers the words and hands them to DecodeCpuFeatures; ProbeCpuFeatures
// keeps the result in a function static, initialised once even if several threads call it first.
// CpuRunsLevel works on whatever mask its caller supplies.
uint32_t DecodeCpuFeatures(const CpuidWords& w) {
  uint32_t f = 0;
  const bool osxsave = (w.leaf1Ecx >> 27) & 1;
  const uint64_t xcr0 = osxsave ? w.xcr0 : 0;
  if ((xcr0 & 0x6) == 0x6) f |= kCpuOsAvx;
  // An XCR0 of 0xe7 sets both OS bits; 0x07 sets only kCpuOsAvx, which drops the AVX-512 features
  // below.
  if ((f & kCpuOsAvx) && (xcr0 & 0xe0) == 0xe0) f |= kCpuOsAvx512;
  if ((w.leaf1Ecx >> 23) & 1) f |= kCpuPopcnt;
  if ((w.extendedEcx >> 5) & 1) f |= kCpuLzcnt;
  if ((w.leaf7Ebx >> 3) & 1) f |= kCpuBmi1;
  if ((w.leaf7Ebx >> 8) & 1) f |= kCpuBmi2;
  if ((w.leaf7Ebx >> 19) & 1) f |= kCpuAdx;
  if (f & kCpuOsAvx) {
    if ((w.leaf7Ebx >> 5) & 1) f |= kCpuAvx2;
  }
  if (f & kCpuOsAvx512) {
    if ((w.leaf7Ebx >> 16) & 1) f |= kCpuAvx512F;
    if ((w.leaf7Ebx >> 17) & 1) f |= kCpuAvx512Dq;
    if ((w.leaf7Ebx >> 21) & 1) f |= kCpuAvx512Ifma;
    if ((w.leaf7Ebx >> 30) & 1) f |= kCpuAvx512Bw;
    if ((w.leaf7Ebx >> 31) & 1) f |= kCpuAvx512Vl;
    if ((w.leaf7Ecx >> 6) & 1) f |= kCpuAvx512Vbmi2;
  }
  return f;
}

namespace {

uint32_t ReadCpuFeatures() {
#if defined(__x86_64__)
  CpuidWords w;
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  w.leaf1Ecx = ecx;
  // XGETBV raises an invalid-opcode fault unless OSXSAVE is set, so this test must come first.
  if ((ecx >> 27) & 1) {
    unsigned low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    w.xcr0 = (uint64_t{high} << 32) | low;
  }
  // If the processor lacks this leaf, its words stay zero and decode as absent features.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    w.leaf7Ebx = ebx;
    w.leaf7Ecx = ecx;
  }
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0) w.extendedEcx = ecx;
  return DecodeCpuFeatures(w);
#else
  return 0;
#endif
}

}  // namespace

uint32_t ProbeCpuFeatures() {
  // CPUID is slow and its answer does not change.
  static const uint32_t features = ReadCpuFeatures();
  return features;
}

const CpuLevel* FindCpuLevel(const char* id) {
  for (const CpuLevel& level : kCpuLevels) {
    if (std::strcmp(level.id, id) == 0) return &level;
  }
  return nullptr;
}

bool CpuRunsLevel(const char* id, uint32_t features) {
  const CpuLevel* level = FindCpuLevel(id);
  // Every needed bit must be present; baseline needs 0, so it passes even with an empty mask.
  return level == nullptr || (features & level->needs) == level->needs;
}
