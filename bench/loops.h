// SPDX-License-Identifier: GPL-2.0-or-later
/* The trap sequences of the loop programs, for the two systems each program
   is built for: Vardek (int 0x30, call number at the stack pointer, arguments
   above it) and Linux i386 (int 0x80, number in EAX, arguments in EBX, ECX,
   EDX), so that the one loop runs under `vardek` and under qemu-i386.

   Both kernels keep ESI across a trap, so the loops count in ESI. */
/* Assembler operands, not C: */
/* clang-format off */
#ifndef VARDEK_BENCH_LOOPS_H
#define VARDEK_BENCH_LOOPS_H

#define VARDEK_SYS_EXIT 1
#define VARDEK_SYS_TELL 11
#define LINUX_NR_EXIT 1
#define LINUX_NR_LSEEK 19
#define LINUX_SEEK_CUR 1

#ifdef BENCH_LINUX
/* lseek(0, 0, SEEK_CUR): the position of descriptor 0, like tell(0). */
#define TELL0_SETUP xor %ebx, %ebx; xor %ecx, %ecx; mov $LINUX_SEEK_CUR, %edx
#define TELL0_TRAP mov $LINUX_NR_LSEEK, %eax; int $0x80
#define EXIT0 xor %ebx, %ebx; mov $LINUX_NR_EXIT, %eax; int $0x80
#else
/* The kernel pops nothing, so the words of tell(0) are pushed once and every
   trap of the loop finds them again at the stack pointer. */
#define TELL0_SETUP push $0; push $VARDEK_SYS_TELL
#define TELL0_TRAP int $0x30
#define EXIT0 push $0; push $VARDEK_SYS_EXIT; int $0x30
#endif

#endif
