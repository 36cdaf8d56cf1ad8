// SPDX-License-Identifier: GPL-2.0-or-later
// Copies a byte to a null destination: memcpy's argument check ends the
// process with a panic report, three calls deep.
#include <string.h>

namespace {

[[gnu::noinline]] void copy_byte(char *destination, const char *source) {
  memcpy(destination, source, 1);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
}

}  // namespace

int main(void) {
  copy_byte(nullptr, "x");
  return 0;
}
