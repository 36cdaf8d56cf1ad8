// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the program named by its argument twice, one child after the other,
// and exits with the sum of their statuses.
#include <syscall.h>

namespace {

constexpr int kChildren = 2;

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 1;
  int total = 0;
  for (int i = 0; i < kChildren; ++i) {
    const int child = exec(argv[1]);
    if (child < 0) return 2;
    total += wait(child);
  }
  return total;
}
