/* SPDX-License-Identifier: MIT */
/* Reaches the end of main without a return statement, after a printf that
   returns 13: the exit status is 0, as in any C program. In a Debug build
   gdb sees the local. */
#include <stdio.h>

int main(void) {
  int printed = printf("twelve chars\n");
  printf("%d\n", printed);
}
