// SPDX-License-Identifier: MIT
// _start: where the kernel enters every program.
#include "syscall.h"

// Runs once per process: compiled for size.
#pragma GCC optimize("Os")

namespace {

using hook = void (*)();

}  // namespace

// The program's own main, reached by its symbol: C++ forbids calling `main`
// by name, and every program declares its own parameters (often none).
extern "C" int program_main(int argc, char **argv) __asm__("main");

// The bounds of the hook tables: program.ld lays out the constructors
// (.preinit_array, .init_array, .ctors) between the first two markers and the
// destructors (.fini_array, .dtors, and last the hook of atexit.cc that runs
// the destructors of objects) between the last two. The markers are
// assembler-local labels, so they add no symbol to the program.
asm(R"(
  .pushsection .hooks.begin, "a"
.Lhooks_begin:
  .popsection
  .pushsection .hooks.middle, "a"
.Lhooks_middle:
  .popsection
  .pushsection .hooks.end, "a"
.Lhooks_end:
  .popsection
)");
extern const hook hooks_begin[] __asm__(".Lhooks_begin");
extern const hook hooks_middle[] __asm__(".Lhooks_middle");
extern const hook hooks_end[] __asm__(".Lhooks_end");

// Runs the constructors in order, main(argc, argv), then the destructor hooks
// last first (the objects' destructors, then the .fini_array functions), and
// ends the process with main's result. A call of exit elsewhere runs none.
extern "C" [[noreturn]] void _start(int argc, char **argv) {
  const hook *h = hooks_begin;
  // Opaque to the compiler: the bounds are different objects, and a loop from
  // one to the other must not be assumed endless.
  asm("" : "+r"(h));
  for (; h != hooks_middle; ++h) (*h)();
  const int status = program_main(argc, argv);
  for (h = hooks_end; h != hooks_middle;) (*--h)();
  exit(status);
}
