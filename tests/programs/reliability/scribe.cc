// SPDX-License-Identifier: GPL-2.0-or-later
// scribe: changes the file "data" through a mapping and write(), then ends
// the way its first argument names, so that a test can check that every byte
// reached the file however the run ended.
//
// The changes (kept in step with tests/reliability_test.cc): the mapping at
// 0x20000000 gets "MAPPED" at offsets 0 and 5000 and 'Z' at the file's last
// byte; write() puts "WRITTEN" at offset 9000. Then:
//   exit, halt          exit(0), halt()
//   fault               a store to address 0
//   spin                loops without end (for --budget and --timeout)
//   ready               writes "ready\n" to the console, then spins
//   ready-read          writes "ready\n", then reads standard input until it
//                       ends (input that never comes: a blocking read)
//   flood               writes "line\n" to the console until told it failed,
//                       then spins
//   console-fails       exits 0 when two console writes both answer -1
//   burst               writes kBurstBytes of burst_byte() to the console, in
//                       writes of sizes from 1 byte to more than a pipe holds,
//                       then exits 0 (each write must take all its bytes)
//   exec-spin           runs "scribe spin" until exec fails, then exits with
//                       the number started (under an address-space limit)
//   truncated           writes "ready\n", then keeps reading the mapping's
//                       third page, which the test truncates away
// The lost-update cases exit 0 when all is well, another status naming the
// check that failed:
//   write-under-map     write() to the mapped bytes shows in the mapping
//   two-maps            two mappings of one file see each other's stores
//   child-write         a child's write() shows in the parent's mapping
//   sparse              maps the 64 MiB "sparse" and stores one byte at 32 MiB
//   read-only           mmap of "data" must fail (the file is read-only)
// The stores that fault half-way: each maps the two-page file "edge" and
// stores "AAAA" at its last two bytes, across into the next page (the
// instruction at split_store_insn); the store faults and must write nothing:
//   split-into-unmapped the mapping at 0x20000000, the next page unmapped
//   split-into-code     the mapping just below the code, which is read-only
#include <syscall.h>

// Stores 0x41414141 at AT, in one instruction at a known address.
extern "C" void split_store(char *at);
asm(".text\n"
    ".globl split_store\n"
    "split_store:\n"
    "  movl 4(%esp), %eax\n"
    ".globl split_store_insn\n"
    "split_store_insn:\n"
    "  movl $0x41414141, (%eax)\n"
    "  ret\n");

namespace {

constexpr unsigned kEdgeSize = 8192;  // the file "edge": two whole pages
char *const kBelowCode = reinterpret_cast<char *>(0x08048000 - kEdgeSize);
char *const kMap = reinterpret_cast<char *>(0x20000000);
char *const kSecondMap = reinterpret_cast<char *>(0x30000000);

// The console output of "burst" (kept in step with tests/reliability_test.cc).
constexpr unsigned kBurstBytes = 300000;
char burst_byte(unsigned at) { return static_cast<char>('a' + at % 23 + at / 4096 % 3); }
char burst[kBurstBytes];

bool same(const char *a, const char *b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

unsigned length(const char *s) {
  unsigned n = 0;
  while (s[n] != 0) ++n;
  return n;
}

void put(char *at, const char *text) {
  for (unsigned i = 0; text[i] != 0; ++i) at[i] = text[i];
}

bool holds(const char *at, const char *text) {
  for (unsigned i = 0; text[i] != 0; ++i) {
    if (at[i] != text[i]) return false;
  }
  return true;
}

void say(const char *text) { write(1, text, length(text)); }

[[noreturn]] void spin() {
  for (;;) asm volatile("");
}

// Maps "data" and makes the standard changes; the descriptor stays open.
int scribble() {
  const int fd = open("data");
  if (fd < 0 || mmap(fd, kMap) < 0) exit(100);
  const int size = filesize(fd);
  put(kMap, "MAPPED");
  put(kMap + 5000, "MAPPED");
  kMap[size - 1] = 'Z';
  seek(fd, 9000);
  if (write(fd, "WRITTEN", 7) != 7) exit(101);
  return fd;
}

int lost_update(const char *mode) {
  if (same(mode, "write-under-map")) {
    const int fd = scribble();
    seek(fd, 5000);
    write(fd, "OVER", 4);  // after the mapping's store, so it is the last word
    return holds(kMap + 5000, "OVERED") && holds(kMap + 9000, "WRITTEN") ? 0 : 1;
  }
  if (same(mode, "two-maps")) {
    const int fd = scribble();
    const int second = mmap(fd, kSecondMap);
    if (second < 0) return 2;
    put(kSecondMap + 100, "SECOND");
    if (!holds(kMap + 100, "SECOND") || !holds(kSecondMap, "MAPPED")) return 3;
    munmap(second);
    put(kMap + 200, "AFTER");
    return 0;
  }
  if (same(mode, "child-write")) {
    scribble();
    const int child = exec("scribe child");
    if (child < 0 || wait(child) != 0) return 4;
    return holds(kMap + 7000, "CHILD") && holds(kMap, "MAPPED") ? 0 : 5;
  }
  if (same(mode, "child")) {
    const int fd = open("data");
    seek(fd, 7000);
    return write(fd, "CHILD", 5) == 5 ? 0 : 6;
  }
  if (same(mode, "sparse")) {
    const int fd = open("sparse");
    if (fd < 0 || mmap(fd, kMap) < 0) return 7;
    kMap[32 << 20] = 'S';
    return 0;
  }
  if (same(mode, "split-into-unmapped") || same(mode, "split-into-code")) {
    char *const at = same(mode, "split-into-code") ? kBelowCode : kMap;
    const int fd = open("edge");
    if (fd < 0 || mmap(fd, at) < 0) return 10;
    split_store(at + kEdgeSize - 2);
    return 11;
  }
  if (same(mode, "read-only")) {
    const int fd = open("data");
    if (fd < 0) return 8;
    return mmap(fd, kMap) == -1 ? 0 : 9;
  }
  return 99;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 99;
  const char *mode = argv[1];
  if (same(mode, "exit")) {
    scribble();
    exit(0);
  }
  if (same(mode, "halt")) {
    scribble();
    halt();
  }
  if (same(mode, "fault")) {
    scribble();
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
  }
  if (same(mode, "spin")) {
    scribble();
    spin();
  }
  if (same(mode, "ready")) {
    scribble();
    say("ready\n");
    spin();
  }
  if (same(mode, "ready-read")) {
    scribble();
    say("ready\n");
    char byte;
    while (read(0, &byte, 1) != 0) {
    }
    spin();
  }
  if (same(mode, "flood")) {
    scribble();
    while (write(1, "line\n", 5) == 5) {
    }
    spin();
  }
  if (same(mode, "burst")) {
    for (unsigned i = 0; i < kBurstBytes; ++i) burst[i] = burst_byte(i);
    constexpr unsigned kSizes[] = {1, 5, 4095, 4097, 70000, 3, 65536, 2};
    unsigned done = 0;
    for (unsigned i = 0; done < kBurstBytes; ++i) {
      unsigned size = kSizes[i % (sizeof kSizes / sizeof kSizes[0])];
      if (size > kBurstBytes - done) size = kBurstBytes - done;
      if (write(1, burst + done, size) != static_cast<int>(size)) return 1;
      done += size;
    }
    return 0;
  }
  if (same(mode, "console-fails")) {
    scribble();
    return write(1, "one\n", 4) == -1 && write(1, "two\n", 4) == -1 ? 0 : 1;
  }
  if (same(mode, "exec-spin")) {
    scribble();
    int started = 0;
    while (exec("scribe spin-quietly") >= 0) ++started;
    return started;
  }
  if (same(mode, "spin-quietly")) spin();
  if (same(mode, "truncated")) {
    scribble();
    say("ready\n");
    for (;;) {
      if (static_cast<volatile char *>(kMap)[8192] == 1) say("");
    }
  }
  return lost_update(mode);
}
