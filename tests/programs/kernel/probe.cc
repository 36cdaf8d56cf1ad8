// SPDX-License-Identifier: GPL-2.0-or-later
// A bare program for the kernel tests: its own _start (prints "hello\n", exits
// with argc), functions that trap with any words, and small routines that
// fault in every way a guest can.
asm(R"(
  .text
  .globl _start
_start:
  mov %esp, entry_esp
  push $6
  push $hello
  push $1
  push $9              # write(1, hello, 6)
  int $0x30
  add $16, %esp
  push 4(%esp)
  push $1              # exit(argc)
  int $0x30
  ud2

# Alternative entry points (a test patches e_entry): make_file creates
# "made-by-probe" of 3 bytes and exits with create's answer; echo_input copies
# up to 64 bytes of standard input to the console and exits with the count.
  .globl make_file, echo_input
make_file:
  push $3
  push $made
  push $4              # create("made-by-probe", 3)
  int $0x30
  push %eax
  push $1
  int $0x30
  ud2
echo_input:
  push $64
  push $buffer
  push $0
  push $8              # read(0, buffer, 64)
  int $0x30
  push %eax
  push $buffer
  push $1
  push $9              # write(1, buffer, n)
  int $0x30
  push 12(%esp)
  push $1              # exit(n)
  int $0x30
  ud2

# trapN(number, a1..aN): the words at ESP as a wrapper would push them.
  .globl trap0, trap1, trap2, trap3
trap0:
  push 4(%esp)
  int $0x30
  add $4, %esp
  ret
trap1:
  push 8(%esp)
  push 8(%esp)
  int $0x30
  add $8, %esp
  ret
trap2:
  push 12(%esp)
  push 12(%esp)
  push 12(%esp)
  int $0x30
  add $12, %esp
  ret
trap3:
  push 16(%esp)
  push 16(%esp)
  push 16(%esp)
  push 16(%esp)
  int $0x30
  add $16, %esp
  ret

# contract(number, arg): traps with known callee-saved registers and DF set,
# and stores eax, ebx, ecx, edx, esi, edi, ebp, esp, eflags after the trap in
# `after`, ESP at the trap in `before_esp`.
  .globl contract
contract:
  push %ebp
  push %ebx
  push %esi
  push %edi
  mov 24(%esp), %eax
  mov 20(%esp), %ecx
  mov $0x11111111, %ebx
  mov $0x22222222, %esi
  mov $0x33333333, %edi
  mov $0x44444444, %ebp
  mov $0x55555555, %edx
  push %eax
  push %ecx
  mov $0x66666666, %ecx
  mov %esp, before_esp
  std
  int $0x30
  mov %eax, after
  mov %ebx, after+4
  mov %ecx, after+8
  mov %edx, after+12
  mov %esi, after+16
  mov %edi, after+20
  mov %ebp, after+24
  mov %esp, after+28
  pushf
  pop %eax
  mov %eax, after+32
  cld
  add $8, %esp
  pop %edi
  pop %esi
  pop %ebx
  pop %ebp
  ret

# tell_loop(n): n traps of tell(1), for timing the trap path.
  .globl tell_loop
tell_loop:
  mov 4(%esp), %ecx
  push %ebx
  mov %ecx, %ebx
  push $1
  push $11
2:
  int $0x30
  dec %ebx
  jnz 2b
  add $8, %esp
  pop %ebx
  ret

# spin(n): n turns of a two-instruction loop: 2n + 2 instructions in all.
  .globl spin
spin:
  mov 4(%esp), %ecx
1:
  dec %ecx
  jnz 1b
  ret

  .globl poke, peek, jump, forever, divide_by_zero, halt_cpu, int80, breakpoint
  .globl undefined, port_out, fast_syscall, long_syscall, reload_ds, trap_without_stack
poke:
  mov 4(%esp), %eax
  mov 8(%esp), %edx
  mov %edx, (%eax)
  ret
peek:
  mov 4(%esp), %eax
  mov (%eax), %eax
  ret
jump:
  jmp *4(%esp)
forever:
  jmp forever
divide_by_zero:
  xor %ecx, %ecx
  mov $1, %eax
  xor %edx, %edx
  div %ecx
  ret
halt_cpu:
  hlt
  ret
int80:
  int $0x80
  ret
breakpoint:
  int3
  ret
undefined:
  ud2
port_out:
  out %al, $0x80
  ret
fast_syscall:
  sysenter
  ret
long_syscall:
  syscall
  ret
reload_ds:
  mov $0x23, %eax
  mov %eax, %ds
  ret
trap_without_stack:
  mov $0xbffffffe, %esp
  int $0x30

# room: where a test writes code of its own to call (int3 until then).
  .globl room
room:
  .fill 512, 1, 0xcc

  .section .rodata
hello:
  .ascii "hello\n"
made:
  .asciz "made-by-probe"

  .data
  .globl initialised
initialised:
  .long 0x12345678

  .bss
  .globl entry_esp, before_esp, after, zeros
entry_esp:
  .long 0
before_esp:
  .long 0
after:
  .skip 36
zeros:
  .skip 8192
buffer:
  .skip 64
)");
