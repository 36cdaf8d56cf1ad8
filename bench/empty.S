// SPDX-License-Identifier: GPL-2.0-or-later
/* Exits at once: the start-up and tear-down cost that the loop programs'
   timings subtract. */
#include "loops.h"

        .text
        .globl _start
_start:
        EXIT0
        hlt
