// SPDX-License-Identifier: GPL-3.0-or-later
// The range file: chunked key reading, validation messages, normalisation,
// and the checkpoint and final forms written back.
#include "range_file.h"

#include "search_state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Both table rows and ReadFromText fill this by position, so the member order is part of every
// case: k start, current and end, then n start, current and end, then FilterPrimes. k is unsigned
// 64-bit, which lets rows go past 2^63; n is signed, which lets the validation rows hold values
// such as -5.
struct Fields {
  uint64_t kStart, kCurrent, kEnd;
  int32_t nStart, nCurrent, nEnd, FilterPrimes;
};

// The message stays a bare pointer and is compared after the file is closed and the SearchState is
// gone, so ReadRangeKeys must return text that outlives both.
struct ReadResult {
  Fields fields;
  const char* message;  // the reading problem, or nullptr
};

// Runs the reader on exact bytes through an unnamed temporary file, so these cases neither touch
// zemrak.ini nor need a scratch directory.
ReadResult ReadFromText(const std::string& text) {
  SearchState state;
  // The value only has to differ from 0: the empty file case expects kStart to be 0, so it fails
  // if the 77 survives the read.
  state.kStart = 77;  // reading must reset every field first
  FILE* file = std::tmpfile();
  // The length comes from the string and not from a terminator, so a case with a zero byte inside
  // its value, such as "kStart=1\0002\n"s, reaches the reader whole instead of ending after the 1.
  std::fwrite(text.data(), 1, text.size(), file);
  // A stream that was just written must be repositioned before it is read; this also puts the
  // reader at the first byte.
  std::rewind(file);
  const char* message = ReadRangeKeys(state, file);
  std::fclose(file);
  // The initialisers are matched by position, so a change to the order in Fields must be made here
  // and in the tables too.
  return {{state.kStart, state.kCurrent, state.kEnd, state.nStart, state.nCurrent, state.nEnd,
           state.FilterPrimes},
          message};
}

// The text is a std::string so that rows can be built by joining long runs of padding and can hold
// arbitrary bytes.
struct ReadCase {
  const char* what;
  std::string text;
  Fields expected;
};

// Every row here must read without a message, including those with unknown keys or keys in the
// wrong case, which simply leave the field at 0. The long rows fix the chunk length at 99
// characters: a key is matched where a chunk starts, even in the middle of a line, but not 50
// characters into one.
TEST(RangeFileRead, KeysAreTakenAtTheStartOfEachChunk) {
  // Exactly one chunk of padding, so the kStart=5 that follows it in the same line opens the
  // second chunk and is matched. The comment row does the same with "#" and 98 letters.
  const std::string spaces99(99, ' ');
  // "kStart=" takes 7 characters and 7 + 92 = 99, so the zeros fill the first chunk and the digits
  // 12345 all lie in the second. Reading just the first chunk would give 0.
  const std::string zeros92(92, '0');
  const ReadCase cases[] = {
      {"all seven keys", "kStart=2\nkCurrent=128\nkEnd=900\nnStart=19\nnCurrent=20\nnEnd=23\nFilterPrimes=1000\n",
       {2, 128, 900, 19, 20, 23, 1000}},
      {"empty file", "", {0, 0, 0, 0, 0, 0, 0}},
      {"no newline at the end", "kStart=5", {5, 0, 0, 0, 0, 0, 0}},
      {"the last occurrence wins", "kStart=5\nkStart=9\n", {9, 0, 0, 0, 0, 0, 0}},
      {"a bad value overruled by a later good one", "kStart=5x\nkStart=9\n", {9, 0, 0, 0, 0, 0, 0}},
      {"space before a key, other case, space before =",
       " kStart=5\nkstart=6\nkStart =7\nKEND=8\n", {0, 0, 0, 0, 0, 0, 0}},
      {"comments and other text are ignored", "# kStart=5\n[range]\nkEnd=10\n", {0, 0, 10, 0, 0, 0, 0}},
      {"unknown keys are ignored", "kStart=2\nkEndless=x\nrecordSum=abc\nkEnd=9\n", {2, 0, 9, 0, 0, 0, 0}},
      {"blanks and a sign before the digits", "kStart= 12\nnStart=+7\nnEnd=\t8\nkEnd=-0\n", {12, 0, 0, 7, 0, 8, 0}},
      {"spaces, tabs and a CR after the digits", "kStart=4  \nkEnd=40\t\r\nnStart=5\r\nnEnd=6 \r\n",
       {4, 0, 40, 5, 0, 6, 0}},
      {"leading zeros", "kEnd=000100\nFilterPrimes=0010\n", {0, 0, 100, 0, 0, 0, 10}},
      {"n and FilterPrimes up to 2^31 - 1", "nStart=2147483647\nnEnd=2147483647\nFilterPrimes=2147483647\n",
       {0, 0, 0, 2147483647, 0, 2147483647, 2147483647}},
      {"k reads every unsigned 64-bit value", "kStart=9223372036854775808\nkEnd=18446744073709551615\n",
       {9223372036854775808u, 0, 18446744073709551615u, 0, 0, 0, 0}},
      {"99 spaces, then a key in the next chunk", spaces99 + "kStart=5\n", {5, 0, 0, 0, 0, 0, 0}},
      {"a long value is read whole across chunks", "kStart=" + zeros92 + "12345\nkEnd=3\n",
       {12345, 0, 3, 0, 0, 0, 0}},
      {"a long value ending in blanks", "kStart=6" + spaces99 + spaces99 + "\r\nkEnd=8\n",
       {6, 0, 8, 0, 0, 0, 0}},
      {"a long line hides a key that does not start a chunk", std::string(50, 'x') + "kStart=5\n",
       {0, 0, 0, 0, 0, 0, 0}},
      {"a long comment line's next chunk is matched", "#" + std::string(98, 'x') + "kEnd=7\n",
       {0, 0, 7, 0, 0, 0, 0}},
      {"binary bytes around keys", "\xff\xfe\x01\nkStart=6\n\x80\x80"s, {6, 0, 0, 0, 0, 0, 0}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ReadResult got = ReadFromText(c.text);
    // The text after << is evaluated only when the check fails, which is when the pointer is not
    // null. The check does not end the row, so the fields are still compared.
    EXPECT_EQ(got.message, nullptr) << got.message;
    EXPECT_EQ(got.fields.kStart, c.expected.kStart);
    EXPECT_EQ(got.fields.kCurrent, c.expected.kCurrent);
    EXPECT_EQ(got.fields.kEnd, c.expected.kEnd);
    EXPECT_EQ(got.fields.nStart, c.expected.nStart);
    EXPECT_EQ(got.fields.nCurrent, c.expected.nCurrent);
    EXPECT_EQ(got.fields.nEnd, c.expected.nEnd);
    EXPECT_EQ(got.fields.FilterPrimes, c.expected.FilterPrimes);
  }
}

// The whole message is compared, so a change of wording in the reader must be repeated in these
// rows.
struct RejectCase {
  std::string text;
  const char* message;
};

// A value is a whole decimal number, optionally between blanks and followed
// by a CR; anything else, a negative k or n, or a value beyond its key's
// type is refused by name instead of being read in part.
TEST(RangeFileRead, ValuesThatAreNotWholeNumbersAreRefusedByName) {
  // "kStart=5" is 8 characters, and 8 + 95 = 103 puts "kEnd=7" beyond the 99 of the first chunk.
  // The reader must carry the value on into the next chunk and refuse it there.
  const std::string spaces(95, ' ');
  const RejectCase cases[] = {
      {"kEnd=10^11\n", "The ending value for k (kEnd) in zemrak.ini is not a whole decimal number."},
      {"kEnd=100,000,000\n", "The ending value for k (kEnd) in zemrak.ini is not a whole decimal number."},
      {"kEnd=1e6\n", "The ending value for k (kEnd) in zemrak.ini is not a whole decimal number."},
      {"kStart=5 # comment\n", "The starting value for k (kStart) in zemrak.ini is not a whole decimal number."},
      {"kStart=12abc\n", "The starting value for k (kStart) in zemrak.ini is not a whole decimal number."},
      {"kCurrent=abc\n", "The current value for k (kCurrent) in zemrak.ini is not a whole decimal number."},
      {"nEnd=5.9\n", "The ending value for n (nEnd) in zemrak.ini is not a whole decimal number."},
      {"nStart=\n", "The starting value for n (nStart) in zemrak.ini is not a whole decimal number."},
      {"nCurrent= \r\n", "The current value for n (nCurrent) in zemrak.ini is not a whole decimal number."},
      {"nStart=+-5\n", "The starting value for n (nStart) in zemrak.ini is not a whole decimal number."},
      {"nStart=5 5\n", "The starting value for n (nStart) in zemrak.ini is not a whole decimal number."},
      {"nStart=5\r5\n", "The starting value for n (nStart) in zemrak.ini is not a whole decimal number."},
      {"FilterPrimes=0x10\n", "The value FilterPrimes in zemrak.ini is not a whole decimal number."},
      {"kStart=1\0002\n"s, "The starting value for k (kStart) in zemrak.ini is not a whole decimal number."},
      // The rest of a long value line is part of the value, never a key.
      {"kStart=5" + spaces + "kEnd=7\n", "The starting value for k (kStart) in zemrak.ini is not a whole decimal number."},
      {"kStart=-5\n", "The starting value for k (kStart) in zemrak.ini is negative."},
      {"kCurrent=-2\n", "The current value for k (kCurrent) in zemrak.ini is negative."},
      {"kEnd=-18446744073709551617\n", "The ending value for k (kEnd) in zemrak.ini is negative."},
      {"nStart=-5\n", "The starting value for n (nStart) in zemrak.ini is negative."},
      {"nCurrent=-1\n", "The current value for n (nCurrent) in zemrak.ini is negative."},
      {"nEnd=-4294967291\n", "The ending value for n (nEnd) in zemrak.ini is negative."},
      {"kStart=18446744073709551616\n", "The starting value for k (kStart) in zemrak.ini is too large (at most 18446744073709551615)."},
      {"kEnd=99999999999999999999999\n", "The ending value for k (kEnd) in zemrak.ini is too large (at most 18446744073709551615)."},
      {"kCurrent=18446744073709551617\n", "The current value for k (kCurrent) in zemrak.ini is too large (at most 18446744073709551615)."},
      {"nStart=4294967301\n", "The starting value for n (nStart) in zemrak.ini is too large (at most 2147483647)."},
      {"nEnd=2147483648\n", "The ending value for n (nEnd) in zemrak.ini is too large (at most 2147483647)."},
      {"nCurrent=99999999999999999999\n", "The current value for n (nCurrent) in zemrak.ini is too large (at most 2147483647)."},
      {"FilterPrimes=4294967301\n", "The value FilterPrimes in zemrak.ini is outside of the range 1 to 143165576."},
      {"FilterPrimes=-1\n", "The value FilterPrimes in zemrak.ini is outside of the range 1 to 143165576."},
      // The first key in table order names the problem.
      {"nEnd=x\nkStart=-1\n", "The starting value for k (kStart) in zemrak.ini is negative."},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The four good lines come first, so each row's bad line is the last occurrence of its key and
    // must not be excused by the earlier good value. They also leave the row's own text as the one
    // source of a problem.
    ReadResult got = ReadFromText("kStart=2\nkEnd=10\nnStart=5\nnEnd=6\n" + c.text);
    // A missing message ends the whole test here, so the rows after it are not run.
    ASSERT_NE(got.message, nullptr);
    EXPECT_STREQ(got.message, c.message);
  }
}

// The fields go to ValidateRange as they stand, without passing through the reader or being made
// even.
struct ValidateCase {
  Fields fields;
  const char* message;  // nullptr: valid
};

// The order of the rules shows where a row breaks several: the row of zeros is reported for
// kStart, and nStart=-5 with nEnd=-2 for nStart. A 0 means "not set" and is refused for the four
// start and end values, but accepted for kCurrent, nCurrent and FilterPrimes. The limits are
// inclusive: kCurrent may equal kEnd, and 143165576 passes where 143165577 does not.
TEST(RangeFileValidate, RulesInOrderWithTheirMessages) {
  const ValidateCase cases[] = {
      {{2, 0, 10, 5, 0, 6, 0}, nullptr},
      {{10, 0, 10, 5, 0, 5, 0}, nullptr},
      // Made even, an odd kStart equal to kEnd would pass it; an odd kCurrent
      // equal to kEnd only empties the first pass.
      {{11, 0, 11, 5, 0, 5, 0}, "The ending value for k (kEnd) is less than the starting value of k (kStart)."},
      {{10, 11, 11, 5, 0, 5, 0}, nullptr},
      {{0, 0, 0, 0, 0, 0, 0}, "The starting value for k (kStart) was not set in zemrak.ini."},
      {{2, 0, 0, 5, 0, 6, 0}, "The starting value for k (kEnd) was not set in zemrak.ini."},
      {{12, 0, 10, 5, 0, 6, 0}, "The ending value for k (kEnd) is less than the starting value of k (kStart)."},
      {{2, 1, 10, 5, 0, 6, 0}, "The current value for k (kCurrent) is outside of the range of k."},
      {{2, 12, 10, 5, 0, 6, 0}, "The current value for k (kCurrent) is outside of the range of k."},
      {{2, 0, 10, 0, 0, 6, 0}, "The starting value for n (nStart) was not set in zemrak.ini."},
      {{2, 0, 10, 5, 0, 0, 0}, "The starting value for n (nEnd) was not set in zemrak.ini."},
      {{2, 0, 10, 7, 0, 5, 0}, "The ending value for n (nEnd) is less than the starting value of n (nStart)."},
      {{2, 0, 10, 5, 4, 6, 0}, "The current value for n (nCurrent) is outside of the range of n."},
      {{2, 0, 10, 5, 7, 6, 0}, "The current value for n (nCurrent) is outside of the range of n."},
      {{2, 0, 10, -5, 0, 6, 0}, "The starting value for n (nStart) in zemrak.ini is negative."},
      {{2, 0, 10, -5, 0, -2, 0}, "The starting value for n (nStart) in zemrak.ini is negative."},
      {{2, 0, 10, 5, -1, 6, 0}, "The current value for n (nCurrent) in zemrak.ini is negative."},
      {{2, 0, 10, 5, 0, 6, -1}, "The value FilterPrimes in zemrak.ini is outside of the range 1 to 143165576."},
      {{2, 0, 10, 5, 0, 6, 143165577}, "The value FilterPrimes in zemrak.ini is outside of the range 1 to 143165576."},
      {{2, 0, 10, 5, 0, 6, 143165576}, nullptr},
      {{2, 0, 18446744073709551615u, 5, 0, 6, 0}, "The ending value for k (kEnd) is too close to 2^64 for the sieve (at most 18446744004990074879, 2^64 - 2^36 - 1)."},
      {{2, 0, 18446744004990074879u, 5, 0, 6, 0}, nullptr},  // 2^64 - 1 - 2^36
      {{2, 0, 18446744004990074880u, 5, 0, 6, 0}, "The ending value for k (kEnd) is too close to 2^64 for the sieve (at most 18446744004990074879, 2^64 - 2^36 - 1)."},
  };
  for (const ValidateCase& c : cases) {
    // A new state for each row keeps values from one case out of the next.
    SearchState s;
    // Setting the fields directly gets past the reader, which refuses negative n by itself, so the
    // checks for negative values in ValidateRange are reached too.
    s.kStart = c.fields.kStart, s.kCurrent = c.fields.kCurrent, s.kEnd = c.fields.kEnd;
    s.nStart = c.fields.nStart, s.nCurrent = c.fields.nCurrent, s.nEnd = c.fields.nEnd;
    s.FilterPrimes = c.fields.FilterPrimes;
    const char* got = ValidateRange(s);
    // A null message marks a valid row and cannot serve as trace text, hence the substitute.
    // Several rows share one message, so the trace names the rule and not always the exact row.
    SCOPED_TRACE(c.message ? c.message : "valid");
    if (c.message == nullptr) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.message);
    }
  }
}

// A checkpoint written by the program reads back as the same seven values,
// also for k of 2^63 and more.
TEST(RangeFileWrite, CheckpointReadsBackAsItself) {
  // The save and load calls take no path and zemrak.ini is named without a directory, so the test
  // works inside its own scratch directory. The second object is declared after the first and is
  // therefore destroyed before it.
  ScratchDir dir;
  WorkingDir inside(dir.path());
  SearchState out;
  // This is 2^63 + 2, and the two values below are larger still, so writing or reading k as a
  // signed 64-bit number would not give these digits back. kStart and kCurrent are even, so
  // loading has nothing to adjust.
  out.kStart = 9223372036854775810u;
  out.kCurrent = 9223372036854775900u;
  out.kEnd = 9223372036854999999u;
  out.nStart = 19, out.nCurrent = 21, out.nEnd = 23, out.FilterPrimes = 1000;
  out.kPassStart = out.kCurrent;
  testing::internal::CaptureStdout();
  // A second argument other than 0 asks for the checkpoint form. It is not the position saved: the
  // file below holds out.kCurrent, without the added 1000000.
  SaveRangeFile(out, out.kCurrent + 1000000);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadWholeFile("zemrak.ini"),
            "kStart=9223372036854775810\nkCurrent=9223372036854775900\nkEnd=9223372036854999999\n"
            "nStart=19\nnCurrent=21\nnEnd=23\nFilterPrimes=1000\n");
  // Nothing temporary may be left beside the finished file.
  EXPECT_EQ(TemporaryFilesIn("."), std::vector<std::string>{});

  SearchState in;
  // Loading a file that holds a position prints a restart line, which is captured to be compared
  // below.
  testing::internal::CaptureStdout();
  const char* message = LoadRangeFile(in);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(in.kStart, out.kStart);
  EXPECT_EQ(in.kCurrent, out.kCurrent);
  EXPECT_EQ(in.kEnd, out.kEnd);
  EXPECT_EQ(in.nStart, 19);
  EXPECT_EQ(in.nCurrent, 21);
  EXPECT_EQ(in.nEnd, 23);
  EXPECT_EQ(in.FilterPrimes, 1000);
  EXPECT_EQ(said,
            "Restarting range of k from 9223372036854775810 to 9223372036854999999 at "
            "9223372036854775900 and range of n from 19 to 23 at 21\n");
}

// Both forms, at the edges of what the reader accepts, read back unchanged.
TEST(RangeFileWrite, BothFormsReadBackUnchangedAtTheEdges) {
  // The first row has every range at a single value. The second has an even kStart one below the
  // largest kEnd accepted, with n at 2^31 - 1 and FilterPrimes at its limit. The third ends at
  // 2^32, which does not fit in 32 bits.
  const Fields cases[] = {
      {2, 2, 2, 1, 1, 1, 1},
      {18446744004990074878u, 18446744004990074878u, 18446744004990074879u,  // kEnd = 2^64 - 1 - 2^36
       2147483646, 2147483647, 2147483647, 143165576},
      {4, 1000000, 4294967296, 61, 61, 89, 500000},
  };
  for (const Fields& c : cases) {
    // Each row is saved in both forms, each time in a fresh directory, so the second form cannot
    // pass on the first one's file.
    for (bool checkpoint : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.kEnd << (checkpoint ? " checkpoint" : " final"));
      ScratchDir dir;
      WorkingDir inside(dir.path());
      SearchState out;
      out.kStart = c.kStart, out.kCurrent = c.kCurrent, out.kEnd = c.kEnd;
      out.nStart = c.nStart, out.nCurrent = c.nCurrent, out.nEnd = c.nEnd, out.FilterPrimes = c.FilterPrimes;
      out.kPassStart = c.kStart;
      testing::internal::CaptureStdout();
      // No row has a kCurrent of 0, so the argument selects the form without doubt.
      SaveRangeFile(out, checkpoint ? c.kCurrent : 0);
      testing::internal::GetCapturedStdout();
      FILE* file = std::fopen("zemrak.ini", "r");
      ASSERT_NE(file, nullptr);
      SearchState in;
      // The key reader is used instead of LoadRangeFile to see the values just as they were
      // written, before an odd one is made even.
      const char* message = ReadRangeKeys(in, file);
      std::fclose(file);
      EXPECT_EQ(message, nullptr) << message;
      EXPECT_EQ(in.kStart, c.kStart);
      // The final form leaves out both current values, and a key that is absent reads as 0.
      EXPECT_EQ(in.kCurrent, checkpoint ? c.kCurrent : 0);
      EXPECT_EQ(in.kEnd, c.kEnd);
      EXPECT_EQ(in.nStart, c.nStart);
      EXPECT_EQ(in.nCurrent, checkpoint ? c.nCurrent : 0);
      EXPECT_EQ(in.nEnd, c.nEnd);
      EXPECT_EQ(in.FilterPrimes, c.FilterPrimes);
      // What was written must also pass validation, so that either form can start the next run.
      EXPECT_EQ(ValidateRange(in), nullptr);
    }
  }
}

// A stop at the start of a pass that begins past an odd kEnd (an odd
// kCurrent equal to kEnd, made even) writes a checkpoint the reader takes and
// turns into the same empty pass, not kCurrent = kEnd + 1, which it refuses.
TEST(RangeFileWrite, CheckpointOfAnEmptyPassReadsBack) {
  ScratchDir dir;
  WorkingDir inside(dir.path());
  SearchState out;
  // The state after a kCurrent of 11 was made even: 12, one past kEnd = 11, so no k is left in
  // this pass.
  out.kStart = 2, out.kCurrent = 12, out.kEnd = 11;
  out.nStart = 5, out.nCurrent = 5, out.nEnd = 6, out.FilterPrimes = 10;
  WriteCheckpoint(out);
  // kCurrent is written as 11, held down to kEnd. Written as 12 it would be outside the range of k
  // and the next start would refuse it.
  EXPECT_EQ(ReadWholeFile("zemrak.ini"), "kStart=2\nkCurrent=11\nkEnd=11\nnStart=5\nnCurrent=5\nnEnd=6\nFilterPrimes=10\n");

  SearchState in;
  testing::internal::CaptureStdout();
  const char* message = LoadRangeFile(in);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, nullptr) << message;
  // The 11 from the file is rounded up to 12 again, the value the state had before the checkpoint,
  // so stopping and restarting here can be repeated without drift.
  EXPECT_EQ(in.kCurrent, 12u);
  EXPECT_EQ(said,
            "kCurrent from zemrak.ini is odd, it will be made even.\n"
            "Restarting range of k from 2 to 11 at 12 and range of n from 5 to 6 at 5\n");
}

TEST(RangeFileWrite, FinalFormHasNoPosition) {
  ScratchDir dir;
  WorkingDir inside(dir.path());
  // The old contents must vanish completely: the comparison below is of the whole file, so a
  // leftover comment or a second kStart would fail it.
  WriteWholeFile("zemrak.ini", "# a comment the user wrote\nkStart=2\n");
  SearchState s;
  // Both current values are set on purpose: their absence from the file then comes from the 0
  // passed to SaveRangeFile and not from an empty position.
  s.kStart = 4, s.kCurrent = 50, s.kEnd = 100, s.nStart = 5, s.nCurrent = 6, s.nEnd = 7;
  s.FilterPrimes = 500000;
  testing::internal::CaptureStdout();
  SaveRangeFile(s, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no progress line
  EXPECT_EQ(ReadWholeFile("zemrak.ini"), "kStart=4\nkEnd=100\nnStart=5\nnEnd=7\nFilterPrimes=500000\n");
}

TEST(RangeFileWrite, ProgressLineCountsTheWholePassSoFar) {
  ScratchDir dir;
  WorkingDir inside(dir.path());
  SearchState s;
  s.kStart = 2, s.kCurrent = 900, s.kEnd = 900, s.nStart = 5, s.nCurrent = 5, s.nEnd = 5;
  s.FilterPrimes = 10;
  s.kPassStart = 2;
  s.testedCount = 100;
  // The pass runs from 2 to 1000002, which is 1000000 k in 1000 s, or 1000 per second. The share
  // is 100 tested of those 1000000, or 0.01 %, counted over odd and even k alike. Slightly more
  // than 1000 s may have passed when the line is printed, so the rate has to be rounded and not
  // cut, or it could show 999.
  s.passStartTime = ProcessorSeconds() - 1000.0;  // 1000 k per processor second
  testing::internal::CaptureStdout();
  // The line shows the argument as given, not limited to the kEnd of 900.
  SaveRangeFile(s, 1000002);  // after the last window: above kEnd
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\rTested to 1000002 (tested  0.01 pct candidates) at 1000 per second   ");
}

TEST(RangeFileWrite, ZeroSpanShowsZeroNotNan) {
  ScratchDir dir;
  WorkingDir inside(dir.path());
  SearchState s;
  s.kStart = 2, s.kCurrent = 2, s.kEnd = 2, s.nStart = 5, s.nCurrent = 5, s.nEnd = 5;
  s.FilterPrimes = 10;
  // The pass starts at the same 7 that is saved below, so the span is 0 and a plain division by it
  // would not give a usable share.
  s.kPassStart = 7;
  // Almost no processor time passes before the save, so the elapsed time may be 0 as well and the
  // rate needs the same care as the share.
  s.passStartTime = ProcessorSeconds();
  testing::internal::CaptureStdout();
  SaveRangeFile(s, 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\rTested to 7 (tested  0.00 pct candidates) at 0 per second   ");
}

}  // namespace
