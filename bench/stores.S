// SPDX-License-Identifier: GPL-2.0-or-later
/* A store loop: 2 * 10^7 iterations of five instructions (10^8 in all), one
   of them a 32-bit store cycling through a 4 KiB buffer, then exit(0). Long
   enough that its time stands well above the noise of the empty run that
   the benchmark subtracts. */
#include "loops.h"

#define ITERATIONS 20000000
#define BUFFER_WORDS 1024

        .text
        .globl _start
_start:
        mov $ITERATIONS, %esi
        xor %edi, %edi
1:      mov %esi, buffer(, %edi, 4)
        inc %edi
        and $(BUFFER_WORDS - 1), %edi
        dec %esi
        jnz 1b
        EXIT0
        hlt

        .bss
        .balign 4
buffer: .skip BUFFER_WORDS * 4
