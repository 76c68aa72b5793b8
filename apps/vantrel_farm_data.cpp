// SPDX-License-Identifier: GPL-3.0-or-later
// vantrel-farm-data: the data work of vantrel-farm, with the programs' own
// range-file reader and record reader: a chunk's range checked, the merge of
// a farm's divisor lines and search records with their checks, verify's
// comparisons of a chunk against its rerun, and the chunks' states for
// status.  vantrel-farm drives it; it is no command for users.
//
//   vantrel-farm-data check-range start|final RANGE ZEMRAK
//   vantrel-farm-data merge FARM OUTPUT
//   vantrel-farm-data finished FARM
//   vantrel-farm-data figures RECORD
//   vantrel-farm-data parts CHUNK
//   vantrel-farm-data compare CHUNK RERUN [PART...]
//   vantrel-farm-data status FARM HOST NOW LIMIT SLURM-STATES
#include "range_file.h"
#include "record_line.h"
#include "search_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kDefaultFilter = 500000;

struct RangeKeys {
  bool readable = false;
  const char* refused = nullptr;  // the program's message for a bad value
  bool any = false;               // any of the range keys is set
  SearchState state;
};

// The seven keys as the programs read them, the last value of each counting.
void ReadKeys(const std::string& path, RangeKeys& keys) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return;
  keys.refused = ReadRangeKeys(keys.state, file);
  keys.readable = std::ferror(file) == 0;
  std::fclose(file);
  const SearchState& s = keys.state;
  keys.any = s.kStart || s.kCurrent || s.kEnd || s.nStart || s.nCurrent || s.nEnd || s.FilterPrimes;
}

uint64_t Even(uint64_t k) { return k + (k & 1); }

// Digits alone, below 2^64.
bool WholeNumber(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

std::string Text(uint64_t v) { return v == 0 ? "none" : std::to_string(v); }

// With mode "start", zemrak.ini must hold the range of range.ini, with or
// without a checkpoint inside it; with "final", the form the program writes
// at the end.  Prints what is wrong, or nothing.
int CheckRange(const char* mode, const std::string& rangePath, const std::string& zemrakPath) {
  bool final = std::strcmp(mode, "final") == 0;
  RangeKeys range, zemrak;
  ReadKeys(rangePath, range);
  if (!range.readable || range.refused != nullptr) return std::printf("range.ini cannot be read\n"), 0;
  ReadKeys(zemrakPath, zemrak);
  if (!zemrak.readable) return std::printf("it cannot be read\n"), 0;
  if (zemrak.refused != nullptr) return std::printf("the program refuses it: %s\n", zemrak.refused), 0;
  if (!zemrak.any) return std::printf("it holds no range\n"), 0;
  const SearchState& r = range.state;
  const SearchState& z = zemrak.state;
  struct Want { const char* key; uint64_t want, have; };
  const Want wants[] = {
      {"kStart", Even(r.kStart), final || z.kStart == 0 ? z.kStart : Even(z.kStart)},
      {"kEnd", r.kEnd, z.kEnd},
      {"nStart", static_cast<uint64_t>(r.nStart), static_cast<uint64_t>(z.nStart)},
      {"nEnd", static_cast<uint64_t>(r.nEnd), static_cast<uint64_t>(z.nEnd)},
  };
  for (const Want& w : wants) {
    if (w.have != w.want) return std::printf("its %s is %s, not %" PRIu64 "\n", w.key, Text(w.have).c_str(), w.want), 0;
  }
  // A range without FilterPrimes runs with the default; the final form
  // always names it.
  uint64_t filterWanted = r.FilterPrimes ? r.FilterPrimes : final ? kDefaultFilter : 0;
  uint64_t filterHave = static_cast<uint64_t>(z.FilterPrimes);
  if (filterHave != filterWanted && !(filterWanted == 0 && filterHave == kDefaultFilter)) {
    return std::printf("its FilterPrimes is %s, not %" PRIu64 "\n", Text(filterHave).c_str(),
                       filterWanted ? filterWanted : kDefaultFilter), 0;
  }
  if (final) {
    if (z.kCurrent != 0 || z.nCurrent != 0) std::printf("it still holds a checkpoint\n");
    return 0;
  }
  if (z.kCurrent != 0 && (z.kCurrent < Even(r.kStart) || z.kCurrent > r.kEnd)) {
    return std::printf("its checkpoint kCurrent=%" PRIu64 " is outside the range of k\n", z.kCurrent), 0;
  }
  if (z.nCurrent != 0 && (z.nCurrent < r.nStart || z.nCurrent > r.nEnd)) {
    return std::printf("its checkpoint nCurrent=%d is outside the range of n\n", z.nCurrent), 0;
  }
  return 0;
}

// The lines of a regular file.  Anything else is read as empty: opened
// without waiting, so a FIFO planted in a farm never holds the reader.
std::vector<std::string> ReadLines(const std::string& path, bool* exists = nullptr) {
  std::vector<std::string> lines;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (exists != nullptr) *exists = fd >= 0;
  if (fd < 0) return lines;
  struct stat st;
  FILE* file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::fdopen(fd, "r") : nullptr;
  if (file == nullptr) {
    ::close(fd);
    return lines;
  }
  std::string line;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    for (size_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += buffer[i];
      }
    }
  }
  if (!line.empty()) lines.push_back(line);
  std::fclose(file);
  return lines;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The chunk folders of a farm that hold a range.ini, by name.
std::vector<std::string> Chunks(const std::string& farm) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(farm.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, "chunk-", 6) == 0 && Exists(farm + "/" + entry->d_name + "/range.ini")) {
      names.push_back(entry->d_name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// "Found factor K*(2^N-1)+1 of 2^2^N-1" with both N written alike, K and N
// below 2^64.
bool FactorLine(const std::string& line, uint64_t& k, uint64_t& n) {
  const char* p = line.c_str();
  auto digits = [&](uint64_t& v, const char*& start) {
    start = p;
    while (*p >= '0' && *p <= '9') ++p;
    return p > start && WholeNumber(std::string(start, p), v);
  };
  auto word = [&](const char* w) {
    size_t length = std::strlen(w);
    if (std::strncmp(p, w, length) != 0) return false;
    p += length;
    return true;
  };
  const char *kText, *nText, *againText;
  uint64_t again = 0;
  if (!(word("Found factor ") && digits(k, kText) && word("*(2^") && digits(n, nText))) return false;
  size_t nLength = static_cast<size_t>(p - nText);
  return word("-1)+1 of 2^2^") && digits(again, againText) && word("-1") && *p == '\0' &&
         static_cast<size_t>(p - 2 - againText) == nLength && std::strncmp(nText, againText, nLength) == 0;
}

std::string Decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10))), v /= 10;
  return out;
}

// A signed figure of k: the k before the first of a range can be negative.
std::string Decimal(__int128 v) {
  return v < 0 ? "-" + Decimal(static_cast<unsigned __int128>(-v)) : Decimal(static_cast<unsigned __int128>(v));
}

// "1 chunk", "2 chunks".
std::string Counted(size_t count, const char* word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// A chunk's search record: its whole lines read back, and how many lines
// are none (torn by a crash, or made up).
struct Records {
  bool exists = false;
  std::vector<RecordLine> lines;
  size_t bad = 0;
};

Records LoadRecords(const std::string& path) {
  Records records;
  for (const std::string& line : ReadLines(path, &records.exists)) {
    RecordLine r;
    if (ParseRecordLine(line, r)) records.lines.push_back(std::move(r));
    else ++records.bad;
  }
  return records;
}

// The first record of each n, the one that counts where a pass was recorded
// twice (killed after its line).
std::map<int32_t, const RecordLine*> FirstRecords(const Records& records) {
  std::map<int32_t, const RecordLine*> first;
  for (const RecordLine& r : records.lines) first.emplace(r.n, &r);
  return first;
}

// The figures of a record a second run over its range must reproduce.
bool SameFigures(const RecordLine& a, const RecordLine& b) {
  return a.filterPrimes == b.filterPrimes && a.canonical == b.canonical && a.checksum == b.checksum &&
         a.divisors == b.divisors && a.witnesses == b.witnesses;
}

// A chunk's divisor lines against its range and its records.  Every line
// must lie in the chunk's n and k, and for each n with a record the lines of
// the k it covers must be the record's divisors, no more and no fewer; a
// pass without a record yet (in progress) is checked for its range only.
// Tells every disagreement on stderr; false when there is any.
bool CheckChunkFactors(const std::string& farm, const std::string& chunk) {
  const std::string dir = farm + "/" + chunk;
  RangeKeys range;
  ReadKeys(dir + "/range.ini", range);
  const SearchState& s = range.state;
  const uint64_t ks = Even(s.kStart), ke = s.kEnd;
  const uint64_t ns = static_cast<uint64_t>(std::max(s.nStart, 0)), ne = static_cast<uint64_t>(std::max(s.nEnd, 0));
  const Records records = LoadRecords(dir + "/results.jsonl");
  const std::map<int32_t, const RecordLine*> first = FirstRecords(records);
  std::set<std::pair<uint64_t, uint64_t>> held, seen;
  for (const auto& [n, r] : first) {
    for (uint64_t k : r->divisorKs) held.insert({static_cast<uint64_t>(n), k});
  }
  bool ok = true;
  auto problem = [&](const std::string& text) {
    std::fprintf(stderr, "vantrel-farm: %s/factors.txt: %s\n", chunk.c_str(), text.c_str());
    ok = false;
  };
  for (const std::string& line : ReadLines(dir + "/factors.txt")) {
    uint64_t k = 0, n = 0;
    if (!FactorLine(line, k, n) || !seen.insert({n, k}).second) continue;
    if (n < ns || n > ne || k < ks || k > ke) {
      problem("[" + line + "] lies outside the chunk (n " + std::to_string(ns) + ".." + std::to_string(ne) + ", k " +
              std::to_string(ks) + ".." + std::to_string(ke) + ")");
      continue;
    }
    auto record = first.find(static_cast<int32_t>(n));
    if (record != first.end() && k >= record->second->kRecordStart && held.count({n, k}) == 0) {
      problem("[" + line + "] is no divisor of the record of n=" + std::to_string(n));
    }
  }
  for (const auto& [n, k] : held) {
    if (seen.count({n, k}) == 0) {
      problem("the record of n=" + std::to_string(n) + " has the divisor k=" + std::to_string(k) +
              ", which has no line here");
    }
  }
  return ok;
}

// The farm's combined record per n, written to FARM/results.jsonl from the
// chunks' records; tells on stderr of every gap, overlap, disagreeing
// duplicate, other FilterPrimes and torn line.  Returns the problems found.
int MergeRecords(const std::string& farm, const std::vector<std::string>& chunks) {
  RangeKeys whole;
  ReadKeys(farm + "/farm.ini", whole);
  const SearchState& f = whole.state;
  const uint64_t farmEnd = f.kEnd;
  const int64_t nFrom = f.nStart, nTo = f.nEnd;
  const int64_t filterPrimes = f.FilterPrimes ? f.FilterPrimes : kDefaultFilter;
  int problems = 0;

  struct Row { RecordLine r; size_t chunk; };
  std::vector<Row> rows;
  bool bad = false;
  for (size_t c = 0; c < chunks.size(); ++c) {
    Records records = LoadRecords(farm + "/" + chunks[c] + "/results.jsonl");
    if (records.bad > 0) {
      std::fprintf(stderr, "vantrel-farm: %s/results.jsonl: left out %s that %s no whole record\n", chunks[c].c_str(),
                   Counted(records.bad, "line").c_str(), records.bad == 1 ? "is" : "are");
      bad = true;
    }
    for (RecordLine& r : records.lines) rows.push_back({std::move(r), c});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.r.n != b.r.n) return a.r.n < b.r.n;
    if (a.r.kRecordStart != b.r.kRecordStart) return a.r.kRecordStart < b.r.kRecordStart;
    return a.r.kEnd < b.r.kEnd;
  });
  const std::string temporary = farm + "/results.jsonl.tmp";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) return std::fprintf(stderr, "vantrel-farm: cannot write %s\n", temporary.c_str()), problems + 1;
  const uint64_t first = Even(f.kStart);
  const __int128 last = static_cast<__int128>(farmEnd & ~uint64_t{1});
  std::set<int64_t> seen;
  size_t exponents = 0;
  std::string line;
  for (size_t i = 0; i < rows.size();) {
    const int32_t n = rows[i].r.n;
    size_t j = i;
    while (j < rows.size() && rows[j].r.n == n) ++j;
    const std::string ns = std::to_string(n);
    seen.insert(n);
    if (n < nFrom || n > nTo) {
      for (size_t at = i; at < j; ++at) {
        std::fprintf(stderr, "vantrel-farm: %s: a record of n=%s, outside the farm\n", chunks[rows[at].chunk].c_str(),
                     ns.c_str());
        ++problems;
      }
      i = j;
      continue;
    }
    bool complete = true;
    auto problem = [&](const std::string& text) {
      std::fprintf(stderr, "vantrel-farm: %s\n", text.c_str());
      complete = false;
      ++problems;
    };
    // covered: the last even k with a record, first - 2 before any.
    __int128 covered = static_cast<__int128>(first) - 2;
    unsigned __int128 tested = 0, canonical = 0;
    uint64_t checksum = 0;
    double seconds = 0.0;
    std::string divisors, witnesses;
    size_t used = 0;
    const Row* previous = nullptr;
    for (size_t at = i; at < j; ++at) {
      const Row& row = rows[at];
      const RecordLine& r = row.r;
      const std::string& chunk = chunks[row.chunk];
      const std::string from = std::to_string(r.kRecordStart);
      if (previous != nullptr && previous->r.kRecordStart == r.kRecordStart && previous->r.kEnd == r.kEnd) {
        if (!SameFigures(previous->r, r)) {
          problem(chunks[previous->chunk] + " and " + chunk + ": the records of n=" + ns + ", k " + from + ".." +
                  std::to_string(r.kEnd) + " disagree");
        }
        continue;
      }
      previous = &row;
      if (r.filterPrimes != filterPrimes) {
        problem(chunk + ": the record of n=" + ns + " was made with FilterPrimes=" + std::to_string(r.filterPrimes) +
                ", not " + std::to_string(filterPrimes));
      }
      const __int128 start = static_cast<__int128>(r.kRecordStart);
      if (r.kRecordStart != r.kStart) {
        problem(chunk + ": the record of n=" + ns + " covers k from " + from +
                " only: that pass went on from a checkpoint without usable figures of k " + std::to_string(r.kStart) +
                ".." + Decimal(start - 2) +
                " (written by hand, by another version, or damaged), so nothing shows those k were searched; redo the chunk");
      }
      if (start > covered + 2) {
        problem("n=" + ns + ": no record of k " + Decimal(covered + 2) + ".." + Decimal(start - 2));
      } else if (start <= covered) {
        problem(chunk + ": the record of n=" + ns + ", k " + from + ".." + std::to_string(r.kEnd) +
                " overlaps the one before it (up to " + Decimal(covered) + ")");
      }
      covered = std::max(covered, static_cast<__int128>(r.kEnd & ~uint64_t{1}));
      ++used;
      tested += r.tested;
      canonical += r.canonical;
      checksum += r.checksum;
      seconds += r.processorSeconds;
      for (auto [list, part] : {std::pair{&divisors, &r.divisors}, std::pair{&witnesses, &r.witnesses}}) {
        if (part->empty()) continue;
        if (!list->empty()) *list += ',';
        *list += *part;
      }
    }
    if (covered < last) problem("n=" + ns + ": no record of k " + Decimal(covered + 2) + ".." + std::to_string(farmEnd));
    line = Format("{\"n\":%d,\"kStart\":%" PRIu64 ",\"kEnd\":%" PRIu64 ",\"FilterPrimes\":%" PRId64 ",\"chunks\":%zu,",
                  n, first, farmEnd, filterPrimes, used);
    line += "\"tested\":" + Decimal(tested) + ",\"canonical\":" + Decimal(canonical) +
            Format(",\"checksum\":\"%016" PRIx64 "\",", checksum) + "\"divisors\":[" + divisors + "],\"witnesses\":[" +
            witnesses + "]" + Format(",\"processorSeconds\":%.3f,\"complete\":%s}\n", seconds, complete ? "true" : "false");
    std::fputs(line.c_str(), out);
    ++exponents;
    i = j;
  }
  if (nTo - nFrom <= 100000) {
    std::string listed;
    size_t missing = 0;
    for (int64_t m = nFrom; m <= nTo; ++m) {
      if (seen.count(m) == 0 && ++missing <= 10) listed += " " + std::to_string(m);
    }
    if (missing > 0) {
      ++problems;
      std::fprintf(stderr, "vantrel-farm: no record at all of %s:%s%s\n", Counted(missing, "exponent").c_str(),
                   listed.c_str(), missing > 10 ? " ..." : "");
    }
  }
  if (bad) ++problems;
  if (std::fclose(out) != 0 || std::rename(temporary.c_str(), (farm + "/results.jsonl").c_str()) != 0) {
    return std::fprintf(stderr, "vantrel-farm: cannot write %s/results.jsonl\n", farm.c_str()), problems + 1;
  }
  std::printf("Wrote the combined record of %s to the farm's results.jsonl%s\n", Counted(exponents, "exponent").c_str(),
              problems ? "; it is incomplete." : ".");
  return problems;
}

// merge FARM OUTPUT: every chunk's divisor lines once each, by n then k, into
// OUTPUT; each chunk's lines checked against its records; the combined
// record.  Fails on anything told.
int Merge(const std::string& farm, const std::string& output) {
  const std::vector<std::string> chunks = Chunks(farm);
  struct Factor { uint64_t n, k; std::string line; };
  std::vector<Factor> factors;
  size_t finished = 0;
  for (const std::string& chunk : chunks) {
    const std::string dir = farm + "/" + chunk;
    if (Exists(dir + "/done")) ++finished;
    size_t bad = 0;
    // A torn last line (a crash while it was written) is left out and told.
    for (std::string& line : ReadLines(dir + "/factors.txt")) {
      uint64_t k = 0, n = 0;
      if (FactorLine(line, k, n)) factors.push_back({n, k, std::move(line)});
      else if (!line.empty()) ++bad;
    }
    if (bad > 0) {
      std::fprintf(stderr, "vantrel-farm: %s/factors.txt: left out %s that %s\n", chunk.c_str(),
                   Counted(bad, "line").c_str(), bad == 1 ? "is no divisor line" : "are no divisor lines");
    }
  }
  // A divisor line can be removed or made up by hand or by a fault: each
  // chunk's lines must agree with its records.
  std::string disagreeing;
  for (const std::string& chunk : chunks) {
    if (!CheckChunkFactors(farm, chunk)) disagreeing += " " + chunk;
  }
  std::stable_sort(factors.begin(), factors.end(),
                   [](const Factor& a, const Factor& b) { return a.n != b.n ? a.n < b.n : a.k < b.k; });
  const std::string temporary = output + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) return std::fprintf(stderr, "vantrel-farm: cannot write %s\n", temporary.c_str()), 1;
  size_t written = 0;
  for (size_t i = 0; i < factors.size(); ++i) {
    if (i > 0 && factors[i].n == factors[i - 1].n && factors[i].k == factors[i - 1].k) continue;
    std::fputs(factors[i].line.c_str(), out);
    std::fputc('\n', out);
    ++written;
  }
  if (std::fclose(out) != 0 || std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::remove(temporary.c_str());
    return std::fprintf(stderr, "vantrel-farm: cannot write %s\n", output.c_str()), 1;
  }
  std::printf("Merged %s of %s into %s.\n", Counted(written, "divisor line").c_str(), Counted(chunks.size(), "chunk").c_str(),
              output.c_str());
  if (finished < chunks.size()) {
    std::fprintf(stderr, "vantrel-farm: only %zu of %s %s done; the merge is not the whole range yet\n", finished,
                 Counted(chunks.size(), "chunk").c_str(), finished == 1 ? "is" : "are");
  }
  int problems = MergeRecords(farm, chunks);
  if (!disagreeing.empty()) {
    std::fprintf(stderr,
                 "vantrel-farm: the divisor lines of%s disagree with their records; redo those chunks (remove done, "
                 "factors.txt and results.jsonl, run again)\n",
                 disagreeing.c_str());
  }
  return problems > 0 || !disagreeing.empty() ? 1 : 0;
}

// ---- verify -------------------------------------------------------------------

// finished FARM: "chunk seconds" for each chunk that is done with a search
// record, the processor seconds of the first record of each n summed.
int Finished(const std::string& farm) {
  for (const std::string& chunk : Chunks(farm)) {
    const std::string dir = farm + "/" + chunk;
    if (!Exists(dir + "/done")) continue;
    const Records records = LoadRecords(dir + "/results.jsonl");
    if (!records.exists) continue;
    double seconds = 0.0;
    for (const auto& [n, r] : FirstRecords(records)) seconds += r->processorSeconds;
    std::printf("%s %.3f\n", chunk.c_str(), seconds);
  }
  return 0;
}

// The fields of a record a second run must reproduce, as one text:
// "n from kEnd FilterPrimes canonical checksum divisors witnesses", "-" for
// an empty list.
std::string FiguresRow(const RecordLine& r) {
  return Format("%d %" PRIu64 " %" PRIu64 " %d %" PRIu64 " %016" PRIx64 " ", r.n, r.kRecordStart, r.kEnd,
                r.filterPrimes, r.canonical, r.checksum) +
         (r.divisors.empty() ? "-" : r.divisors) + " " + (r.witnesses.empty() ? "-" : r.witnesses);
}

// figures RECORD: one row per n of a record, the first of repeats, by n.
int Figures(const std::string& path) {
  const Records records = LoadRecords(path);
  for (const auto& [n, r] : FirstRecords(records)) std::printf("%s\n", FiguresRow(*r).c_str());
  return 0;
}

// parts CHUNK: "n from" for each n whose record covers the chunk's pass only
// from a later k (resumed from an old checkpoint): verify reruns those from
// there.
int Parts(const std::string& dir) {
  RangeKeys range;
  ReadKeys(dir + "/range.ini", range);
  const uint64_t ks = Even(range.state.kStart);
  const Records records = LoadRecords(dir + "/results.jsonl");
  for (const auto& [n, r] : FirstRecords(records)) {
    if (r->kRecordStart != ks) std::printf("%d %" PRIu64 "\n", n, r->kRecordStart);
  }
  return 0;
}

// The distinct divisor lines of a factors.txt of the n in whole, in byte
// order.
std::vector<std::string> WholePassLines(const std::string& path, const std::set<int64_t>& whole) {
  std::set<std::string> lines;
  for (std::string& line : ReadLines(path)) {
    uint64_t k = 0, n = 0;
    if (FactorLine(line, k, n) && whole.count(static_cast<int64_t>(n)) != 0) lines.insert(std::move(line));
  }
  return {lines.begin(), lines.end()};
}

// compare CHUNK RERUN [PART...]: a chunk's records and divisor lines against
// those of vantrel-basic's run over its range in the folder RERUN, each PART
// a rerun of one n from its record's kRecordStart whose record stands for
// that n.  The divisor lines are compared for the passes recorded from
// their first k.  A line for each difference, else one that all match;
// fails on any difference.
int Compare(const std::string& chunkDir, const std::string& rerun, const std::vector<std::string>& parts) {
  std::string chunk = chunkDir;
  while (chunk.size() > 1 && chunk.back() == '/') chunk.pop_back();
  chunk = chunk.substr(chunk.rfind('/') == std::string::npos ? 0 : chunk.rfind('/') + 1);
  RangeKeys range;
  ReadKeys(chunkDir + "/range.ini", range);
  const uint64_t ks = Even(range.state.kStart);
  std::map<int32_t, std::string> mine, theirs;
  std::set<int64_t> whole;
  const Records own = LoadRecords(chunkDir + "/results.jsonl");
  for (const auto& [n, r] : FirstRecords(own)) {
    mine[n] = FiguresRow(*r);
    if (r->kRecordStart == ks) whole.insert(n);
  }
  std::vector<Records> reruns;
  reruns.push_back(LoadRecords(rerun + "/results.jsonl"));
  for (const std::string& part : parts) reruns.push_back(LoadRecords(part + "/results.jsonl"));
  for (const Records& records : reruns) {
    for (const auto& [n, r] : FirstRecords(records)) theirs[n] = FiguresRow(*r);
  }
  // Each line one process over the range writes, no more.
  const std::vector<std::string> lines = WholePassLines(chunkDir + "/factors.txt", whole);
  const std::vector<std::string> rerunLines = WholePassLines(rerun + "/factors.txt", whole);
  std::vector<std::string> extra, lacking;
  std::set_difference(lines.begin(), lines.end(), rerunLines.begin(), rerunLines.end(), std::back_inserter(extra));
  std::set_difference(rerunLines.begin(), rerunLines.end(), lines.begin(), lines.end(), std::back_inserter(lacking));
  for (const std::string& line : extra) {
    std::printf("%s: MISMATCH: the chunk's factors.txt has [%s], which vantrel-basic does not find\n", chunk.c_str(),
                line.c_str());
  }
  for (const std::string& line : lacking) {
    std::printf("%s: MISMATCH: vantrel-basic finds [%s], which the chunk's factors.txt lacks\n", chunk.c_str(),
                line.c_str());
  }
  bool bad = false;
  for (const auto& [n, row] : theirs) {
    if (mine.count(n) == 0) std::printf("%s: n=%d: the chunk has no record\n", chunk.c_str(), n), bad = true;
  }
  for (const auto& [n, row] : mine) {
    auto other = theirs.find(n);
    if (other == theirs.end()) {
      std::printf("%s: n=%d: vantrel-basic wrote no record\n", chunk.c_str(), n);
      bad = true;
    } else if (row != other->second) {
      std::vector<std::string> a = Words(row), b = Words(other->second);
      std::printf("%s: n=%d: MISMATCH: the chunk has %s canonical, checksum %s; vantrel-basic has %s, checksum %s\n",
                  chunk.c_str(), n, a[4].c_str(), a[5].c_str(), b[4].c_str(), b[5].c_str());
      bad = true;
    }
  }
  const bool linesDiffer = !extra.empty() || !lacking.empty();
  if (!bad && !linesDiffer) {
    std::printf("%s: %s, and the divisor lines\n", chunk.c_str(),
                mine.size() == 1 ? "1 record matches" : (std::to_string(mine.size()) + " records match").c_str());
  }
  return bad || linesDiffer ? 1 : 0;
}

// ---- status -------------------------------------------------------------------


// A file's mtime in seconds with its fraction, or -1 when it is not there.
double ModifiedAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string FirstLine(const std::string& path) {
  std::vector<std::string> lines = ReadLines(path);
  return lines.empty() ? "" : lines.front();
}

uint64_t Number(const std::string& text) {
  uint64_t v = 0;
  return WholeNumber(text, v) ? v : 0;
}

std::string Divisors(size_t count) { return count == 1 ? "1 divisor" : std::to_string(count) + " divisors"; }

std::string Rate(double r) {
  if (r < 1e3) return Format("%.0f k/s", r);
  if (r < 1e6) return Format("%.3g thousand k/s", r / 1e3);
  if (r < 1e9) return Format("%.3g million k/s", r / 1e6);
  return Format("%.3g billion k/s", r / 1e9);
}

std::string Duration(double seconds) {
  long long t = static_cast<long long>(seconds + 0.5);
  if (t < 60) return Format("%lld s", t);
  if (t < 3600) return Format("%lld min %lld s", t / 60, t % 60);
  if (t < 86400) return Format("%lld h %lld min", t / 3600, t % 3600 / 60);
  return Format("%lld days %lld h", t / 86400, t % 86400 / 3600);
}

struct Chunk {
  std::string dir, name;
  uint64_t ks = 0, ke = 0;
  int64_t ns = 0, ne = 0;
  double w = 1, nc = 1;
  double Share(int64_t n, uint64_t k) const {
    double part = (static_cast<double>(n - ns) * w + (static_cast<double>(k) - static_cast<double>(ks))) / (nc * w);
    return part < 0 ? 0 : part > 1 ? 1 : part;
  }
};

// " on N threads" for a chunk on more than one.
std::string OnThreads(uint64_t threads) {
  return threads > 1 ? " on " + std::to_string(threads) + " threads" : std::string();
}

// Where the run in the console log stands, and where its last attempt began.
void LogPosition(const Chunk& c, const std::string& path, int64_t& n, uint64_t& k, int64_t& startN,
                 uint64_t& startK, uint64_t& threads) {
  threads = 1;
  n = startN = c.ns;
  k = startK = c.ks;
  for (const std::string& line : ReadLines(path)) {
    size_t from = 0;
    while (from <= line.size()) {
      size_t to = line.find('\r', from);
      if (to == std::string::npos) to = line.size();
      std::string part = line.substr(from, to - from);
      from = to + 1;
      std::vector<std::string> f = Words(part);
      auto field = [&](size_t i) { return i <= f.size() ? f[i - 1] : std::string(); };
      if (part.rfind("--- vantrel-farm: ", 0) == 0) {
        // The task's own line: "... started on N threads at ...".
        size_t on = part.find(" started on ");
        std::vector<std::string> after = on == std::string::npos ? std::vector<std::string>() : Words(part.substr(on + 12));
        threads = after.empty() || part.find(" threads at ", on) == std::string::npos ? 1 : Number(after.front());
        if (threads == 0) threads = 1;
      } else if (part.rfind("Processing range of k", 0) == 0 || part.rfind("Restarting range of k", 0) == 0) {
        n = c.ns, k = c.ks;
        if (f[0] == "Restarting") k = Number(field(10)), n = static_cast<int64_t>(Number(field(20)));
        startN = n, startK = k;
      } else if (part.rfind("Testing for n = ", 0) == 0) {
        int64_t pass = static_cast<int64_t>(Number(field(5)));
        if (pass != n) n = pass, k = c.ks;
      } else if (part.rfind("Overall rate for n=", 0) == 0) {
        std::string word = field(4);  // "n=7:"
        int64_t pass = static_cast<int64_t>(Number(word.substr(2, word.size() > 3 ? word.size() - 3 : 0)));
        if (pass < c.ne) n = pass + 1, k = c.ks;
        else n = c.ne, k = c.ke;
      } else if (part.rfind("Tested to ", 0) == 0) {
        k = Number(field(3));
        if (k > c.ke) k = c.ke;
      }
      if (to == line.size()) break;
    }
  }
}

// status FARM HOST NOW LIMIT SLURM: one line per chunk and a total, as
// vantrel-farm status prints them; NOW is the file system's time, LIMIT the
// age of a stale heartbeat, SLURM a file of "chunk job_task STATE detail".
int Status(const std::string& farm, const std::string& host, double now, double limit, const std::string& slurmFile) {
  std::map<std::string, std::vector<std::string>> slurm;
  for (const std::string& line : ReadLines(slurmFile)) {
    std::vector<std::string> f = Words(line);
    if (f.size() >= 3) slurm[f[0]] = {f[1], f[2], f.size() >= 4 ? f[3] : "-"};
  }
  std::map<std::string, int> count;
  std::vector<std::pair<std::string, int>> slurmCount;
  auto countSlurm = [&](const std::string& what) {
    for (auto& entry : slurmCount) {
      if (entry.first == what) return void(++entry.second);
    }
    slurmCount.push_back({what, 1});
  };
  // A chunk of a block of n (split --exponents-per-chunk) names its n too.
  RangeKeys whole;
  ReadKeys(farm + "/farm.ini", whole);
  const int32_t farmFrom = whole.state.nStart, farmTo = whole.state.nEnd;
  int stale = 0;
  size_t chunks = 0, allFound = 0;
  double weight = 0, doneWeight = 0, farmRate = 0, leftRate = 0;
  std::string out;
  for (const std::string& name : Chunks(farm)) {
    Chunk c;
    c.name = name;
    c.dir = farm + "/" + name;
    // A link, FIFO or folder in place of a file is not read (a FIFO would
    // block): the next task sets it aside.
    std::set<std::string> odd;
    std::string oddText;
    for (const char* file : {"range.ini", "zemrak.ini", "output.log", "factors.txt", "done", "failed",
                             "interrupted", "running", "progress.ini"}) {
      struct stat st;
      if (::lstat((c.dir + "/" + file).c_str(), &st) != 0) continue;
      bool folder = std::strcmp(file, "running") == 0;
      if (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) continue;
      odd.insert(file);
      oddText += std::string(", ") + file + " is no regular file";
    }
    if (odd.count("range.ini") != 0) continue;
    auto at = [&](const char* file) { return odd.count(file) != 0 ? -1.0 : ModifiedAt(c.dir + "/" + file); };
    auto lines = [&](const char* file) {
      return odd.count(file) != 0 ? std::vector<std::string>() : ReadLines(c.dir + "/" + file);
    };
    RangeKeys range;
    ReadKeys(c.dir + "/range.ini", range);
    c.ks = range.state.kStart, c.ke = range.state.kEnd, c.ns = range.state.nStart, c.ne = range.state.nEnd;
    c.w = static_cast<double>(c.ke) - static_cast<double>(c.ks) + 1;
    if (c.w < 1) c.w = 1;
    c.nc = static_cast<double>(c.ne - c.ns + 1);
    if (c.nc < 1) c.nc = 1;
    std::set<std::string> seen;
    for (const std::string& line : lines("factors.txt")) {
      if (line.rfind("Found factor", 0) == 0) seen.insert(line);
    }
    size_t found = seen.size();

    std::string state = "new", lockText, text;
    double part = 0;
    std::vector<std::string> o;
    double running = at("running");
    if (at("done") >= 0) {
      state = "done";
    } else if (running >= 0) {
      o = Words(FirstLine(c.dir + "/running/owner"));
      state = "running";
      // The lock folder changes with every heartbeat: its mtime is the last.
      if (o.size() < 2) {
        if (now - running > limit) state = "stale", lockText = "stale lock, never completed";
      } else if (now - running > limit) {
        state = "stale";
        lockText = "stale lock of " + o[0] + " pid " + o[1] + ", heartbeat " + Duration(now - running) + " ago";
      } else if (o[0] == host) {
        std::string stat = FirstLine("/proc/" + o[1] + "/stat");
        size_t close = stat.rfind(") ");
        stat = close == std::string::npos ? "" : stat.substr(close + 2);
        if (stat.empty() || stat[0] == 'Z') state = "stale", lockText = "stale lock of " + o[0] + " pid " + o[1] + ", which is gone";
      }
    }
    if (state == "new" && at("failed") >= 0) state = "failed";

    std::map<std::string, std::string> pr;
    bool progress = false;
    if (state == "running") {
      for (const std::string& line : lines("progress.ini")) {
        size_t at = line.find('=');
        if (at != std::string::npos) pr[line.substr(0, at)] = line.substr(at + 1);
      }
      uint64_t digits = 0;
      progress = pr["phase"] == "running" && WholeNumber(pr["n"], digits) && WholeNumber(pr["k"], digits);
    }
    double logTime = at("output.log");
    if (progress) {
      part = std::atof(pr["done"].c_str());
      if (part < 0) part = 0;
      if (part > 1) part = 1;
      uint64_t threads = Number(pr["threads"]);
      text = Format("running at n=%s k=%s (%.1f%% done)%s, ", pr["n"].c_str(), pr["k"].c_str(), 100 * part,
                    OnThreads(threads).c_str()) +
             Divisors(found) + " so far";
      double rate = std::atof(pr["rate"].c_str()), left = std::atof(pr["left"].c_str());
      if (rate > 0 && left > 0) {
        text += ", " + Rate(rate) + ", " + Duration(left) + " left";
        farmRate += rate;
        leftRate += (1 - part) * c.nc * c.w / left;
      }
      double age = now - at("progress.ini");
      if (age > 60) text += " (as of " + Duration(age) + " ago)";
    } else if (state == "running") {
      int64_t n = c.ns, startN = c.ns;
      uint64_t k = c.ks, startK = c.ks;
      uint64_t threads = 1;
      if (logTime >= 0) LogPosition(c, c.dir + "/output.log", n, k, startN, startK, threads);
      part = c.Share(n, k);
      text = Format("running at n=%lld k=%" PRIu64 " (%.1f%% done)%s, ", static_cast<long long>(n), k, 100 * part,
                    OnThreads(threads).c_str()) +
             Divisors(found) + " so far";
      // A program that keeps no progress file: the rate of this attempt, as
      // of its latest output.
      double started = o.size() >= 4 ? static_cast<double>(Number(o[3])) : 0;
      if (o.size() >= 4 && logTime > started) {
        double r = (part - c.Share(startN, startK)) * c.nc * c.w / (logTime - started);
        if (r > 0) {
          text += ", " + Rate(r) + ", " + Duration((1 - part) * c.nc * c.w / r) + " left";
          farmRate += r;
          leftRate += r;
        }
      }
    } else if (state == "done") {
      part = 1;
      text = "done, " + Divisors(found);
    } else if (state == "failed") {
      text = "failed (" + FirstLine(c.dir + "/failed") + "), see " + name + "/output.log";
    } else {
      RangeKeys zemrak;
      if (odd.count("zemrak.ini") == 0) ReadKeys(c.dir + "/zemrak.ini", zemrak);
      uint64_t kc = zemrak.state.kCurrent;
      int64_t nk = zemrak.state.nCurrent;
      if (kc != 0 && nk != 0) {
        part = c.Share(nk, kc);
        text = Format("resumes at n=%lld k=%" PRIu64 " (%.1f%% done), ", static_cast<long long>(nk), kc, 100 * part) +
               Divisors(found) + " so far";
        if (state != "stale") state = "interrupted", text = "interrupted, " + text;
      } else if (state == "stale") {
        text = "starts again";
      } else if (at("interrupted") >= 0 || logTime >= 0) {
        state = "restart";
        text = "interrupted before its first checkpoint, starts again";
      } else {
        text = "not started";
      }
      if (state == "stale") text = lockText + "; " + text;
    }
    if (!oddText.empty()) text += oddText + " (the next run sets it aside)";
    // What Slurm says of a chunk that runs nowhere.
    auto q = slurm.find(name);
    if (state != "done" && state != "running" && q != slurm.end()) {
      const std::vector<std::string>& s = q->second;
      if (s[1] == "PENDING") {
        text = "queued in Slurm as job " + s[0] + " (" + s[2] + ")" + (state == "new" ? "" : "; " + text);
        countSlurm("queued");
        state = "queued";
      } else if (s[1] == "RUNNING" || s[1] == "CONFIGURING") {
        text = "starting in Slurm as job " + s[0] + "; " + text;
        countSlurm("starting");
      } else if (s[1] != "COMPLETED") {
        std::string what = s[1];
        for (char& ch : what) ch = ch == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        text = what + " by Slurm (job " + s[0] + ", exit code " + s[2] + "); " + text;
        countSlurm(what);
      }
    }
    std::string exponents;
    if (c.ns != farmFrom || c.ne != farmTo) {
      exponents = c.ns == c.ne ? Format("n %" PRId64 ", ", c.ns) : Format("n %" PRId64 "..%" PRId64 ", ", c.ns, c.ne);
    }
    out += Format("%-12s %sk %" PRIu64 "..%" PRIu64 "  ", name.c_str(), exponents.c_str(), c.ks, c.ke) + text + "\n";
    ++count[state == "restart" || state == "stale" ? "interrupted" : state];
    if (state == "stale") ++stale;
    weight += c.w * c.nc;
    doneWeight += c.w * c.nc * part;
    allFound += found;
    ++chunks;
  }
  out += Format("total: %zu chunk%s, %d done, %d running, %d interrupted%s, %d failed, %d not started; %.1f%% of the range done, ",
                chunks, chunks == 1 ? "" : "s", count["done"], count["running"], count["interrupted"],
                stale ? Format(" (%d with a stale lock)", stale).c_str() : "", count["failed"],
                count["new"] + count["queued"], weight > 0 ? 100 * doneWeight / weight : 0.0) +
         Divisors(allFound);
  if (farmRate > 0 && leftRate > 0) out += "; " + Rate(farmRate) + ", " + Duration((weight - doneWeight) / leftRate) + " left";
  out += "\n";
  if (!slurmCount.empty()) {
    std::string line;
    for (const auto& [what, n] : slurmCount) line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    out += "slurm: " + line + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "Usage: vantrel-farm-data check-range start|final RANGE ZEMRAK\n"
               "       vantrel-farm-data merge FARM OUTPUT\n"
               "       vantrel-farm-data finished FARM\n"
               "       vantrel-farm-data figures RECORD\n"
               "       vantrel-farm-data parts CHUNK\n"
               "       vantrel-farm-data compare CHUNK RERUN [PART...]\n"
               "       vantrel-farm-data status FARM HOST NOW LIMIT SLURM-STATES\n"
               "(run by vantrel-farm)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "check-range") == 0 &&
      (std::strcmp(argv[2], "start") == 0 || std::strcmp(argv[2], "final") == 0)) {
    return CheckRange(argv[2], argv[3], argv[4]);
  }
  // Its lines keep their order among the messages on stderr.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && std::strcmp(argv[1], "merge") == 0) return Merge(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "finished") == 0) return Finished(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "figures") == 0) return Figures(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "parts") == 0) return Parts(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "compare") == 0) {
    return Compare(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  }
  if (argc == 7 && std::strcmp(argv[1], "status") == 0) {
    return Status(argv[2], argv[3], std::atof(argv[4]), std::atof(argv[5]), argv[6]);
  }
  return Usage();
}
