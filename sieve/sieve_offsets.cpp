// Per-exponent offsets: for each filter prime p the class of k with
// p | k*(2^n - 1) + 1.  Exact integer arithmetic throughout, and a modular
// inverse instead of stepping through the multiples of g - 1 one at a time.
#include "sieve.h"

#include "search_state.h"

#include <cstdint>

uint32_t PowTwoMod(int32_t n, uint32_t p) {
  VANTREL_CHECK(n >= 0 && p >= 3);
  uint64_t e = static_cast<uint32_t>(n);
  uint64_t r = 1;
  if (e < 512) {
    // Shifting by up to 31 bits at a time is cheaper than squaring for the
    // exponents a search actually uses.
    while (e >= 31) {
      r = (r << 31) % p;
      e -= 31;
    }
    return static_cast<uint32_t>((r << e) % p);
  }
  uint64_t x = 2 % p;
  while (e != 0) {
    if (e & 1) r = r * x % p;
    e >>= 1;
    if (e != 0) x = x * x % p;
  }
  return static_cast<uint32_t>(r % p);
}

uint32_t SieveOffset(uint32_t g, uint32_t p) {
  if (g == 1) return 0;
  // Extended Euclid for s^-1 mod p, s = g - 1 in [1, p - 2]; the offset is
  // -s^-1 mod p, the smallest c >= 1 with c * s = p - 1 (mod p).
  uint32_t a = p, b = g - 1;
  int64_t ta = 0, tb = 1;  // invariant: tb * s = b (mod p)
  while (b != 0) {
    uint32_t quotient = a / b;
    uint32_t rest = a - quotient * b;
    int64_t t = ta - static_cast<int64_t>(quotient) * tb;
    a = b;
    b = rest;
    ta = tb;
    tb = t;
  }
  VANTREL_CHECK(a == 1);
  int64_t inverse = ta % static_cast<int64_t>(p);
  if (inverse < 0) inverse += p;
  return static_cast<uint32_t>(p - inverse);
}

void ComputeSieveOffsets(SearchState& state, int32_t n) {
  const size_t count = state.primes.size();
  for (size_t i = 0; i < count; ++i) {
    uint32_t p = state.primes[i];
    state.offsets[i] = SieveOffset(PowTwoMod(n, p), p);
    // The largest table takes seconds; the driver stops the run when the
    // offsets are left unfinished.
    if ((i & 0xFFFF) == 0 && gStopSignal) return;
  }
}
