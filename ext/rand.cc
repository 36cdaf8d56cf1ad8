// SPDX-License-Identifier: MIT
// Pseudo-random numbers: a linear congruential generator modulo 2^32 (the
// multiplier and increment of C's own example), giving the high 15 bits of
// its state, which are far less regular than the low ones.
#include <cstdint>
#include <cstdlib>

namespace {

constexpr uint32_t kMultiplier = 1103515245u;
constexpr uint32_t kIncrement = 12345u;
constexpr int kOutputShift = 16;

// Wraps modulo 2^32 by design; 1 until srand says otherwise.
uint32_t state = 1;

}  // namespace

extern "C" {

int rand(void) {
  state = state * kMultiplier + kIncrement;
  return static_cast<int>((state >> kOutputShift) & RAND_MAX);
}

void srand(unsigned int seed) { state = seed; }

}  // extern "C"
