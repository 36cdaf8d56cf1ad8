/* SPDX-License-Identifier: MIT */
/* Exits 0 when given exactly two arguments. */
#include <assert.h>
#include <stddef.h>
#include <stdio.h>

int main(int argc, char **argv) {
  assert(argv != NULL);
  printf("%d arguments\n", argc - 1);
  return argc == 3 ? 0 : 1;
}
