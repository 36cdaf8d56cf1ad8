// SPDX-License-Identifier: GPL-2.0-or-later
// Reports what _start handed to main. With a null argv the exit status is
// 1000 + argc; "minus-one" makes main return -1; "forever" makes it never
// return; otherwise the status is 0 when the arguments are "one" and "two".
#include <string.h>

int main(int argc, char **argv) {
  if (argv == NULL) return 1000 + argc;
  if (argc == 2 && strcmp(argv[1], "minus-one") == 0) return -1;
  if (argc == 2 && strcmp(argv[1], "forever") == 0) {
    for (;;) asm volatile("");
  }
  if (argc == 3 && strcmp(argv[1], "one") == 0 && strcmp(argv[2], "two") == 0) return 0;
  return 1;
}
