// SPDX-License-Identifier: MIT
// Magnitudes of signed integers, negated in the unsigned type so that the
// most negative value wraps to itself instead of overflowing.
#include <cinttypes>
#include <cstdlib>

extern "C" {

int abs(int value) {
  const auto bits = static_cast<unsigned int>(value);
  return static_cast<int>(value < 0 ? 0u - bits : bits);
}

long labs(long value) {
  const auto bits = static_cast<unsigned long>(value);
  return static_cast<long>(value < 0 ? 0ul - bits : bits);
}

long long llabs(long long value) {
  const auto bits = static_cast<unsigned long long>(value);
  return static_cast<long long>(value < 0 ? 0ull - bits : bits);
}

intmax_t imaxabs(intmax_t value) { return llabs(value); }

}  // extern "C"
