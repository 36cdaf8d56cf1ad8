/* SPDX-License-Identifier: MIT */
/* Exits 0 when its one argument is "7" (or 7 written another way C reads);
   the assert names this file. */
#include <assert.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  assert(argc >= 1);
  return argc == 2 && strtol(argv[1], NULL, 0) == 7 ? 0 : 1;
}
