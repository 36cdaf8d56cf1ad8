// SPDX-License-Identifier: MIT
// Bounded comparison of strings, as the runtime's strcmp: unsigned bytes, a sign.
#include <cstring>

#include "debug.h"

extern "C" {

int strncmp(const char *a_, const char *b_, size_t size) {
  REQUIRE(a_ != nullptr || size == 0);
  REQUIRE(b_ != nullptr || size == 0);
  const auto *a = reinterpret_cast<const unsigned char *>(a_);
  const auto *b = reinterpret_cast<const unsigned char *>(b_);
  for (; size > 0; size--, a++, b++) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == '\0') return 0;
  }
  return 0;
}

}  // extern "C"
