// SPDX-License-Identifier: MIT
// Text to integers by C's rules: one reader of the sign and digits, and a
// clamp to each type's range.
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "debug.h"

static_assert(sizeof(long) == 4 && sizeof(long long) == 8, "i386 widths");

namespace {

constexpr int kMinBase = 2;
constexpr int kMaxBase = 36;
constexpr int kDecimalDigits = 10;

// What the reader found: the magnitude of the digits (saturated when it
// overflowed 64 bits), its sign, and the address after the last digit.
struct reading {
  uint64_t magnitude;
  bool overflowed;
  bool negative;
  const char *end;
};

// The value of CH as a digit of any base up to 36, or kMaxBase when it is none.
int digit_value(char ch) {
  if (isdigit(ch)) return ch - '0';
  if (isalpha(ch)) return tolower(ch) - 'a' + kDecimalDigits;
  return kMaxBase;
}

bool has_hex_prefix(const char *s) {
  return s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16;
}

// Reads white space, a sign, a base prefix and the digits of STRING. With no
// digits, or a base out of range, END is STRING and the magnitude 0.
reading read_integer(const char *string, int base) {
  reading r = {0, false, false, string};
  if (base != 0 && (base < kMinBase || base > kMaxBase)) return r;
  const char *s = string;
  while (isspace(*s)) s++;
  if (*s == '+' || *s == '-') r.negative = *s++ == '-';
  // "0x" counts as a prefix only before a hex digit; else the 0 alone is the number.
  if ((base == 0 || base == 16) && has_hex_prefix(s)) {
    s += 2;
    base = 16;
  } else if (base == 0) {
    base = *s == '0' ? 8 : kDecimalDigits;
  }
  const char *digits = s;
  for (int d; (d = digit_value(*s)) < base; s++) {
    uint64_t next;
    if (__builtin_mul_overflow(r.magnitude, static_cast<uint64_t>(base), &next) ||
        __builtin_add_overflow(next, static_cast<uint64_t>(d), &next)) {
      r.overflowed = true;
    }
    r.magnitude = next;
  }
  if (s == digits) return reading{0, false, false, string};
  if (r.overflowed) r.magnitude = UINT64_MAX;
  r.end = s;
  return r;
}

void store_end(char **end_ptr, const reading &r) {
  if (end_ptr != nullptr) *end_ptr = const_cast<char *>(r.end);
}

// The signed value of R clamped to MIN..MAX. MIN's magnitude is MAX + 1, and
// the negation is done unsigned so that it reaches MIN without overflow.
int64_t to_signed(const reading &r, int64_t min, int64_t max) {
  const auto limit = static_cast<uint64_t>(max);
  if (r.negative) return r.magnitude > limit + 1 ? min : static_cast<int64_t>(0 - r.magnitude);
  return r.magnitude > limit ? max : static_cast<int64_t>(r.magnitude);
}

// The unsigned value of R clamped to MAX, negated modulo MAX + 1 after a '-'.
uint64_t to_unsigned(const reading &r, uint64_t max) {
  if (r.overflowed || r.magnitude > max) return max;
  return r.negative ? (0 - r.magnitude) & max : r.magnitude;
}

}  // namespace

extern "C" {

long strtol(const char *string, char **end_ptr, int base) {
  REQUIRE(string != nullptr);
  const reading r = read_integer(string, base);
  store_end(end_ptr, r);
  return static_cast<long>(to_signed(r, LONG_MIN, LONG_MAX));
}

unsigned long strtoul(const char *string, char **end_ptr, int base) {
  REQUIRE(string != nullptr);
  const reading r = read_integer(string, base);
  store_end(end_ptr, r);
  return static_cast<unsigned long>(to_unsigned(r, ULONG_MAX));
}

long long strtoll(const char *string, char **end_ptr, int base) {
  REQUIRE(string != nullptr);
  const reading r = read_integer(string, base);
  store_end(end_ptr, r);
  return to_signed(r, LLONG_MIN, LLONG_MAX);
}

unsigned long long strtoull(const char *string, char **end_ptr, int base) {
  REQUIRE(string != nullptr);
  const reading r = read_integer(string, base);
  store_end(end_ptr, r);
  return to_unsigned(r, ULLONG_MAX);
}

intmax_t strtoimax(const char *string, char **end_ptr, int base) {
  return strtoll(string, end_ptr, base);
}

uintmax_t strtoumax(const char *string, char **end_ptr, int base) {
  return strtoull(string, end_ptr, base);
}

}  // extern "C"
