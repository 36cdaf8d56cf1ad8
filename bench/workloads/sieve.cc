// SPDX-License-Identifier: GPL-2.0-or-later
// The sieve of Eratosthenes below 4,000,000, a byte per number.
#include "workload.h"

namespace {

constexpr unsigned kLimit = 4'000'000;
constexpr unsigned kPrimes = 283'146;  // primes below kLimit
unsigned char composite[kLimit];

}  // namespace

int run() {
  unsigned primes = 0;
  for (unsigned n = 2; n < kLimit; ++n) {
    if (composite[n]) continue;
    ++primes;
    for (unsigned m = n * 2; m < kLimit; m += n) composite[m] = 1;
  }
  return primes == kPrimes ? 0 : 1;
}
