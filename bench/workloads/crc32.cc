// SPDX-License-Identifier: GPL-2.0-or-later
// Table lookups: CRC-32 (the reflected 0xEDB88320 polynomial, a 256-entry
// table) of a 1 MiB buffer, eight times over.
#include "workload.h"

namespace {

constexpr unsigned kSize = 1 << 20;
constexpr unsigned kPasses = 8;
constexpr unsigned kPolynomial = 0xEDB88320u;
unsigned table[256];
unsigned char data[kSize];

unsigned crc32(const unsigned char *bytes, unsigned size) {
  unsigned crc = 0xFFFFFFFFu;
  for (unsigned i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace

int run() {
  for (unsigned n = 0; n < 256; ++n) {
    unsigned c = n;
    for (int bit = 0; bit < 8; ++bit) c = c & 1 ? kPolynomial ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  // The CRC of "123456789", the polynomial's check value.
  if (crc32(reinterpret_cast<const unsigned char *>("123456789"), 9) != 0xCBF43926u) return 1;
  for (unsigned i = 0; i < kSize; ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
  unsigned sum = 0;
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    data[pass] ^= 0x5A;
    sum += crc32(data, kSize);
  }
  return sum == 0 ? 2 : 0;
}
