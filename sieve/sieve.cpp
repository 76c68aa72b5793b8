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
#include "range_file.h"
#include "search_state.h"

#include <cstdint>
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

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

// Buckets are chains of fixed blocks from one shared pool, so memory follows
// the entries alive (about two per large prime), not the fullest window of
// every ring slot.
constexpr uint32_t kBlockEntries = 1024;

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
  // into `flags`, and moves each to the window of its next strike, 2p flags
  // on.  Out of line, with the ring's state in locals, so that the loop keeps
  // it in registers.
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
        ClearFlag(flags, rel + lead);
        const uint64_t at = rel + 2 * uint64_t{prime};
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

// The first even k that p strikes: above first, in [m + p, m + 2p) or p
// higher, m being the multiple of p at or below first.  So the first k of a
// pass is never struck and a candidate equal to a filter prime is still
// tested.  Returns false for an offset of 0: p divides 2^n - 1 and no candidate.
bool FirstPosition(uint64_t first, uint32_t p, uint32_t offset, uint64_t* pos) {
  if (offset == 0) return false;
  *pos = p * (first / p) + p + offset;
  if (*pos & 1) *pos += p;
  return true;
}

// p strikes pos, pos + 2p, pos + 4p, ...; of these the first with k = c (mod 8)
// is one of the first four, and from there the class is struck every 8p.
uint64_t FirstInClass(uint64_t pos, uint32_t p, uint32_t c) {
  while ((pos & 7) != c) pos += 2 * uint64_t{p};
  return pos;
}

// The flag of k = 0 or 2 (mod 8), k >= aligned.
uint32_t FlagIndex(uint64_t k, uint64_t aligned) {
  uint64_t d = k - aligned;
  return static_cast<uint32_t>(2 * (d >> 3) + ((d >> 1) & 1));
}

// How many flags stand for k < aligned + d.
uint32_t FlagsBelow(uint64_t d) {
  uint32_t r = static_cast<uint32_t>(d & 7);
  return static_cast<uint32_t>(2 * (d >> 3)) + (r > 0) + (r > 2);
}

// Primes up to this one are laid down from a periodic pattern rather than
// struck window by window: their strikes are a third of all.
constexpr uint32_t kPresieveMax = 13;

struct Pass {
  uint64_t first;
  uint32_t presieveCount = 0;       // primes up to kPresieveMax, table order
  uint32_t period = 1;              // flags after which their pattern repeats
  std::vector<uint64_t> pattern;    // period + kClassFlags flags from window 0's base
  uint32_t lead = 0;                // flags of a window's aligned base below its start
  uint32_t smallCount = 0;          // primes below kBucketPrimeMin, table order
  std::vector<uint32_t> smallNext;  // two per small prime, class 0 and 2: next
                                    // strike, as flags from the window's start
  std::unique_ptr<BucketRing> ring;
  std::vector<uint64_t> flags;      // bit j of the window's flags
  std::vector<uint64_t> survivors;
};

void StartPass(Pass& pass, const SearchState& state, uint64_t first) {
  const std::vector<uint32_t>& primes = state.primes;
  pass.first = first;
  while (pass.smallCount < primes.size() && primes[pass.smallCount] < kBucketPrimeMin) ++pass.smallCount;
  pass.smallNext.assign(2 * size_t{pass.smallCount}, UINT32_MAX);
  pass.flags.assign(kFlagWords, 0);
  pass.survivors.reserve(kClassFlags);
  while (pass.presieveCount < pass.smallCount && primes[pass.presieveCount] <= kPresieveMax) {
    pass.period *= primes[pass.presieveCount];
    ++pass.presieveCount;
  }
  pass.period *= 2;

  // A first strike lies within 9p of first, later ones 8p apart.
  const uint64_t largest = primes.empty() ? 0 : primes.back();
  pass.ring = std::make_unique<BucketRing>(9 * largest / kWindowSpan + 2);
  // The pattern holds the presieve primes' strikes as if each struck its class
  // from window 0's base on; only window 0 has k below a first strike, and it
  // is struck prime by prime.
  const uint64_t aligned = first & ~uint64_t{7};
  pass.lead = FlagsBelow(first - aligned);
  const uint64_t patternFlags = pass.period + kClassFlags + 64;
  pass.pattern.assign(patternFlags / 64 + 1, ~uint64_t{0});
  for (uint32_t i = 0; i < pass.presieveCount; ++i) {
    uint32_t p = primes[i];
    uint64_t pos;
    if (!FirstPosition(first, p, state.offsets[i], &pos)) continue;
    for (uint32_t c : {0u, 2u}) {
      uint64_t phase = ((FirstInClass(pos, p, c) - aligned) >> 3) % p;
      for (uint64_t j = 2 * phase + c / 2; j < patternFlags; j += 2 * uint64_t{p}) ClearFlag(pass.pattern.data(), j);
    }
  }

  for (size_t i = 0; i < primes.size(); ++i) {
    uint32_t p = primes[i];
    uint64_t pos;
    if (!FirstPosition(first, p, state.offsets[i], &pos)) continue;
    for (uint32_t c : {0u, 2u}) {
      // Within 9p of first; a small prime's position (p < 2^17) fits 32 bits.
      const uint64_t at = FlagIndex(FirstInClass(pos, p, c), aligned) - pass.lead;
      if (i < pass.smallCount) {
        pass.smallNext[2 * i + c / 2] = static_cast<uint32_t>(at);
      } else {
        pass.ring->Push(at / kWindowFlags, p, static_cast<uint32_t>(at % kWindowFlags));
      }
    }
  }
}

// Strikes window number w (k from base to limit - 1) and collects its
// survivors up to last.
void SieveWindow(Pass& pass, const SearchState& state, uint64_t w, uint64_t base, uint64_t last) {
  const uint64_t limit = base + kWindowSpan;
  const uint64_t aligned = base & ~uint64_t{7};
  uint64_t* flags = pass.flags.data();
  uint32_t firstStruck = 0;
  if (w == 0) {
    std::fill(flags, flags + kFlagWords, ~uint64_t{0});
  } else {
    // Window w starts 2 * (kWindowSpan / 8) * w flags after window 0.
    uint64_t phase = (w % pass.period) * (2 * (kWindowSpan / 8)) % pass.period;
    const uint64_t* from = pass.pattern.data() + (phase >> 6);
    const uint32_t shift = static_cast<uint32_t>(phase & 63);
    if (shift == 0) {
      std::copy(from, from + kFlagWords, flags);
    } else {
      for (uint32_t i = 0; i < kFlagWords; ++i) flags[i] = (from[i] >> shift) | (from[i + 1] << (64 - shift));
    }
    firstStruck = pass.presieveCount;
  }

  const uint32_t* primes = state.primes.data();
  const uint32_t lead = pass.lead;
  // Every small prime strikes each of its classes in every window after the
  // first (2p < kWindowFlags); a first strike may lie windows ahead.
  const uint32_t flagEnd = kWindowFlags + lead;
  uint32_t* next = pass.smallNext.data();
  for (uint32_t i = firstStruck; i < pass.smallCount; ++i) {
    const uint32_t step = 2 * primes[i];
    for (uint32_t c = 0; c < 2; ++c) {
      uint64_t j = next[2 * i + c] + uint64_t{lead};
      // The bit moves by step mod 64 from strike to strike: rotate the mask
      // along instead of building it anew.
      uint64_t keep = ~(uint64_t{1} << (j & 63));
      for (; j < flagEnd; j += step) {
        flags[j >> 6] &= keep;
        keep = std::rotl(keep, static_cast<int>(step & 63));
      }
      next[2 * i + c] = static_cast<uint32_t>(j - flagEnd);
    }
  }

  pass.ring->StrikeWindow(w, flags, lead);

  // Scan in flag order, which is increasing k.
  pass.survivors.clear();
  const uint64_t windowLast = last - base < kWindowSpan ? last : limit - 1;
  const uint32_t scanEnd = FlagsBelow(windowLast - aligned + 1);
  const uint32_t scanStart = FlagsBelow(base - aligned);
  for (uint32_t i = scanStart >> 6; i <= (scanEnd - 1) >> 6 && scanStart < scanEnd; ++i) {
    uint64_t word = flags[i];
    if (i == scanStart >> 6) word &= ~uint64_t{0} << (scanStart & 63);
    if (i == (scanEnd - 1) >> 6 && (scanEnd & 63) != 0) word &= (uint64_t{1} << (scanEnd & 63)) - 1;
    for (; word != 0; word &= word - 1) {
      uint64_t j = 64 * uint64_t{i} + static_cast<uint64_t>(__builtin_ctzll(word));
      pass.survivors.push_back(aligned + 8 * (j / 2) + 2 * (j & 1));
    }
  }
}

}  // namespace

void RunWindowSieve(SearchState& state, uint64_t first, uint64_t last) {
  try {
    Pass pass;
    StartPass(pass, state, first);
    double t0 = ProcessorSeconds();
    uint64_t w = 0;
    for (uint64_t base = first; base <= last; base += kWindowSpan, ++w) {
      SieveWindow(pass, state, w, base, last);
      TestCandidates(state, pass.survivors.data(), nullptr, pass.survivors.size());
      TickStatusLine(state);
      if (ProcessorSeconds() > t0 + state.checkpointSeconds) {
        SaveRangeFile(state, base + kWindowSpan);
        t0 = ProcessorSeconds();
      }
    }
  } catch (const std::bad_alloc&) {
    StopRun("There is not enough memory to allocate the composite table.  Program terminated");
  }
}
