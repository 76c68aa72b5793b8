// SPDX-License-Identifier: GPL-3.0-or-later
// The search record of each pass: its figures, carried across sessions by the
// checkpoint keys, and its line in "results.jsonl", appended once the pass is
// complete.
#include "search_record.h"

#include "console.h"
#include "folder_files.h"
#include "range_file.h"
#include "search_state.h"

#include <gmp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

static_assert(GMP_NUMB_BITS == 64, "the checksum takes the low 64 bits of a residue from limb 0");

double WallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// The k = 0, 2 (mod 8) below x: the most candidates a pass can test there.
uint64_t ClassKBelow(uint64_t x) {
  const uint64_t r = x & 7;
  return 2 * (x >> 3) + (r > 0) + (r > 2);
}

// Whether figures read from a checkpoint can be those of the k from their
// first k up to kCurrent: no more tested than the range holds, no more
// canonical than tested, no checksum without a term, and divisors and
// witnesses in increasing order among the k that can divide.
bool FiguresFit(const PassRecord& r, uint64_t kCurrent) {
  if (r.loadedKStart > kCurrent) return false;
  if (r.loadedTested > ClassKBelow(kCurrent) - ClassKBelow(r.loadedKStart)) return false;
  if (r.loadedCanonical > r.loadedTested || (r.loadedCanonical == 0 && r.loadedChecksum != 0)) return false;
  if (r.loadedDivisors.size() > r.loadedTested) return false;
  uint64_t previous = 0;
  for (size_t i = 0; i < r.loadedDivisors.size(); ++i) {
    const uint64_t k = r.loadedDivisors[i];
    if (k < r.loadedKStart || k >= kCurrent || (k & 5) != 0 || (i > 0 && k <= previous)) return false;
    previous = k;
  }
  // Witnesses the same way, among the canonical candidates.
  if (r.loadedWitnesses.size() > r.loadedCanonical) return false;
  for (size_t i = 0; i < r.loadedWitnesses.size(); ++i) {
    const uint64_t k = r.loadedWitnesses[i];
    if (k < r.loadedKStart || k >= kCurrent || (k & 5) != 0 || (i > 0 && k <= previous)) return false;
    previous = k;
  }
  return true;
}

}  // namespace

void StartPassRecord(SearchState& state) {
  PassRecord& r = state.record;
  r.active = true;
  r.kRecordStart = state.kCurrent;
  r.oldCheckpoint = false;
  r.figuresUnusable = false;
  r.resumes = 0;
  r.tested = r.canonical = r.checksum = 0;
  r.divisors.clear();
  r.witnesses.clear();
  r.pending = false;
  r.earlierProcessorSeconds = r.earlierWallSeconds = 0.0;
  r.sessionWallStart = WallClockSeconds();
  r.threadSummed = false;
  r.threadProcessorSeconds = 0.0;
  r.sessionWallEnd = 0.0;
  if (!r.loaded) return;

  // The first pass of this run: it may go on from a checkpoint.
  r.loaded = false;
  // Figures of no k at all when the pass resumes at its first k: keys that
  // say more are left over in a file that is no checkpoint of this pass.
  const bool nothingYet = r.loadedTested == 0 && r.loadedCanonical == 0 && r.loadedChecksum == 0 &&
                          r.loadedDivisors.empty() && r.loadedWitnesses.empty();
  const bool samePass = r.loadedComplete && !r.loadedBad && r.loadedN == state.nCurrent &&
                        r.loadedFilterPrimes == state.FilterPrimes && r.loadedKStart >= state.kStart &&
                        (r.loadedKStart < state.kCurrent || (r.loadedKStart == state.kCurrent && nothingYet));
  if (samePass && FiguresFit(r, state.kCurrent)) {
    r.kRecordStart = r.loadedKStart;
    r.oldCheckpoint = r.loadedOld;
    r.figuresUnusable = r.loadedOld && r.loadedUnusable;
    r.resumes = r.loadedResumes + 1;
    r.tested = r.loadedTested;
    r.canonical = r.loadedCanonical;
    r.checksum = r.loadedChecksum;
    r.divisors = r.loadedDivisors;
    r.witnesses = r.loadedWitnesses;
    r.earlierProcessorSeconds = r.loadedProcessorSeconds;
    r.earlierWallSeconds = r.loadedWallSeconds;
  } else if (state.kCurrent != state.kStart) {
    // Whatever came before kCurrent is not accounted for: the record covers
    // the pass from here and says so.
    r.oldCheckpoint = true;
    r.figuresUnusable = r.loadedAny;
    r.resumes = 1;
  }
}

namespace {

double PassProcessorSeconds(const SearchState& state) {
  const PassRecord& r = state.record;
  return r.earlierProcessorSeconds +
         (r.threadSummed ? r.threadProcessorSeconds : ProcessorSeconds() - state.passStartTime);
}

double PassWallSeconds(const SearchState& state) {
  const PassRecord& r = state.record;
  const double end = r.threadSummed && r.sessionWallEnd > 0.0 ? r.sessionWallEnd : WallClockSeconds();
  return r.earlierWallSeconds + (end - r.sessionWallStart);
}

void AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void AppendFormat(std::string& out, const char* format, ...) {
  char buffer[160];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length > 0) out.append(buffer, static_cast<size_t>(length) < sizeof buffer ? length : sizeof buffer - 1);
}

// q in decimal and whether it is prime (a composite passes with probability
// below 4^-30 after the BPSW test GMP runs first).
void AppendDivisor(std::string& out, uint64_t k, int32_t n) {
  mpz_t q;
  mpz_init_set_ui(q, 1);
  mpz_mul_2exp(q, q, static_cast<mp_bitcnt_t>(n));
  mpz_sub_ui(q, q, 1);
  mpz_mul_ui(q, q, k);
  mpz_add_ui(q, q, 1);
  char* digits = mpz_get_str(nullptr, 10, q);
  AppendFormat(out, "{\"k\":%" PRIu64 ",\"q\":\"", k);
  out += digits;
  out += mpz_probab_prime_p(q, 30) > 0 ? "\",\"prime\":true}" : "\",\"prime\":false}";
  void (*release)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &release);
  release(digits, std::strlen(digits) + 1);
  mpz_clear(q);
}

}  // namespace

std::string ExactResidueHex(uint64_t k, int32_t n) {
  mpz_t q, exponent, residue;
  mpz_inits(q, exponent, residue, nullptr);
  mpz_set_ui(q, 1);
  mpz_mul_2exp(q, q, static_cast<mp_bitcnt_t>(n));
  mpz_sub_ui(q, q, 1);
  mpz_mul_ui(q, q, k);
  mpz_add_ui(q, q, 1);
  mpz_set_ui(exponent, 1);
  mpz_mul_2exp(exponent, exponent, static_cast<mp_bitcnt_t>(n));
  mpz_set_ui(residue, 2);
  mpz_powm(residue, residue, exponent, q);
  char* digits = mpz_get_str(nullptr, 16, residue);
  std::string text = digits;
  void (*release)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &release);
  release(digits, std::strlen(digits) + 1);
  mpz_clears(q, exponent, residue, nullptr);
  return text;
}

std::string FormatPassRecord(const SearchState& state) {
  const PassRecord& r = state.record;
  uint64_t tested = r.tested + r.pending;
  uint64_t canonical = r.canonical + (r.pending && r.pendingCanonical);
  uint64_t checksum = r.checksum + (r.pending && r.pendingCanonical ? r.pendingMix : 0);
  const bool fast = state.fastResidue != nullptr || state.fastResidueGroup != nullptr;

  std::string out;
  AppendFormat(out, "{\"program\":\"%s\",\"version\":\"%s\",\"n\":%d,", fast ? "vantrel" : "vantrel-basic",
               kVersionText, state.nCurrent);
  AppendFormat(out, "\"kStart\":%" PRIu64 ",\"kEnd\":%" PRIu64 ",\"FilterPrimes\":%d,\"kRecordStart\":%" PRIu64 ",",
               state.kStart, state.kEnd, state.FilterPrimes, r.kRecordStart);
  AppendFormat(out, "\"tested\":%" PRIu64 ",\"canonical\":%" PRIu64 ",\"checksum\":\"%016" PRIx64 "\",", tested,
               canonical, checksum);
  out += "\"divisors\":[";
  bool first = true;
  auto divisor = [&](uint64_t k) {
    if (!first) out += ",";
    first = false;
    AppendDivisor(out, k, state.nCurrent);
  };
  for (uint64_t k : r.divisors) divisor(k);
  if (r.pending && r.pendingDivisor) divisor(r.pendingK);
  // Each witness's residue in full, worked out again here: the search kept
  // only its low limb.
  out += "],\"witnesses\":[";
  first = true;
  auto witness = [&](uint64_t k) {
    if (!first) out += ",";
    first = false;
    AppendFormat(out, "{\"k\":%" PRIu64 ",\"r\":\"", k);
    out += ExactResidueHex(k, state.nCurrent);
    out += "\"}";
  };
  for (uint64_t k : r.witnesses) witness(k);
  if (r.pending && r.pendingCanonical && r.pendingMix < kWitnessLimit) witness(r.pendingK);
  out += "],";

  std::time_t now = std::time(nullptr);
  std::tm utc;
  char finished[32] = "";
  if (gmtime_r(&now, &utc) != nullptr) std::strftime(finished, sizeof finished, "%Y-%m-%dT%H:%M:%SZ", &utc);
  AppendFormat(out, "\"processorSeconds\":%.3f,\"wallSeconds\":%.3f,\"finished\":\"%s\",",
               PassProcessorSeconds(state), PassWallSeconds(state), finished);
  AppendFormat(out, "\"resumes\":%u,\"oldCheckpoint\":%s", r.resumes, r.oldCheckpoint ? "true" : "false");
  // Why the figures start at kRecordStart, in words a reader of the line
  // can pass on.
  if (r.oldCheckpoint) {
    out += r.figuresUnusable ? ",\"gap\":\"the checkpoint carried no usable figures\""
                             : ",\"gap\":\"the checkpoint carried no figures\"";
  }
  out += "}";
  return out;
}

void FinishPassRecord(SearchState& state) {
  std::string line = FormatPassRecord(state) + "\n";
  if (int error = AppendLineBeforeCheckpoint(kRecordFileName, line.data(), line.size())) {
    // The figures of the last candidate are still held apart, so the
    // checkpoint resumes with it and the resumed pass writes the line.
    StopWithCheckpoint(state, "The search record could not be written to results.jsonl", kRecordFileName, error);
  }
  state.record.active = false;
  state.record.pending = false;
}

// ---- checkpoint keys ----------------------------------------------------------

namespace {

// Bits of the keys without which the figures cannot go on.
enum : unsigned {
  kHaveN = 1,
  kHaveKStart = 2,
  kHaveFilterPrimes = 4,
  kHaveTested = 8,
  kHaveCanonical = 16,
  kHaveChecksum = 32,
  kHaveAll = 63
};
bool KeyValue(const char* chunk, const char* prefix, const char** value) {
  size_t length = std::strlen(prefix);
  if (std::strncmp(chunk, prefix, length) != 0) return false;
  *value = chunk + length;
  return true;
}

// Whether text is the end of a line: nothing, or a newline after a CR.
bool AtLineEnd(const char* text) {
  if (*text == '\r') ++text;
  if (*text == '\n') ++text;
  return *text == '\0';
}

// A whole number in base 10 or 16, up to max, to the line's end: no sign, no
// blanks, at least one digit.
bool ParseWhole(const char* text, unsigned base, uint64_t max, uint64_t* out) {
  uint64_t value = 0;
  int digits = 0;
  for (;; ++text, ++digits) {
    const char c = *text;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    if (d > max || value > (max - d) / base) return false;
    value = value * base + d;
  }
  if (digits == 0 || !AtLineEnd(text)) return false;
  *out = value;
  return true;
}

// Two seconds figures, "processor wall", each a finite decimal.
bool ParseSeconds(const char* text, double* processor, double* wall) {
  if (*text < '0' || *text > '9') return false;
  char* rest;
  *processor = std::strtod(text, &rest);
  if (*rest != ' ' || rest[1] < '0' || rest[1] > '9') return false;
  *wall = std::strtod(rest + 1, &rest);
  return std::isfinite(*processor) && std::isfinite(*wall) && AtLineEnd(rest);
}

}  // namespace

void ClearRecordKeys(SearchState& state) {
  PassRecord& r = state.record;
  r.loaded = true;
  r.loadedComplete = false;
  r.loadedN = r.loadedFilterPrimes = 0;
  r.loadedKStart = 0;
  r.loadedOld = false;
  r.loadedUnusable = false;
  r.loadedAny = false;
  r.loadedBad = false;
  r.loadedResumes = 0;
  r.loadedTested = r.loadedCanonical = r.loadedChecksum = 0;
  r.loadedProcessorSeconds = r.loadedWallSeconds = 0.0;
  r.loadedDivisors.clear();
  r.loadedWitnesses.clear();
  r.loadedKeys = 0;
}

bool ReadRecordKey(SearchState& state, const char* chunk) {
  PassRecord& r = state.record;
  const char* v;
  if (chunk[0] != 'r') return false;
  uint64_t value = 0;
  bool ok = true;
  if (KeyValue(chunk, "rN=", &v)) {
    ok = ParseWhole(v, 10, INT32_MAX, &value) && value != 0;
    r.loadedN = static_cast<int32_t>(value);
    r.loadedKeys |= kHaveN;
  } else if (KeyValue(chunk, "rKStart=", &v)) {
    ok = ParseWhole(v, 10, UINT64_MAX, &r.loadedKStart);
    r.loadedKeys |= kHaveKStart;
  } else if (KeyValue(chunk, "rFilterPrimes=", &v)) {
    ok = ParseWhole(v, 10, INT32_MAX, &value) && value != 0;
    r.loadedFilterPrimes = static_cast<int32_t>(value);
    r.loadedKeys |= kHaveFilterPrimes;
  } else if (KeyValue(chunk, "rTested=", &v)) {
    ok = ParseWhole(v, 10, UINT64_MAX, &r.loadedTested);
    r.loadedKeys |= kHaveTested;
  } else if (KeyValue(chunk, "rCanonical=", &v)) {
    ok = ParseWhole(v, 10, UINT64_MAX, &r.loadedCanonical);
    r.loadedKeys |= kHaveCanonical;
  } else if (KeyValue(chunk, "rChecksum=", &v)) {
    ok = ParseWhole(v, 16, UINT64_MAX, &r.loadedChecksum);
    r.loadedKeys |= kHaveChecksum;
  } else if (KeyValue(chunk, "rSeconds=", &v)) {
    ok = ParseSeconds(v, &r.loadedProcessorSeconds, &r.loadedWallSeconds);
  } else if (KeyValue(chunk, "rResumes=", &v)) {
    ok = ParseWhole(v, 10, UINT32_MAX, &value);
    r.loadedResumes = static_cast<uint32_t>(value);
  } else if (KeyValue(chunk, "rOldCheckpoint=", &v)) {
    // 1: the checkpoint before carried no figures; 2: none that were usable.
    ok = ParseWhole(v, 10, 2, &value);
    r.loadedOld = value != 0;
    r.loadedUnusable = value == 2;
  } else if (KeyValue(chunk, "rDivisor=", &v)) {
    ok = ParseWhole(v, 10, UINT64_MAX, &value);
    r.loadedDivisors.push_back(value);
  } else if (KeyValue(chunk, "rWitness=", &v)) {
    ok = ParseWhole(v, 10, UINT64_MAX, &value);
    r.loadedWitnesses.push_back(value);
  } else {
    return false;
  }
  r.loadedAny = true;
  if (!ok) r.loadedBad = true;
  r.loadedComplete = r.loadedKeys == kHaveAll;
  return true;
}

namespace {

bool WriteKeys(FILE* file, int32_t n, uint64_t kRecordStart, int32_t filterPrimes, uint64_t tested,
               uint64_t canonical, uint64_t checksum, double processorSeconds, double wallSeconds,
               uint32_t resumes, bool oldCheckpoint, bool unusable, const std::vector<uint64_t>& divisors,
               const std::vector<uint64_t>& witnesses) {
  bool ok = std::fprintf(file, "rN=%d\nrKStart=%" PRIu64 "\nrFilterPrimes=%d\n", n, kRecordStart, filterPrimes) > 0;
  ok = ok && std::fprintf(file, "rTested=%" PRIu64 "\nrCanonical=%" PRIu64 "\nrChecksum=%016" PRIx64 "\n", tested,
                          canonical, checksum) > 0;
  ok = ok && std::fprintf(file, "rSeconds=%.3f %.3f\nrResumes=%u\n", processorSeconds, wallSeconds, resumes) > 0;
  if (oldCheckpoint) ok = ok && std::fprintf(file, "rOldCheckpoint=%d\n", unusable ? 2 : 1) > 0;
  for (uint64_t k : divisors) ok = ok && std::fprintf(file, "rDivisor=%" PRIu64 "\n", k) > 0;
  for (uint64_t k : witnesses) ok = ok && std::fprintf(file, "rWitness=%" PRIu64 "\n", k) > 0;
  return ok;
}

}  // namespace

bool WriteRecordKeys(const SearchState& s, FILE* file) {
  const PassRecord& r = s.record;
  if (r.active) {
    return WriteKeys(file, s.nCurrent, r.kRecordStart, s.FilterPrimes, r.tested, r.canonical, r.checksum,
                     PassProcessorSeconds(s), PassWallSeconds(s), r.resumes, r.oldCheckpoint, r.figuresUnusable,
                     r.divisors, r.witnesses);
  }
  // Stopped before the first pass began: what was read goes on unchanged.
  if (r.loaded && r.loadedComplete && !r.loadedBad) {
    return WriteKeys(file, r.loadedN, r.loadedKStart, r.loadedFilterPrimes, r.loadedTested, r.loadedCanonical,
                     r.loadedChecksum, r.loadedProcessorSeconds, r.loadedWallSeconds, r.loadedResumes,
                     r.loadedOld, r.loadedUnusable, r.loadedDivisors, r.loadedWitnesses);
  }
  return true;
}

namespace {

// The value of "key": in a record line, as text; empty when absent.
std::string RecordField(const std::string& line, const char* key) {
  const std::string quoted = std::string("\"") + key + "\":";
  size_t at = line.find(quoted);
  if (at == std::string::npos) return "";
  at += quoted.size();
  size_t end = line.find_first_of(",}", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

bool RangeRecordedComplete(const SearchState& state) {
  int error = 0;
  int fd = OpenFolderFileForReading(kRecordFileName, &error);
  if (fd < 0) return false;
  FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) {
    ::close(fd);
    return false;
  }
  const std::string kStart = std::to_string(state.kStart), kEnd = std::to_string(state.kEnd);
  const std::string table = std::to_string(state.FilterPrimes);
  std::set<long long> seen;
  std::string line;
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    // Only whole lines count, as the farm's merge takes them.
    if (RecordField(line, "kStart") == kStart && RecordField(line, "kEnd") == kEnd &&
        RecordField(line, "FilterPrimes") == table && RecordField(line, "kRecordStart") == kStart) {
      char* end = nullptr;
      const std::string n = RecordField(line, "n");
      long long value = std::strtoll(n.c_str(), &end, 10);
      if (!n.empty() && *end == '\0' && value >= state.nStart && value <= state.nEnd) seen.insert(value);
    }
    line.clear();
  }
  std::fclose(file);
  return static_cast<long long>(seen.size()) == static_cast<long long>(state.nEnd) - state.nStart + 1;
}
