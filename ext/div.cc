// SPDX-License-Identifier: MIT
// Quotient and remainder in one call; C's / and % already round towards zero.
// A zero denominator, and the one quotient that does not fit (the most
// negative value over -1), are reported instead of faulting.
#include <cinttypes>
#include <climits>
#include <cstdlib>

#include "debug.h"

extern "C" {

div_t div(int numerator, int denominator) {
  REQUIRE(denominator != 0);
  REQUIRE(numerator != INT_MIN || denominator != -1);
  return div_t{numerator / denominator, numerator % denominator};
}

ldiv_t ldiv(long numerator, long denominator) {
  REQUIRE(denominator != 0);
  REQUIRE(numerator != LONG_MIN || denominator != -1);
  return ldiv_t{numerator / denominator, numerator % denominator};
}

lldiv_t lldiv(long long numerator, long long denominator) {
  REQUIRE(denominator != 0);
  REQUIRE(numerator != LLONG_MIN || denominator != -1);
  return lldiv_t{numerator / denominator, numerator % denominator};
}

imaxdiv_t imaxdiv(intmax_t numerator, intmax_t denominator) {
  const lldiv_t result = lldiv(numerator, denominator);
  return imaxdiv_t{result.quot, result.rem};
}

}  // extern "C"
