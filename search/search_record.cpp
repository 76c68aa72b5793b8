// The search record of each pass: its figures, carried across sessions by the
// checkpoint keys, and its line in "results.jsonl", appended once the pass is
// complete.
#include "search_record.h"

#include "console.h"
#include "folder_files.h"
#include "range_file.h"
#include "search_state.h"

#include <gmp.h>

#include <chrono>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

static_assert(GMP_NUMB_BITS == 64, "the checksum takes the low 64 bits of a residue from limb 0");

double WallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void StartPassRecord(SearchState& state) {
  PassRecord& r = state.record;
  r.active = true;
  r.kRecordStart = state.kCurrent;
  r.oldCheckpoint = false;
  r.resumes = 0;
  r.tested = r.canonical = r.checksum = 0;
  r.divisors.clear();
  r.pending = false;
  r.earlierProcessorSeconds = r.earlierWallSeconds = 0.0;
  r.sessionWallStart = WallClockSeconds();
  if (!r.loaded) return;

  // The first pass of this run: it may go on from a checkpoint.
  r.loaded = false;
  // Figures of no k at all when the pass resumes at its first k: keys that
  // say more are left over in a file that is no checkpoint of this pass.
  const bool nothingYet = r.loadedTested == 0 && r.loadedCanonical == 0 && r.loadedChecksum == 0 &&
                          r.loadedDivisors.empty();
  const bool samePass = r.loadedComplete && r.loadedN == state.nCurrent &&
                        r.loadedFilterPrimes == state.FilterPrimes && r.loadedKStart >= state.kStart &&
                        (r.loadedKStart < state.kCurrent || (r.loadedKStart == state.kCurrent && nothingYet));
  if (samePass) {
    r.kRecordStart = r.loadedKStart;
    r.oldCheckpoint = r.loadedOld;
    r.resumes = r.loadedResumes + 1;
    r.tested = r.loadedTested;
    r.canonical = r.loadedCanonical;
    r.checksum = r.loadedChecksum;
    r.divisors = r.loadedDivisors;
    r.earlierProcessorSeconds = r.loadedProcessorSeconds;
    r.earlierWallSeconds = r.loadedWallSeconds;
  } else if (state.kCurrent != state.kStart) {
    // Whatever came before kCurrent is not accounted for: the record covers
    // the pass from here and says so.
    r.oldCheckpoint = true;
    r.resumes = 1;
  }
}

namespace {

double PassProcessorSeconds(const SearchState& state) {
  return state.record.earlierProcessorSeconds + (ProcessorSeconds() - state.passStartTime);
}

double PassWallSeconds(const SearchState& state) {
  return state.record.earlierWallSeconds + (WallClockSeconds() - state.record.sessionWallStart);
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
  out += "],";

  std::time_t now = std::time(nullptr);
  std::tm utc;
  char finished[32] = "";
  if (gmtime_r(&now, &utc) != nullptr) std::strftime(finished, sizeof finished, "%Y-%m-%dT%H:%M:%SZ", &utc);
  AppendFormat(out, "\"processorSeconds\":%.3f,\"wallSeconds\":%.3f,\"finished\":\"%s\",",
               PassProcessorSeconds(state), PassWallSeconds(state), finished);
  AppendFormat(out, "\"resumes\":%u,\"oldCheckpoint\":%s}", r.resumes, r.oldCheckpoint ? "true" : "false");
  return out;
}

void FinishPassRecord(SearchState& state) {
  std::string line = FormatPassRecord(state) + "\n";
  if (int error = AppendLineDurably(kRecordFileName, line.data(), line.size())) {
    // The figures of the last candidate are still held apart, so the
    // checkpoint resumes with it and the resumed pass writes the line.
    ConsolePrint("The search record could not be written to results.jsonl; the run stops "
                 "and zemrak.ini resumes it at n = %d, k = %" PRIu64 ".\n",
                 state.nCurrent, state.kCurrent);
    PrintFileFailure(kRecordFileName, error);
    WriteCheckpoint(state);
    StopRun("Exiting program.");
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

}  // namespace

void ClearRecordKeys(SearchState& state) {
  PassRecord& r = state.record;
  r.loaded = true;
  r.loadedComplete = false;
  r.loadedN = r.loadedFilterPrimes = 0;
  r.loadedKStart = 0;
  r.loadedOld = false;
  r.loadedResumes = 0;
  r.loadedTested = r.loadedCanonical = r.loadedChecksum = 0;
  r.loadedProcessorSeconds = r.loadedWallSeconds = 0.0;
  r.loadedDivisors.clear();
  r.loadedKeys = 0;
}

bool ReadRecordKey(SearchState& state, const char* chunk) {
  PassRecord& r = state.record;
  const char* v;
  if (chunk[0] != 'r') return false;
  if (KeyValue(chunk, "rN=", &v)) {
    r.loadedN = static_cast<int32_t>(std::strtol(v, nullptr, 10));
    r.loadedKeys |= kHaveN;
  } else if (KeyValue(chunk, "rKStart=", &v)) {
    r.loadedKStart = std::strtoull(v, nullptr, 10);
    r.loadedKeys |= kHaveKStart;
  } else if (KeyValue(chunk, "rFilterPrimes=", &v)) {
    r.loadedFilterPrimes = static_cast<int32_t>(std::strtol(v, nullptr, 10));
    r.loadedKeys |= kHaveFilterPrimes;
  } else if (KeyValue(chunk, "rTested=", &v)) {
    r.loadedTested = std::strtoull(v, nullptr, 10);
    r.loadedKeys |= kHaveTested;
  } else if (KeyValue(chunk, "rCanonical=", &v)) {
    r.loadedCanonical = std::strtoull(v, nullptr, 10);
    r.loadedKeys |= kHaveCanonical;
  } else if (KeyValue(chunk, "rChecksum=", &v)) {
    r.loadedChecksum = std::strtoull(v, nullptr, 16);
    r.loadedKeys |= kHaveChecksum;
  } else if (KeyValue(chunk, "rSeconds=", &v)) {
    char* rest;
    r.loadedProcessorSeconds = std::strtod(v, &rest);
    r.loadedWallSeconds = std::strtod(rest, nullptr);
  } else if (KeyValue(chunk, "rResumes=", &v)) {
    r.loadedResumes = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
  } else if (KeyValue(chunk, "rOldCheckpoint=", &v)) {
    r.loadedOld = std::strtol(v, nullptr, 10) != 0;
  } else if (KeyValue(chunk, "rDivisor=", &v)) {
    r.loadedDivisors.push_back(std::strtoull(v, nullptr, 10));
  } else {
    return false;
  }
  r.loadedComplete = r.loadedKeys == kHaveAll;
  return true;
}

namespace {

bool WriteKeys(FILE* file, int32_t n, uint64_t kRecordStart, int32_t filterPrimes, uint64_t tested,
               uint64_t canonical, uint64_t checksum, double processorSeconds, double wallSeconds,
               uint32_t resumes, bool oldCheckpoint, const std::vector<uint64_t>& divisors) {
  bool ok = std::fprintf(file, "rN=%d\nrKStart=%" PRIu64 "\nrFilterPrimes=%d\n", n, kRecordStart, filterPrimes) > 0;
  ok = ok && std::fprintf(file, "rTested=%" PRIu64 "\nrCanonical=%" PRIu64 "\nrChecksum=%016" PRIx64 "\n", tested,
                          canonical, checksum) > 0;
  ok = ok && std::fprintf(file, "rSeconds=%.3f %.3f\nrResumes=%u\n", processorSeconds, wallSeconds, resumes) > 0;
  if (oldCheckpoint) ok = ok && std::fprintf(file, "rOldCheckpoint=1\n") > 0;
  for (uint64_t k : divisors) ok = ok && std::fprintf(file, "rDivisor=%" PRIu64 "\n", k) > 0;
  return ok;
}

}  // namespace

bool WriteRecordKeys(const SearchState& s, FILE* file) {
  const PassRecord& r = s.record;
  if (r.active) {
    return WriteKeys(file, s.nCurrent, r.kRecordStart, s.FilterPrimes, r.tested, r.canonical, r.checksum,
                     PassProcessorSeconds(s), PassWallSeconds(s), r.resumes, r.oldCheckpoint, r.divisors);
  }
  // Stopped before the first pass began: what was read goes on unchanged.
  if (r.loaded && r.loadedComplete) {
    return WriteKeys(file, r.loadedN, r.loadedKStart, r.loadedFilterPrimes, r.loadedTested, r.loadedCanonical,
                     r.loadedChecksum, r.loadedProcessorSeconds, r.loadedWallSeconds, r.loadedResumes,
                     r.loadedOld, r.loadedDivisors);
  }
  return true;
}
