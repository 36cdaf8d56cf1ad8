// SPDX-License-Identifier: MIT
// The panic report of user programs.
#include "debug.h"

#include <stdarg.h>
#include <stdio.h>

#include "syscall.h"

// Runs once, on the way out of a failing process: compiled for size.
#pragma GCC optimize("Os")

namespace {

// Set just before a report's final exit(1). Finding it set on entry means the
// kernel came back from that exit: no second report, no return into the
// failing code; the process faults instead.
bool exit_attempted;

}  // namespace

extern "C" void debug_panic(const char *file, int line, const char *function, const char *message,
                            ...) {
  if (exit_attempted) __builtin_trap();

  printf("User process ABORT at %s:%d in %s(): ", file, line, function);
  va_list args;
  va_start(args, message);
  vprintf(message, args);
  va_end(args);
  putchar('\n');
  debug_backtrace();

  exit_attempted = true;
  exit(1);
}
