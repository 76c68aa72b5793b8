// vantrel-farm-data: the data work of vantrel-farm, with the programs' own
// range-file reader and record reader: a chunk's range checked, the merge of
// a farm's divisor lines and search records, and a record's figures for
// verify.  vantrel-farm drives it; it is no command for users.
//
//   vantrel-farm-data check-range start|final RANGE ZEMRAK
//   vantrel-farm-data merge FARM OUTPUT
//   vantrel-farm-data figures RECORD
#include "range_file.h"
#include "record_line.h"
#include "search_state.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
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

std::vector<std::string> ReadLines(const std::string& path, bool* exists = nullptr) {
  std::vector<std::string> lines;
  FILE* file = std::fopen(path.c_str(), "r");
  if (exists != nullptr) *exists = file != nullptr;
  if (file == nullptr) return lines;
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

// "Found factor K*(2^N-1)+1 of 2^2^N-1" with both N the same.
bool FactorLine(const std::string& line, uint64_t& k, uint64_t& n) {
  const char* p = line.c_str();
  auto digits = [&](uint64_t& v) {
    const char* start = p;
    v = 0;
    while (*p >= '0' && *p <= '9') {
      if (p - start >= 19) return false;
      v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    }
    return p > start;
  };
  auto word = [&](const char* w) {
    size_t length = std::strlen(w);
    if (std::strncmp(p, w, length) != 0) return false;
    p += length;
    return true;
  };
  uint64_t again = 0;
  return word("Found factor ") && digits(k) && word("*(2^") && digits(n) && word("-1)+1 of 2^2^") && digits(again) &&
         word("-1") && *p == '\0' && again == n;
}

std::string Decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10))), v /= 10;
  return out;
}

int Merge(const std::string& farm, const std::string& output) {
  RangeKeys whole;
  ReadKeys(farm + "/farm.ini", whole);
  const SearchState& f = whole.state;
  uint64_t farmStart = f.kStart, farmEnd = f.kEnd;
  int64_t nFrom = f.nStart, nTo = f.nEnd;
  uint64_t filterPrimes = f.FilterPrimes ? f.FilterPrimes : kDefaultFilter;
  std::vector<std::string> chunks = Chunks(farm);

  // Divisor lines: once each, by n then k.
  struct Factor { uint64_t n, k; std::string line; };
  std::vector<Factor> factors;
  size_t finished = 0;
  for (const std::string& chunk : chunks) {
    std::string dir = farm + "/" + chunk;
    if (Exists(dir + "/done")) ++finished;
    bool exists = false;
    std::vector<std::string> lines = ReadLines(dir + "/factors.txt", &exists);
    size_t bad = 0;
    for (const std::string& line : lines) {
      uint64_t k = 0, n = 0;
      if (FactorLine(line, k, n)) factors.push_back({n, k, line});
      else if (!line.empty()) ++bad;
    }
    if (bad > 0) std::fprintf(stderr, "vantrel-farm: %s/factors.txt: left out %zu lines that are no divisor lines\n", chunk.c_str(), bad);
  }
  std::stable_sort(factors.begin(), factors.end(),
                   [](const Factor& a, const Factor& b) { return a.n != b.n ? a.n < b.n : a.k < b.k; });
  std::string temporary = output + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) return std::fprintf(stderr, "vantrel-farm: cannot write %s\n", temporary.c_str()), 1;
  size_t written = 0;
  for (size_t i = 0; i < factors.size(); ++i) {
    if (i > 0 && factors[i].n == factors[i - 1].n && factors[i].k == factors[i - 1].k) continue;
    std::fprintf(out, "%s\n", factors[i].line.c_str());
    ++written;
  }
  if (std::fclose(out) != 0 || std::rename(temporary.c_str(), output.c_str()) != 0) {
    return std::fprintf(stderr, "vantrel-farm: cannot write %s\n", output.c_str()), 1;
  }
  std::printf("Merged %zu divisor lines of %zu chunks into %s.\n", written, chunks.size(), output.c_str());
  if (finished < chunks.size()) {
    std::fprintf(stderr, "vantrel-farm: only %zu of %zu chunks are done; the merge is not the whole range yet\n",
                 finished, chunks.size());
  }

  // The search record: per n, the chunks' records in order of k, each k
  // once, no gap and no overlap.
  struct Row { RecordLine r; size_t chunk; };
  std::vector<Row> rows;
  int problems = 0;
  for (size_t c = 0; c < chunks.size(); ++c) {
    bool exists = false;
    std::vector<std::string> lines = ReadLines(farm + "/" + chunks[c] + "/results.jsonl", &exists);
    size_t bad = 0;
    for (const std::string& line : lines) {
      Row row{RecordLine{}, c};
      if (ParseRecordLine(line, row.r)) rows.push_back(std::move(row));
      else ++bad;
    }
    if (bad > 0) {
      std::fprintf(stderr, "vantrel-farm: %s/results.jsonl: left out %zu lines that are no whole record\n", chunks[c].c_str(), bad);
      ++problems;
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.r.n != b.r.n) return a.r.n < b.r.n;
    if (a.r.kRecordStart != b.r.kRecordStart) return a.r.kRecordStart < b.r.kRecordStart;
    return a.r.kEnd < b.r.kEnd;
  });
  std::string recordTemporary = farm + "/results.jsonl.tmp";
  FILE* record = std::fopen(recordTemporary.c_str(), "w");
  if (record == nullptr) return std::fprintf(stderr, "vantrel-farm: cannot write %s\n", recordTemporary.c_str()), 1;
  uint64_t first = Even(farmStart);
  uint64_t last = farmEnd & ~uint64_t{1};
  std::set<int64_t> seen;
  size_t exponents = 0;
  auto problem = [&](bool& complete, const std::string& text) {
    std::fprintf(stderr, "vantrel-farm: %s\n", text.c_str());
    complete = false;
    ++problems;
  };
  for (size_t i = 0; i < rows.size();) {
    int32_t n = rows[i].r.n;
    size_t j = i;
    while (j < rows.size() && rows[j].r.n == n) ++j;
    if (n < nFrom || n > nTo) {
      bool ignored = true;
      for (size_t at = i; at < j; ++at) {
        problem(ignored, chunks[rows[at].chunk] + ": a record of n=" + std::to_string(n) + ", outside the farm");
      }
      i = j;
      continue;
    }
    seen.insert(n);
    bool complete = true;
    // covered: the last even k with a record; first - 2 before any (first is
    // an even kStart, at least 2).
    unsigned __int128 covered = static_cast<unsigned __int128>(first) - 2;
    unsigned __int128 tested = 0, canonical = 0;
    uint64_t checksum = 0;
    double seconds = 0.0;
    std::string divisors;
    size_t used = 0;
    const Row* previous = nullptr;
    std::string ns = std::to_string(n);
    for (size_t at = i; at < j; ++at) {
      const Row& row = rows[at];
      const RecordLine& r = row.r;
      const std::string& chunk = chunks[row.chunk];
      if (previous != nullptr && previous->r.kRecordStart == r.kRecordStart && previous->r.kEnd == r.kEnd) {
        const RecordLine& p = previous->r;
        if (p.filterPrimes != r.filterPrimes || p.canonical != r.canonical || p.checksum != r.checksum ||
            p.divisors != r.divisors) {
          problem(complete, chunks[previous->chunk] + " and " + chunk + ": the records of n=" + ns + ", k " +
                                std::to_string(r.kRecordStart) + ".." + std::to_string(r.kEnd) + " disagree");
        }
        continue;
      }
      previous = &row;
      if (static_cast<uint64_t>(r.filterPrimes) != filterPrimes) {
        problem(complete, chunk + ": the record of n=" + ns + " was made with FilterPrimes=" +
                              std::to_string(r.filterPrimes) + ", not " + std::to_string(filterPrimes));
      }
      if (r.kRecordStart != r.kStart) {
        problem(complete, chunk + ": the record of n=" + ns + " covers k from " + std::to_string(r.kRecordStart) +
                              " only: it went on from a checkpoint of an older version");
      }
      unsigned __int128 from = r.kRecordStart;
      unsigned __int128 next = covered + 2;
      if (from > next) {
        problem(complete, "n=" + ns + ": no record of k " + Decimal(next) + ".." + Decimal(from - 2));
      } else if (from < next) {
        problem(complete, chunk + ": the record of n=" + ns + ", k " + Decimal(from) + ".." + std::to_string(r.kEnd) +
                              " overlaps the one before it (up to " + Decimal(covered) + ")");
      }
      unsigned __int128 end = r.kEnd & ~uint64_t{1};
      if (end > covered) covered = end;
      ++used;
      tested += r.tested;
      canonical += r.canonical;
      checksum += r.checksum;
      seconds += r.processorSeconds;
      if (!r.divisors.empty()) {
        if (!divisors.empty()) divisors += ',';
        divisors += r.divisors;
      }
    }
    if (covered < last) {
      problem(complete, "n=" + ns + ": no record of k " + Decimal(covered + 2) + ".." +
                            std::to_string(farmEnd));
    }
    std::fprintf(record,
                 "{\"n\":%d,\"kStart\":%" PRIu64 ",\"kEnd\":%" PRIu64 ",\"FilterPrimes\":%" PRIu64
                 ",\"chunks\":%zu,\"tested\":%s,\"canonical\":%s,\"checksum\":\"%016" PRIx64
                 "\",\"divisors\":[%s],\"processorSeconds\":%.3f,\"complete\":%s}\n",
                 n, first, farmEnd, filterPrimes, used, Decimal(tested).c_str(), Decimal(canonical).c_str(), checksum,
                 divisors.c_str(), seconds, complete ? "true" : "false");
    ++exponents;
    i = j;
  }
  if (nTo - nFrom <= 100000) {
    std::string listed;
    int missing = 0;
    for (int64_t m = nFrom; m <= nTo; ++m) {
      if (seen.count(m) != 0) continue;
      if (++missing <= 10) listed += " " + std::to_string(m);
    }
    if (missing > 0) {
      ++problems;
      std::fprintf(stderr, "vantrel-farm: no record at all of %d exponents:%s%s\n", missing, listed.c_str(),
                   missing > 10 ? " ..." : "");
    }
  }
  if (std::fclose(record) != 0 || std::rename(recordTemporary.c_str(), (farm + "/results.jsonl").c_str()) != 0) {
    return std::fprintf(stderr, "vantrel-farm: cannot write %s/results.jsonl\n", farm.c_str()), 1;
  }
  std::printf("Wrote the combined record of %zu exponents to the farm's results.jsonl%s\n", exponents,
              problems ? "; it is incomplete." : ".");
  return problems ? 1 : 0;
}

// One row per n of a chunk's record, the first of repeats: "n from kEnd
// FilterPrimes canonical checksum divisors processorSeconds", the figures a
// second run must reproduce and the time it took; "-" for no divisors.
int Figures(const std::string& path) {
  std::map<int32_t, RecordLine> first;
  for (const std::string& line : ReadLines(path)) {
    RecordLine r;
    if (ParseRecordLine(line, r) && first.count(r.n) == 0) first.emplace(r.n, r);
  }
  for (const auto& [n, r] : first) {
    std::string ks;
    for (uint64_t k : r.divisorKs) {
      if (!ks.empty()) ks += ',';
      ks += std::to_string(k);
    }
    std::printf("%d %" PRIu64 " %" PRIu64 " %d %" PRIu64 " %016" PRIx64 " %s %.3f\n", n, r.kRecordStart, r.kEnd,
                r.filterPrimes, r.canonical, r.checksum, ks.empty() ? "-" : ks.c_str(), r.processorSeconds);
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "Usage: vantrel-farm-data check-range start|final RANGE ZEMRAK\n"
               "       vantrel-farm-data merge FARM OUTPUT\n"
               "       vantrel-farm-data figures RECORD\n"
               "(run by vantrel-farm)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "check-range") == 0 &&
      (std::strcmp(argv[2], "start") == 0 || std::strcmp(argv[2], "final") == 0)) {
    return CheckRange(argv[2], argv[3], argv[4]);
  }
  if (argc == 4 && std::strcmp(argv[1], "merge") == 0) return Merge(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "figures") == 0) return Figures(argv[2]);
  return Usage();
}
