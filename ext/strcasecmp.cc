// SPDX-License-Identifier: MIT
// Comparison of strings with ASCII case ignored: each byte is compared as its
// lower-case form, so '_' (between the cases) sorts before every letter.
#include <strings.h>

#include <cctype>
#include <cstdint>

#include "debug.h"

namespace {

int compare_folded(const char *a_, const char *b_, size_t size) {
  const auto *a = reinterpret_cast<const unsigned char *>(a_);
  const auto *b = reinterpret_cast<const unsigned char *>(b_);
  for (; size > 0; size--, a++, b++) {
    const int x = tolower(*a);
    const int y = tolower(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == '\0') return 0;
  }
  return 0;
}

}  // namespace

extern "C" {

int strcasecmp(const char *a, const char *b) {
  REQUIRE(a != nullptr);
  REQUIRE(b != nullptr);
  return compare_folded(a, b, SIZE_MAX);
}

int strncasecmp(const char *a, const char *b, size_t size) {
  REQUIRE(a != nullptr || size == 0);
  REQUIRE(b != nullptr || size == 0);
  return compare_folded(a, b, size);
}

}  // extern "C"
