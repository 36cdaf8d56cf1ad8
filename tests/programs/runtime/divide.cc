// SPDX-License-Identifier: GPL-2.0-or-later
// Divides 64-bit values with the language's own `/` and `%`, so the compiler
// calls the runtime's division routines. Exit status 0 when every result is
// right, else the number of the first wrong check.
#include <stdint.h>

namespace {

struct Signed {
  int64_t n, d, q, r;
};

struct Unsigned {
  uint64_t n, d, q, r;
};

constexpr int64_t kMin = INT64_MIN;

constexpr Signed kSigned[] = {
    {7, 2, 3, 1},
    {-7, 2, -3, -1},
    {7, -2, -3, 1},
    {-7, -2, 3, -1},
    {kMin, 1, kMin, 0},
    {kMin, -1, kMin, 0},
    {kMin, kMin, 1, 0},
    {kMin, INT64_MAX, -1, -1},
    {(1LL << 32) + 7, 1LL << 33, 0, (1LL << 32) + 7},
    {-((1LL << 40) + 3), 10, -109951162777, -9},
};

constexpr Unsigned kUnsigned[] = {
    {UINT64_MAX, UINT64_MAX, 1, 0},
    {UINT64_MAX, 1ULL << 32, 0xFFFFFFFFu, 0xFFFFFFFFu},
    {5, 1ULL << 40, 0, 5},
    {1ULL << 63, (1ULL << 32) + 1, 0x7FFFFFFFu, (1ULL << 31) + 1},
    {(1ULL << 40) - 1, 1ULL << 33, 127, (1ULL << 33) - 1},
    {12345678901234567890ULL, 10, 1234567890123456789ULL, 0},
    {UINT64_MAX, 3, 0x5555555555555555ULL, 0},
};

// Volatile reads keep the compiler from folding the divisions away, and give
// `/` and `%` operands of their own, so each is a call of its own routine.
template <typename T>
T opaque(T value) {
  volatile T copy = value;
  return copy;
}

}  // namespace

int main(void) {
  int check = 0;
  for (const Signed &c : kSigned) {
    if (opaque(c.n) / opaque(c.d) != c.q) return check + 1;
    if (opaque(c.n) % opaque(c.d) != c.r) return check + 2;
    check += 2;
  }
  for (const Unsigned &c : kUnsigned) {
    if (opaque(c.n) / opaque(c.d) != c.q) return check + 1;
    if (opaque(c.n) % opaque(c.d) != c.r) return check + 2;
    check += 2;
  }
  // Both of the very same operands: gcc makes one call of a combined routine.
  for (const Signed &c : kSigned) {
    const int64_t n = opaque(c.n), d = opaque(c.d);
    if (n / d != c.q || n % d != c.r) return check + 1;
    check += 1;
  }
  for (const Unsigned &c : kUnsigned) {
    const uint64_t n = opaque(c.n), d = opaque(c.d);
    if (n / d != c.q || n % d != c.r) return check + 1;
    check += 1;
  }
  return 0;
}
