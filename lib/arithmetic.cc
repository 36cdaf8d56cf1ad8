// The compiler's 64-bit division and remainder routines for the 32-bit target.
// Nothing here may use a 64-bit `/` or `%`: the compiler would call these
// very routines for it.
#include <stdint.h>

static_assert(sizeof(long long) == 8 && sizeof(uint32_t) == 4, "64-bit operands on 32-bit words");

namespace {

inline uint32_t high(uint64_t x) { return static_cast<uint32_t>(x >> 32); }
inline uint32_t low(uint64_t x) { return static_cast<uint32_t>(x); }

// One `divl`: N / D in 32 bits. N's high word must be below D, or the
// quotient does not fit and the processor faults.
inline uint32_t divl(uint64_t n, uint32_t d) {
  uint32_t quotient, remainder;
  asm("divl %[d]"
      : "=a"(quotient), "=d"(remainder)
      : "a"(low(n)), "d"(high(n)), [d] "rm"(d)
      : "cc");
  return quotient;
}

// Leading zero bits of a non-zero X, by halving the window.
inline int nlz(uint32_t x) {
  int count = 0;
  if (x <= 0x0000FFFFu) {
    count += 16;
    x <<= 16;
  }
  if (x <= 0x00FFFFFFu) {
    count += 8;
    x <<= 8;
  }
  if (x <= 0x0FFFFFFFu) {
    count += 4;
    x <<= 4;
  }
  if (x <= 0x3FFFFFFFu) {
    count += 2;
    x <<= 2;
  }
  if (x <= 0x7FFFFFFFu) count += 1;
  return count;
}

[[gnu::always_inline]] inline uint64_t udiv64(uint64_t n, uint64_t d) {
  const uint32_t d_hi = high(d), d_lo = low(d);
  if (__builtin_expect(d_hi == 0, 1)) {
    // D's high word is 0: the quotient's high word is the 32-bit quotient of
    // N's high word, whose remainder r < D keeps the second divl in range.
    const uint32_t n_hi = high(n);
    const uint32_t q_hi = n_hi / d_lo;
    const uint32_t r = n_hi % d_lo;
    const uint32_t q_lo = divl(static_cast<uint64_t>(r) << 32 | low(n), d_lo);
    return static_cast<uint64_t>(q_hi) << 32 | q_lo;
  }

  // D's high word is not 0, so the quotient fits in 32 bits. Halving N keeps
  // its high word below 2^31, and the normalised divisor's top word is at least 2^31.
  if (n < d) return 0;
  const int s = nlz(d_hi);
  // The top 32 bits of D << s; the double shift of d_lo stays defined for s = 0.
  const uint32_t d_top = d_hi << s | d_lo >> 1 >> (31 - s);
  const uint32_t q = divl(n >> 1, d_top) >> (31 - s);
  // q is the quotient or one above it, and at least 1.
  const uint32_t q1 = q - 1;
  return n - static_cast<uint64_t>(q1) * d >= d ? q : q1;
}

[[gnu::always_inline]] inline int64_t sdiv64(int64_t n, int64_t d) {
  // Magnitudes in the unsigned type: -INT64_MIN is 2^63 there, without overflow.
  const uint64_t n_abs = n < 0 ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const uint64_t d_abs = d < 0 ? -static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  const uint64_t q_abs = udiv64(n_abs, d_abs);
  // INT64_MIN / -1 wraps to INT64_MIN here, by the modular conversion.
  return static_cast<int64_t>((n < 0) == (d < 0) ? q_abs : -q_abs);
}

inline int64_t smod64(int64_t n, int64_t d) {
  const uint64_t product = static_cast<uint64_t>(d) * static_cast<uint64_t>(sdiv64(n, d));
  return static_cast<int64_t>(static_cast<uint64_t>(n) - product);
}

inline uint64_t umod64(uint64_t n, uint64_t d) { return n - d * udiv64(n, d); }

}  // namespace

extern "C" {

// Returns N / D, truncated toward zero; INT64_MIN / -1 gives INT64_MIN.
long long __divdi3(long long n, long long d) { return sdiv64(n, d); }

// Returns N % D, with the sign of N.
long long __moddi3(long long n, long long d) { return smod64(n, d); }

// Returns N / D.
unsigned long long __udivdi3(unsigned long long n, unsigned long long d) { return udiv64(n, d); }

// Returns N % D.
unsigned long long __umoddi3(unsigned long long n, unsigned long long d) { return umod64(n, d); }

}  // extern "C"
