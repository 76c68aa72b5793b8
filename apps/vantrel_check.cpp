// SPDX-License-Identifier: GPL-3.0-or-later
// vantrel-check: checks the witnesses of search records (a program's or a
// farm's results.jsonl) in seconds, without searching the range again.
#include "console.h"
#include "search_record.h"
#include "search_state.h"
#include "sieve.h"

#include <gmp.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Re-proves search records from the few witnesses they list, at the cost of one exact residue per
// plausible witness. Each line is parsed into a Record, and CheckRecord then recomputes every
// in-range candidate's residue, tests it against the witness limit and the filter primes, and
// weighs the number of witnesses against the canonical count. One Tables object is shared by all
// records, and its Prepare must run for a record's FilterPrimes and n before Canonical is asked. A
// single failure makes the exit status 1, but checking goes on.
struct Witness {
  uint64_t k = 0;
  std::string residue;
};

// ok stays false until every required field has parsed and passed its limits; the other fields
// mean nothing before that.
struct Record {
  bool ok = false;
  int32_t n = 0;
  int32_t filterPrimes = 0;
  uint64_t first = 0;  // the first k the figures cover
  uint64_t kEnd = 0;
  uint64_t canonical = 0;
  std::vector<Witness> witnesses;
};

// The digits of "name":DIGITS in a line; false when absent or too large.
bool NumberField(const std::string& line, const char* name, uint64_t& value) {
  // The opening quote is part of the key, so looking for n cannot match the tail of a longer name.
  std::string key = std::string("\"") + name + "\":";
  size_t at = line.find(key);
  if (at == std::string::npos) return false;
  const char* start = line.c_str() + at + key.size();
  // strtoull would also take blanks or a sign, so the first character must be a digit.
  if (*start < '0' || *start > '9') return false;
  errno = 0;
  char* end;
  value = std::strtoull(start, &end, 10);
  // errno catches values of 2^64 and above; 2^64 - 1 has 20 digits, so a longer run can only be
  // zero-padded.
  return errno == 0 && end - start <= 20;
}

// The witnesses list: [{"k":K,"r":"HEX"},...], exactly as the programs write it.
bool WitnessList(const std::string& line, std::vector<Witness>& out) {
  const std::string key = "\"witnesses\":[";
  size_t at = line.find(key);
  if (at == std::string::npos) return false;
  at += key.size();
  // On a truncated line compare sees an empty piece at the end, so a check below returns false and
  // the loop cannot run past the text.
  while (line.compare(at, 1, "]") != 0) {
    // Whether a comma is due is judged by out, which must therefore be empty on entry.
    if (!out.empty()) {
      if (line.compare(at, 1, ",") != 0) return false;
      ++at;
    }
    if (line.compare(at, 5, "{\"k\":") != 0) return false;
    at += 5;
    size_t digits = line.find_first_not_of("0123456789", at);
    if (digits == at || digits == std::string::npos || digits - at > 20) return false;
    Witness w;
    errno = 0;
    w.k = std::strtoull(line.c_str() + at, nullptr, 10);
    if (errno != 0) return false;
    at = digits;
    if (line.compare(at, 6, ",\"r\":\"") != 0) return false;
    at += 6;
    size_t hex = line.find_first_not_of("0123456789abcdef", at);
    if (hex == at || hex == std::string::npos || line.compare(hex, 2, "\"}") != 0) return false;
    w.residue = line.substr(at, hex - at);
    at = hex + 2;
    out.push_back(w);
  }
  return true;
}

Record ParseRecord(const std::string& line) {
  Record r;
  uint64_t n = 0, fp = 0, kStart = 0, from = 0;
  if (!NumberField(line, "n", n) || !NumberField(line, "kStart", kStart) || !NumberField(line, "kEnd", r.kEnd) ||
      !NumberField(line, "FilterPrimes", fp) || !NumberField(line, "canonical", r.canonical) ||
      !WitnessList(line, r.witnesses)) {
    return r;
  }
  // Both values fit int32_t after this, so the casts below lose nothing.
  if (n < 1 || n > 2147483647 || fp < 1 || fp > 143165576) return r;
  // A program's record covers k from kRecordStart; a farm's, from kStart.
  if (!NumberField(line, "kRecordStart", from)) from = kStart;
  r.n = static_cast<int32_t>(n);
  r.filterPrimes = static_cast<int32_t>(fp);
  // An odd start moves up to the next even k, as candidates are even: 7 becomes 8, 8 stays.
  r.first = from + (from & 1);
  r.ok = true;
  return r;
}

// Holds the filter-prime table of the last FilterPrimes asked for and the
// offsets of the last n.
struct Tables {
  SearchState state;
  int32_t filterPrimes = 0;
  int32_t n = 0;

  void Prepare(int32_t fp, int32_t exponent) {
    if (fp != filterPrimes) {
      state.FilterPrimes = fp;
      state.primes.clear();
      BuildFilterPrimeTable(state);
      ResetSieveOffsets(state);
      filterPrimes = fp;
      // The offsets belong to the old primes; 0 is no valid exponent, so the next test recomputes
      // them even for an unchanged n.
      n = 0;
    }
    if (exponent != n) {
      state.nEnd = exponent;
      ComputeSieveOffsets(state, exponent);
      n = exponent;
    }
  }

  // q = k * (2^n - 1) + 1 has no factor among the filter primes, or is one.
  bool Canonical(uint64_t k, mpz_t q) const {
    for (size_t i = 0; i < state.primes.size(); ++i) {
      uint32_t p = state.primes[i];
      uint32_t o = state.offsets[i];
      // p divides q exactly when k lies in the offset's class mod p; for n=3 and p=5 that class is
      // 2, and k=2 gives q=15. An offset of 0 marks a prime to skip, and a q equal to p is itself
      // prime.
      if (o != 0 && k % p == o % p && mpz_cmp_ui(q, p) != 0) return false;
    }
    return true;
  }
};

// The count a pass of `canonical` candidates is expected to hold, and the
// bounds outside of which a count is implausible: lambda -/+ 6.5 sqrt(lambda)
// (and + 22 above), which a true count leaves with a probability below 10^-9.
void CountBounds(uint64_t canonical, double& expected, double& low, double& high) {
  expected = std::ldexp(static_cast<double>(canonical), -kWitnessBits);
  double spread = 6.5 * std::sqrt(expected);
  // Below 42.25 expected this is negative, so even an empty list passes: 4 expected gives -9 to
  // 39, while 100 gives 35 to 187.
  low = expected - spread;
  high = expected + spread + 22.0;
}

// Checks one record; prints its line and returns whether it holds.
bool CheckRecord(const char* file, size_t lineNumber, const Record& r, Tables& tables, bool& small) {
  std::printf("%s:%zu: n=%d k %" PRIu64 "..%" PRIu64 ": ", file, lineNumber, r.n, r.first, r.kEnd);
  tables.Prepare(r.filterPrimes, r.n);
  mpz_t q;
  mpz_init(q);
  std::vector<std::string> problems;
  uint64_t previous = 0;
  for (size_t i = 0; i < r.witnesses.size(); ++i) {
    const Witness& w = r.witnesses[i];
    char text[200];
    if (w.k < r.first || w.k > r.kEnd) {
      std::snprintf(text, sizeof text, "witness k=%" PRIu64 " lies outside the range", w.k);
      problems.push_back(text);
      // previous is left alone, so a stray k does not upset the order check of those after it.
      continue;
    }
    // Equality counts as disorder too, or a repeated witness could pad the count.
    if (i > 0 && w.k <= previous) {
      std::snprintf(text, sizeof text, "witness k=%" PRIu64 " is out of order", w.k);
      problems.push_back(text);
    }
    previous = w.k;
    // Passes only k mod 8 = 0 or 2, for which q mod 8 is 1 or 7 once n >= 3.
    if ((w.k & 5) != 0) {
      std::snprintf(text, sizeof text, "witness k=%" PRIu64 " is no candidate (k mod 8 is %" PRIu64 ")", w.k,
                    w.k % 8);
      problems.push_back(text);
      continue;
    }
    std::string residue = ExactResidueHex(w.k, r.n);
    // Compared as text, so the digits must match in form as well as value.
    if (residue != w.residue) {
      std::snprintf(text, sizeof text, "witness k=%" PRIu64 ": its residue is %.40s, not %.40s", w.k,
                    residue.c_str(), w.residue.c_str());
      problems.push_back(text);
      continue;
    }
    mpz_set_str(q, residue.c_str(), 16);
    // Only the lowest limb of the residue enters the mix; a zero residue yields 0.
    uint64_t low = mpz_getlimbn(q, 0);
    if (RecordMix(w.k, low) >= kWitnessLimit) {
      std::snprintf(text, sizeof text, "k=%" PRIu64 " is no witness: its term %016" PRIx64 " is not below %016" PRIx64,
                    w.k, RecordMix(w.k, low), kWitnessLimit);
      problems.push_back(text);
      continue;
    }
    // Builds q in place, reusing the variable that held the residue: n=5, k=8 goes 1, 32, 31, 248,
    // 249.
    mpz_set_ui(q, 1);
    mpz_mul_2exp(q, q, static_cast<mp_bitcnt_t>(r.n));
    mpz_sub_ui(q, q, 1);
    mpz_mul_ui(q, q, w.k);
    mpz_add_ui(q, q, 1);
    if (!tables.Canonical(w.k, q)) {
      std::snprintf(text, sizeof text, "witness k=%" PRIu64 " is not canonical: a filter prime divides its q", w.k);
      problems.push_back(text);
    }
  }
  mpz_clear(q);

  double expected, low, high;
  // The count is judged even when single witnesses failed, since a list of true witnesses can
  // still be too short for the work claimed.
  CountBounds(r.canonical, expected, low, high);
  const double count = static_cast<double>(r.witnesses.size());
  if (count < low || count > high) {
    char text[200];
    std::snprintf(text, sizeof text, "%zu witnesses are implausible for %" PRIu64 " canonical candidates (%.1f expected, %.0f to %.0f plausible)",
                  r.witnesses.size(), r.canonical, expected, low < 0 ? 0.0 : std::ceil(low), std::floor(high));
    problems.push_back(text);
  }
  if (!problems.empty()) {
    std::printf("WRONG:");
    for (const std::string& p : problems) std::printf(" %s;", p.c_str());
    std::printf("\n");
    return false;
  }
  // Fewer than one witness is expected here, so a pass says little; the flag only ever turns on
  // and reaches the final summary.
  small = small || r.canonical < (uint64_t{1} << kWitnessBits);
  std::printf("%zu witnesses of %" PRIu64 " canonical candidates (%.1f expected), all true%s\n",
              r.witnesses.size(), r.canonical, expected,
              r.canonical < (uint64_t{1} << kWitnessBits) ? "; too few candidates to show the work: check it by a rerun" : "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerInfoArguments(argc, argv, "vantrel-check",
                          "it checks the witnesses of the search records in each results.jsonl given.",
                          VersionLine("vantrel-check"))) {
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "Usage: vantrel-check RESULTS.JSONL...\n");
    return 2;
  }
  // Kept across files, so neighbouring records with the same FilterPrimes and n reuse the tables.
  Tables tables;
  bool allTrue = true;
  bool small = false;
  size_t records = 0;
  for (int a = 1; a < argc; ++a) {
    std::ifstream in(argv[a]);
    if (!in) {
      std::printf("%s: cannot be read\n", argv[a]);
      allTrue = false;
      continue;
    }
    std::string line;
    size_t lineNumber = 0;
    while (std::getline(in, line)) {
      ++lineNumber;
      Record r = ParseRecord(line);
      // A blank line fails here as well.
      if (!r.ok) {
        std::printf("%s:%zu: WRONG: no search record with witnesses (an earlier version lists none: check it by a rerun)\n", argv[a], lineNumber);
        allTrue = false;
        continue;
      }
      ++records;
      // CheckRecord stands first so that it still runs after an earlier failure; the other order
      // would skip it.
      allTrue = CheckRecord(argv[a], lineNumber, r, tables, small) && allTrue;
    }
  }
  std::printf("%zu records checked: %s\n", records,
              !allTrue ? "some are WRONG" : small ? "all true, some too small to show the work" : "all true");
  std::fflush(stdout);
  return allTrue ? 0 : 1;
}
