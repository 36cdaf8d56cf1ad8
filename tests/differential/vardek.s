# SPDX-License-Identifier: GPL-2.0-or-later
# The Vardek side of a differential program: maps the scratch file at
# 0x20000000 and enters the common code; exits with EBX as status. The start
# is straight-line code of START_INSTRUCTIONS (differential.py) instructions,
# which a budget counts before the common code.
.section .start,"ax"
.globl _start
_start:
  pushl $path
  pushl $6              # open(path)
  int $0x30
  addl $8, %esp
  pushl $0x20000000
  pushl %eax
  pushl $13             # mmap(fd, 0x20000000)
  int $0x30
  addl $12, %esp
  jmp body

.section .exit,"ax"
.globl platform_exit
platform_exit:
  movl $exit_stack, %esp  # off the compared stack
  pushl %ebx
  pushl $1              # exit(status)
  int $0x30

.data
path: .asciz "scratch"
.balign 16
  .space 32
exit_stack:
