// SPDX-License-Identifier: GPL-3.0-or-later
// The record line's reader: a small strict scanner for the flat JSON the
// programs write, no general JSON.
#include "record_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Reads one JSON record line in a single forward pass, with no backtracking and no blanks allowed
// between tokens. ParseRecordLine walks the outer object and sends each value to a scanner step,
// to ListObject for the two lists whose text is kept, or to SkipValue for lists and objects it
// does not know. They all advance the same Scanner, which points into the caller's string, so a
// failed step ends the whole parse. A bit mask of the keys seen decides at the end whether the
// record is complete.
struct Scanner {
  const char* at;
  const char* end;

  bool Take(char c) {
    if (at < end && *at == c) return ++at, true;
    return false;
  }
  bool Peek(char c) const { return at < end && *at == c; }
  // A string without escapes (the programs write none).
  bool String(std::string& out) {
    if (!Take('"')) return false;
    const char* start = at;
    while (at < end && *at != '"') {
      // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
      // control characters.
      if (*at == '\\' || static_cast<unsigned char>(*at) < 0x20) return false;
      ++at;
    }
    // The closing quote never came, as in a line cut off inside a string.
    if (at == end) return false;
    out.assign(start, at);
    ++at;
    return true;
  }
  // A number as written: digits, a sign, a point, an exponent.
  bool Number(std::string& out) {
    const char* start = at;
    while (at < end && (std::strchr("0123456789+-.eE", *at) != nullptr)) ++at;
    out.assign(start, at);
    return at > start;
  }
  bool Word(const char* word) {
    size_t length = std::strlen(word);
    // The length is compared first so that memcmp never reads past the end.
    if (static_cast<size_t>(end - at) < length || std::memcmp(at, word, length) != 0) return false;
    at += length;
    return true;
  }
};

bool WholeNumber(const std::string& text, uint64_t& value) {
  // The largest uint64_t, 18446744073709551615, has 20 digits, so anything longer is refused.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // strtoull sets errno on overflow but never clears it; 99999999999999999999 passes the length
  // test and is caught only here.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0) return false;
  value = v;
  return true;
}

bool SmallNumber(const std::string& text, int32_t& value) {
  uint64_t v = 0;
  if (!WholeNumber(text, v) || v > 2147483647u) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// One object of a list of divisors or witnesses: its k into ks, and the
// object's text kept whole in text.
bool ListObject(Scanner& s, std::vector<uint64_t>& ks, std::string& text) {
  const char* start = s.at;
  if (!s.Take('{')) return false;
  bool haveK = false;
  // A comma is required before every member but the first. A trailing comma fails, since String
  // then finds no quote.
  for (bool first = true; !s.Take('}'); first = false) {
    if (!first && !s.Take(',')) return false;
    std::string key, value;
    if (!s.String(key) || !s.Take(':')) return false;
    bool quoted = s.Peek('"');
    if (quoted) {
      if (!s.String(value)) return false;
    } else if (!s.Word("true") && !s.Word("false") && !s.Number(value)) {
      return false;
    }
    if (key == "k") {
      uint64_t k = 0;
      // A quoted k, a second k, or one such as 1.5 rejects the object.
      if (quoted || haveK || !WholeNumber(value, k)) return false;
      ks.push_back(k);
      haveK = true;
    }
  }
  if (!haveK) return false;
  // Objects are joined as in the source list: {"k":8} and then {"k":24} give {"k":8},{"k":24}.
  if (!text.empty()) text += ',';
  text.append(start, s.at);
  return true;
}

// Passes over a value of a key it does not know: a string, a word, a number,
// or an array or object of such, nested up to a few levels.
bool SkipValue(Scanner& s, int depth = 0) {
  std::string text;
  if (s.Peek('"')) return s.String(text);
  if (s.Take('[')) {
    // Bounds the recursion: five nested lists or objects pass, a sixth is refused.
    if (depth > 4) return false;
    for (bool first = true; !s.Take(']'); first = false) {
      if ((!first && !s.Take(',')) || !SkipValue(s, depth + 1)) return false;
    }
    return true;
  }
  if (s.Take('{')) {
    if (depth > 4) return false;
    for (bool first = true; !s.Take('}'); first = false) {
      if (!first && !s.Take(',')) return false;
      if (!s.String(text) || !s.Take(':') || !SkipValue(s, depth + 1)) return false;
    }
    return true;
  }
  return s.Word("true") || s.Word("false") || s.Number(text);
}

}  // namespace

bool ParseRecordLine(const std::string& line, RecordLine& record) {
  // ListObject appends to the vectors and texts, so a reused record must start empty. After a
  // false return it may be partly filled.
  record = RecordLine{};
  Scanner s{line.data(), line.data() + line.size()};
  enum : unsigned { kN = 1, kKStart = 2, kKEnd = 4, kFilter = 8, kFrom = 16, kTested = 32, kCanonical = 64,
                    kChecksum = 128, kDivisors = 256, kSeconds = 512, kAll = 1023 };
  unsigned seen = 0;
  if (!s.Take('{')) return false;
  for (bool first = true; !s.Take('}'); first = false) {
    if (!first && !s.Take(',')) return false;
    std::string key, value;
    if (!s.String(key) || !s.Take(':')) return false;
    if (key == "divisors" || key == "witnesses") {
      bool divisors = key == "divisors";
      // Witnesses are optional and have no bit in the mask; hasWitnesses alone catches a repeated
      // list.
      if ((divisors ? (seen & kDivisors) != 0 : record.hasWitnesses) || !s.Take('[')) return false;
      for (bool one = true; !s.Take(']'); one = false) {
        if (!one && !s.Take(',')) return false;
        if (divisors ? !ListObject(s, record.divisorKs, record.divisors)
                     : !ListObject(s, record.witnessKs, record.witnesses)) {
          return false;
        }
      }
      if (divisors) seen |= kDivisors;
      else record.hasWitnesses = true;
      continue;
    }
    if (s.Peek('[') || s.Peek('{')) {
      // A list or object of a later version, not a figure here.
      if (!SkipValue(s)) return false;
      continue;
    }
    bool text = s.Peek('"');
    // A boolean leaves value empty, which the number checks below then refuse.
    if (text ? !s.String(value) : !(s.Word("true") || s.Word("false") || s.Number(value))) return false;
    bool ok = true;
    unsigned bit = 0;
    if (key == "n") bit = kN, ok = !text && SmallNumber(value, record.n);
    else if (key == "kStart") bit = kKStart, ok = !text && WholeNumber(value, record.kStart);
    else if (key == "kEnd") bit = kKEnd, ok = !text && WholeNumber(value, record.kEnd);
    else if (key == "FilterPrimes") bit = kFilter, ok = !text && SmallNumber(value, record.filterPrimes);
    else if (key == "kRecordStart") bit = kFrom, ok = !text && WholeNumber(value, record.kRecordStart);
    else if (key == "tested") bit = kTested, ok = !text && WholeNumber(value, record.tested);
    else if (key == "canonical") bit = kCanonical, ok = !text && WholeNumber(value, record.canonical);
    else if (key == "checksum") {
      bit = kChecksum;
      // Sixteen hex digits are exactly 64 bits, so the conversion cannot overflow; capitals are
      // refused.
      ok = text && value.size() == 16 && value.find_first_not_of("0123456789abcdef") == std::string::npos;
      if (ok) record.checksum = std::strtoull(value.c_str(), nullptr, 16);
    } else if (key == "processorSeconds") {
      bit = kSeconds;
      char* stop = nullptr;
      record.processorSeconds = text || value.empty() ? 0.0 : std::strtod(value.c_str(), &stop);
      // The whole text must be used up: 1.5-2 passes Number, but strtod stops at the minus sign.
      ok = !text && stop != nullptr && *stop == '\0';
    }
    // Unknown keys have bit 0, so they may repeat; a second value for a known figure fails.
    if (!ok || (seen & bit) != 0) return false;
    seen |= bit;
  }
  // Text after the closing brace fails too, even a newline, so the caller passes the line without
  // it.
  return s.at == s.end && seen == kAll;
}
