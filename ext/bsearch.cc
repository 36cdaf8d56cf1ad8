// SPDX-License-Identifier: MIT
// Binary search of a sorted array.
#include <cstddef>
#include <cstdlib>

#include "debug.h"

extern "C" {

void *bsearch(const void *key, const void *base, size_t count, size_t size,
              int (*compare)(const void *, const void *)) {
  if (count == 0) return nullptr;
  REQUIRE(base != nullptr);
  REQUIRE(compare != nullptr);
  const auto *low = static_cast<const unsigned char *>(base);
  // Halving COUNT keeps every index below it; no sum of two indices overflows.
  while (count > 0) {
    const size_t half = count / 2;
    const unsigned char *middle = low + half * size;
    const int order = compare(key, middle);
    if (order == 0) return const_cast<unsigned char *>(middle);
    if (order > 0) {
      low = middle + size;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return nullptr;
}

}  // extern "C"
