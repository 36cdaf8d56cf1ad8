// SPDX-License-Identifier: MIT
// What compiled C++ refers to without the program asking for it: the slot of
// a pure virtual function, and the deleting destructor's operator delete that
// every class with a virtual destructor emits. There is no heap, so neither
// can be reached by a correct program; both report through the panic path.
// Linked from an archive: only a program that refers to them carries them.
#include <stddef.h>

#include "debug.h"

extern "C" {

// Fills the vtable slot of a pure virtual function: called only through a
// half-built or half-destroyed object.
void __cxa_pure_virtual(void) {
  debug_panic(__FILE__, __LINE__, __func__, "called a pure virtual function");
}

}  // extern "C"

// Frees nothing: no object came from a heap. Deleting a null pointer does
// nothing, as C++ has it (a buffer a nothrow new could not give is handed
// back that way); any other delete expression ends here.
void operator delete(void *object) noexcept {
  if (object == nullptr) return;
  debug_panic(__FILE__, __LINE__, __func__, "delete without a heap");
}

void operator delete(void *object, size_t /*size*/) noexcept { operator delete(object); }
