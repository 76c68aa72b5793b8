// Reading, validation, normalisation and (atomic) writing of "zemrak.ini".
// A key counts only at the very start of a 100-byte chunk, as fgets hands
// them out, so a long line is matched piece by piece.
#include "range_file.h"

#include "search_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kFileMessage =
    "The file zemrak.ini could not be opened or was not found.\nExiting program.";

// 30 * FilterPrimes must stay within 32 bits: the prime table sieves below it.
constexpr int64_t kMaxFilterPrimes = 143165576;

// Windows and sieve positions run up to kEnd + 1,000,000 + 3 * (largest
// filter prime < 2^32); this margin keeps all of them below 2^64.
constexpr uint64_t kMaxKEnd = UINT64_MAX - (uint64_t{1} << 36);

uint64_t ReadUnsigned(const char* text) {
  return std::strtoull(text, nullptr, 10);
}

// Signed 64-bit decimal, keeping its low 32 bits (two's complement).
int32_t ReadLow32(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

bool StartsWith(const char* chunk, const char* prefix, size_t length) {
  return std::strncmp(chunk, prefix, length) == 0;
}

// Opens the range file for reading without blocking on a FIFO, and only when
// it is a regular file: anything else is treated as missing.
FILE* OpenRangeFileForReading() {
  int fd = ::open(kRangeFileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

void ReadRangeKeys(SearchState& state, FILE* file) {
  state.kStart = state.kCurrent = state.kEnd = 0;
  state.nStart = state.nCurrent = state.nEnd = 0;
  state.FilterPrimes = 0;
  ClearRecordKeys(state);

  char chunk[100];
  while (std::fgets(chunk, sizeof chunk, file) != nullptr) {
    if (StartsWith(chunk, "kStart=", 7)) {
      state.kStart = ReadUnsigned(chunk + 7);
    } else if (StartsWith(chunk, "kCurrent=", 9)) {
      state.kCurrent = ReadUnsigned(chunk + 9);
    } else if (StartsWith(chunk, "kEnd=", 5)) {
      state.kEnd = ReadUnsigned(chunk + 5);
    } else if (StartsWith(chunk, "nStart=", 7)) {
      state.nStart = ReadLow32(chunk + 7);
    } else if (StartsWith(chunk, "nCurrent=", 9)) {
      state.nCurrent = ReadLow32(chunk + 9);
    } else if (StartsWith(chunk, "nEnd=", 5)) {
      state.nEnd = ReadLow32(chunk + 5);
    } else if (StartsWith(chunk, "FilterPrimes=", 13)) {
      state.FilterPrimes = ReadLow32(chunk + 13);
    } else {
      ReadRecordKey(state, chunk);
    }
  }
}

const char* ValidateRange(const SearchState& s) {
  if (s.kStart == 0) return "The starting value for k (kStart) was not set in zemrak.ini.";
  if (s.kEnd == 0) return "The starting value for k (kEnd) was not set in zemrak.ini.";
  if (s.kStart > s.kEnd)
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
    return "The ending value for k (kEnd) is too close to 2^64 for the sieve.";
  return nullptr;
}

void NormaliseRange(SearchState& state) {
  if (state.kStart & 1) {
    std::printf("kStart from zemrak.ini is odd, it will be made even.\n");
    state.kStart += 1;
  }
  if (state.kCurrent == 0) {
    state.kCurrent = state.kStart;
  } else if (state.kCurrent & 1) {
    std::printf("kCurrent from zemrak.ini is odd, it will be made even.\n");
    state.kCurrent += 1;
  }
  if (state.FilterPrimes == 0) {
    std::printf("The value FilterPrimes was not set, it will default to 500000.\n");
    state.FilterPrimes = static_cast<int32_t>(kDefaultFilterPrimes);
  }
  if (state.nCurrent == 0) state.nCurrent = state.nStart;
}

void AnnounceRange(const SearchState& s) {
  if (s.kCurrent == s.kStart && s.nCurrent == s.nStart) {
    std::printf("Processing range of k from %" PRIu64 " to %" PRIu64
                " and range of n from %d to %d\n",
                s.kStart, s.kEnd, s.nStart, s.nEnd);
  } else {
    std::printf("Restarting range of k from %" PRIu64 " to %" PRIu64 " at %" PRIu64
                " and range of n from %d to %d at %d\n",
                s.kStart, s.kEnd, s.kCurrent, s.nStart, s.nEnd, s.nCurrent);
  }
}

const char* LoadRangeFile(SearchState& state) {
  FILE* file = OpenRangeFileForReading();
  if (file == nullptr) StopRun(kFileMessage);
  ReadRangeKeys(state, file);
  bool readFailed = std::ferror(file) != 0;
  std::fclose(file);
  if (readFailed) StopRun(kFileMessage);

  if (const char* message = ValidateRange(state)) return message;
  NormaliseRange(state);
  AnnounceRange(state);
  return nullptr;
}

namespace {

// Writes the new contents beside the old file, syncs them and renames them
// over it, so a crash leaves either the old or the new file, never a torn one.
bool WriteRangeFileAtomically(const SearchState& s, bool checkpoint) {
  int fd = ::open(kRangeFileTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(kRangeFileTemp);
    return false;
  }
  bool ok = std::fprintf(file, "kStart=%" PRIu64 "\n", s.kStart) > 0;
  if (checkpoint) {
    ok = ok && std::fprintf(file, "kCurrent=%" PRIu64 "\n", s.kCurrent) > 0;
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
  ok = (std::fclose(file) == 0) && ok;
  ok = ok && std::rename(kRangeFileTemp, kRangeFileName) == 0;
  if (!ok) {
    ::unlink(kRangeFileTemp);
    return false;
  }
  // Make the rename itself durable; a directory that cannot be synced is
  // no reason to give up a checkpoint that is already in place.
  int dir = ::open(".", O_RDONLY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

void WriteCheckpoint(const SearchState& state) {
  if (!WriteRangeFileAtomically(state, true)) StopRun(kFileMessage);
}

void SaveRangeFile(SearchState& state, uint64_t position) {
  bool checkpoint = position != 0;
  if (!WriteRangeFileAtomically(state, checkpoint)) StopRun(kFileMessage);
  if (!checkpoint) return;

  double now = ProcessorSeconds();
  double span = static_cast<double>(position - state.kPassStart);
  std::printf("\rTested to %" PRIu64 " (tested %5.2f pct candidates) at %.0f per second   ",
              position, RatioOrZero(static_cast<double>(state.testedCount) * 100.0, span),
              RatioOrZero(span, now - state.passStartTime));
  std::fflush(stdout);
}
