// SPDX-License-Identifier: MIT
// The twenty system-call wrappers and the trap that carries them.
#include "syscall.h"

#include <stdint.h>

#include "debug.h"
#include "syscall-nr.h"

// Each wrapper is a few instructions around a trap that costs far more:
// compiled for size.
#pragma GCC optimize("Os")

static_assert(sizeof(int) == 4 && sizeof(unsigned int) == 4 && sizeof(void *) == 4,
              "every trap argument is one 32-bit word");
static_assert(sizeof(bool) == 1, "a bool result is one byte");

namespace {

// The trap: the arguments are pushed last to first, then the call number, so
// that ESP addresses the number with the arguments above it in order, and
// `int $0x30` enters the kernel. The answer comes back in EAX. The kernel
// keeps ESP, EBX, ESI, EDI, EBP, the segment registers and DF, but may change
// ECX, EDX and the flags, and it reads and writes our memory; the clobbers say
// exactly that. We pop what we pushed: 4 bytes for the number, 4 per argument.
// The arguments are register operands: a memory operand addressed through ESP
// would be wrong once the first push has moved ESP.
template <uint32_t call_number>
inline int trap0() {
  int answer;
  asm volatile(
      "pushl %[number]\n\t"
      "int $0x30\n\t"
      "addl $4, %%esp"
      : "=a"(answer)
      : [number] "i"(call_number)
      : "ecx", "edx", "cc", "memory");
  return answer;
}

template <uint32_t call_number>
inline int trap1(uint32_t arg1) {
  int answer;
  asm volatile(
      "pushl %[arg1]\n\t"
      "pushl %[number]\n\t"
      "int $0x30\n\t"
      "addl $8, %%esp"
      : "=a"(answer)
      : [number] "i"(call_number), [arg1] "r"(arg1)
      : "ecx", "edx", "cc", "memory");
  return answer;
}

template <uint32_t call_number>
inline int trap2(uint32_t arg1, uint32_t arg2) {
  int answer;
  asm volatile(
      "pushl %[arg2]\n\t"
      "pushl %[arg1]\n\t"
      "pushl %[number]\n\t"
      "int $0x30\n\t"
      "addl $12, %%esp"
      : "=a"(answer)
      : [number] "i"(call_number), [arg1] "r"(arg1), [arg2] "r"(arg2)
      : "ecx", "edx", "cc", "memory");
  return answer;
}

template <uint32_t call_number>
inline int trap3(uint32_t arg1, uint32_t arg2, uint32_t arg3) {
  int answer;
  asm volatile(
      "pushl %[arg3]\n\t"
      "pushl %[arg2]\n\t"
      "pushl %[arg1]\n\t"
      "pushl %[number]\n\t"
      "int $0x30\n\t"
      "addl $16, %%esp"
      : "=a"(answer)
      : [number] "i"(call_number), [arg1] "r"(arg1), [arg2] "r"(arg2), [arg3] "r"(arg3)
      : "ecx", "edx", "cc", "memory");
  return answer;
}

// A pointer argument travels as its 32-bit user address.
inline uint32_t word(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace

extern "C" {

void halt(void) {
  trap0<SYS_HALT>();
  UNREACHABLE();
}

void exit(int status) {
  trap1<SYS_EXIT>(status);
  UNREACHABLE();
}

pid_t exec(const char *file) {
  const int retval = trap1<SYS_EXEC>(word(file));
  return retval;
}

int wait(pid_t pid) {
  const int retval = trap1<SYS_WAIT>(pid);
  return retval;
}

bool create(const char *file, unsigned int initial_size) {
  const int retval = trap2<SYS_CREATE>(word(file), initial_size);
  return retval != 0;
}

bool remove(const char *file) {
  const int retval = trap1<SYS_REMOVE>(word(file));
  return retval != 0;
}

int open(const char *file) {
  const int retval = trap1<SYS_OPEN>(word(file));
  return retval;
}

int filesize(int fd) {
  const int retval = trap1<SYS_FILESIZE>(fd);
  return retval;
}

int read(int fd, void *buffer, unsigned int size) {
  const int retval = trap3<SYS_READ>(fd, word(buffer), size);
  return retval;
}

int write(int fd, const void *buffer, unsigned int size) {
  const int retval = trap3<SYS_WRITE>(fd, word(buffer), size);
  return retval;
}

void seek(int fd, unsigned int position) { trap2<SYS_SEEK>(fd, position); }

unsigned int tell(int fd) {
  const int retval = trap1<SYS_TELL>(fd);
  return static_cast<unsigned int>(retval);
}

void close(int fd) { trap1<SYS_CLOSE>(fd); }

mapid_t mmap(int fd, void *addr) {
  const int retval = trap2<SYS_MMAP>(fd, word(addr));
  return retval;
}

void munmap(mapid_t mapid) { trap1<SYS_MUNMAP>(mapid); }

bool chdir(const char *dir) {
  const int retval = trap1<SYS_CHDIR>(word(dir));
  return retval != 0;
}

bool mkdir(const char *dir) {
  const int retval = trap1<SYS_MKDIR>(word(dir));
  return retval != 0;
}

bool readdir(int fd, char *name) {
  const int retval = trap2<SYS_READDIR>(fd, word(name));
  return retval != 0;
}

bool isdir(int fd) {
  const int retval = trap1<SYS_ISDIR>(fd);
  return retval != 0;
}

int inumber(int fd) {
  const int retval = trap1<SYS_INUMBER>(fd);
  return retval;
}

}  // extern "C"
