// SPDX-License-Identifier: GPL-2.0-or-later
// A program to debug: a loop with a local total and a call in it, a runtime
// function and a console write; asked to, it stores through a null pointer
// or spins until it is interrupted.
#include <string.h>
#include <syscall.h>

namespace {

__attribute__((noinline)) int square(int n) { return n * n; }

}  // namespace

int main(int argc, char **argv) {
  int total = 0;
  for (int i = 1; i <= 3; ++i) {
    total += square(i);
  }
  if (argc > 1 && strcmp(argv[1], "fault") == 0) {
    volatile int *nowhere = nullptr;
    *nowhere = total;
  }
  if (argc > 1 && strcmp(argv[1], "spin") == 0) {
    volatile unsigned spins = 0;
    while (true) spins = spins + 1;
  }
  write(1, "stepped\n", 8);
  return total;
}
