// SPDX-License-Identifier: GPL-2.0-or-later
// A guest that misbehaves on purpose, in the way its first argument names. It
// brings its own _start and trap and links nothing, so that what it does is
// exactly what is written here.
//   spin        loops forever without a trap
//   spin-child  runs "hostile spin" and exits 7 when wait answers -1
//   recurse     recurses without end
//   chain       runs "hostile chain" and exits 1 + its status; the last one,
//               refused by the process limit, exits 1
//   bomb        runs "hostile spin" until exec answers -1; exits with the count
//   gdt         stores into the kernel's descriptor table
//   far-jump    a far jump through a register (an invalid opcode, on which
//               older emulators aborted translating)
//   lock-cmp    a lock prefix on cmp (the same)
//   map-loop    maps and unmaps the file "big" for ever
//   map-many    maps "big" at one address after another until mmap answers
//               -1; exits with the count
//   sled        calls every byte of a long run of `ret`s, a fresh translated
//               block each; exits 0
//   fill        opens "inside.txt" until open answers -1, holds the
//               descriptors a while, exits with their count
//   fill-all    runs "hostile fill" until exec answers -1, waits for each;
//               exits with the number of children if each got 128, else
//               100 + the number that did
#include "lib/syscall-nr.h"

namespace {

int trap(unsigned number, unsigned a = 0, unsigned b = 0, unsigned c = 0) {
  int answer;
  asm volatile(
      "push %4\n\t"
      "push %3\n\t"
      "push %2\n\t"
      "push %1\n\t"
      "int $0x30\n\t"
      "add $16, %%esp"
      : "=a"(answer)
      : "ri"(number), "ri"(a), "ri"(b), "ri"(c)
      : "memory", "ecx", "edx", "cc");
  return answer;
}

[[noreturn]] void exit(int status) {
  trap(SYS_EXIT, static_cast<unsigned>(status));
  for (;;) {
  }
}

int exec(const char *command) { return trap(SYS_EXEC, reinterpret_cast<unsigned>(command)); }
int open(const char *name) { return trap(SYS_OPEN, reinterpret_cast<unsigned>(name)); }
int mmap(int fd, unsigned address) { return trap(SYS_MMAP, static_cast<unsigned>(fd), address); }
void munmap(int id) { trap(SYS_MUNMAP, static_cast<unsigned>(id)); }
int wait(int pid) { return trap(SYS_WAIT, static_cast<unsigned>(pid)); }

bool same(const char *a, const char *b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// Endless on purpose. The frame is used after the call, so the call cannot
// become a jump.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] unsigned descend(unsigned depth) {
  volatile unsigned frame[16];
  frame[depth % 16] = depth;
  return descend(depth + 1) + frame[depth % 16];
}
#pragma GCC diagnostic pop

constexpr unsigned kGdtPage = 0xc0000000;
constexpr unsigned kMapBase = 0x20000000;
constexpr unsigned kMapStride = 0x04000000;  // room for "big" up to 64 MiB

}  // namespace

// 160 KiB of `ret`: entered at each byte, every one is a block of its own.
extern "C" const unsigned char ret_sled[];
asm(".pushsection .text.sled,\"ax\"\n"
    "ret_sled: .fill 0x28000, 1, 0xc3\n"
    ".popsection");
constexpr unsigned kSledBytes = 0x28000;

namespace {}  // namespace

extern "C" [[noreturn]] void _start(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  if (same(mode, "spin")) {
    for (;;) asm volatile("");
  }
  if (same(mode, "spin-child")) exit(wait(exec("hostile spin")) == -1 ? 7 : 8);
  if (same(mode, "recurse")) exit(static_cast<int>(descend(0)));
  if (same(mode, "chain")) {
    int pid = exec("hostile chain");
    exit(pid == -1 ? 1 : 1 + wait(pid));
  }
  if (same(mode, "bomb")) {
    int count = 0;
    while (exec("hostile spin") != -1) ++count;
    exit(count);
  }
  if (same(mode, "gdt")) {
    *reinterpret_cast<volatile unsigned *>(kGdtPage + 8) = 0x00cffb00u;
    exit(0);
  }
  if (same(mode, "far-jump")) asm volatile(".byte 0xff, 0xe8");
  if (same(mode, "lock-cmp")) asm volatile(".byte 0xf0, 0x38, 0x00");
  if (same(mode, "map-loop")) {
    const int fd = open("big");
    for (;;) munmap(mmap(fd, kMapBase));
  }
  if (same(mode, "map-many")) {
    const int fd = open("big");
    int count = 0;
    while (mmap(fd, kMapBase + static_cast<unsigned>(count) * kMapStride) != -1) ++count;
    exit(count);
  }
  if (same(mode, "fill")) {
    int count = 0;
    while (open("inside.txt") != -1) ++count;
    // Across a few slices, so that the siblings hold theirs at the same time.
    for (volatile unsigned i = 0; i < 3000000; ++i) {
    }
    exit(count);
  }
  if (same(mode, "fill-all")) {
    int pids[32];
    int children = 0;
    while (children < 32 && (pids[children] = exec("hostile fill")) != -1) ++children;
    int full = 0;
    for (int i = 0; i < children; ++i) full += wait(pids[i]) == 128 ? 1 : 0;
    exit(full == children ? children : 100 + full);
  }
  if (same(mode, "sled")) {
    for (unsigned i = 0; i < kSledBytes; ++i) {
      reinterpret_cast<void (*)()>(reinterpret_cast<unsigned>(ret_sled) + i)();
    }
    exit(0);
  }
  exit(99);
}
