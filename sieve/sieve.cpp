// One pass of the candidate sieve.  Only the k that can pass the mod-8 filter
// (k = 0, 2 mod 8) are represented, one bit each, so a window's flags fit in
// the first-level cache; the smallest primes come from a periodic pattern,
// the other small primes step through every window,
// while primes that hit a window at most once per class wait in a ring of
// buckets for the window they hit.  Survivors go to the candidate test in
// increasing order, window by window, exactly as a plain sieve over all even k
// would hand them over.
#include "sieve.h"

#include "candidate_test.h"
#include "console.h"
#include "cpu_levels.h"
#include "progress_file.h"
#include "range_file.h"
#include "search_state.h"
#include "sieve_avx512.h"

#include <cstdint>
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

namespace {

namespace avx512 = vantrel_kernels_sieve_avx512;

bool forcePortableScan = false;

// Whether the presieve copy and the scan run in AVX-512: asked of the
// processor once.
bool UseAvx512Scan() {
  static const bool runs = avx512::LanesBuilt() && (ProbeCpuFeatures() & kSieveAvx512Needs) == kSieveAvx512Needs;
  return runs && !forcePortableScan;
}

// Flag j of a window stands for k = a + 8 * (j / 2) + 2 * (j % 2), where a is
// the window's base rounded down to a multiple of 8.  One more pair covers a
// base that is not itself a multiple of 8.
constexpr uint32_t kClassFlags = 2 * (kWindowSpan / 8 + 1);
constexpr uint32_t kFlagWords = (kClassFlags + 63) / 64;

// Windows are kWindowSpan apart, a multiple of 8, so each window starts the
// same number of flags (0, 1 or 2) after its aligned base, and window w + 1
// starts kWindowFlags flags after window w.  Strike positions are kept as
// flags from the start of their window: position + lead is the flag index.
constexpr uint32_t kWindowFlags = 2 * (kWindowSpan / 8);

inline void ClearFlag(uint64_t* bits, uint64_t j) { bits[j >> 6] &= ~(uint64_t{1} << (j & 63)); }

// Above this a prime strikes a class at most once per window: it moves to the
// buckets.  8p >= kWindowSpan + 8 keeps it so whatever the window's alignment.
constexpr uint32_t kBucketPrimeMin = kWindowSpan / 8 + 1;

// A bucket entry: the prime in the low half, in the high half the flags
// from the start of the bucket's window to its strike.  One 64-bit word, so
// that an entry is written with one store.
using BucketEntry = uint64_t;

inline BucketEntry MakeEntry(uint32_t prime, uint32_t rel) {
  return uint64_t{prime} | uint64_t{rel} << 32;
}

// A bucket prime strikes class 0 and class 2 in turn, with one entry: from a
// strike in class 0 the next in class 2 lies this many flags on, and from
// class 2 the next in class 0 lies 2p flags on less this.  (Of p's strikes
// on the even k, 2p apart, every fourth is in each class, and 2p = 2 mod 8
// or 6 mod 8 sets the order.)
inline uint64_t FlagsToClassTwo(uint32_t p) {
  return (uint64_t{p} + 1) / 2 + ((p >> 1) & 1) * uint64_t{p};  // (3p + 1) / 2 for p = 3 mod 4
}

// Buckets are chains of fixed blocks from one shared pool, so memory follows
// the entries alive (one per large prime), not the fullest window of every
// ring slot; small blocks keep the newest, partly filled block of each of
// the thousands of slots cheap.
constexpr uint32_t kBlockEntries = 256;

struct BucketBlock {
  BucketEntry entries[kBlockEntries];
  uint32_t count = 0;
  BucketBlock* next = nullptr;
};

class BucketRing {
 public:
  explicit BucketRing(size_t windowsAhead) {
    size_t size = 1;  // a power of two: the slot is a mask, not a division
    while (size < windowsAhead) size *= 2;
    slots_.assign(size, Slot{});
  }

  void Push(uint64_t window, uint32_t prime, uint32_t rel) {
    Slot& slot = slots_[window & (slots_.size() - 1)];
    if (slot.end == slot.limit) StartBlock(slot);
    *slot.end++ = MakeEntry(prime, rel);
  }

  // Hands the chain of a window's slot over, every block with its count, and
  // empties the slot; the caller gives each block back with ReturnBlock once
  // its entries are used.
  BucketBlock* Take(uint64_t window) {
    Slot& slot = slots_[window & (slots_.size() - 1)];
    BucketBlock* chain = slot.head;
    if (chain != nullptr) chain->count = static_cast<uint32_t>(slot.end - chain->entries);
    slot = Slot{};
    return chain;
  }

  void ReturnBlock(BucketBlock* block) {
    block->next = free_;
    free_ = block;
  }

  // Strikes every entry waiting for window w, whose flags start lead flags
  // into `flags`, and moves each to the window of its next strike beyond
  // this one, the two classes in turn.  The window's first flag has the parity of lead, as windows
  // are an even count of flags apart: the strike's class is the parity of
  // rel + lead.  Out of line, with the ring's state in locals, so that the
  // loop keeps it in registers.
  __attribute__((noinline)) void StrikeWindow(uint64_t w, uint64_t* flags, uint32_t lead) {
    Slot* const slots = slots_.data();
    const uint64_t mask = slots_.size() - 1;
    BucketBlock* block = Take(w);
    while (block != nullptr) {
      const BucketEntry* entry = block->entries;
      const BucketEntry* const end = entry + block->count;
      for (; entry != end; ++entry) {
        const uint32_t prime = static_cast<uint32_t>(*entry);
        const uint32_t rel = static_cast<uint32_t>(*entry >> 32);
        const uint64_t toTwo = FlagsToClassTwo(prime);
        // From class 2 the step is 2p - toTwo: a mask, not a branch, as the
        // classes of the entries come in no order.
        const uint64_t fromTwo = 2 * uint64_t{prime} - 2 * toTwo;
        // The strike in the other class may still fall in this window.
        uint64_t at = rel;
        do {
          ClearFlag(flags, at + lead);
          at += toTwo + ((uint64_t{0} - ((at + lead) & 1)) & fromTwo);
        } while (at < kWindowFlags);
        Slot& slot = slots[(w + at / kWindowFlags) & mask];
        if (slot.end == slot.limit) StartBlock(slot);
        *slot.end++ = MakeEntry(prime, static_cast<uint32_t>(at % kWindowFlags));
      }
      BucketBlock* next = block->next;
      ReturnBlock(block);
      block = next;
    }
  }

 private:
  // The slot's newest block is filled through end; older blocks are full.
  struct Slot {
    BucketBlock* head = nullptr;
    BucketEntry* end = nullptr;
    BucketEntry* limit = nullptr;
  };

  // Rare: once per kBlockEntries pushes.
  __attribute__((noinline, cold)) void StartBlock(Slot& slot) {
    BucketBlock* block;
    if (free_ == nullptr) {
      pool_.push_back(std::make_unique<BucketBlock>());
      block = pool_.back().get();
    } else {
      block = free_;
      free_ = block->next;
    }
    if (slot.head != nullptr) slot.head->count = kBlockEntries;
    block->next = slot.head;
    slot.head = block;
    slot.end = block->entries;
    slot.limit = block->entries + kBlockEntries;
  }

  std::vector<Slot> slots_;
  BucketBlock* free_ = nullptr;
  std::vector<std::unique_ptr<BucketBlock>> pool_;
};

// p divides the candidates of the k = r (mod p), r its offset.  It strikes
// them from m + p on, m being the multiple of p at or below first, so the
// first k of a pass is never struck and a candidate equal to a filter prime
// is still tested.  Below m + p the class holds one k at most: m + r.
uint64_t UnstruckInClass(uint64_t first, uint32_t p, uint32_t offset) {
  return p * (first / p) + offset;
}

// The first even k that p strikes: m + p + r or, when that is odd, p higher.
uint64_t FirstPosition(uint64_t unstruck, uint32_t p) {
  const uint64_t pos = unstruck + p;
  return pos + (pos & 1) * p;
}

// p strikes pos, pos + 2p, pos + 4p, ...; of these the first with k = c (mod 8)
// is one of the first four, and from there the class is struck every 8p.
// The step count s solves 2ps = c - pos (mod 8), i.e. s = p (c - pos) / 2
// (mod 4), as p is its own inverse mod 4.
uint64_t FirstInClass(uint64_t pos, uint32_t p, uint32_t c) {
  const uint64_t half = ((c - pos) & 7) >> 1;
  return pos + 2 * uint64_t{p} * ((p * half) & 3);
}

// The flag of k = 0 or 2 (mod 8), k >= aligned.  A first strike lies up to
// 9p past the pass's first k, about 2.25p flags: beyond 32 bits once p is
// above 1.9 * 10^9, so the index is kept in 64.
uint64_t FlagIndex(uint64_t k, uint64_t aligned) {
  uint64_t d = k - aligned;
  return 2 * (d >> 3) + ((d >> 1) & 1);
}

// How many flags stand for k < aligned + d; only asked for d within one
// window and its lead, so the count fits 32 bits.
uint32_t FlagsBelow(uint64_t d) {
  uint32_t r = static_cast<uint32_t>(d & 7);
  return static_cast<uint32_t>(2 * (d >> 3)) + (r > 0) + (r > 2);
}

// Primes up to this one are laid down from a periodic pattern rather than
// struck window by window: their strikes are a third of all.
constexpr uint32_t kPresieveMax = 13;

struct Pass {
  uint64_t first;
  uint32_t presieveCount = 0;       // presieve primes at the head of smallPrimes
  uint32_t period = 1;              // flags after which their pattern repeats
  std::vector<uint64_t> pattern;    // period + kClassFlags flags from window 0's base
  std::vector<uint64_t> presieveAt; // per presieve prime: its prime, first strikes in class 0 and 2
  uint32_t lead = 0;                // flags of a window's aligned base below its start
  std::vector<uint32_t> smallPrimes;  // primes below kBucketPrimeMin that strike, table order
  std::vector<uint32_t> smallNext;  // two per small prime, class 0 and 2: next
                                    // strike, as flags from the window's start
  std::unique_ptr<BucketRing> ring;
  bool avx512 = false;              // copy and scan in AVX-512
  std::vector<uint64_t> flags;      // bit j of the window's flags
  std::unique_ptr<uint64_t[]> survivors;  // room for a whole window's flags
  std::unique_ptr<bool[]> canonical;  // beside survivors
  size_t survivorCount = 0;
  // By window: the flags of the k that a filter prime divides although the
  // first-position rule leaves them unstruck (tested, not canonical).
  std::vector<std::vector<uint32_t>> unstruck;
  std::vector<uint64_t> unstruckBits;  // the current window's, as flags
};

// Whether k of a pass may carry the canonical flag although p divides its
// candidate: only when the candidate is p itself.
bool CandidateIsPrime(uint64_t k, int32_t n, uint32_t p) {
  return n >= 1 && n < 32 && k < p && k * ((uint64_t{1} << n) - 1) + 1 == p;
}

void StartPass(Pass& pass, const SearchState& state, uint64_t first, uint64_t last) {
  const std::vector<uint32_t>& primes = state.primes;
  const std::vector<uint32_t>& offsets = state.offsets;
  pass.first = first;
  pass.flags.assign(kFlagWords, 0);
  pass.unstruckBits.assign(kFlagWords, 0);
  pass.avx512 = UseAvx512Scan();
  pass.survivors.reset(new uint64_t[kClassFlags]);
  pass.canonical.reset(new bool[kClassFlags]);

  // A first strike lies within 9p of first, later ones 8p apart.
  const uint64_t largest = primes.empty() ? 0 : primes.back();
  pass.ring = std::make_unique<BucketRing>(9 * largest / kWindowSpan + 2);
  const uint64_t aligned = first & ~uint64_t{7};
  pass.lead = FlagsBelow(first - aligned);

  // The pattern holds the presieve primes' strikes as if each struck its class
  // from window 0's base on; only window 0 has k below a first strike, and it
  // is struck prime by prime.
  size_t presieveEnd = 0;
  while (presieveEnd < primes.size() && primes[presieveEnd] <= kPresieveMax) ++presieveEnd;
  for (size_t i = 0; i < presieveEnd; ++i) pass.period *= primes[i];
  pass.period *= 2;

  auto noteUnstruck = [&](uint64_t k, uint32_t p) {
    if (k < first || k > last || (k & 5) != 0 || CandidateIsPrime(k, state.nCurrent, p)) return;
    const uint64_t w = (k - first) / kWindowSpan;
    if (pass.unstruck.size() <= w) pass.unstruck.resize(w + 1);
    pass.unstruck[w].push_back(static_cast<uint32_t>(FlagIndex(k, (first + w * kWindowSpan) & ~uint64_t{7})));
  };

  // Primes above last strike nothing (their first multiple above first is
  // beyond it); of their class only the offset itself may lie in the pass.
  const size_t striking = static_cast<size_t>(std::upper_bound(primes.begin(), primes.end(), last) - primes.begin());
  if (first <= UINT32_MAX && std::max<uint64_t>(first, 1) <= last) {
    // Offsets are below 2^32; 0 (no class) is never in [low, low + span].
    const uint32_t low = static_cast<uint32_t>(std::max<uint64_t>(first, 1));
    const uint32_t span = static_cast<uint32_t>(std::min<uint64_t>(last, UINT32_MAX) - low);
    const uint32_t* offset = offsets.data();
    for (size_t i = striking; i < primes.size(); i += 64) {
      // Most blocks hold none: a plain pass over them first.
      const size_t end = std::min(primes.size(), i + 64);
      uint32_t any = 0;
      for (size_t j = i; j < end; ++j) any |= static_cast<uint32_t>(offset[j] - low <= span);
      if (any == 0) continue;
      for (size_t j = i; j < end; ++j) {
        if (offset[j] - low <= span) noteUnstruck(offset[j], primes[j]);
      }
    }
  }

  for (size_t i = 0; i < striking; ++i) {
    const uint32_t p = primes[i];
    if (offsets[i] == 0) continue;  // p divides 2^n - 1 and no candidate
    const uint64_t unstruck = UnstruckInClass(first, p, offsets[i]);
    noteUnstruck(unstruck, p);
    const uint64_t pos = FirstPosition(unstruck, p);
    const uint64_t at0 = FirstInClass(pos, p, 0), at2 = FirstInClass(pos, p, 2);
    // A prime that strikes neither class up to last gets no entry.
    if (at0 > last && at2 > last) continue;
    if (i < presieveEnd) {
      pass.presieveAt.insert(pass.presieveAt.end(), {p, at0, at2});
      ++pass.presieveCount;
    }
    if (p < kBucketPrimeMin) {
      // Within 9p of first: a small prime's position (p < 2^17) fits 32 bits.
      pass.smallPrimes.push_back(p);
      pass.smallNext.push_back(static_cast<uint32_t>(FlagIndex(at0, aligned) - pass.lead));
      pass.smallNext.push_back(static_cast<uint32_t>(FlagIndex(at2, aligned) - pass.lead));
    } else {
      // 64 bits for a bucket prime, up to 2.25p flags ahead.  The earlier
      // of its two first strikes; the other is the one after it.
      const uint64_t flag = FlagIndex(std::min(at0, at2), aligned) - pass.lead;
      pass.ring->Push(flag / kWindowFlags, p, static_cast<uint32_t>(flag % kWindowFlags));
    }
  }
}

// Lays down the presieve primes' pattern; only windows after the first use
// it, so a pass of one window never builds it.
void BuildPattern(Pass& pass) {
  const uint64_t aligned = pass.first & ~uint64_t{7};
  const uint64_t patternFlags = pass.period + kClassFlags + 64;
  pass.pattern.assign(patternFlags / 64 + 1, ~uint64_t{0});
  for (size_t i = 0; i < pass.presieveAt.size(); i += 3) {
    const uint64_t p = pass.presieveAt[i];
    for (uint64_t at : {pass.presieveAt[i + 1], pass.presieveAt[i + 2]}) {
      const uint64_t phase = ((at - aligned) >> 3) % p;
      for (uint64_t j = 2 * phase + (at & 2) / 2; j < patternFlags; j += 2 * p) ClearFlag(pass.pattern.data(), j);
    }
  }
}

// The portable scan: the set flags j in [start, end) as k = aligned +
// 8 * (j / 2) + 2 * (j % 2), in increasing order, each canonical unless its
// bit in notCanonical is set; returns their count.
size_t ScanFlags(const uint64_t* flags, const uint64_t* notCanonical, uint32_t start, uint32_t end, uint64_t aligned,
                 uint64_t* k, bool* canonical) {
  size_t count = 0;
  for (uint32_t i = start >> 6; i <= (end - 1) >> 6 && start < end; ++i) {
    uint64_t word = flags[i];
    if (i == start >> 6) word &= ~uint64_t{0} << (start & 63);
    if (i == (end - 1) >> 6 && (end & 63) != 0) word &= (uint64_t{1} << (end & 63)) - 1;
    for (; word != 0; word &= word - 1) {
      const uint32_t bit = static_cast<uint32_t>(__builtin_ctzll(word));
      const uint64_t j = 64 * uint64_t{i} + bit;
      canonical[count] = ((notCanonical[i] >> bit) & 1) == 0;
      k[count++] = aligned + 8 * (j / 2) + 2 * (j & 1);
    }
  }
  return count;
}

// Strikes window number w (k from base to limit - 1) and collects its
// survivors up to last, each with whether it is canonical.
void SieveWindow(Pass& pass, uint64_t w, uint64_t base, uint64_t last) {
  const uint64_t limit = base + kWindowSpan;
  const uint64_t aligned = base & ~uint64_t{7};
  uint64_t* flags = pass.flags.data();
  uint32_t firstStruck = 0;
  if (w == 0) {
    std::fill(flags, flags + kFlagWords, ~uint64_t{0});
  } else {
    if (pass.pattern.empty()) BuildPattern(pass);
    // Window w starts 2 * (kWindowSpan / 8) * w flags after window 0.
    uint64_t phase = (w % pass.period) * (2 * (kWindowSpan / 8)) % pass.period;
    const uint64_t* from = pass.pattern.data() + (phase >> 6);
    const uint32_t shift = static_cast<uint32_t>(phase & 63);
    if (shift == 0) {
      std::copy(from, from + kFlagWords, flags);
    } else if (pass.avx512) {
      avx512::CopyShifted(from, shift, flags, kFlagWords);
    } else {
      for (uint32_t i = 0; i < kFlagWords; ++i) flags[i] = (from[i] >> shift) | (from[i + 1] << (64 - shift));
    }
    firstStruck = pass.presieveCount;
  }

  const uint64_t windowLast = last - base < kWindowSpan ? last : limit - 1;
  const uint32_t scanEnd = FlagsBelow(windowLast - aligned + 1);
  const uint32_t scanStart = FlagsBelow(base - aligned);

  const uint32_t* primes = pass.smallPrimes.data();
  const uint32_t smallCount = static_cast<uint32_t>(pass.smallPrimes.size());
  const uint32_t lead = pass.lead;
  // Every small prime strikes each of its classes in every window after the
  // first (2p < kWindowFlags); a first strike may lie windows ahead.
  const uint32_t flagEnd = kWindowFlags + lead;
  // The pass's last window strikes only the flags it scans, and no window
  // follows that would need the next strikes: a short pass is spared most
  // of a window's strikes.
  const bool lastWindow = windowLast < limit - 1;
  const uint32_t strikeEnd = lastWindow ? std::min(scanEnd, flagEnd) : flagEnd;
  uint32_t* next = pass.smallNext.data();
  for (uint32_t i = firstStruck; i < smallCount; ++i) {
    const uint32_t step = 2 * primes[i];
    for (uint32_t c = 0; c < 2; ++c) {
      uint64_t j = next[2 * i + c] + uint64_t{lead};
      // The bit moves by step mod 64 from strike to strike: rotate the mask
      // along instead of building it anew.
      uint64_t keep = ~(uint64_t{1} << (j & 63));
      for (; j < strikeEnd; j += step) {
        flags[j >> 6] &= keep;
        keep = std::rotl(keep, static_cast<int>(step & 63));
      }
      if (!lastWindow) next[2 * i + c] = static_cast<uint32_t>(j - flagEnd);
    }
  }

  pass.ring->StrikeWindow(w, flags, lead);

  const std::vector<uint32_t>* unstruck = w < pass.unstruck.size() ? &pass.unstruck[w] : nullptr;
  if (unstruck != nullptr) {
    for (uint32_t j : *unstruck) pass.unstruckBits[j >> 6] |= uint64_t{1} << (j & 63);
  }
  const uint64_t* notCanonical = pass.unstruckBits.data();

  // Scan in flag order, which is increasing k.
  if (pass.avx512) {
    pass.survivorCount = avx512::ScanFlags(flags, notCanonical, scanStart, scanEnd, aligned, pass.survivors.get(),
                                           pass.canonical.get());
  } else {
    pass.survivorCount = ScanFlags(flags, notCanonical, scanStart, scanEnd, aligned, pass.survivors.get(),
                                   pass.canonical.get());
  }

  if (unstruck != nullptr) {
    for (uint32_t j : *unstruck) pass.unstruckBits[j >> 6] = 0;
  }
}

// The pass: window by window, visit(base, survivors, canonical, count).
template <class Visit>
void SievePass(const SearchState& state, uint64_t first, uint64_t last, Visit visit) {
  if (first > last) return;  // an empty pass: a range resumed past its end
  try {
    Pass pass;
    StartPass(pass, state, first, last);
    uint64_t w = 0;
    for (uint64_t base = first; base <= last; base += kWindowSpan, ++w) {
      SieveWindow(pass, w, base, last);
      visit(base, pass.survivors.get(), pass.canonical.get(), pass.survivorCount);
    }
  } catch (const std::bad_alloc&) {
    StopRun("There is not enough memory to allocate the composite table.  Program terminated");
  }
}

}  // namespace

void RunWindowSieve(SearchState& state, uint64_t first, uint64_t last) {
  double t0 = ProcessorSeconds();
  SievePass(state, first, last, [&](uint64_t base, const uint64_t* k, const bool* canonical, size_t count) {
    TestCandidates(state, k, canonical, count);
    TickStatusLine(state);
    if (ProcessorSeconds() > t0 + state.checkpointSeconds) {
      SaveRangeFile(state, base + kWindowSpan);
      WriteProgressFile(state, "running");
      t0 = ProcessorSeconds();
    } else {
      TickProgressFile(state);
    }
  });
}

bool ForcePortableScanForTesting(bool portable) {
  forcePortableScan = portable;
  return portable || UseAvx512Scan();
}

const char* SieveScanKernelName() { return UseAvx512Scan() ? "AVX-512" : "scalar"; }

void SieveSurvivors(const SearchState& state, uint64_t first, uint64_t last,
                    const std::function<void(const uint64_t* k, const bool* canonical, size_t count)>& visit) {
  SievePass(state, first, last, [&](uint64_t, const uint64_t* k, const bool* canonical, size_t count) {
    visit(k, canonical, count);
  });
}
