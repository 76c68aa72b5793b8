// SPDX-License-Identifier: GPL-3.0-or-later
// The run-time choice of fast-path kernels: the level chosen at start, the
// test hook, every level against the others, and what --version says.
#include "cpu_levels.h"
#include "dispatch.h"
#include "montgomery.h"
#include "sieve.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The levels built in, fastest first, as fastpath/CMakeLists.txt lists them.
std::vector<std::string> Levels() {
  std::vector<std::string> levels;
  std::stringstream list(VANTREL_TEST_KERNEL_LEVELS);
  for (std::string level; std::getline(list, level, ',');) levels.push_back(level);
  return levels;
}

// The flags the kernel lists in /proc/cpuinfo, read apart from the library's
// own CPUID: a vector flag appears there only where the OS saves its state.
std::set<std::string> CpuinfoFlags() {
  std::set<std::string> flags;
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  std::stringstream words(line);
  for (std::string word; words >> word;) flags.insert(word);
  return flags;
}

// Whether this processor runs a level, by the flags of what its options
// enable (abm is LZCNT there).
bool ProcessorRunsLevel(const std::string& level) {
  std::vector<std::string> needs;
  if (level == "avx2") needs = {"avx2", "bmi1", "bmi2", "abm"};
  if (level == "avx512ifma") needs = {"avx2", "bmi2", "abm"};
  if (level == "avx512ifma") {
    for (const char* flag : {"avx512f", "avx512vl", "avx512bw", "avx512dq", "avx512ifma"}) {
      needs.push_back(flag);
    }
  }
  const std::set<std::string> flags = CpuinfoFlags();
  for (const std::string& flag : needs) {
    if (flags.count(flag) == 0) return false;
  }
  return true;
}

std::string NameOfLevel(const std::string& level) {
  EXPECT_TRUE(ForceFastPathKernelsForTesting(level.c_str())) << level;
  const std::string name = FastPathKernelName();
  ForceFastPathKernelsForTesting(nullptr);
  return name;
}

TEST(KernelDispatch, StartsOnTheFastestLevelThisProcessorRuns) {
  const std::vector<std::string> levels = Levels();
  ASSERT_FALSE(levels.empty());
  const std::string chosen = FastPathKernelName();
  std::string expected;
  for (const std::string& level : levels) {
    if (ProcessorRunsLevel(level)) {
      expected = level;
      break;
    }
  }
  ASSERT_FALSE(expected.empty()) << "the last level runs everywhere";
  EXPECT_EQ(NameOfLevel(expected), chosen);
  EXPECT_EQ(chosen, FastPathKernelName()) << "the hook must hand back the choice at start";
  if (expected == "avx512ifma") {
    EXPECT_EQ("x86-64, AVX-512 IFMA lanes", chosen);
  }
  if (expected == "avx2") {
    EXPECT_EQ("x86-64, AVX2 lanes", chosen);
  }
}

TEST(KernelDispatch, EveryLevelNamesItsKernels) {
  for (const std::string& level : Levels()) {
    if (!ProcessorRunsLevel(level)) continue;
    const std::string name = NameOfLevel(level);
    if (level == "avx512ifma") {
      EXPECT_EQ("x86-64, AVX-512 IFMA lanes", name);
    }
    if (level == "avx2") {
      EXPECT_EQ("x86-64, AVX2 lanes", name);
    }
#if defined(__x86_64__)
    if (level == "baseline") {
      EXPECT_EQ("x86-64, scalar", name);
    }
    if (level == "native") {
      EXPECT_EQ(0u, name.rfind("x86-64 native, ", 0)) << name;
    }
#endif
  }
}

TEST(KernelDispatch, RefusesLevelsItCannotRun) {
  const std::string before = FastPathKernelName();
  EXPECT_FALSE(ForceFastPathKernelsForTesting("sse9"));
  EXPECT_FALSE(ForceFastPathKernelsForTesting(""));
  for (const std::string& level : Levels()) {
    EXPECT_EQ(ProcessorRunsLevel(level), ForceFastPathKernelsForTesting(level.c_str())) << level;
    ForceFastPathKernelsForTesting(nullptr);
  }
  EXPECT_EQ(before, FastPathKernelName());
}

// Every level gives the same residues and widths, one by one and in groups,
// over the edges of the widths and random k: the entry points the programs
// call go through the level in use.
TEST(KernelDispatch, LevelsAgreeOnResidues) {
  std::vector<std::string> levels;
  for (const std::string& level : Levels()) {
    if (ProcessorRunsLevel(level)) levels.push_back(level);
  }
  std::mt19937_64 random(15);
  const int32_t exponents[] = {5, 6, 31, 32, 33, 61, 63, 64, 65, 89, 94, 95, 96, 126, 127};
  struct Result {
    std::vector<uint64_t> residues;
    std::vector<int> verdicts;
  };
  std::vector<Result> results(levels.size());
  std::vector<uint64_t> k(kFastGroupSize);
  for (int32_t n : exponents) {
    for (int round = 0; round < 6; ++round) {
      const int bits = 1 + static_cast<int>(random() % 63);
      for (int g = 0; g < kFastGroupSize; ++g) {
        // Round 0 takes the largest even k, the widest q of each n.
        k[g] = round == 0 ? ~uint64_t{0} - 1 - 8 * static_cast<uint64_t>(g)
                          : (random() >> (64 - bits)) & ~uint64_t{1};
      }
      for (size_t i = 0; i < levels.size(); ++i) {
        ASSERT_TRUE(ForceFastPathKernelsForTesting(levels[i].c_str()));
        uint64_t residue[kFastGroupSize][3];
        int width[kFastGroupSize];
        ComputeFastResidueGroup(residue, width, k.data(), kFastGroupSize, n);
        FastVerdict verdicts[kFastGroupSize];
        uint64_t low[kFastGroupSize];
        FastResidueIsTwoGroup(k.data(), kFastGroupSize, n, verdicts, low);
        for (int g = 0; g < kFastGroupSize; ++g) {
          uint64_t single[3];
          EXPECT_EQ(width[g], ComputeFastResidue(single, k[g], n)) << levels[i];
          for (int limb = 0; limb < 3; ++limb) {
            EXPECT_EQ(residue[g][limb], single[limb]) << levels[i] << " n=" << n << " k=" << k[g];
            results[i].residues.push_back(residue[g][limb]);
          }
          results[i].verdicts.push_back(static_cast<int>(verdicts[g]));
          results[i].verdicts.push_back(static_cast<int>(FastResidueIsTwo(k[g], n)));
        }
      }
    }
  }
  ForceFastPathKernelsForTesting(nullptr);
  for (size_t i = 1; i < levels.size(); ++i) {
    EXPECT_TRUE(results[i].residues == results[0].residues) << levels[i] << " vs " << levels[0];
    EXPECT_TRUE(results[i].verdicts == results[0].verdicts) << levels[i] << " vs " << levels[0];
  }
}

TEST(KernelDispatch, VersionNamesTheKernelsInUse) {
  FILE* pipe = popen(VANTREL_PROGRAM " --version", "r");
  ASSERT_NE(nullptr, pipe);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  EXPECT_EQ(0, pclose(pipe));
  EXPECT_EQ(std::string("vantrel " VANTREL_VERSION " (") + FastPathKernelName() + "; sieve offsets in " +
                SieveOffsetsKernelName() + ")\n",
            output);
}

// The probe's decoding, on the words of processors and systems other than
// this one: a level is offered only with every feature its options enable,
// and never where the OS does not save the registers it uses.
TEST(CpuProbe, DecodesWhatEachLevelNeeds) {
  constexpr uint32_t kLeaf1 = (1u << 23) | (1u << 27);  // POPCNT, OSXSAVE
  constexpr uint32_t kAvx2Ebx = (1u << 3) | (1u << 5) | (1u << 8);  // BMI1, AVX2, BMI2
  constexpr uint32_t kAvx512Ebx =
      kAvx2Ebx | (1u << 16) | (1u << 17) | (1u << 21) | (1u << 30) | (1u << 31);
  constexpr uint32_t kLzcnt = 1u << 5;
  struct Case {
    const char* what;
    CpuidWords words;
    const char* fastest;
  } cases[] = {
      {"a processor with IFMA, the OS saving ZMM", {kLeaf1, kAvx512Ebx, 0, kLzcnt, 0xe7}, "avx512ifma"},
      {"IFMA but XCR0 without the opmask and ZMM state", {kLeaf1, kAvx512Ebx, 0, kLzcnt, 0x07}, "avx2"},
      {"ZMM state saved, the high ZMM half missing", {kLeaf1, kAvx512Ebx, 0, kLzcnt, 0x67}, "avx2"},
      {"AVX-512 without IFMA", {kLeaf1, kAvx512Ebx & ~(1u << 21), 0, kLzcnt, 0xe7}, "avx2"},
      {"AVX-512 without VL", {kLeaf1, kAvx512Ebx & ~(1u << 31), 0, kLzcnt, 0xe7}, "avx2"},
      {"AVX2 and BMI2 without ADX", {kLeaf1, kAvx2Ebx, 0, kLzcnt, 0x07}, "avx2"},
      {"AVX2 and BMI2 without POPCNT", {1u << 27, kAvx2Ebx, 0, kLzcnt, 0x07}, "avx2"},
      {"AVX2 without LZCNT", {kLeaf1, kAvx2Ebx, 0, 0, 0x07}, "baseline"},
      {"AVX2, the OS saving no AVX state", {kLeaf1, kAvx2Ebx, 0, kLzcnt, 0x03}, "baseline"},
      {"XCR0 all set but OSXSAVE clear", {1u << 23, kAvx512Ebx, 0, kLzcnt, 0xe7}, "baseline"},
      {"a baseline processor", {0, 0, 0, 0, 0}, "baseline"},
  };
  for (const Case& c : cases) {
    const uint32_t features = DecodeCpuFeatures(c.words);
    const char* fastest = nullptr;
    for (const CpuLevel& level : kCpuLevels) {
      if (CpuRunsLevel(level.id, features)) {
        fastest = level.id;
        break;
      }
    }
    ASSERT_NE(nullptr, fastest) << c.what;
    EXPECT_STREQ(c.fastest, fastest) << c.what;
  }
}

// The probe of this processor agrees with what the kernel says of it.
TEST(CpuProbe, ThisProcessorAsTheKernelSeesIt) {
  for (const CpuLevel& level : kCpuLevels) {
    EXPECT_EQ(ProcessorRunsLevel(level.id), CpuRunsLevel(level.id)) << level.id;
  }
}

}  // namespace
