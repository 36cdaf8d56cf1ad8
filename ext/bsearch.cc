// SPDX-License-Identifier: MIT
// Binary search of a sorted array.
#include <stddef.h>
#include <stdlib.h>

#include "debug.h"

extern "C" {

void *bsearch(const void *key, const void *base, size_t count, size_t size,
              int (*compare)(const void *, const void *)) {
  if (count == 0) return NULL;
  REQUIRE(base != NULL);
  REQUIRE(compare != NULL);
  const unsigned char *low = static_cast<const unsigned char *>(base);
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
  return NULL;
}

}  // extern "C"
