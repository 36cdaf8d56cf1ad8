// SPDX-License-Identifier: GPL-2.0-or-later
// A heapsort of 500,000 pseudo-random ints, then a check that they are in order.
#include "workload.h"

namespace {

// Each run() refills the array from the same seed, makes it a max-heap, then repeatedly swaps the
// largest value behind the shrinking heap.
constexpr unsigned kCount = 500'000;
int values[kCount];

// Needs both subtrees of root to be heaps already; end is exclusive.
void sift_down(int *a, unsigned root, unsigned end) {
  while (2 * root + 1 < end) {
    unsigned child = 2 * root + 1;
    if (child + 1 < end && a[child] < a[child + 1]) ++child;
    if (a[root] >= a[child]) return;
    const int t = a[root];
    a[root] = a[child];
    a[child] = t;
    root = child;
  }
}

}  // namespace

int run() {
  unsigned state = 12345;
  for (int &v : values) {
    state = state * 1103515245u + 12345u;
    v = int(state >> 1);
  }
  // Leaves start at 250,000 (child 500,001 is out of range), so parents go from 249,999 down to 0,
  // children first.
  for (unsigned i = kCount / 2; i-- > 0;) sift_down(values, i, kCount);
  for (unsigned end = kCount - 1; end > 0; --end) {
    const int t = values[0];
    values[0] = values[end];
    values[end] = t;
    sift_down(values, 0, end);
  }
  for (unsigned i = 1; i < kCount; ++i) {
    if (values[i - 1] > values[i]) return 1;
  }
  return 0;
}
