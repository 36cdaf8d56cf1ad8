// SPDX-License-Identifier: MIT
// The compiler's 64-bit division and remainder routines for the 32-bit target.
// Nothing here may use a 64-bit `/` or `%`: the compiler would call these
// very routines for it.
#include <stdint.h>

static_assert(sizeof(long long) == 8 && sizeof(uint32_t) == 4, "64-bit operands on 32-bit words");

namespace {

// One unsigned divide instruction: N / D in 32 bits. N's high word must be
// below D, or the quotient does not fit and the processor faults.
inline uint32_t divl(uint64_t n, uint32_t d) {
  uint32_t quotient, remainder;
  asm("divl %4"
      : "=a"(quotient), "=d"(remainder)
      : "a"(static_cast<uint32_t>(n)), "d"(static_cast<uint32_t>(n >> 32)), "rm"(d));
  return quotient;
}

// The leading zero bits of X (not 0), by halving steps: comparisons and
// shifts only.
inline int nlz(uint32_t x) {
  int n = 0;
  if ((x & 0xFFFF0000u) == 0) {
    n += 16;
    x <<= 16;
  }
  if ((x & 0xFF000000u) == 0) {
    n += 8;
    x <<= 8;
  }
  if ((x & 0xF0000000u) == 0) {
    n += 4;
    x <<= 4;
  }
  if ((x & 0xC0000000u) == 0) {
    n += 2;
    x <<= 2;
  }
  if ((x & 0x80000000u) == 0) n += 1;
  return n;
}

// N / D with no loop: one or two divides, and at most one correction.
__attribute__((noinline)) uint64_t udiv64(uint64_t n, uint64_t d) {
  const auto n_high = static_cast<uint32_t>(n >> 32);
  const auto n_low = static_cast<uint32_t>(n);
  const auto d_high = static_cast<uint32_t>(d >> 32);
  if (d_high == 0) {
    // D is a 32-bit word. Its high word 0, the quotient's high word is N's
    // high word / D; the remainder r is below D, so r * 2^32 + N's low word
    // keeps divl's quotient within 32 bits.
    const auto d_low = static_cast<uint32_t>(d);
    const uint32_t q_high = n_high / d_low;
    const uint32_t r = n_high % d_low;
    const uint32_t q_low = divl(uint64_t{r} << 32 | n_low, d_low);
    return uint64_t{q_high} << 32 | q_low;
  }
  // D's high word is not 0, so the quotient fits in 32 bits.
  if (n < d) return 0;
  // S moves D's highest set bit to bit 63. Halving N keeps its high word
  // below 2^31, and the shifted divisor's high word is at least that, so
  // divl's precondition holds. The estimate is the quotient or one above it.
  const int s = nlz(d_high);
  const uint64_t q = divl(n >> 1, static_cast<uint32_t>((d << s) >> 32)) >> (31 - s);
  // N - (q - 1) * D lies below 2 * D; the product is at most N, so its low
  // 64 bits are all of it.
  return n - (q - 1) * d >= d ? q : q - 1;
}

// N / D, truncated toward zero. The magnitudes are taken in the unsigned
// type: the most negative value's is 2^63. INT64_MIN / -1 wraps to INT64_MIN.
__attribute__((noinline)) int64_t sdiv64(int64_t n, int64_t d) {
  const uint64_t n_abs = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const uint64_t d_abs = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  const uint64_t q_abs = udiv64(n_abs, d_abs);
  return static_cast<int64_t>((n < 0) == (d < 0) ? q_abs : 0 - q_abs);
}

// N % D, with the sign of N, from N - D * (N / D) in all 64 bits.
inline int64_t smod64(int64_t n, int64_t d) {
  return static_cast<int64_t>(static_cast<uint64_t>(n) -
                              static_cast<uint64_t>(d) * static_cast<uint64_t>(sdiv64(n, d)));
}

// N % D, from N - D * (N / D).
inline uint64_t umod64(uint64_t n, uint64_t d) { return n - d * udiv64(n, d); }

}  // namespace

extern "C" {

// Returns N / D, truncated toward zero.
long long __divdi3(long long n, long long d) { return sdiv64(n, d); }

// Returns N % D, with the sign of N.
long long __moddi3(long long n, long long d) { return smod64(n, d); }

// Returns N / D.
unsigned long long __udivdi3(unsigned long long n, unsigned long long d) { return udiv64(n, d); }

// Returns N % D.
unsigned long long __umoddi3(unsigned long long n, unsigned long long d) { return umod64(n, d); }

// gcc turns a `/` and a `%` of the same 64-bit operands into one call of a
// combined routine; without these two, such a program would not link.

// Returns N / D and stores N % D at *R.
unsigned long long __udivmoddi4(unsigned long long n, unsigned long long d, unsigned long long *r) {
  const uint64_t q = udiv64(n, d);
  *r = n - d * q;
  return q;
}

// Returns N / D, truncated toward zero, and stores N % D (the sign of N) at *R.
long long __divmoddi4(long long n, long long d, long long *r) {
  const int64_t q = sdiv64(n, d);
  *r = static_cast<long long>(static_cast<uint64_t>(n) -
                              static_cast<uint64_t>(d) * static_cast<uint64_t>(q));
  return q;
}

}  // extern "C"
