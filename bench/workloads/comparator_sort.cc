// SPDX-License-Identifier: GPL-2.0-or-later
// A quicksort of 300,000 pseudo-random ints that compares through a function
// pointer (an indirect call and a return per comparison), then a check that
// they are in order.
#include "workload.h"

namespace {

constexpr unsigned kCount = 300'000;
// Below this, insertion sort.
constexpr unsigned kSmall = 12;
int values[kCount];

using Compare = int (*)(const int *, const int *);

int ascending(const int *a, const int *b) { return *a < *b ? -1 : *a > *b; }

// Read at run time, so the compiler cannot specialise the sort for it.
volatile Compare chosen = ascending;

[[gnu::noinline]] void sort(int *a, unsigned n, Compare compare) {
  while (n > kSmall) {
    const int pivot = a[n / 2];
    unsigned i = 0, j = n - 1;
    for (;;) {
      while (compare(&a[i], &pivot) < 0) ++i;
      while (compare(&pivot, &a[j]) < 0) --j;
      if (i >= j) break;
      const int t = a[i];
      a[i] = a[j];
      a[j] = t;
      ++i;
      --j;
    }
    // Recurse into the smaller side, loop on the larger.
    if (j + 1 < n - j - 1) {
      sort(a, j + 1, compare);
      a += j + 1;
      n -= j + 1;
    } else {
      sort(a + j + 1, n - j - 1, compare);
      n = j + 1;
    }
  }
  for (unsigned i = 1; i < n; ++i) {
    const int v = a[i];
    unsigned k = i;
    for (; k > 0 && compare(&v, &a[k - 1]) < 0; --k) a[k] = a[k - 1];
    a[k] = v;
  }
}

}  // namespace

int run() {
  unsigned state = 2463534242u;
  for (int &v : values) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v = int(state);
  }
  sort(values, kCount, chosen);
  for (unsigned i = 1; i < kCount; ++i) {
    if (values[i - 1] > values[i]) return 1;
  }
  return 0;
}
