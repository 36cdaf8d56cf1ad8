// SPDX-License-Identifier: MIT
// The panic report of user programs.
#include "debug.h"

#include <stdarg.h>
#include <stdio.h>

#include "syscall.h"

// Runs once, on the way out of a failing process: compiled for size.
#pragma GCC optimize("Os")

extern "C" void debug_panic(const char *file, int line, const char *function, const char *message,
                            ...) {
  printf("User process ABORT at %s:%d in %s(): ", file, line, function);
  va_list args;
  va_start(args, message);
  vprintf(message, args);
  va_end(args);
  putchar('\n');
  debug_backtrace();
  exit(1);
}
