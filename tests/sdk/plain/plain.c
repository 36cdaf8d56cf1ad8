/* SPDX-License-Identifier: MIT */
/* Exits 0 when its one argument is "7"; the assert names this file. */
#include <assert.h>
#include <string.h>

int main(int argc, char **argv) {
  assert(argc >= 1);
  return argc == 2 && strcmp(argv[1], "7") == 0 ? 0 : 1;
}
