// SPDX-License-Identifier: GPL-2.0-or-later
// A program whose very first instruction is a far jump through a register:
// an invalid opcode, on which older emulators aborted translating.
asm(".globl _start\n"
    "_start:\n"
    "  .byte 0xff, 0xe8\n");
