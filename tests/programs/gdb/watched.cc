// SPDX-License-Identifier: GPL-2.0-or-later
// A program to watch and to run backwards: a global counter written in a
// loop from a table it reads, then, asked to, a long stretch of work, and a
// console write.
#include <string.h>
#include <syscall.h>

namespace {

// Iterations of the long stretch: about 10^7 instructions at -O0, several
// snapshots of the history long.
constexpr unsigned kLongIterations = 1'500'000;

}  // namespace

volatile int counter = 0;
int steps[4] = {3, 1, 4, 1};

int main(int argc, char **argv) {
  for (int i = 0; i < 5; ++i) {
    counter = counter + steps[i % 4];
  }
  if (argc > 1 && strcmp(argv[1], "long") == 0) {
    volatile unsigned work = 0;
    for (unsigned i = 0; i < kLongIterations; ++i) work = work + i;
  }
  write(1, "counted\n", 8);
  return counter;
}
