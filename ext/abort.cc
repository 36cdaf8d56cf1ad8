// SPDX-License-Identifier: MIT
// abort: the panic report, whose call stack shows who called it.
#include <cstdlib>

#include "debug.h"

extern "C" {

void abort(void) { debug_panic(__FILE__, __LINE__, __func__, "abort() called"); }

}  // extern "C"
