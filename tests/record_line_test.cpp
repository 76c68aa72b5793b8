// SPDX-License-Identifier: GPL-3.0-or-later
// The record line's reader: what FormatPassRecord writes reads back to the
// same figures; lines torn by a crash, or with a figure of the wrong kind,
// are no record; keys it does not know are passed over.
#include "record_line.h"
#include "search_record.h"
#include "search_state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kBasic = VANTREL_BASIC_PROGRAM;

TEST(RecordLine, ReadsBackWhatTheProgramsWrite) {
  SearchState state;
  state.kStart = 2; state.kEnd = 18446744073709550000u; state.nStart = 10; state.nEnd = 11;
  state.nCurrent = 11; state.FilterPrimes = 143165576;
  state.record.active = true;
  state.record.kRecordStart = 2;
  state.record.tested = 12345678901234u;
  state.record.canonical = 9876543210u;
  state.record.checksum = 0xfedcba9876543210u;
  state.record.divisors = {64, 354};
  std::string line = FormatPassRecord(state);
  RecordLine r;
  ASSERT_TRUE(ParseRecordLine(line, r)) << line;
  EXPECT_EQ(r.n, 11);
  EXPECT_EQ(r.kStart, 2u);
  EXPECT_EQ(r.kEnd, 18446744073709550000u);
  EXPECT_EQ(r.filterPrimes, 143165576);
  EXPECT_EQ(r.kRecordStart, 2u);
  EXPECT_EQ(r.tested, 12345678901234u);
  EXPECT_EQ(r.canonical, 9876543210u);
  EXPECT_EQ(r.checksum, 0xfedcba9876543210u);
  EXPECT_EQ(r.divisorKs, (std::vector<uint64_t>{64, 354}));
  size_t open = line.find("\"divisors\":[") + 12;
  EXPECT_EQ(r.divisors, line.substr(open, line.find("],", open) - open));
  EXPECT_TRUE(r.hasWitnesses);
  EXPECT_TRUE(r.witnessKs.empty());
  EXPECT_EQ(r.witnesses, "");
}

// The witnesses' list is kept as written, for a farm to add up; a record of
// an earlier version without one still reads.
TEST(RecordLine, WitnessesAsWritten) {
  const std::string head = "{\"n\":20,\"kStart\":2,\"kEnd\":100,\"FilterPrimes\":3,\"kRecordStart\":2,\"tested\":9,"
                           "\"canonical\":8,\"checksum\":\"00000000000000ff\",\"divisors\":[],";
  const std::string tail = "\"processorSeconds\":0.500}";
  RecordLine r;
  ASSERT_TRUE(ParseRecordLine(head + "\"witnesses\":[{\"k\":12,\"r\":\"ab\"},{\"k\":40,\"r\":\"1f\"}]," + tail, r));
  EXPECT_TRUE(r.hasWitnesses);
  EXPECT_EQ(r.witnessKs, (std::vector<uint64_t>{12, 40}));
  EXPECT_EQ(r.witnesses, "{\"k\":12,\"r\":\"ab\"},{\"k\":40,\"r\":\"1f\"}");
  ASSERT_TRUE(ParseRecordLine(head + tail, r));
  EXPECT_FALSE(r.hasWitnesses);
  EXPECT_EQ(r.witnesses, "");
  const char* wrong[] = {
      "\"witnesses\":[{\"r\":\"ab\"}],",                             // a witness without k
      "\"witnesses\":[{\"k\":12,\"r\":\"ab\"},],",                   // a torn list
      "\"witnesses\":[],\"witnesses\":[],",                            // the list twice
      "\"witnesses\":[{\"k\":\"12\"}],",                               // k as text
  };
  for (const char* list : wrong) EXPECT_FALSE(ParseRecordLine(head + list + tail, r)) << list;
}

TEST(RecordLine, TheProgramsOwnFileReadsBack) {
  ScratchDir dir;
  WriteWholeFile(dir.File("zemrak.ini"), "kStart=2\nkEnd=3000\nnStart=10\nnEnd=12\nFilterPrimes=100\n");
  ASSERT_EQ(RunProgram(kBasic, dir.path()).exitStatus, 0);
  std::vector<std::string> lines = LinesInOrder(ReadWholeFile(dir.File("results.jsonl")));
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    RecordLine r;
    ASSERT_TRUE(ParseRecordLine(lines[i], r)) << lines[i];
    EXPECT_EQ(r.n, static_cast<int32_t>(10 + i));
    EXPECT_EQ(r.kEnd, 3000u);
    EXPECT_EQ(r.filterPrimes, 100);
  }
}

TEST(RecordLine, TornOrMistypedLinesAreNoRecord) {
  SearchState state;
  state.kStart = 2; state.kEnd = 100; state.nStart = 5; state.nEnd = 5; state.nCurrent = 5;
  state.FilterPrimes = 7;
  state.record.kRecordStart = 2;
  state.record.divisors = {10};
  const std::string line = FormatPassRecord(state);
  RecordLine r;
  ASSERT_TRUE(ParseRecordLine(line, r));
  // Every cut short of the whole line, as a crash leaves it.
  for (size_t length = 0; length < line.size(); ++length) {
    EXPECT_FALSE(ParseRecordLine(line.substr(0, length), r)) << length;
  }
  struct Case { const char* what; std::string from, to; };
  const Case cases[] = {
      {"a number as text", "\"n\":5,", "\"n\":\"5\","},
      {"a negative count", "\"canonical\":", "\"canonical\":-"},
      {"a short checksum", "\"checksum\":\"", "\"checksum\":\"0"},
      {"a checksum in capitals", "\"checksum\":\"", "\"checksum\":\"A"},
      {"no kRecordStart", "\"kRecordStart\":2,", ""},
      {"a key twice", "\"n\":5,", "\"n\":5,\"n\":6,"},
      {"a divisor without k", "{\"k\":10,", "{"},
      {"something after the object", "\"oldCheckpoint\":false}", "\"oldCheckpoint\":false}x"},
      {"an exponent beyond 32 bits", "\"n\":5,", "\"n\":4294967301,"},
      {"k beyond 64 bits", "\"kEnd\":100,", "\"kEnd\":18446744073709551616,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string changed = line;
    size_t at = changed.find(c.from);
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(ParseRecordLine(changed, r)) << changed;
  }
  // Keys it does not know are passed over, lists and objects among them; a
  // torn list is still no record.
  std::string more = line;
  more.insert(more.size() - 1, ",\"note\":\"abc\",\"extra\":[1,{\"k\":2,\"r\":\"ff\"}],\"flag\":true,\"rate\":1.5e6");
  EXPECT_TRUE(ParseRecordLine(more, r)) << more;
  EXPECT_EQ(r.divisorKs, (std::vector<uint64_t>{10}));
  more = line;
  more.insert(more.size() - 1, ",\"extra\":[1,{\"k\":2}");
  EXPECT_FALSE(ParseRecordLine(more, r)) << more;
}

}  // namespace
