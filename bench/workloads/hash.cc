// SPDX-License-Identifier: GPL-2.0-or-later
// Byte hashing: 32-bit FNV-1a of a 1 MiB buffer, sixteen times over.
#include "workload.h"

namespace {

constexpr unsigned kSize = 1 << 20;
constexpr unsigned kPasses = 16;
constexpr unsigned kOffsetBasis = 2166136261u;
constexpr unsigned kPrime = 16777619u;
unsigned char data[kSize];

unsigned fnv1a(const unsigned char *bytes, unsigned size) {
  unsigned hash = kOffsetBasis;
  for (unsigned i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * kPrime;
  return hash;
}

}  // namespace

int run() {
  // The published FNV-1a value of "a".
  if (fnv1a(reinterpret_cast<const unsigned char *>("a"), 1) != 0xE40C292Cu) return 1;
  for (unsigned i = 0; i < kSize; ++i) data[i] = static_cast<unsigned char>(i ^ (i >> 8));
  unsigned sum = 0;
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    data[pass * 4099 % kSize] ^= 0xA5;
    sum ^= fnv1a(data, kSize);
  }
  return sum == 0 ? 2 : 0;
}
