// SPDX-License-Identifier: GPL-2.0-or-later
// A run that meets everything a recording keeps. Without an argument: reads
// notes.txt, echoes a line of standard input, runs itself as a child (which
// lists the directory, maps notes.txt and writes a file) and exits with 3.
// With one, it ends as the argument says: `fault`, `spin` (for a budget, a
// deadline or a signal), `read-spin` (reads standard input first); `read-big`
// reads big.bin through, saying how far after each read.
#include <stdio.h>
#include <string.h>
#include <syscall.h>

namespace {

char buffer[128];
// Where the child maps notes.txt: page-aligned, far from the program.
constexpr unsigned kMapAt = 0x20000000;
// Never mapped: a store there faults.
constexpr unsigned long kLowAddress = 16;

int child() {
  const int dir = open(".");
  if (dir < 0) return 1;
  char name[256];
  int names = 0;
  while (readdir(dir, name)) {
    printf("entry %s\n", name);
    ++names;
  }
  close(dir);
  const int notes = open("notes.txt");
  const mapid_t map = mmap(notes, reinterpret_cast<void *>(kMapAt));
  if (map < 0) return 2;
  const char *mapped = reinterpret_cast<const char *>(kMapAt);
  printf("mapped %.5s\n", mapped);
  munmap(map);
  close(notes);
  if (!create("seen.txt", 0)) return 4;
  const int seen = open("seen.txt");
  write(seen, "seen\n", 5);
  close(seen);
  return names > 0 ? 7 : 5;
}

[[noreturn]] void spin() {
  volatile unsigned turns = 0;
  while (true) turns = turns + 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "child") == 0) return child();
  if (argc > 1 && strcmp(argv[1], "fault") == 0) {
    // Through a volatile word, so that the compiler cannot see the address.
    volatile unsigned long where = kLowAddress;
    *reinterpret_cast<volatile int *>(where) = 1;
    return 1;
  }
  if (argc > 1 && strcmp(argv[1], "spin") == 0) spin();
  if (argc > 1 && strcmp(argv[1], "read-spin") == 0) {
    printf("read %d\n", read(0, buffer, sizeof buffer));
    spin();
  }
  if (argc > 1 && strcmp(argv[1], "read-big") == 0) {
    static char chunk[4096];
    const int big = open("big.bin");
    int total = 0;
    for (int n; (n = read(big, chunk, sizeof chunk)) > 0;) printf("read %d\n", total += n);
    close(big);
    return 0;
  }
  const int notes = open("notes.txt");
  const int n = read(notes, buffer, sizeof buffer - 1);
  close(notes);
  printf("notes: %d bytes\n", n);
  const int got = read(0, buffer, sizeof buffer - 1);
  buffer[got > 0 ? got : 0] = 0;
  printf("input: %s", buffer);
  const int pid = exec("journey child");
  printf("child %d ended with %d\n", pid, wait(pid));
  return 3;
}
