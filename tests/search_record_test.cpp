// SPDX-License-Identifier: GPL-3.0-or-later
// The search record: its figures inside one process (the mix, which
// candidates fold in, how a checkpoint carries them), then the records the
// programs write, across programs, chunkings, kills and a faulty fast path.
#include "candidate_check.h"
#include "range_file.h"
#include "search_record.h"
#include "search_state.h"
#include "sieve.h"
#include "test_support.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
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

// The low limb that gives k the term `term`: the finaliser undone step by step.
uint64_t LowLimbForTerm(uint64_t k, uint64_t term) {
  auto inverse = [](uint64_t c) {
    uint64_t x = c;  // right to 3 bits; each step doubles that
    for (int i = 0; i < 5; ++i) x *= 2 - c * x;
    return x;
  };
  uint64_t x = term;
  x ^= (x >> 31) ^ (x >> 62);
  x *= inverse(0x94D049BB133111EBu);
  x ^= (x >> 27) ^ (x >> 54);
  x *= inverse(0xBF58476D1CE4E5B9u);
  x ^= (x >> 30) ^ (x >> 60);
  return x - k * 0x9E3779B97F4A7C15u;
}

// A group fast path whose every 7th candidate (not a divisor) gets a made-up
// low limb whose term is just below the witness limit, the 11th just at it.
void ForgedGroup(const uint64_t* k, int count, int32_t n, FastVerdict* verdicts, uint64_t* residueLow) {
  GmpGroup(k, count, n, verdicts, residueLow);
  for (int i = 0; i < count; ++i) {
    if (verdicts[i] != FastVerdict::NotDivisor) continue;
    if (k[i] % 7 == 0) residueLow[i] = LowLimbForTerm(k[i], kWitnessLimit - 1);
    if (k[i] % 11 == 0) residueLow[i] = LowLimbForTerm(k[i], kWitnessLimit);
  }
}

std::string WitnessList(const std::vector<uint64_t>& k, int32_t n) {
  std::string out = "[";
  for (uint64_t v : k) {
    if (out.size() > 1) out += ",";
    out += "{\"k\":" + std::to_string(v) + ",\"r\":\"" + ExactResidueHex(v, n) + "\"}";
  }
  return out + "]";
}

// The witnesses are the canonical candidates whose term is below the limit,
// listed with their residues by GMP, and a checkpoint after any candidate
// carries them: the resumed pass lists what the pass in one go does.
TEST(SearchRecord, WitnessesAreListedAndCarriedByTheCheckpoint) {
  EXPECT_EQ(LowLimbForTerm(96, RecordMix(96, 5)), 5u);
  EXPECT_EQ(kWitnessLimit, uint64_t{1} << 44);
  const int n = 10;
  const uint64_t first = 2, last = 4000;
  SearchState whole;
  PrepareState(whole, n, 1);
  whole.fastResidueGroup = ForgedGroup;
  whole.kStart = whole.kCurrent = first;
  whole.kEnd = last;
  std::vector<uint64_t> k = ReferenceTested(whole.primes, n, first, last);
  // Every third one not canonical: none of those is a witness.
  std::unique_ptr<bool[]> flags = std::make_unique<bool[]>(k.size());
  bool* canonical = flags.get();
  std::vector<uint64_t> expected;
  for (size_t i = 0; i < k.size(); ++i) {
    canonical[i] = i % 3 != 1;
    if (canonical[i] && k[i] % 7 == 0 && k[i] % 11 != 0 && !IsDivisorByGmp(k[i], n)) expected.push_back(k[i]);
  }
  ASSERT_GT(expected.size(), 20u);
  StartPassRecord(whole);
  TestCandidates(whole, k.data(), canonical, k.size());
  const std::string list = RecordFields(FormatPassRecord(whole))["witnesses"];
  EXPECT_EQ(list, WitnessList(expected, n));

  for (size_t stop : {size_t{0}, size_t{1}, size_t{100}, k.size() - 1}) {
    ScratchDir dir;
    WorkingDir inside(dir.path());
    SCOPED_TRACE(testing::Message() << "stopped after " << stop << " candidates");
    SearchState before;
    PrepareState(before, n, 1);
    before.fastResidueGroup = ForgedGroup;
    before.kStart = before.kCurrent = first;
    before.kEnd = last;
    before.nStart = before.nEnd = n;
    StartPassRecord(before);
    TestCandidates(before, k.data(), canonical, stop);
    std::string keys = CheckpointText(before);

    SearchState after;
    PrepareState(after, n, 1);
    after.fastResidueGroup = ForgedGroup;
    FILE* file = std::tmpfile();
    std::string range = "kStart=2\nkCurrent=" + std::to_string(before.kCurrent) +
                        "\nkEnd=4000\nnStart=10\nnCurrent=10\nnEnd=10\nFilterPrimes=1\n" + keys;
    std::fputs(range.c_str(), file);
    std::rewind(file);
    ReadRangeKeys(after, file);
    std::fclose(file);
    StartPassRecord(after);
    size_t from = stop == 0 ? 0 : stop - 1;  // kCurrent is tested again
    TestCandidates(after, k.data() + from, canonical + from, k.size() - from);
    EXPECT_EQ(RecordFields(FormatPassRecord(after))["witnesses"], list);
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
  const std::string own = head + "FilterPrimes=1\n" + keys;
  const Case cases[] = {
      {"the same pass", own, true},
      {"the same pass with its divisors and seconds", own + "rSeconds=1.500 2.250\nrResumes=3\nrDivisor=2\nrDivisor=64\n",
       true},
      {"CRLF line ends", head + "FilterPrimes=1\r\nrN=10\r\nrKStart=2\r\nrFilterPrimes=1\r\nrTested=5\r\n"
                                "rCanonical=5\r\nrChecksum=00000000000000FF\r\n", true},
      {"no record keys", head + "FilterPrimes=1\n", false},
      {"another table", head + "FilterPrimes=2\n" + keys, false},
      {"another exponent", head + "FilterPrimes=1\nrN=11\n" + keys.substr(6), false},
      {"a key missing", head + "FilterPrimes=1\n" + keys.substr(0, keys.find("rChecksum")), false},
      // Figures that do not parse.
      {"a checksum that is no number", own + "rChecksum=zz\n", false},
      {"a checksum of 17 digits", own + "rChecksum=100000000000000ff\n", false},
      {"a count with junk after it", own + "rTested=5 apples\n", false},
      {"a negative count", own + "rCanonical=-5\n", false},
      {"a count beyond 64 bits", own + "rTested=18446744073709551616\n", false},
      {"an empty count", own + "rTested=\n", false},
      {"seconds that are no number", own + "rSeconds=fast 1.0\n", false},
      {"a resume count beyond 32 bits", own + "rResumes=4294967296\n", false},
      {"an unknown old-checkpoint mark", own + "rOldCheckpoint=7\n", false},
      {"a divisor that is no number", own + "rDivisor=2x\n", false},
      // Figures that do not fit the pass so far: k from 2 to 99 hold 25
      // candidates of the two classes.
      {"more tested than the range holds", own + "rTested=999999\n", false},
      {"25 tested fit", own + "rTested=25\n", true},
      {"26 tested do not", own + "rTested=26\n", false},
      {"more canonical than tested", own + "rCanonical=6\n", false},
      {"a checksum without a canonical candidate", own + "rCanonical=0\n", false},
      {"a divisor at kCurrent, which the resume tests again", own + "rDivisor=100\n", false},
      {"a divisor below the figures' first k", head + "FilterPrimes=1\n" + keys + "rKStart=4\nrDivisor=2\n", false},
      {"a divisor no candidate of the classes can be", own + "rDivisor=4\n", false},
      {"divisors out of order", own + "rDivisor=64\nrDivisor=2\n", false},
      {"the same divisor twice", own + "rDivisor=64\nrDivisor=64\n", false},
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
    EXPECT_EQ(state.record.resumes, c.continued && c.file.find("rResumes=3") != std::string::npos ? 4u : 1u);
    // The record says why its figures start late, in words that fit: keys
    // that were there but unusable, or none at all.
    const bool anyKeys = c.file.find("\nr") != std::string::npos;
    EXPECT_EQ(state.record.figuresUnusable, !c.continued && anyKeys);
    std::map<std::string, std::string> fields = RecordFields(FormatPassRecord(state));
    if (c.continued) {
      EXPECT_EQ(fields.count("gap"), 0u);
    } else {
      EXPECT_EQ(fields["gap"], anyKeys ? "the checkpoint carried no usable figures" : "the checkpoint carried no figures");
    }
  }

  // Keys left in a file without a position, which starts the range afresh:
  // figures of k below the pass's first k belong to no pass of this run.
  SearchState fresh;
  FILE* file = std::tmpfile();
  std::fputs(("kStart=2\nkEnd=4000\nnStart=10\nnEnd=11\nFilterPrimes=1\n" + keys).c_str(), file);
  std::rewind(file);
  ReadRangeKeys(fresh, file);
  std::fclose(file);
  NormaliseRange(fresh);
  ASSERT_EQ(fresh.kCurrent, 2u);
  StartPassRecord(fresh);
  EXPECT_FALSE(fresh.record.oldCheckpoint);
  EXPECT_EQ(fresh.record.kRecordStart, 2u);
  EXPECT_EQ(fresh.record.canonical, 0u);
  EXPECT_EQ(fresh.record.checksum, 0u);
  EXPECT_EQ(fresh.record.resumes, 0u);
}

}  // namespace

// ---- whole programs -----------------------------------------------------------

namespace {

const std::string kBasic = VANTREL_BASIC_PROGRAM;
const std::string kFast = VANTREL_PROGRAM;
const std::string kBasicQuick = VANTREL_BASIC_QUICK_PROGRAM;
const std::string kFaulty = VANTREL_FAULTY_PROGRAM;

using Record = std::map<std::string, std::string>;

std::vector<Record> RecordsIn(const ScratchDir& dir) {
  std::vector<Record> records;
  for (const std::string& line : LinesInOrder(ReadWholeFile(dir.File("results.jsonl"))))
    records.push_back(RecordFields(line));
  return records;
}

std::vector<Record> RunForRecords(const std::string& program, const std::string& range) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), range);
  ProgramRun run = RunProgram(program, dir.path());
  EXPECT_EQ(run.exitStatus, 0) << program << "\n" << run.output;
  return RecordsIn(dir);
}

// What two runs over the same range must agree on: all but who ran it, how
// long it took and when it finished.
Record Figures(Record record) {
  for (const char* field : {"program", "processorSeconds", "wallSeconds", "finished"}) {
    EXPECT_EQ(record.count(field), 1u) << field;
    record.erase(field);
  }
  return record;
}

std::string Hex16(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

uint64_t ParseHex(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 16); }
uint64_t ParseCount(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

std::vector<uint64_t> DivisorKs(const std::string& list) {
  std::vector<uint64_t> ks;
  for (size_t at = list.find("\"k\":"); at != std::string::npos; at = list.find("\"k\":", at + 1))
    ks.push_back(ParseCount(list.substr(at + 4)));
  return ks;
}

// "YYYY-MM-DDTHH:MM:SSZ", digits where digits belong.
bool IsUtcTime(const std::string& text) {
  const std::string form = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (form[i] == 'd' ? !digit : text[i] != form[i]) return false;
  }
  return true;
}

struct Range {
  uint64_t kStart, kEnd;
  int nStart, nEnd;
  int filterPrimes;  // 0: the default table
};

std::string RangeText(const Range& r) {
  std::string text = "kStart=" + std::to_string(r.kStart) + "\nkEnd=" + std::to_string(r.kEnd) +
                     "\nnStart=" + std::to_string(r.nStart) + "\nnEnd=" + std::to_string(r.nEnd) + "\n";
  if (r.filterPrimes != 0) text += "FilterPrimes=" + std::to_string(r.filterPrimes) + "\n";
  return text;
}

// Checks a pass's record against the figures worked out directly.
void ExpectReferenceFigures(const Record& record, std::span<const uint32_t> primes, int n, uint64_t first,
                            uint64_t last) {
  SCOPED_TRACE(testing::Message() << "reference at n = " << n);
  std::vector<uint64_t> tested = ReferenceTested(primes, n, first, last);
  EXPECT_EQ(record.at("tested"), std::to_string(tested.size()));
  std::vector<uint64_t> divisors;
  for (uint64_t k : tested)
    if (IsDivisorByGmp(k, n)) divisors.push_back(k);
  EXPECT_EQ(DivisorKs(record.at("divisors")), divisors);
  ReferenceFigures figures = ReferenceRecord(primes, n, first, last);
  EXPECT_EQ(record.at("canonical"), std::to_string(figures.canonical));
  EXPECT_EQ(record.at("checksum"), Hex16(figures.checksum));
}

// Both programs write the same record for every pass, across the fast path's
// widths (q from one limb to three, crossing 2^128 within a pass), the
// exponents it hands to GMP and the largest k; on small tables the figures
// are also worked out directly.
TEST(SearchRecordProgram, BothProgramsWriteTheSameRecords) {
  const uint64_t two62 = uint64_t{1} << 62;
  const uint64_t kMaxK = UINT64_MAX - (uint64_t{1} << 36);
  const Range ranges[] = {
      {2, 300000, 5, 7, 300},
      {2, 400000, 60, 66, 300},
      {two62 - 20000, two62 + 20000, 64, 66, 0},  // q crosses 2^128 at n = 66
      {2, 200000, 126, 128, 300},                 // n = 126: k = 2 on two limbs, k >= 4 on three
      {2, 60000, 200, 200, 300},
      {kMaxK - 40000, kMaxK, 127, 127, 300},
      {1000000, 1000000, 9, 9, 0},  // a range of one k
  };
  for (const Range& range : ranges) {
    const std::string text = RangeText(range);
    SCOPED_TRACE(text);
    std::vector<Record> basic = RunForRecords(kBasic, text);
    std::vector<Record> fast = RunForRecords(kFast, text);
    ASSERT_EQ(basic.size(), static_cast<size_t>(range.nEnd - range.nStart + 1));
    ASSERT_EQ(fast.size(), basic.size());
    std::vector<uint32_t> primes;
    if (range.filterPrimes != 0) primes = FirstOddPrimes(static_cast<size_t>(range.filterPrimes));
    for (size_t i = 0; i < basic.size(); ++i) {
      const int n = range.nStart + static_cast<int>(i);
      EXPECT_EQ(basic[i]["program"], "vantrel-basic");
      EXPECT_EQ(fast[i]["program"], "vantrel");
      EXPECT_EQ(Figures(fast[i]), Figures(basic[i])) << "n = " << n;
      EXPECT_EQ(basic[i]["n"], std::to_string(n));
      EXPECT_EQ(basic[i]["kStart"], std::to_string(range.kStart + (range.kStart & 1)));
      EXPECT_EQ(basic[i]["kEnd"], std::to_string(range.kEnd));
      EXPECT_EQ(basic[i]["FilterPrimes"], std::to_string(range.filterPrimes != 0 ? range.filterPrimes : 500000));
      EXPECT_EQ(basic[i]["resumes"], "0");
      EXPECT_EQ(basic[i]["oldCheckpoint"], "false");
      EXPECT_TRUE(IsUtcTime(basic[i]["finished"])) << basic[i]["finished"];
      if (!primes.empty()) ExpectReferenceFigures(basic[i], primes, n, range.kStart + (range.kStart & 1), range.kEnd);
    }
  }
}

// Per exponent, the count and the checksum of disjoint chunks (of one k, of
// an odd start, by either program) add up to those of the whole range.
TEST(SearchRecordProgram, ChunkRecordsAddUpToTheWholeRange) {
  const Range whole = {2, 600000, 9, 10, 300};
  const Range chunks[] = {{2, 199999, 9, 10, 300},
                          {200000, 200000, 9, 10, 300},
                          {200001, 450000, 9, 10, 300},
                          {450002, 600000, 9, 10, 300}};
  std::vector<Record> expected = RunForRecords(kBasic, RangeText(whole));
  ASSERT_EQ(expected.size(), 2u);
  uint64_t count[2] = {0, 0}, sum[2] = {0, 0}, tested[2] = {0, 0};
  bool fast = false;
  for (const Range& chunk : chunks) {
    std::vector<Record> records = RunForRecords(fast ? kFast : kBasic, RangeText(chunk));
    fast = !fast;
    ASSERT_EQ(records.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      count[i] += ParseCount(records[i]["canonical"]);
      sum[i] += ParseHex(records[i]["checksum"]);
      tested[i] += ParseCount(records[i]["tested"]);
    }
  }
  const std::vector<uint32_t> primes = FirstOddPrimes(300);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(testing::Message() << "n = " << 9 + i);
    EXPECT_EQ(std::to_string(count[i]), expected[i]["canonical"]);
    EXPECT_EQ(Hex16(sum[i]), expected[i]["checksum"]);
    EXPECT_GE(tested[i], ParseCount(expected[i]["tested"]));  // each chunk start re-tests a few
    ExpectReferenceFigures(expected[i], primes, 9 + i, 2, 600000);
  }
}

// A run killed twice after a checkpoint and resumed each time writes the
// records of the run made in one go: figures carried across the sessions,
// the resumes counted, the range of the whole pass.
TEST(SearchRecordProgram, KilledAndResumedRunWritesTheUninterruptedRecords) {
  const std::string range = "kStart=2\nkEnd=30000000\nnStart=31\nnEnd=34\nFilterPrimes=20000\n";
  std::vector<Record> expected = RunForRecords(kFast, range);
  ASSERT_EQ(expected.size(), 4u);

  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), range);
  for (int kill = 0; kill < 2; ++kill) {
    const std::string before = ReadWholeFile(dir.File("zemrak.ini"));
    int pid = StartProgram(kBasicQuick, dir.path());
    bool checkpointSeen = false;
    for (int i = 0; i < 6000 && !checkpointSeen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::string now = ReadWholeFile(dir.File("zemrak.ini"));
      checkpointSeen = now != before && now.find("kCurrent=") != std::string::npos;
    }
    ::kill(pid, SIGKILL);
    WaitProgram(pid);
    ASSERT_TRUE(checkpointSeen);
    ASSERT_NE(ReadWholeFile(dir.File("zemrak.ini")).find("\nrChecksum="), std::string::npos);
  }
  ProgramRun last = RunProgram(kBasicQuick, dir.path());
  ASSERT_EQ(last.exitStatus, 0) << last.output;

  // A kill after a pass's line and before the next pass's first checkpoint
  // records that pass again, with the same figures.
  std::map<std::string, Record> byN;
  unsigned resumes = 0;
  for (Record& record : RecordsIn(dir)) {
    resumes += static_cast<unsigned>(ParseCount(record["resumes"]));
    EXPECT_EQ(record["oldCheckpoint"], "false");
    std::string n = record["n"];
    record.erase("resumes");
    record.erase("tested");  // a resumed sieve leaves a few more k unstruck
    Record figures = Figures(record);
    if (byN.count(n) != 0) {
      EXPECT_EQ(figures, byN[n]) << "n = " << n << " recorded twice";
    }
    byN[n] = figures;
  }
  EXPECT_GE(resumes, 2u);
  ASSERT_EQ(byN.size(), expected.size());
  for (Record& record : expected) {
    std::string n = record["n"];
    record.erase("resumes");
    record.erase("tested");
    EXPECT_EQ(byN[n], Figures(record)) << "n = " << n;
  }
}

// A fast path that gets one residue wrong, declaring a divisor NotDivisor or
// a NotDivisor with another residue, changes the checksum of that pass and
// of no other; vantrel-basic's record is the double check.
TEST(SearchRecordProgram, OneWrongNotDivisorChangesTheChecksum) {
  const std::string range = "kStart=2\nkEnd=2000\nnStart=10\nnEnd=11\nFilterPrimes=1000\n";
  std::vector<Record> basic = RunForRecords(kBasic, range);
  ASSERT_EQ(basic.size(), 2u);
  ASSERT_EQ(DivisorKs(basic[0]["divisors"]), (std::vector<uint64_t>{2, 586}));
  // At n = 10, 586 is a divisor; 1040 (q = 1063921, prime) is not.
  for (uint64_t faultK : {uint64_t{586}, uint64_t{1040}}) {
    SCOPED_TRACE(testing::Message() << "fault at k = " << faultK);
    ASSERT_EQ(::setenv("VANTREL_FAULT_K", std::to_string(faultK).c_str(), 1), 0);
    ASSERT_EQ(::setenv("VANTREL_FAULT_N", "10", 1), 0);
    std::vector<Record> faulty = RunForRecords(kFaulty, range);
    ::unsetenv("VANTREL_FAULT_K");
    ::unsetenv("VANTREL_FAULT_N");
    ASSERT_EQ(faulty.size(), 2u);
    EXPECT_EQ(faulty[0]["tested"], basic[0]["tested"]);
    EXPECT_EQ(faulty[0]["canonical"], basic[0]["canonical"]);
    EXPECT_NE(faulty[0]["checksum"], basic[0]["checksum"]);
    EXPECT_EQ(faulty[0]["divisors"] == basic[0]["divisors"], faultK != 586);
    EXPECT_EQ(Figures(faulty[1]), Figures(basic[1]));
  }
}

}  // namespace
