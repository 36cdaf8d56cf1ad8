/* SPDX-License-Identifier: GPL-2.0-or-later */
/* assert() in C: a true condition passes, a false one ends the process with
   the panic report naming this file, the line, main and the condition. */
#undef NDEBUG
#include <assert.h>

int main(int argc, char **argv) {
  assert(argv != 0);
  assert(argc == 5);
  return 0;
}
