// SPDX-License-Identifier: GPL-3.0-or-later
// Reading, validation, normalisation and (atomic) writing of "zemrak.ini".
// A key counts only at the very start of a 100-byte chunk, as fgets hands
// them out, so a long line is matched piece by piece; but the chunks after a
// key belong to its value, which must be a whole number.
#include "range_file.h"

#include "console.h"
#include "folder_files.h"
#include "search_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

constexpr const char* kFileMessage = kRangeFileFailure;  // reading

// 30 * FilterPrimes must stay within 32 bits: the prime table sieves below it.
constexpr int64_t kMaxFilterPrimes = 143165576;

// Windows and sieve positions run up to kEnd + 1,000,000 + 9 * (largest
// filter prime < 2^32), below kEnd + 2^36; this margin keeps all of them
// below 2^64.
constexpr uint64_t kMaxKEnd = UINT64_MAX - (uint64_t{1} << 36);

// One chunk as fgets hands it out of a 100-byte buffer: up to and including
// a newline, at most 99 bytes, or what is left at the end of the file.
// Returns its length (NUL bytes count), 0 at the end of the file.
size_t ReadChunk(FILE* file, char* chunk) {
  size_t length = 0;
  int c;
  while (length < 99 && (c = std::getc(file)) != EOF) {
    chunk[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return length;
}

bool StartsWith(const char* chunk, size_t length, const char* prefix, size_t prefixLength) {
  return length >= prefixLength && std::memcmp(chunk, prefix, prefixLength) == 0;
}

// The text of a value, taken in as it comes, chunk by chunk, up to its
// newline: a whole decimal number, after blanks and a sign, before blanks
// and a CR.  Anything else makes it no number at all rather than a number
// cut short.
struct ValueText {
  enum Phase { kBeforeSign, kBeforeDigits, kInDigits, kAfterDigits };
  bool seen = false;
  Phase phase = kBeforeSign;
  bool malformed = false;
  bool negative = false;
  bool overflow = false;  // beyond 2^64 - 1
  uint64_t magnitude = 0;

  void Take(const char* text, size_t length) {
    for (size_t i = 0; i < length && !malformed; ++i) {
      char c = text[i];
      if (c == '\n') return;
      bool blank = c == ' ' || c == '\t';
      bool digit = c >= '0' && c <= '9';
      if (digit && phase != kAfterDigits) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        phase = kInDigits;
      } else if (phase == kBeforeSign && blank) {
      } else if (phase == kBeforeSign && (c == '+' || c == '-')) {
        negative = c == '-';
        phase = kBeforeDigits;
      } else if ((phase == kInDigits || phase == kAfterDigits) && (blank || c == '\r')) {
        phase = kAfterDigits;
      } else {
        malformed = true;
      }
    }
  }
  bool IsNumber() const { return !malformed && (phase == kInDigits || phase == kAfterDigits); }
};

struct ValueMessages {
  const char* notNumber;
  const char* negative;
  const char* tooLarge;
};

// Stores the value of a key that occurred, if it is a number from 0 to max;
// returns the message for one that is not.
const char* StoreValue(const ValueText& value, const ValueMessages& messages, uint64_t max, uint64_t* field) {
  *field = 0;
  if (!value.seen) return nullptr;
  if (!value.IsNumber()) return messages.notNumber;
  if (value.negative && value.magnitude != 0) return messages.negative;
  if (value.overflow || value.magnitude > max) return messages.tooLarge;
  *field = value.magnitude;
  return nullptr;
}

const char* StoreValue(const ValueText& value, const ValueMessages& messages, int32_t* field) {
  uint64_t wide;
  const char* message = StoreValue(value, messages, INT32_MAX, &wide);
  *field = static_cast<int32_t>(wide);
  return message;
}

const char* FirstOf(std::initializer_list<const char*> messages) {
  for (const char* message : messages) {
    if (message != nullptr) return message;
  }
  return nullptr;
}

// Opens the range file for reading only when it is a regular file of the
// folder (no link, no FIFO to block on); otherwise says why and ends the run.
FILE* OpenRangeFileForReading() {
  int error = 0;
  int fd = OpenFolderFileForReading(kRangeFileName, &error);
  FILE* file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) {
      error = errno;
      ::close(fd);
    }
    PrintFileFailure(kRangeFileName, error);
    StopRun(kFileMessage);
  }
  return file;
}

}  // namespace

const char* ReadRangeKeys(SearchState& state, FILE* file) {
  ValueText kStart, kCurrent, kEnd, nStart, nCurrent, nEnd, FilterPrimes;
  ClearRecordKeys(state);
  char chunk[100];
  size_t length;
  while ((length = ReadChunk(file, chunk)) != 0) {
    ValueText* value = nullptr;
    size_t key = 0;
    if (StartsWith(chunk, length, "kStart=", 7)) {
      value = &kStart, key = 7;
    } else if (StartsWith(chunk, length, "kCurrent=", 9)) {
      value = &kCurrent, key = 9;
    } else if (StartsWith(chunk, length, "kEnd=", 5)) {
      value = &kEnd, key = 5;
    } else if (StartsWith(chunk, length, "nStart=", 7)) {
      value = &nStart, key = 7;
    } else if (StartsWith(chunk, length, "nCurrent=", 9)) {
      value = &nCurrent, key = 9;
    } else if (StartsWith(chunk, length, "nEnd=", 5)) {
      value = &nEnd, key = 5;
    } else if (StartsWith(chunk, length, "FilterPrimes=", 13)) {
      value = &FilterPrimes, key = 13;
    }
    if (value == nullptr) {
      // The search record's keys of a checkpoint, each on a short line.
      chunk[length] = '\0';
      ReadRecordKey(state, chunk);
      continue;
    }
    *value = ValueText{};
    value->seen = true;
    value->Take(chunk + key, length - key);
    // The rest of a long line is more of the value, not a chunk of its own.
    while (chunk[length - 1] != '\n' && (length = ReadChunk(file, chunk)) != 0) value->Take(chunk, length);
  }

  const char* filterRange = "The value FilterPrimes in zemrak.ini is outside of the range 1 to 143165576.";
  return FirstOf({
      StoreValue(kStart,
                 {"The starting value for k (kStart) in zemrak.ini is not a whole decimal number.",
                  "The starting value for k (kStart) in zemrak.ini is negative.",
                  "The starting value for k (kStart) in zemrak.ini is too large (at most 18446744073709551615)."},
                 UINT64_MAX, &state.kStart),
      StoreValue(kCurrent,
                 {"The current value for k (kCurrent) in zemrak.ini is not a whole decimal number.",
                  "The current value for k (kCurrent) in zemrak.ini is negative.",
                  "The current value for k (kCurrent) in zemrak.ini is too large (at most 18446744073709551615)."},
                 UINT64_MAX, &state.kCurrent),
      StoreValue(kEnd,
                 {"The ending value for k (kEnd) in zemrak.ini is not a whole decimal number.",
                  "The ending value for k (kEnd) in zemrak.ini is negative.",
                  "The ending value for k (kEnd) in zemrak.ini is too large (at most 18446744073709551615)."},
                 UINT64_MAX, &state.kEnd),
      StoreValue(nStart,
                 {"The starting value for n (nStart) in zemrak.ini is not a whole decimal number.",
                  "The starting value for n (nStart) in zemrak.ini is negative.",
                  "The starting value for n (nStart) in zemrak.ini is too large (at most 2147483647)."},
                 &state.nStart),
      StoreValue(nCurrent,
                 {"The current value for n (nCurrent) in zemrak.ini is not a whole decimal number.",
                  "The current value for n (nCurrent) in zemrak.ini is negative.",
                  "The current value for n (nCurrent) in zemrak.ini is too large (at most 2147483647)."},
                 &state.nCurrent),
      StoreValue(nEnd,
                 {"The ending value for n (nEnd) in zemrak.ini is not a whole decimal number.",
                  "The ending value for n (nEnd) in zemrak.ini is negative.",
                  "The ending value for n (nEnd) in zemrak.ini is too large (at most 2147483647)."},
                 &state.nEnd),
      StoreValue(FilterPrimes,
                 {"The value FilterPrimes in zemrak.ini is not a whole decimal number.", filterRange,
                  filterRange},
                 &state.FilterPrimes),
  });
}

const char* ValidateRange(const SearchState& s) {
  if (s.kStart == 0) return "The starting value for k (kStart) was not set in zemrak.ini.";
  if (s.kEnd == 0) return "The starting value for k (kEnd) was not set in zemrak.ini.";
  // An odd kStart equal to kEnd would be made even past kEnd: a range that
  // could never be read back.
  if (s.kStart > s.kEnd || (s.kStart == s.kEnd && (s.kStart & 1) != 0))
    return "The ending value for k (kEnd) is less than the starting value of k (kStart).";
  if (s.kCurrent != 0 && (s.kCurrent < s.kStart || s.kCurrent > s.kEnd))
    return "The current value for k (kCurrent) is outside of the range of k.";
  if (s.nStart == 0) return "The starting value for n (nStart) was not set in zemrak.ini.";
  if (s.nEnd == 0) return "The starting value for n (nEnd) was not set in zemrak.ini.";
  if (s.nStart > s.nEnd)
    return "The ending value for n (nEnd) is less than the starting value of n (nStart).";
  if (s.nCurrent > 0 && (s.nCurrent < s.nStart || s.nCurrent > s.nEnd))
    return "The current value for n (nCurrent) is outside of the range of n.";
  // Beyond these the run cannot go: exponents are positive, the prime table
  // is sieved below 30 * FilterPrimes in 32 bits, and positions must not wrap.
  if (s.nStart < 0) return "The starting value for n (nStart) in zemrak.ini is negative.";
  if (s.nEnd < 0) return "The ending value for n (nEnd) in zemrak.ini is negative.";
  if (s.nCurrent < 0) return "The current value for n (nCurrent) in zemrak.ini is negative.";
  if (s.FilterPrimes < 0 || s.FilterPrimes > kMaxFilterPrimes)
    return "The value FilterPrimes in zemrak.ini is outside of the range 1 to 143165576.";
  if (s.kEnd > kMaxKEnd)
    return "The ending value for k (kEnd) is too close to 2^64 for the sieve (at most 18446744004990074879, 2^64 - 2^36 - 1).";
  return nullptr;
}

void NormaliseRange(SearchState& state) {
  if (state.kStart & 1) {
    ConsolePrint("kStart from zemrak.ini is odd, it will be made even.\n");
    state.kStart += 1;
  }
  if (state.kCurrent == 0) {
    state.kCurrent = state.kStart;
  } else if (state.kCurrent & 1) {
    ConsolePrint("kCurrent from zemrak.ini is odd, it will be made even.\n");
    state.kCurrent += 1;
  }
  if (state.FilterPrimes == 0) {
    ConsolePrint("The value FilterPrimes was not set, it will default to 500000.\n");
    state.FilterPrimes = static_cast<int32_t>(kDefaultFilterPrimes);
  }
  if (state.nCurrent == 0) state.nCurrent = state.nStart;
}

void AnnounceRange(const SearchState& s) {
  if (s.kCurrent == s.kStart && s.nCurrent == s.nStart) {
    ConsolePrint("Processing range of k from %" PRIu64 " to %" PRIu64
                " and range of n from %d to %d\n",
                s.kStart, s.kEnd, s.nStart, s.nEnd);
  } else {
    ConsolePrint("Restarting range of k from %" PRIu64 " to %" PRIu64 " at %" PRIu64
                " and range of n from %d to %d at %d\n",
                s.kStart, s.kEnd, s.kCurrent, s.nStart, s.nEnd, s.nCurrent);
  }
}

const char* LoadRangeFile(SearchState& state) {
  FILE* file = OpenRangeFileForReading();
  const char* readMessage = ReadRangeKeys(state, file);
  int readError = std::ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(file);
  if (readError != 0) {
    PrintFileFailure(kRangeFileName, readError);
    StopRun(kFileMessage);
  }
  if (readMessage != nullptr) return readMessage;

  if (const char* message = ValidateRange(state)) return message;
  NormaliseRange(state);
  AnnounceRange(state);
  state.savedNCurrent = state.nCurrent;
  state.savedKCurrent = state.kCurrent;
  return nullptr;
}

namespace {

// Writes the new contents beside the old file, syncs them and renames them
// over it, so a crash leaves either the old or the new file, never a torn one.
// The temporary file has a fresh name made with O_EXCL, so no link or FIFO
// planted in the folder and no other run's file is ever opened; it takes the
// old file's mode, which the rename would otherwise drop.  A trial write
// removes the file instead of renaming it.  On failure sets the name of the
// file that failed and the reason, removes the temporary file and returns
// false.
bool WriteRangeFileAtomically(SearchState& s, bool checkpoint, bool trial, std::string& failed, int& error) {
  std::string temporary;
  error = 0;
  // The record's lines reach the disk before a checkpoint that is past them.
  const char* unsynced = nullptr;
  if (!trial && (error = SyncAppendedLines(&unsynced)) != 0) {
    failed = unsynced;
    return false;
  }
  int fd = CreateTemporaryFile(temporary, &error);
  if (fd < 0) {
    failed = temporary;
    return false;
  }
  NoteTemporaryFile(temporary);
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    failed = temporary;
    error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    ForgetTemporaryFile();
    return false;
  }
  errno = 0;
  struct stat old = {};
  bool ok = true;
  if (::lstat(kRangeFileName, &old) == 0 && S_ISREG(old.st_mode)) ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  ok = ok && std::fprintf(file, "kStart=%" PRIu64 "\n", s.kStart) > 0;
  if (checkpoint) {
    // A pass that starts past an odd kEnd is empty; kEnd itself reads back
    // as the same position, and the reader would refuse kEnd + 1.
    ok = ok && std::fprintf(file, "kCurrent=%" PRIu64 "\n", s.kCurrent <= s.kEnd ? s.kCurrent : s.kEnd) > 0;
    ok = ok && std::fprintf(file, "kEnd=%" PRIu64 "\n", s.kEnd) > 0;
    ok = ok && std::fprintf(file, "nStart=%d\n", s.nStart) > 0;
    ok = ok && std::fprintf(file, "nCurrent=%d\n", s.nCurrent) > 0;
  } else {
    ok = ok && std::fprintf(file, "kEnd=%" PRIu64 "\n", s.kEnd) > 0;
    ok = ok && std::fprintf(file, "nStart=%d\n", s.nStart) > 0;
  }
  ok = ok && std::fprintf(file, "nEnd=%d\n", s.nEnd) > 0;
  ok = ok && std::fprintf(file, "FilterPrimes=%d\n", s.FilterPrimes) > 0;
  if (checkpoint) ok = ok && WriteRecordKeys(s, file);
  ok = ok && std::fflush(file) == 0;
  ok = ok && ::fsync(fd) == 0;
  if (!ok) error = errno != 0 ? errno : EIO;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  failed = temporary;
  if (ok && !trial && std::rename(temporary.c_str(), kRangeFileName) != 0) {
    ok = false;
    error = errno;
    failed = kRangeFileName;
  }
  if (!ok || trial) {
    ::unlink(temporary.c_str());
    ForgetTemporaryFile();
    return ok;
  }
  ForgetTemporaryFile();
  s.rangeFileWritten = PassClockSeconds(s);
  s.savedNCurrent = checkpoint ? s.nCurrent : s.nStart;
  s.savedKCurrent = checkpoint ? s.kCurrent : s.kStart;
  // Make the rename itself durable; a directory that cannot be synced is
  // no reason to give up a checkpoint that is already in place.
  int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Says which file failed and why, and where the range file as it stands
// resumes the run; ends the process.
[[noreturn]] void StopOnRangeFileFailure(const SearchState& s, const std::string& failed, int error) {
  PrintFileFailure(failed.c_str(), error);
  ConsolePrint("The file zemrak.ini could not be written; as it stands it resumes the run at n = %d, k = %" PRIu64
               ".\n", s.savedNCurrent, s.savedKCurrent);
  StopRun("Exiting program.");
}

void WriteOrStop(SearchState& s, bool checkpoint, bool trial) {
  std::string failed;
  int error = 0;
  if (!WriteRangeFileAtomically(s, checkpoint, trial, failed, error)) StopOnRangeFileFailure(s, failed, error);
}

}  // namespace

void WriteCheckpoint(SearchState& state) { WriteOrStop(state, true, false); }

void TryRangeFileWrite(SearchState& state) { WriteOrStop(state, true, true); }

void StopWithCheckpoint(SearchState& state, const char* what, const char* name, int recordError) {
  std::string failed;
  int error = 0;
  const bool saved = WriteRangeFileAtomically(state, true, false, failed, error);
  if (saved) {
    ConsolePrint("%s; the run stops and zemrak.ini resumes it at n = %d, k = %" PRIu64 ".\n", what,
                 state.savedNCurrent, state.savedKCurrent);
  } else {
    ConsolePrint("%s; the run stops, and zemrak.ini, which could not be written either, resumes it at n = %d, "
                 "k = %" PRIu64 ".\n",
                 what, state.savedNCurrent, state.savedKCurrent);
  }
  PrintFileFailure(name, recordError);
  if (!saved) PrintFileFailure(failed.c_str(), error);
  StopRun("Exiting program.");
}

void SaveRangeFile(SearchState& state, uint64_t position) {
  bool checkpoint = position != 0;
  WriteOrStop(state, checkpoint, false);
  if (!checkpoint) return;

  double now = PassClockSeconds(state);
  double span = static_cast<double>(position - state.kPassStart);
  ConsolePrint("\rTested to %" PRIu64 " (tested %5.2f pct candidates) at %.0f per second   ",
              position, RatioOrZero(static_cast<double>(state.testedCount) * 100.0, span),
              RatioOrZero(span, now - state.passStartTime));
}
