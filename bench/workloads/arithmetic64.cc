// SPDX-License-Identifier: GPL-2.0-or-later
// 64-bit arithmetic without division: 4 million steps of a 64-bit
// xorshift-multiply generator, with 64-bit additions, shifts, rotations and
// comparisons, folded into a checksum.
#include "workload.h"

namespace {

constexpr unsigned kSteps = 4'000'000;
constexpr unsigned long long kMultiplier = 0x2545F4914F6CDD1Dull;

unsigned long long rotate(unsigned long long x, unsigned by) {
  return (x << by) | (x >> (64 - by));
}

}  // namespace

int run() {
  unsigned long long x = 0x9E3779B97F4A7C15ull, sum = 0, high = 0;
  for (unsigned i = 0; i < kSteps; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const unsigned long long r = x * kMultiplier;
    sum += rotate(r, (i & 31) + 1);
    if (r > high) high = r;
  }
  return sum == 0 || high == 0 ? 1 : 0;
}
