// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the program named by its argument as a child and exits with the
// child's status: a child's panic report comes out among the parent's output.
#include <syscall.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const int child = exec(argv[1]);
  return child < 0 ? 3 : wait(child);
}
