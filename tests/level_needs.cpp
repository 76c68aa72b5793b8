// SPDX-License-Identifier: GPL-3.0-or-later
// Prints what the processor check of one level or sieve piece asks for, as
// the feature names of tests/level_instructions_test.sh, one line: the
// check's own table, so that the test compares the code with what runs.
#include "cpu_levels.h"

#include <cstdio>
#include <cstring>

namespace {

struct FeatureName {
  uint32_t bit;
  const char* name;
};
constexpr FeatureName kNames[] = {
    {kCpuPopcnt, "popcnt"},         {kCpuLzcnt, "lzcnt"},         {kCpuBmi1, "bmi1"},
    {kCpuBmi2, "bmi2"},             {kCpuAdx, "adx"},             {kCpuAvx2, "avx2"},
    {kCpuAvx512F, "avx512f"},       {kCpuAvx512Vl, "avx512vl"},   {kCpuAvx512Bw, "avx512bw"},
    {kCpuAvx512Dq, "avx512dq"},     {kCpuAvx512Ifma, "avx512ifma"}, {kCpuAvx512Vbmi2, "avx512vbmi2"},
    {kCpuOsAvx, "osavx"},           {kCpuOsAvx512, "osavx512"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: level_needs LEVEL\n");
    return 2;
  }
  uint32_t needs;
  if (std::strcmp(argv[1], "offsets_avx2") == 0) {
    needs = kOffsetLanesNeeds;
  } else if (std::strcmp(argv[1], "sieve_avx512") == 0) {
    needs = kSieveAvx512Needs;
  } else if (std::strcmp(argv[1], "offsets_avx512") == 0) {
    needs = kOffsetLanesAvx512Needs;
  } else if (std::strcmp(argv[1], "strikes_avx512") == 0) {
    needs = kFirstStrikesAvx512Needs;
  } else if (const CpuLevel* level = FindCpuLevel(argv[1])) {
    needs = level->needs;
  } else {
    std::fprintf(stderr, "level_needs: no level %s\n", argv[1]);
    return 2;
  }
  const char* separator = "";
  for (const FeatureName& feature : kNames) {
    if (needs & feature.bit) {
      std::printf("%s%s", separator, feature.name);
      separator = " ";
      needs &= ~feature.bit;
    }
  }
  std::printf("\n");
  // A bit without a name here would go unchecked.
  if (needs != 0) {
    std::fprintf(stderr, "level_needs: %s asks for bits 0x%x that have no name\n", argv[1], needs);
    return 2;
  }
  return 0;
}
