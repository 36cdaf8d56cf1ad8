// SPDX-License-Identifier: GPL-2.0-or-later
// One leaf called from two callers, from one twice as often as from the
// other: a flame graph shows the leaf under each, the first twice as wide.
#include <stdio.h>

namespace {

// The same instructions on every call: no branch depends on the argument.
[[gnu::noinline]] unsigned leaf(unsigned x) {
  asm volatile("" : "+r"(x));
  return x * 3u + 1u;
}

[[gnu::noinline]] unsigned often(unsigned calls) {
  unsigned sum = 0;
  for (unsigned i = 0; i < calls; ++i) sum += leaf(i);
  return sum;
}

// Not the same code as often(), which the compiler would make one function.
[[gnu::noinline]] unsigned seldom(unsigned calls) {
  unsigned sum = 0;
  for (unsigned i = 0; i < calls; ++i) sum ^= leaf(i);
  return sum;
}

}  // namespace

int main(void) {
  printf("%u\n", often(2000) + seldom(1000));
  return 0;
}
