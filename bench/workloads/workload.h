// SPDX-License-Identifier: GPL-2.0-or-later
// What the workload programs use of their system, for the two systems each
// is built for: the Vardek runtime's calls, or (BENCH_LINUX) a few lines of
// Linux i386 system calls under the same names, so that one source runs
// under `vardek`, under qemu-i386 and natively. Each program checks its own
// result and exits with 0 only when it is right; its main() is here.
#ifndef VARDEK_BENCH_WORKLOADS_WORKLOAD_H
#define VARDEK_BENCH_WORKLOADS_WORKLOAD_H

#ifndef BENCH_LINUX
#include <syscall.h>
#else
namespace linux_i386 {

inline int call(int number, int a = 0, int b = 0, int c = 0) {
  int result;
  asm volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
  return result;
}

constexpr int kExit = 1, kRead = 3, kWrite = 4, kOpen = 5, kClose = 6, kUnlink = 10;
constexpr int kReadWrite = 02, kCreate = 0100, kExclusive = 0200;

}  // namespace linux_i386

[[noreturn]] inline void exit(int status) {
  for (;;) linux_i386::call(linux_i386::kExit, status);
}
inline int open(const char *file) {
  return linux_i386::call(linux_i386::kOpen, reinterpret_cast<int>(file), linux_i386::kReadWrite);
}
// Only the sizes the workloads use: an empty file.
inline bool create(const char *file, unsigned int) {
  using namespace linux_i386;
  const int fd = call(kOpen, reinterpret_cast<int>(file), kReadWrite | kCreate | kExclusive, 0644);
  if (fd < 0) return false;
  call(kClose, fd);
  return true;
}
inline bool remove(const char *file) {
  return linux_i386::call(linux_i386::kUnlink, reinterpret_cast<int>(file)) == 0;
}
inline int read(int fd, void *buffer, unsigned int size) {
  return linux_i386::call(linux_i386::kRead, fd, reinterpret_cast<int>(buffer), int(size));
}
inline int write(int fd, const void *buffer, unsigned int size) {
  return linux_i386::call(linux_i386::kWrite, fd, reinterpret_cast<int>(buffer), int(size));
}
inline void close(int fd) { linux_i386::call(linux_i386::kClose, fd); }

int main();
extern "C" [[noreturn]] void _start() { exit(main()); }
#endif

// One round of the workload, 0 when its result is right. Never analysed
// across calls: a round without side effects would otherwise run once.
[[gnu::noipa]] int run();

// BENCH_ROUNDS rounds (bench/CMakeLists.txt gives each workload enough of
// them that its time stands well above the noise of the start-up the
// benchmark subtracts), ending at the first wrong one.
#ifndef BENCH_ROUNDS
#define BENCH_ROUNDS 1
#endif
int main() {
  for (int round = 0; round < BENCH_ROUNDS; ++round) {
    if (int status = run()) return status;
  }
  return 0;
}

#endif
