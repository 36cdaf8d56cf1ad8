// SPDX-License-Identifier: MIT
// Sorting in place by heapsort: no memory besides a few words of stack, and
// at most about 2 n log2 n comparisons whatever the input's order.
#include <cstddef>
#include <cstdlib>

#include "debug.h"

namespace {

struct array {
  unsigned char *base;
  size_t size;
  int (*compare)(const void *, const void *);

  unsigned char *at(size_t index) const { return base + index * size; }
  bool less(size_t a, size_t b) const { return compare(at(a), at(b)) < 0; }
  void swap(size_t a, size_t b) const {
    unsigned char *x = at(a);
    unsigned char *y = at(b);
    for (size_t i = 0; i < size; i++) {
      const unsigned char byte = x[i];
      x[i] = y[i];
      y[i] = byte;
    }
  }
};

// Moves element ROOT down the heap of the first COUNT elements until neither
// child is greater.
void sift_down(const array &a, size_t root, size_t count) {
  for (;;) {
    size_t child = 2 * root + 1;
    if (child >= count) return;
    if (child + 1 < count && a.less(child, child + 1)) child++;
    if (!a.less(root, child)) return;
    a.swap(root, child);
    root = child;
  }
}

}  // namespace

extern "C" {

void qsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *)) {
  if (count < 2 || size == 0) return;
  REQUIRE(base != nullptr);
  REQUIRE(compare != nullptr);
  const array a{static_cast<unsigned char *>(base), size, compare};
  for (size_t root = count / 2; root-- > 0;) sift_down(a, root, count);
  for (size_t end = count - 1; end > 0; end--) {
    a.swap(0, end);
    sift_down(a, 0, end);
  }
}

}  // extern "C"
