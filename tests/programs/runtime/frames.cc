// SPDX-License-Identifier: GPL-2.0-or-later
// A chain of three frames above main, innermost `inner`, which prints the
// backtrace twice.
#include <debug.h>

extern "C" {

[[gnu::noinline]] void inner(void) {
  debug_backtrace();
  debug_backtrace();
  asm volatile("" ::: "memory");  // keeps the calls from becoming a tail call
}

[[gnu::noinline]] void middle(void) {
  inner();
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void outer(void) {
  middle();
  asm volatile("" ::: "memory");
}

}  // extern "C"

int main(void) {
  outer();
  return 0;
}
