// SPDX-License-Identifier: GPL-2.0-or-later
// A matrix product: two 256 x 256 int matrices (16.8 million multiply-adds),
// checked against the trace computed separately.
#include "workload.h"

namespace {

constexpr unsigned kN = 256;
int a[kN][kN], b[kN][kN], c[kN][kN];

[[gnu::noinline]] void multiply() {
  for (unsigned i = 0; i < kN; ++i) {
    for (unsigned j = 0; j < kN; ++j) {
      int sum = 0;
      for (unsigned k = 0; k < kN; ++k) sum += a[i][k] * b[k][j];
      c[i][j] = sum;
    }
  }
}

}  // namespace

int run() {
  for (unsigned i = 0; i < kN; ++i) {
    for (unsigned j = 0; j < kN; ++j) {
      a[i][j] = int((i * 7 + j * 3) % 17) - 8;
      b[i][j] = int((i * 5 + j * 11) % 13) - 6;
    }
  }
  multiply();
  // The trace again, one dot product per diagonal element.
  int trace = 0, expected = 0;
  for (unsigned i = 0; i < kN; ++i) {
    trace += c[i][i];
    for (unsigned k = 0; k < kN; ++k) expected += a[i][k] * b[k][i];
  }
  return trace == expected ? 0 : 1;
}
