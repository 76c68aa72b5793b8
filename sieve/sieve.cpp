// SPDX-License-Identifier: GPL-3.0-or-later
// One pass of the candidate sieve.  Only the k that can pass the mod-8 filter
// (k = 0, 2 mod 8) are represented, one bit each, so a window's flags fit in
// the first-level cache; the smallest primes come from a periodic pattern,
// the other small primes step through every window,
// while primes that hit a window at most once per class wait in a ring of
// buckets for the span of windows they hit.  Survivors come out in increasing order,
// window by window, exactly as a plain sieve over all even k would hand them
// over; a pass may be started at any of its windows.
#include "sieve.h"

#include "cpu_levels.h"
#include "first_strikes.h"
#include "sieve_avx512.h"

#include <cstdint>
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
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

// Bucket primes strike a span of this many windows at once, into flags of
// their own that each window of the span then takes in: a prime below the
// span's length strikes several times a visit, where each visit (fetch the
// entry, push it on) costs far more than a strike.  The span's flags, a
// quarter of a megabyte, stay in the second-level cache.
constexpr uint64_t kSpanWindows = kBucketSpanWindows;
constexpr uint64_t kSpanFlags = kSpanWindows * kWindowFlags;

// The span's flags: bit 64 + j stands for flag j from the span's start, so
// that a window's part, read from lead flags before its start, never reads
// below the array; a word more at the end for the shifted read.
constexpr uint64_t kSpanWords = (64 + kSpanFlags) / 64 + 2;

// Buckets are chains of fixed blocks from one shared pool, so memory follows
// the entries alive (one per large prime), not the fullest span of every
// ring slot; small blocks keep the newest, partly filled block of each of
// the slots cheap.
constexpr uint32_t kBlockEntries = 256;

struct BucketBlock {
  BucketEntry entries[kBlockEntries];
  uint32_t count = 0;
  BucketBlock* next = nullptr;
};

// The pool's blocks come in slabs, from a few blocks up to a huge page's
// worth: the default table's pass holds some 1,900 blocks, which one at a
// time from the heap cost a farm's short chunk 900 page faults.
using BucketSlab = std::vector<BucketBlock, vantrel_huge_pages::HugePageAllocator<BucketBlock>>;
constexpr size_t kSlabBlocks = vantrel_huge_pages::kHugePage / sizeof(BucketBlock);
constexpr size_t kFirstSlabBlocks = 16;

class BucketRing {
 public:
  // windowsAhead: how many windows past the current one an entry may wait.
  // The span's flags are left unset: each span sets only the part it reads,
  // and a pass of one window touches a few pages of them.
  // entries: about how many entries the ring will hold at once (one per
  // bucket prime), to size its first slab.
  BucketRing(size_t windowsAhead, size_t entries)
      : spanBits_(vantrel_huge_pages::MakeHugeArray<uint64_t>(kSpanWords)) {
    size_t size = 1;  // a power of two: the slot is a mask, not a division
    while (size < windowsAhead / kSpanWindows + 2) size *= 2;
    slots_.assign(size, Slot{});
    firstSlab_ = std::clamp<size_t>(entries / kBlockEntries + size, kFirstSlabBlocks, kSlabBlocks);
  }

  // An entry whose next strike is `flag` flags from window 0's start.
  void Push(uint64_t flag, uint32_t prime) {
    PushToSpan(flag / kSpanFlags, prime, static_cast<uint32_t>(flag % kSpanFlags));
  }

  // How many windows ahead the ring can hold an entry, as windowsAhead.
  size_t SlotCount() const { return (slots_.size() - 1) * kSpanWindows - 1; }

  // Empties every slot into the free blocks, for a pass started afresh.
  void Clear() {
    for (Slot& slot : slots_) {
      for (BucketBlock* block = slot.head; block != nullptr;) {
        BucketBlock* next = block->next;
        ReturnBlock(block);
        block = next;
      }
      slot = Slot{};
    }
    struckSpan_ = kNoSpan;
  }

  // Takes the bucket primes' strikes of window w into `flags`, whose flag
  // lead stands for the window's first k.  The first window of a span that
  // the pass asks for strikes the whole span up to window endWindow (the
  // pass's last window + 1 or the span's end), so windows must come in
  // increasing order, as a pass sieves them.
  void StrikeWindow(uint64_t w, uint64_t* flags, uint32_t lead, uint64_t endWindow) {
    const uint64_t span = w / kSpanWindows;
    if (span != struckSpan_) {
      // Only the part the pass reads is set: a short pass reads little.
      const uint64_t spanEnd = std::min<uint64_t>(endWindow - span * kSpanWindows, kSpanWindows);
      const uint64_t fromWord = (64 + (w % kSpanWindows) * kWindowFlags - lead) >> 6;
      const uint64_t toWord = std::min<uint64_t>((64 + spanEnd * kWindowFlags) / 64 + 2, kSpanWords);
      std::fill(spanBits_.get() + fromWord, spanBits_.get() + toWord, ~uint64_t{0});
      StrikeSpan(span, lead, spanEnd * kWindowFlags);
      struckSpan_ = span;
    }
    // Flag i of the window is bit 64 + (w % kSpanWindows) * kWindowFlags - lead + i.
    const uint64_t from = 64 + (w % kSpanWindows) * kWindowFlags - lead;
    const uint64_t* source = spanBits_.get() + (from >> 6);
    const uint32_t s = static_cast<uint32_t>(from & 63);
    if (s == 0) {
      for (uint32_t i = 0; i < kFlagWords; ++i) flags[i] &= source[i];
    } else {
      for (uint32_t i = 0; i < kFlagWords; ++i) flags[i] &= (source[i] >> s) | (source[i + 1] << (64 - s));
    }
  }

 private:
  static constexpr uint64_t kNoSpan = ~uint64_t{0};

  // The slot's newest block is filled through end; older blocks are full.
  struct Slot {
    BucketBlock* head = nullptr;
    BucketEntry* end = nullptr;
    BucketEntry* limit = nullptr;
  };

  void PushToSpan(uint64_t span, uint32_t prime, uint32_t rel) {
    Slot& slot = slots_[span & (slots_.size() - 1)];
    if (slot.end == slot.limit) StartBlock(slot);
    *slot.end++ = MakeEntry(prime, rel);
  }

  // Hands the chain of a span's slot over, every block with its count, and
  // empties the slot; the caller gives each block back with ReturnBlock once
  // its entries are used.
  BucketBlock* Take(uint64_t span) {
    Slot& slot = slots_[span & (slots_.size() - 1)];
    BucketBlock* chain = slot.head;
    if (chain != nullptr) chain->count = static_cast<uint32_t>(slot.end - chain->entries);
    slot = Slot{};
    return chain;
  }

  void ReturnBlock(BucketBlock* block) {
    block->next = free_;
    free_ = block;
  }

  // Strikes every entry waiting for the span into its flags, up to strikeEnd
  // flags from the span's start, and moves each to the span of its next
  // strike beyond, the two classes in turn.  A window's first flag has the
  // parity of lead, as windows are an even count of flags apart: a strike's
  // class is the parity of rel + lead.  Out of line, with the ring's state
  // in locals, so that the loop keeps it in registers.
  __attribute__((noinline)) void StrikeSpan(uint64_t span, uint32_t lead, uint64_t strikeEnd) {
    Slot* const slots = slots_.data();
    const uint64_t mask = slots_.size() - 1;
    uint64_t* const bits = spanBits_.get() + 1;  // bit j of the span at bits[j / 64]
    BucketBlock* block = Take(span);
    while (block != nullptr) {
      const BucketEntry* entry = block->entries;
      const BucketEntry* const end = entry + block->count;
      // The chain's blocks lie anywhere in the pool, out of the cache's
      // reach: ask for the next one while this one is worked on.
      if (block->next != nullptr) {
        const char* const ahead = reinterpret_cast<const char*>(block->next);
        for (size_t line = 0; line < sizeof(BucketBlock); line += 64) __builtin_prefetch(ahead + line);
      }
      for (; entry != end; ++entry) {
        const uint32_t prime = static_cast<uint32_t>(*entry);
        const uint32_t rel = static_cast<uint32_t>(*entry >> 32);
        const uint64_t toTwo = FlagsToClassTwo(prime);
        // From class 2 the step is 2p - toTwo: a mask, not a branch, as the
        // classes of the entries come in no order.
        const uint64_t fromTwo = 2 * uint64_t{prime} - 2 * toTwo;
        // An entry waits in the span of its next strike; the strikes after
        // it may fall in the span too.  Each class steps by 2p on its own:
        // two chains that do not wait on each other, b the later.
        const uint64_t step = 2 * uint64_t{prime};
        uint64_t a = rel;
        uint64_t b = a + toTwo + ((uint64_t{0} - ((a + lead) & 1)) & fromTwo);
        for (; b < strikeEnd; a += step, b += step) {
          ClearFlag(bits, a);
          ClearFlag(bits, b);
        }
        // a may have one strike left: without a branch, as it is as often
        // as not.  A strike not taken clears no bit of word 0.
        const uint64_t left = a < strikeEnd;
        bits[(a & (uint64_t{0} - left)) >> 6] &= ~(left << (a & 63));
        a += left * step;
        const uint64_t at = std::min(a, b);
        Slot& slot = slots[(span + at / kSpanFlags) & mask];
        if (slot.end == slot.limit) StartBlock(slot);
        *slot.end++ = MakeEntry(prime, static_cast<uint32_t>(at % kSpanFlags));
      }
      BucketBlock* next = block->next;
      ReturnBlock(block);
      block = next;
    }
  }

  // Rare: once per kBlockEntries pushes.
  __attribute__((noinline, cold)) void StartBlock(Slot& slot) {
    BucketBlock* block;
    if (free_ == nullptr) {
      if (slabs_.empty() || slabUsed_ == slabs_.back().size()) {
        slabs_.emplace_back(slabs_.empty() ? firstSlab_ : std::min(2 * slabs_.back().size(), kSlabBlocks));
        slabUsed_ = 0;
      }
      block = &slabs_.back()[slabUsed_++];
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
  // Blocks never handed out lie past slabUsed_ in the last slab; a slab's
  // blocks stay where they are when slabs_ grows.
  std::vector<BucketSlab> slabs_;
  size_t slabUsed_ = 0;
  size_t firstSlab_ = kFirstSlabBlocks;
  // The bucket primes' flags of struckSpan_: 2 MB, in a huge page.
  vantrel_huge_pages::HugeArray<uint64_t> spanBits_;
  uint64_t struckSpan_ = kNoSpan;
};

// a / d, exactly, given inverse = 1 / d in double precision.  A pass started
// at a later window divides twice per striking prime, and a 64-bit divide
// takes tens of cycles one after the other; products pipeline.  Below 2^52
// the estimate is off by at most one and is corrected; above, the divide
// instruction does it.
inline uint64_t Quotient(uint64_t a, uint64_t d, double inverse) {
  if (a >= (uint64_t{1} << 52)) return a / d;
  uint64_t q = static_cast<uint64_t>(static_cast<double>(a) * inverse);
  const int64_t r = static_cast<int64_t>(a - q * d);
  if (r < 0) return q - 1;
  if (static_cast<uint64_t>(r) >= d) return q + 1;
  return q;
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

// Primes up to this one are laid down from periodic patterns rather than
// struck window by window: their strikes are over half of all, where a
// pattern costs a few vector instructions per eight words whatever its
// primes.  Beyond 127 the patterns, one more per two primes, cost as much
// as the strikes they save.
constexpr uint32_t kPresieveMax = 127;

// The primes of one pattern: as many as keep its period (twice their
// product, in flags) within this.  Each pattern is read a window's length
// at a time whatever its period; 2^17 to 2^21 measured alike.
constexpr uint64_t kPatternPeriodMax = uint64_t{1} << 19;

// No more patterns than presieve primes.
constexpr uint32_t kMaxPatterns = kPresieveMax / 2 + 1;

}  // namespace

struct SievePassState {
  uint64_t first;
  uint32_t presieveCount = 0;       // presieve primes at the head of smallPrimes
  std::vector<uint64_t> presieveAt; // per presieve prime: its prime, first strikes in class 0 and 2
  // The presieve primes in groups, each laid down in a pattern of its own
  // from window 0's base on: period + kClassFlags flags, repeating after
  // period flags.  Built for the pass's second window.
  struct Pattern {
    uint32_t firstPrime = 0, endPrime = 0;  // its primes in presieveAt
    uint64_t period = 2;
    std::vector<uint64_t> bits;
  };
  std::vector<Pattern> patterns;    // patternCount in use; more keep their memory
  uint32_t patternCount = 0;
  bool patternsBuilt = false;
  uint32_t lead = 0;                // flags of a window's aligned base below its start
  std::vector<uint32_t> smallPrimes;  // primes below kBucketPrimeMin that strike, table order
  std::vector<uint32_t> smallNext;  // two per small prime, class 0 and 2: next
                                    // strike, as flags from the window's start
  std::unique_ptr<BucketRing> ring;
  bool avx512 = false;              // copy and scan in AVX-512
  std::vector<uint64_t> flags;      // bit j of the window's flags
  // Room for a whole window's flags: 2 MB, of which a window of the default
  // table writes some 140 KB, so on the heap by the small page.
  std::unique_ptr<uint64_t[]> survivors;
  std::unique_ptr<bool[]> canonical;  // beside survivors
  size_t survivorCount = 0;
  // By window: the flags of the k that a filter prime divides although the
  // first-position rule leaves them unstruck (tested, not canonical).
  std::vector<std::vector<uint32_t>> unstruck;
  std::vector<uint64_t> unstruckBits;  // the current window's, as flags
};

namespace {

namespace strikes = vantrel_kernels_strikes_avx512;

bool forcePortableStart = false;

// Whether a pass's first strikes are worked out in AVX-512: asked of the
// processor once.
bool UseAvx512Start() {
  static const bool runs =
      strikes::LanesBuilt() && (ProbeCpuFeatures() & kFirstStrikesAvx512Needs) == kFirstStrikesAvx512Needs;
  return runs && !forcePortableStart;
}

// Whether k of a pass may carry the canonical flag although p divides its
// candidate: only when the candidate is p itself.
bool CandidateIsPrime(uint64_t k, int32_t n, uint32_t p) {
  return n >= 1 && n < 32 && k < p && k * ((uint64_t{1} << n) - 1) + 1 == p;
}

// Notes k, which p divides, as tested but not canonical when the pass from
// window w0 hands it over.
inline __attribute__((always_inline)) void NoteUnstruck(SievePassState& pass, uint64_t k, uint32_t p, int32_t n,
                                                        uint64_t first, uint64_t last, uint64_t w0) {
  if (k < first || k > last || (k & 5) != 0 || CandidateIsPrime(k, n, p)) return;
  const uint64_t w = (k - first) / kWindowSpan;
  if (w < w0) return;
  if (pass.unstruck.size() <= w) pass.unstruck.resize(w + 1);
  pass.unstruck[w].push_back(static_cast<uint32_t>(FlagIndex(k, (first + w * kWindowSpan) & ~uint64_t{7})));
}

// Sets the pass up to sieve from window w0 on: every prime's next strikes are
// those a pass started at window 0 would have reached there.
void StartPass(SievePassState& pass, const FilterArray& primes, const FilterArray& offsets,
               int32_t n, uint64_t first, uint64_t last, uint64_t w0) {
  // A pass started again keeps its buffers, its ring's blocks and its lists
  // of unstruck k: a thread that sieves run after run does not fault their
  // pages in each time.
  pass.first = first;
  pass.presieveCount = 0;
  pass.patternCount = 0;
  pass.patternsBuilt = false;
  pass.presieveAt.clear();
  pass.smallPrimes.clear();
  pass.smallNext.clear();
  for (std::vector<uint32_t>& list : pass.unstruck) list.clear();
  pass.flags.assign(kFlagWords, 0);
  pass.unstruckBits.assign(kFlagWords, 0);
  pass.avx512 = UseAvx512Scan();
  if (!pass.survivors) pass.survivors.reset(new uint64_t[kClassFlags]);
  if (!pass.canonical) pass.canonical.reset(new bool[kClassFlags]);

  // A first strike lies within 9p of first, later ones 8p apart.
  const uint64_t largest = primes.empty() ? 0 : primes.back();
  const size_t windowsAhead = 9 * largest / kWindowSpan + 2;
  if (pass.ring && pass.ring->SlotCount() >= windowsAhead) {
    pass.ring->Clear();
  } else {
    pass.ring = std::make_unique<BucketRing>(windowsAhead, primes.size());
  }
  const uint64_t aligned = first & ~uint64_t{7};
  pass.lead = FlagsBelow(first - aligned);

  // The patterns hold the presieve primes' strikes as if each struck its
  // class from window 0's base on; only window 0 has k below a first strike,
  // and it is struck prime by prime.
  size_t presieveEnd = 0;
  while (presieveEnd < primes.size() && primes[presieveEnd] <= kPresieveMax) ++presieveEnd;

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
        if (offset[j] - low <= span) NoteUnstruck(pass, offset[j], primes[j], n, first, last, w0);
      }
    }
  }

  // A strike given as flags from window 0's start, moved on in its class (2p
  // flags a step) to window w0's start or beyond.
  const uint64_t startFlag = w0 * uint64_t{kWindowFlags};
  auto fromStart = [startFlag](uint64_t flag, uint32_t p) {
    if (flag >= startFlag) return flag;
    const uint64_t step = 2 * uint64_t{p};
    return flag + Quotient(startFlag - flag + step - 1, step, 0.5 / p) * step;
  };
  // Block by block, each in table order.
  const uint64_t span = last - first;
  const uint64_t noteFrom = w0 * kWindowSpan;
  const bool vector = UseAvx512Start() && last < (uint64_t{1} << 52);
  // The table is in increasing order: its primes up to last are below 2^27
  // when the largest is.
  const bool narrow = vector && striking > 0 && primes[striking - 1] < (uint32_t{1} << 27);
  // The few primes of block i whose unstruck k lies in the pass, then the
  // few that strike in it; the block's values in 64 or, from the narrow
  // form, 32 bits.
  auto takeBlock = [&](const auto& block, size_t i) {
    for (uint64_t bits = block.note; bits != 0; bits &= bits - 1) {
      const uint32_t j = static_cast<uint32_t>(__builtin_ctzll(bits));
      NoteUnstruck(pass, first + static_cast<uint64_t>(int64_t{block.unstruck[j]}), primes[i + j], n, first, last,
                   w0);
    }
    for (uint64_t bits = block.strike; bits != 0; bits &= bits - 1) {
      const uint32_t j = static_cast<uint32_t>(__builtin_ctzll(bits));
      const size_t index = i + j;
      const uint32_t p = primes[index];
      const uint64_t at0 = first + block.at0[j], at2 = first + block.at2[j];
      if (index < presieveEnd) {
        pass.presieveAt.insert(pass.presieveAt.end(), {p, at0, at2});
        ++pass.presieveCount;
      }
      if (p < kBucketPrimeMin) {
        // Within 9p of first: a small prime's position (p < 2^17) fits 32 bits.
        pass.smallPrimes.push_back(p);
        for (uint64_t at : {at0, at2}) {
          pass.smallNext.push_back(static_cast<uint32_t>(fromStart(FlagIndex(at, aligned) - pass.lead, p) - startFlag));
        }
      } else {
        // 64 bits for a bucket prime, up to 2.25p flags ahead.  The earlier
        // of its next strikes in the two classes; the other is the one after it.
        const uint64_t flag = std::min(fromStart(FlagIndex(at0, aligned) - pass.lead, p),
                                       fromStart(FlagIndex(at2, aligned) - pass.lead, p));
        pass.ring->Push(flag, p);
      }
    }
  };
  // Every block through one form: form(primes, offsets, count, first, span,
  // noteFrom, block).
  auto eachBlock = [&](auto form, auto& block) {
    for (size_t i = 0; i < striking; i += strikes::kBlockPrimes) {
      const uint32_t count = static_cast<uint32_t>(std::min<size_t>(strikes::kBlockPrimes, striking - i));
      form(primes.data() + i, offsets.data() + i, count, first, span, noteFrom, block);
      takeBlock(block, i);
    }
  };
  if (narrow) {
    strikes::NarrowFirstStrikes block;
    eachBlock(strikes::FirstStrikesOfNarrowBlock, block);
  } else {
    strikes::FirstStrikes block;
    eachBlock(vector ? strikes::FirstStrikesOfBlock : FirstStrikesOfBlockPortable, block);
  }
}

// Up to this prime a pattern's strikes are laid down a word at a time: a
// word per p words of the pattern, where bit by bit takes 64 / p clears a
// word.
constexpr uint64_t kWordPatternMax = 61;

// Groups the presieve primes and lays down their patterns; only windows
// after the first use them, so a pass of one window never builds them.
void BuildPatterns(SievePassState& pass) {
  const uint64_t aligned = pass.first & ~uint64_t{7};
  for (uint32_t i = 0; i < pass.presieveCount;) {
    if (pass.patterns.size() <= pass.patternCount) pass.patterns.emplace_back();
    SievePassState::Pattern& pattern = pass.patterns[pass.patternCount++];
    pattern.firstPrime = i;
    pattern.period = 2;
    do {
      pattern.period *= pass.presieveAt[3 * i];
      ++i;
    } while (i < pass.presieveCount && pattern.period * pass.presieveAt[3 * i] <= kPatternPeriodMax);
    pattern.endPrime = i;
    const uint64_t patternFlags = pattern.period + kClassFlags + 64;
    pattern.bits.assign(patternFlags / 64 + 1, ~uint64_t{0});
    uint64_t* const bits = pattern.bits.data();
    for (uint32_t q = pattern.firstPrime; q < pattern.endPrime; ++q) {
      const uint64_t p = pass.presieveAt[3 * q];
      // p strikes the flags j = start (mod 2p) of each class, start < 2p.
      uint64_t starts[2];
      for (int c = 0; c < 2; ++c) {
        const uint64_t at = pass.presieveAt[3 * q + 1 + c];
        starts[c] = 2 * (((at - aligned) >> 3) % p) + (at & 2) / 2;
      }
      uint64_t from = 0;  // the flags below are laid down a word at a time
      if (p <= kWordPatternMax) {
        // The words of p's strikes repeat every p words (64p flags are 32
        // steps of 2p): p words built bit by bit, then ANDed along.
        uint64_t mask[kWordPatternMax];
        std::fill(mask, mask + p, ~uint64_t{0});
        for (uint64_t start : starts) {
          for (uint64_t j = start; j < 64 * p; j += 2 * p) ClearFlag(mask, j);
        }
        const uint64_t words = patternFlags / 64;
        for (uint64_t w = 0, r = 0; w < words; ++w) {
          bits[w] &= mask[r];
          r = r + 1 == p ? 0 : r + 1;
        }
        from = 64 * words;
      }
      for (uint64_t start : starts) {
        uint64_t j = start;
        if (j < from) j += (from - j + 2 * p - 1) / (2 * p) * (2 * p);
        for (; j < patternFlags; j += 2 * p) ClearFlag(bits, j);
      }
    }
  }
  pass.patternsBuilt = true;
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
// survivors up to last, each with whether it is canonical; no window from
// endWindow on is asked for.
void SieveWindow(SievePassState& pass, uint64_t w, uint64_t base, uint64_t last, uint64_t endWindow) {
  const uint64_t limit = base + kWindowSpan;
  const uint64_t aligned = base & ~uint64_t{7};
  uint64_t* flags = pass.flags.data();
  uint32_t firstStruck = 0;
  if (w == 0) {
    std::fill(flags, flags + kFlagWords, ~uint64_t{0});
  } else {
    if (!pass.patternsBuilt) BuildPatterns(pass);
    // Window w starts 2 * (kWindowSpan / 8) * w flags after window 0: each
    // pattern from its own phase, the first copied, the others ANDed in.
    const uint64_t* from[kMaxPatterns];
    uint32_t shift[kMaxPatterns];
    for (uint32_t g = 0; g < pass.patternCount; ++g) {
      const SievePassState::Pattern& pattern = pass.patterns[g];
      const uint64_t phase = (w % pattern.period) * kWindowFlags % pattern.period;
      from[g] = pattern.bits.data() + (phase >> 6);
      shift[g] = static_cast<uint32_t>(phase & 63);
    }
    if (pass.patternCount == 0) {
      std::fill(flags, flags + kFlagWords, ~uint64_t{0});
    } else if (pass.avx512) {
      avx512::CopyAndShifted(from, shift, pass.patternCount, flags, kFlagWords);
    } else {
      for (uint32_t g = 0; g < pass.patternCount; ++g) {
        const uint64_t* const source = from[g];
        const uint32_t s = shift[g];
        if (g == 0 && s == 0) {
          std::copy(source, source + kFlagWords, flags);
        } else if (g == 0) {
          for (uint32_t i = 0; i < kFlagWords; ++i) flags[i] = (source[i] >> s) | (source[i + 1] << (64 - s));
        } else if (s == 0) {
          for (uint32_t i = 0; i < kFlagWords; ++i) flags[i] &= source[i];
        } else {
          for (uint32_t i = 0; i < kFlagWords; ++i) flags[i] &= (source[i] >> s) | (source[i + 1] << (64 - s));
        }
      }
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
    const int turn = static_cast<int>(step & 63);
    // Both classes in one loop while both have strikes left: two strikes
    // that do not wait on each other, and half the loop ends to mispredict.
    // The bit moves by step mod 64 from strike to strike: rotate each mask
    // along instead of building it anew.
    uint64_t j0 = next[2 * i] + uint64_t{lead}, j2 = next[2 * i + 1] + uint64_t{lead};
    uint64_t keep0 = ~(uint64_t{1} << (j0 & 63)), keep2 = ~(uint64_t{1} << (j2 & 63));
    for (; j0 < strikeEnd && j2 < strikeEnd; j0 += step, j2 += step) {
      flags[j0 >> 6] &= keep0;
      flags[j2 >> 6] &= keep2;
      keep0 = std::rotl(keep0, turn);
      keep2 = std::rotl(keep2, turn);
    }
    for (; j0 < strikeEnd; j0 += step) {
      flags[j0 >> 6] &= keep0;
      keep0 = std::rotl(keep0, turn);
    }
    for (; j2 < strikeEnd; j2 += step) {
      flags[j2 >> 6] &= keep2;
      keep2 = std::rotl(keep2, turn);
    }
    if (!lastWindow) {
      next[2 * i] = static_cast<uint32_t>(j0 - flagEnd);
      next[2 * i + 1] = static_cast<uint32_t>(j2 - flagEnd);
    }
  }

  pass.ring->StrikeWindow(w, flags, lead, endWindow);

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

}  // namespace

PassSieve::PassSieve(const FilterArray& primes, const FilterArray& offsets, int32_t n,
                     uint64_t first, uint64_t last, uint64_t fromWindow, uint64_t toWindow)
    : pass_(std::make_unique<SievePassState>()) {
  Restart(primes, offsets, n, first, last, fromWindow, toWindow);
}

void PassSieve::Restart(const FilterArray& primes, const FilterArray& offsets, int32_t n,
                        uint64_t first, uint64_t last, uint64_t fromWindow, uint64_t toWindow) {
  first_ = first;
  last_ = last;
  window_ = fromWindow;
  endWindow_ = std::min(WindowCount(first, last), toWindow);
  started_ = false;
  pass_->survivorCount = 0;
  if (first <= last && fromWindow < endWindow_) {
    StartPass(*pass_, primes, offsets, n, first, last, fromWindow);
  }
}

bool ForcePortableScanForTesting(bool portable) {
  forcePortableScan = portable;
  return portable || UseAvx512Scan();
}

const char* SieveScanKernelName() { return UseAvx512Scan() ? "AVX-512" : "scalar"; }

bool ForcePortableStartForTesting(bool portable) {
  forcePortableStart = portable;
  return portable || UseAvx512Start();
}

PassSieve::~PassSieve() = default;

bool PassSieve::SieveNextWindow() {
  if (started_) ++window_;
  started_ = true;
  pass_->survivorCount = 0;
  if (window_ >= endWindow_) return false;
  SieveWindow(*pass_, window_, first_ + window_ * kWindowSpan, last_, endWindow_);
  return true;
}

const uint64_t* PassSieve::Survivors() const { return pass_->survivors.get(); }
const bool* PassSieve::Canonical() const { return pass_->canonical.get(); }
size_t PassSieve::SurvivorCount() const { return pass_->survivorCount; }
