// SPDX-License-Identifier: GPL-2.0-or-later
// A run of about 10^8 instructions whose writes of `counter` all come
// first: what going back to a watchpoint that far costs under gdb.
#include <syscall.h>

namespace {

// Iterations of the long loop: about 10^8 instructions in all.
constexpr unsigned kIterations = 16'666'666;
constexpr int kWrites = 3;

}  // namespace

volatile int counter = 0;

int main() {
  for (int i = 0; i < kWrites; ++i) counter = counter + 1;
  volatile unsigned work = 0;
  for (unsigned i = 0; i < kIterations; ++i) work = work + i;
  write(1, "done\n", 5);
  return 0;
}
