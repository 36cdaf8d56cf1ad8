/* SPDX-License-Identifier: MIT */
/* Functions the Python module's tests call: results in EAX and EDX:EAX,
   files, the console, standard input, a fault, a long loop and an exit. */
#include <stdio.h>
#include <syscall.h>

/* Returns A + B. */
int add(int a, int b) { return a + b; }

/* Returns the 64-bit value HIGH:LOW. */
long long joined(unsigned high, unsigned low) { return (long long)((unsigned long long)high << 32 | low); }

/* Returns the word at P. */
int peek(const int *p) { return *p; }

/* Returns a value of the first N steps of a loop that runs as long as it is asked to. */
unsigned spin(unsigned n) {
  unsigned value = 1;
  for (unsigned i = 0; i < n; ++i) value = value * 33 + i;
  return value;
}

/* Returns the size of the file NAME, or -1 (with a line on the console) when
   it cannot be opened. */
int file_size(const char *name) {
  const int fd = open(name);
  if (fd < 0) {
    printf("cannot open %s\n", name);
    return -1;
  }
  const int size = filesize(fd);
  close(fd);
  return size;
}

/* Copies what standard input has, up to SIZE bytes, to the console through
   BUFFER; returns how many. */
int echo(char *buffer, int size) {
  const int n = read(0, buffer, (unsigned)size);
  if (n > 0) write(1, buffer, (unsigned)n);
  return n;
}

/* Ends the process with STATUS. */
void finish(int status) { exit(status); }

/* Returns EBX + ESI + EDI + EBP as the call found them. */
int register_sum(void);
__asm__(".globl register_sum\n"
        "register_sum:\n"
        "  mov %ebx, %eax\n"
        "  add %esi, %eax\n"
        "  add %edi, %eax\n"
        "  add %ebp, %eax\n"
        "  ret\n");

/* Returns what ECX holds after a trap (tell(0)) that it held 7 before: 7
   unless the kernel is strict. */
int ecx_after_trap(void);
__asm__(".globl ecx_after_trap\n"
        "ecx_after_trap:\n"
        "  mov $7, %ecx\n"
        "  push $0\n"
        "  push $11\n" /* SYS_TELL */
        "  int $0x30\n"
        "  add $8, %esp\n"
        "  mov %ecx, %eax\n"
        "  ret\n");

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) printf("%s\n", argv[i]);
  return argc;
}
