// SPDX-License-Identifier: GPL-2.0-or-later
/* A Linux i386 program that runs code on the processor itself, as the
   oracle of the engine: standard input holds DATA_SIZE bytes of data and
   then the code, which is copied to a page of its own and called as
   code(data) (cdecl); the data then goes to standard output and the
   program exits with 0. An instruction the processor refuses ends the
   program by its signal (SIGILL for an invalid opcode), without a core
   file. */
#define DATA_SIZE 256
#define CODE_SIZE 4096
#define SYS_EXIT 1
#define SYS_READ 3
#define SYS_WRITE 4
#define SYS_SETRLIMIT 75
#define SYS_OLD_MMAP 90
#define RLIMIT_CORE 4

        .text
        .globl _start
_start:
        mov $SYS_SETRLIMIT, %eax
        mov $RLIMIT_CORE, %ebx
        mov $no_core, %ecx
        int $0x80
        xor %esi, %esi                  /* bytes read so far */
1:      mov $SYS_READ, %eax
        xor %ebx, %ebx
        lea input(%esi), %ecx
        mov $DATA_SIZE + CODE_SIZE, %edx
        sub %esi, %edx
        jz 2f
        int $0x80
        test %eax, %eax
        jle 2f
        add %eax, %esi
        jmp 1b
2:      cmp $DATA_SIZE, %esi
        jb fail
        mov $SYS_OLD_MMAP, %eax
        mov $mmap_arguments, %ebx
        int $0x80
        cmp $-4096, %eax
        ja fail
        mov %eax, %ebp                  /* the code's page */
        mov %eax, %edi
        lea -DATA_SIZE(%esi), %ecx
        mov $input + DATA_SIZE, %esi
        cld
        rep movsb
        push $input
        call *%ebp
        add $4, %esp
        mov $SYS_WRITE, %eax
        mov $1, %ebx
        mov $input, %ecx
        mov $DATA_SIZE, %edx
        int $0x80
        mov $SYS_EXIT, %eax
        xor %ebx, %ebx
        int $0x80
fail:
        mov $SYS_EXIT, %eax
        mov $1, %ebx
        int $0x80

        .data
        .p2align 2
/* mmap(NULL, CODE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) */
mmap_arguments:
        .long 0, CODE_SIZE, 7, 0x22, -1, 0
no_core:
        .long 0, 0

        .bss
        .p2align 4
input:
        .skip DATA_SIZE + CODE_SIZE
