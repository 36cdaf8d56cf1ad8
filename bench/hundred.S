// SPDX-License-Identifier: GPL-2.0-or-later
/* `hundred`, a function of exactly 100 instructions (99 additions and its
   return), for the cost of one call through the harness from C++ and from
   Python. Run as a program, it exits at once. */
#include "loops.h"

        .text
        .globl hundred
        .type hundred, @function
hundred:
        .rept 99
        add $1, %eax
        .endr
        ret
        .size hundred, . - hundred

        .globl _start
_start:
        EXIT0
        hlt
