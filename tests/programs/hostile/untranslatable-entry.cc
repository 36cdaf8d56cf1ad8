// A program whose very first instruction is one the emulator cannot
// translate: a far jump through a register.
asm(".globl _start\n"
    "_start:\n"
    "  .byte 0xff, 0xe8\n");
