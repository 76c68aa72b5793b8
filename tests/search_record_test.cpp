// The search record's figures inside one process: the mix, which candidates
// fold into the count and the checksum, and how a checkpoint carries the
// figures of the k below kCurrent so that a resumed pass ends with the same.
#include "candidate_test.h"
#include "range_file.h"
#include "search_record.h"
#include "search_state.h"
#include "sieve.h"
#include "test_support.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The mix as README.md states it, step by step, against the shipped one.
TEST(SearchRecord, MixIsTheDocumentedFinaliser) {
  struct Case {
    uint64_t k, r;
  };
  const Case cases[] = {{0, 0}, {2, 2}, {8, 1}, {UINT64_MAX - (uint64_t{1} << 36), UINT64_MAX}, {1000, 0x8000000000000000u}};
  for (const Case& c : cases) {
    uint64_t x = c.r + c.k * 0x9E3779B97F4A7C15u;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBu;
    x ^= x >> 31;
    EXPECT_EQ(RecordMix(c.k, c.r), x) << c.k << " " << c.r;
  }
  // The value a recomputation from the README must give (python3:
  // the same steps with & 0xffffffffffffffff after each product and sum).
  EXPECT_EQ(RecordMix(2, 2), 0xbfc846100bfc1e42u);
  // One wrong bit of r changes the term, for every bit.
  for (int bit = 0; bit < 64; ++bit) EXPECT_NE(RecordMix(96, 5), RecordMix(96, 5 ^ (uint64_t{1} << bit)));
}

void PrepareState(SearchState& state, int32_t n, int32_t filterPrimes) {
  state.FilterPrimes = filterPrimes;
  BuildFilterPrimeTable(state);
  CreateScratchValues(state);
  state.nCurrent = n;
  SetPassExponent(state, n);
  ComputeSieveOffsets(state, n);
  state.checkpointSeconds = 1e9;
}

uint64_t ResidueLowByGmp(uint64_t k, int n) {
  mpz_t q, e, r, two;
  mpz_inits(q, e, r, two, nullptr);
  mpz_set_ui(q, 1);
  mpz_mul_2exp(q, q, static_cast<mp_bitcnt_t>(n));
  mpz_sub_ui(q, q, 1);
  mpz_mul_ui(q, q, k);
  mpz_add_ui(q, q, 1);
  mpz_set_ui(e, 1);
  mpz_mul_2exp(e, e, static_cast<mp_bitcnt_t>(n));
  mpz_set_ui(two, 2);
  mpz_powm(r, two, e, q);
  uint64_t low = mpz_getlimbn(r, 0);
  mpz_clears(q, e, r, two, nullptr);
  return low;
}

// A group fast path that answers from GMP, so the group branch of the test
// and its residue hand-over are observed.
void GmpGroup(const uint64_t* k, int count, int32_t n, FastVerdict* verdicts, uint64_t* residueLow) {
  for (int i = 0; i < count; ++i) {
    residueLow[i] = ResidueLowByGmp(k[i], n);
    verdicts[i] = IsDivisorByGmp(k[i], n) ? FastVerdict::PossibleDivisor : FastVerdict::NotDivisor;
  }
}

// Candidates flagged not canonical are tested (and may be divisors) but stay
// out of the count and the checksum, with the GMP path and the group path.
TEST(SearchRecord, OnlyCanonicalCandidatesFoldIn) {
  // n = 10: k = 2 and 586 are divisors; 2 is flagged not canonical.
  const int n = 10;
  std::vector<uint64_t> k;
  for (uint64_t v = 2; v <= 600; v += 2)
    if ((v & 5) == 0) k.push_back(v);
  bool canonical[200];
  ASSERT_LE(k.size(), sizeof canonical);
  uint64_t expectedCount = 0, expectedSum = 0;
  for (size_t i = 0; i < k.size(); ++i) {
    canonical[i] = i % 3 != 0;  // k[0] = 2 is out
    if (canonical[i]) {
      ++expectedCount;
      expectedSum += RecordMix(k[i], ResidueLowByGmp(k[i], n));
    }
  }
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group fast path" : "GMP alone");
    ScratchDir dir;
    WorkingDir inside(dir.path());
    SearchState state;
    PrepareState(state, n, 10);
    if (group) state.fastResidueGroup = GmpGroup;
    state.kStart = state.kCurrent = 2;
    state.kEnd = 600;
    StartPassRecord(state);
    TestCandidates(state, k.data(), canonical, k.size());
    std::map<std::string, std::string> f = RecordFields(FormatPassRecord(state));
    EXPECT_EQ(f["tested"], std::to_string(k.size()));
    EXPECT_EQ(f["canonical"], std::to_string(expectedCount));
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(expectedSum));
    EXPECT_EQ(f["checksum"], sum);
    EXPECT_EQ(f["divisors"], "[{\"k\":2,\"q\":\"2047\",\"prime\":false},{\"k\":586,\"q\":\"599479\",\"prime\":true}]");
  }
}

std::string CheckpointText(SearchState& state) {
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  EXPECT_TRUE(WriteRecordKeys(state, file));
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

// A pass stopped after any candidate and resumed at kCurrent from the
// checkpoint's keys ends with the figures of the pass run in one go: the
// candidate at kCurrent, tested twice, counts once.  Includes a stop right
// after a divisor and a stop before the first candidate.
TEST(SearchRecord, CheckpointCarriesExactlyTheKBelowKCurrent) {
  const int n = 10;
  const uint64_t first = 2, last = 4000;
  SearchState whole;
  PrepareState(whole, n, 1);
  whole.kStart = whole.kCurrent = first;
  whole.kEnd = last;
  std::vector<uint64_t> k = ReferenceTested(whole.primes, n, first, last);
  StartPassRecord(whole);
  TestCandidates(whole, k.data(), nullptr, k.size());
  const std::map<std::string, std::string> expected = RecordFields(FormatPassRecord(whole));

  // 586 is a divisor; 0 stops before any candidate.
  for (size_t stop : {size_t{0}, size_t{1}, size_t{2}, size_t{73}, k.size() - 1}) {
    ScratchDir dir;
    WorkingDir inside(dir.path());
    SCOPED_TRACE(testing::Message() << "stopped after " << stop << " candidates");
    SearchState before;
    PrepareState(before, n, 1);
    before.kStart = before.kCurrent = first;
    before.kEnd = last;
    before.nStart = before.nEnd = n;
    StartPassRecord(before);
    TestCandidates(before, k.data(), nullptr, stop);
    std::string keys = CheckpointText(before);

    SearchState after;
    PrepareState(after, n, 1);
    FILE* file = std::tmpfile();
    std::string range = "kStart=2\nkCurrent=" + std::to_string(before.kCurrent) +
                        "\nkEnd=4000\nnStart=10\nnCurrent=10\nnEnd=10\nFilterPrimes=1\n" + keys;
    std::fputs(range.c_str(), file);
    std::rewind(file);
    ReadRangeKeys(after, file);
    std::fclose(file);
    ASSERT_TRUE(after.record.loadedComplete) << range;
    StartPassRecord(after);
    EXPECT_EQ(after.record.kRecordStart, first);
    EXPECT_FALSE(after.record.oldCheckpoint);
    std::vector<uint64_t> rest = ReferenceTested(after.primes, n, after.kCurrent, last);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), before.kCurrent);
    TestCandidates(after, rest.data(), nullptr, rest.size());
    std::map<std::string, std::string> got = RecordFields(FormatPassRecord(after));
    for (const char* field : {"kStart", "kRecordStart", "tested", "canonical", "checksum", "divisors", "oldCheckpoint"})
      EXPECT_EQ(got[field], expected.at(field)) << field;
    EXPECT_EQ(got["resumes"], "1");
  }
}

// Keys of another pass, another table or a checkpoint without them: the
// figures cannot go on, so the record starts at kCurrent and says so.
TEST(SearchRecord, FiguresThatDoNotFitThePassAreNotContinued) {
  const std::string keys = "rN=10\nrKStart=2\nrFilterPrimes=1\nrTested=5\nrCanonical=5\nrChecksum=00000000000000ff\n";
  struct Case {
    const char* what;
    std::string file;
    bool continued;
  };
  const std::string head = "kStart=2\nkCurrent=100\nkEnd=4000\nnStart=10\nnCurrent=10\nnEnd=11\n";
  const Case cases[] = {
      {"the same pass", head + "FilterPrimes=1\n" + keys, true},
      {"no record keys", head + "FilterPrimes=1\n", false},
      {"another table", head + "FilterPrimes=2\n" + keys, false},
      {"another exponent", head + "FilterPrimes=1\nrN=11\n" + keys.substr(6), false},
      {"a key missing", head + "FilterPrimes=1\n" + keys.substr(0, keys.find("rChecksum")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchState state;
    FILE* file = std::tmpfile();
    std::fputs(c.file.c_str(), file);
    std::rewind(file);
    ReadRangeKeys(state, file);
    std::fclose(file);
    ASSERT_EQ(ValidateRange(state), nullptr);
    StartPassRecord(state);
    EXPECT_EQ(state.record.oldCheckpoint, !c.continued);
    EXPECT_EQ(state.record.kRecordStart, c.continued ? 2u : 100u);
    EXPECT_EQ(state.record.canonical, c.continued ? 5u : 0u);
    EXPECT_EQ(state.record.checksum, c.continued ? 0xffu : 0u);
    EXPECT_EQ(state.record.resumes, 1u);
  }
}

}  // namespace
