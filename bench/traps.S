// SPDX-License-Identifier: GPL-2.0-or-later
/* 10^6 traps of tell(0) (lseek(0, 0, SEEK_CUR) on Linux), then exit(0). The
   loop body is the trap and two counting instructions. */
#include "loops.h"

#define TRAPS 1000000

        .text
        .globl _start
_start:
        TELL0_SETUP
        mov $TRAPS, %esi
1:      TELL0_TRAP
        dec %esi
        jnz 1b
        EXIT0
        hlt
