// SPDX-License-Identifier: GPL-2.0-or-later
// Byte loops over two blocks of one size a given distance apart (start to
// start) in one static array: each pass writes the second block from the
// first a byte at a time, then reads both back into a checksum. The
// workloads blocks_*.cc choose the size and the distance; what they stress
// is guest memory touched at two places far apart in the same loop.
#ifndef VARDEK_BENCH_WORKLOADS_BLOCKS_H
#define VARDEK_BENCH_WORKLOADS_BLOCKS_H

#include "workload.h"

template <unsigned kSize, unsigned kDistance, unsigned kPasses>
int run_blocks() {
  static_assert(kDistance >= kSize, "the blocks do not overlap");
  static unsigned char memory[kDistance + kSize];
  unsigned char *const first = memory;
  unsigned char *const second = memory + kDistance;
  for (unsigned i = 0; i < kSize; ++i) first[i] = static_cast<unsigned char>(i ^ (i >> 11));
  unsigned sum = 0;
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    for (unsigned i = 0; i < kSize; ++i) second[i] = static_cast<unsigned char>(first[i] + pass);
    for (unsigned i = 0; i < kSize; ++i) sum += first[i] ^ second[i];
  }
  // Every byte pair differs by PASS in its sum, so their xor is not all zero.
  return sum == 0 ? 1 : 0;
}

#endif
