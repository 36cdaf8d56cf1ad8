# SPDX-License-Identifier: GPL-2.0-or-later
# The Linux side of a differential program: maps the scratch file at
# 0x20000000 (shared, so that it holds what was stored however the program
# ends) and enters the common code; exits with EBX as status.
.section .start,"ax"
.globl _start
_start:
  movl $5, %eax         # open(path, O_RDWR)
  movl $path, %ebx
  movl $2, %ecx
  int $0x80
  movl %eax, %edi
  movl $192, %eax       # mmap2(0x20000000, 0x4000, RW, MAP_SHARED | MAP_FIXED, fd, 0)
  movl $0x20000000, %ebx
  movl $0x4000, %ecx
  movl $3, %edx
  movl $0x11, %esi
  xorl %ebp, %ebp
  int $0x80
  jmp body

.section .exit,"ax"
.globl platform_exit
platform_exit:
  movl $1, %eax         # exit(status)
  int $0x80

.data
path: .asciz "scratch"
