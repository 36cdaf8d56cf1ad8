// SPDX-License-Identifier: MIT
// The call-stack backtrace: walks the frame-pointer chain.
#include "debug.h"

#include <stdint.h>
#include <stdio.h>

// Runs once, on the way out of a failing process: compiled for size.
#pragma GCC optimize("Os")

static_assert(sizeof(void *) == 4 && sizeof(uintptr_t) == 4, "frames hold 32-bit words");

namespace {

// Frame pointers below this are never read: the lowest page is never mapped.
constexpr uintptr_t lowest_frame = 0x1000;

// Set once the explanation has been printed; zero-filled at load.
bool explained;

constexpr char explanation[] =
    "The `backtrace' program can make call stacks useful.\n"
    "Read \"Backtraces\" in the \"Debugging Tools\" chapter\n"
    "of the Vardek documentation for more information.";

}  // namespace

extern "C" void debug_backtrace(void) {
  // Word 0 of our own frame is the caller's frame pointer, word 1 our return address.
  void **frame = static_cast<void **>(__builtin_frame_address(0));
  printf("Call stack: %p", frame[1]);
  frame = static_cast<void **>(frame[0]);
  while (reinterpret_cast<uintptr_t>(frame) >= lowest_frame && frame[0] != NULL) {
    printf(" %p", frame[1]);
    // The chain grows upward; a link that does not would make the walk go
    // round forever, so it ends here.
    void **link = static_cast<void **>(frame[0]);
    if (reinterpret_cast<uintptr_t>(link) <= reinterpret_cast<uintptr_t>(frame)) break;
    frame = link;
  }
  puts(".");
  if (!explained) {
    explained = true;
    puts(explanation);
  }
}
