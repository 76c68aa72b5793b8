// SPDX-License-Identifier: GPL-3.0-or-later
// Test helpers shared by the kernel and fast-path tests: limb arrays to and
// from GMP integers, the candidates and their residues by GMP, hex text for
// failure messages, and the test depth.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// A GMP integer that clears itself.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(const char* hex) { mpz_init_set_str(v, hex, 16); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  ~Mpz() { mpz_clear(v); }
  operator mpz_ptr() { return v; }
  operator mpz_srcptr() const { return v; }
};

inline void LimbsToMpz(mpz_ptr out, const uint64_t* limbs, int width) {
  mpz_import(out, width, -1, sizeof(uint64_t), 0, 0, limbs);
}

// Writes `width` limbs of x (which must fit) into limbs, zero-filled.
inline void MpzToLimbs(uint64_t* limbs, int width, mpz_srcptr x) {
  for (int i = 0; i < width; ++i) limbs[i] = 0;
  size_t count = 0;
  if (mpz_sizeinbase(x, 2) <= static_cast<size_t>(64 * width)) {
    mpz_export(limbs, &count, -1, sizeof(uint64_t), 0, 0, x);
  } else {
    std::abort();
  }
}

inline std::string HexOf(mpz_srcptr x) {
  char* text = mpz_get_str(nullptr, 16, x);
  std::string s = std::string("0x") + text;
  void (*freeFn)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &freeFn);
  freeFn(text, std::char_traits<char>::length(text) + 1);
  return s;
}

inline std::string HexOf(const uint64_t* limbs, int width) {
  Mpz x;
  LimbsToMpz(x, limbs, width);
  return HexOf(x);
}

// VANTREL_TEST_DEPTH=N multiplies the random case counts by N (default 1).
inline int TestDepth() {
  const char* text = std::getenv("VANTREL_TEST_DEPTH");
  const int depth = text ? std::atoi(text) : 1;
  return depth > 0 ? depth : 1;
}

inline constexpr uint64_t kTop = ~uint64_t{0} - 1;  // the largest even k

// q = k*(2^n - 1) + 1.
inline void CandidateMpz(mpz_ptr q, uint64_t k, int32_t n) {
  mpz_set_ui(q, 0);
  mpz_setbit(q, n);
  mpz_sub_ui(q, q, 1);
  mpz_mul_ui(q, q, k);
  mpz_add_ui(q, q, 1);
}

// 2^(2^n) mod q, the residue the exact test decides on.
inline void ResidueMpz(mpz_ptr residue, mpz_srcptr q, int32_t n) {
  Mpz base, exponent;
  mpz_set_ui(base, 2);
  mpz_setbit(exponent, n);
  mpz_powm(residue, base, exponent, q);
}

inline std::string Where(uint64_t k, int32_t n) {
  return "n = " + std::to_string(n) + ", k = " + std::to_string(k);
}
