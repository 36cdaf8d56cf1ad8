// _start: where the kernel enters every program.
#include "syscall.h"

// The program's own main, reached by its symbol: C++ forbids calling `main`
// by name, and every program declares its own parameters (often none).
extern "C" int program_main(int argc, char **argv) __asm__("main");

// Runs main(argc, argv) and ends the process with its result.
extern "C" [[noreturn]] void _start(int argc, char **argv) { exit(program_main(argc, argv)); }
