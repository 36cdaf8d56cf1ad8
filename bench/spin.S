// SPDX-License-Identifier: GPL-2.0-or-later
/* A register-only loop: 2 * 10^7 iterations of five instructions (10^8 in
   all) that touch no memory, then exit(0). */
#include "loops.h"

#define ITERATIONS 20000000

        .text
        .globl _start
_start:
        mov $ITERATIONS, %esi
        xor %eax, %eax
        mov $1, %ebx
1:      add %ebx, %eax
        xor %eax, %ebx
        inc %ebx
        dec %esi
        jnz 1b
        EXIT0
        hlt
