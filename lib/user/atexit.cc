// SPDX-License-Identifier: MIT
// Destructors of objects with static storage: the compiler registers each one
// through __cxa_atexit when the object has been built, and they run after main
// returns, before the .fini_array functions. Linked from an archive, so that a
// program without such objects carries none of this.
#include "debug.h"

namespace {

// Registrations a program may make; one more ends it through the panic path.
constexpr unsigned max_destructors = 32;

struct destructor {
  void (*function)(void *);
  void *object;
};

// Zero-filled at load: no registration yet.
destructor destructors[max_destructors];
unsigned destructor_count;

// Runs every registered destructor, last registered first, each once; one
// registered while this runs (a function's static built by a destructor) runs too.
void run_destructors() {
  while (destructor_count > 0) {
    const destructor last = destructors[--destructor_count];
    last.function(last.object);
  }
}

// The last destructor hook of the program (program.ld places its section at
// the end of the table), so the first that _start runs.
[[gnu::section(".hooks.destructors"),
  gnu::used]] void (*const destructors_hook)() = run_destructors;

}  // namespace

extern "C" {

// Names this program for __cxa_atexit: a static program is one module.
void *__dso_handle = &__dso_handle;

// Registers FUNCTION(OBJECT) to run after main returns; returns 0.
int __cxa_atexit(void (*function)(void *), void *object, void * /*module*/) {
  if (destructor_count == max_destructors) {
    debug_panic(__FILE__, __LINE__, __func__,
                "more than %u objects with static storage need destructors", max_destructors);
  }
  destructors[destructor_count++] = {function, object};
  return 0;
}

}  // extern "C"
