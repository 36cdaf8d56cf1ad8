/* SPDX-License-Identifier: MIT */
/* Exits 0 when given exactly two arguments; otherwise says so and fails an assert. */
#include <assert.h>
#include <stdio.h>

int main(int argc, char **argv) {
  (void)argv;
  printf("%d arguments\n", argc - 1);
  assert(argc == 3);
  return 0;
}
