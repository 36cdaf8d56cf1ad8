/* SPDX-License-Identifier: MIT */
/* The fixed-width integer types of the i386 target, from the compiler's own
   definitions. The compiler's <stdint.h> looks for a hosted C library's when
   the program is compiled as hosted (so that main is main); there is none. */
#ifndef VARDEK_LIB_INCLUDE_STDINT_H
#define VARDEK_LIB_INCLUDE_STDINT_H

#include <stdint-gcc.h>

#endif
