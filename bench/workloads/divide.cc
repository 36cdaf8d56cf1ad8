// SPDX-License-Identifier: GPL-2.0-or-later
// 10^6 64-bit divisions and remainders (the runtime's helpers, or libgcc's
// for the Linux twin) of pseudo-random operands, folded into a checksum.
#include "workload.h"

int run() {
  unsigned long long n = 0x123456789abcdefull, sum = 0;
  for (unsigned i = 0; i < 1'000'000; ++i) {
    n = n * 6364136223846793005ull + 1442695040888963407ull;
    const unsigned long long d = (n >> (i % 40)) | 1;
    sum += n / d + n % (d + 7);
  }
  return sum == 0 ? 1 : 0;
}
