// SPDX-License-Identifier: GPL-2.0-or-later
// A program whose time is known: `spin' runs about a hundred times the
// instructions of everything else, all of them in its loop; main divides
// once in 64 bits.
#include <stdio.h>

namespace {

[[gnu::noinline]] unsigned spin(unsigned rounds) {
  unsigned value = 1;
  for (unsigned i = 0; i < rounds; ++i) {
    value = value * 1103515245u + 12345u;  // the hot line
  }
  return value;
}

[[gnu::noinline]] unsigned warm(unsigned rounds) { return spin(rounds) ^ rounds; }

}  // namespace

int main(void) {
  unsigned total = 0;
  for (unsigned i = 0; i < 10; ++i) total += warm(100000 + i);
  // One 64-bit division: the compiler calls the runtime's helper for it.
  volatile unsigned long long wide = 1ull << 40;
  printf("%u %u\n", total, static_cast<unsigned>(wide / (total | 1u)));
  return 0;
}
