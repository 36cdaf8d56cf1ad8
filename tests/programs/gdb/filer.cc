// SPDX-License-Identifier: GPL-2.0-or-later
// A program whose work is checked afterwards: `filer write NAME` writes
// kFileBytes of file_byte() to the file NAME in pieces, says "wrote NAME" and
// exits with kWroteStatus; `filer divide` divides by zero. The bytes are kept
// in step with tests/gdb_session_test.cc and scripts/gdb-chaos.
#include <string.h>
#include <syscall.h>

namespace {

constexpr unsigned kFileBytes = 300000;
constexpr unsigned kPiece = 4096;
constexpr int kWroteStatus = 7;

char file_byte(unsigned at) { return static_cast<char>('a' + at % 23 + at / kPiece % 3); }

char piece[kPiece];

int write_file(const char *name) {
  remove(name);
  if (!create(name, 0)) return 1;
  const int fd = open(name);
  if (fd < 0) return 2;
  for (unsigned done = 0; done < kFileBytes;) {
    unsigned size = kFileBytes - done < kPiece ? kFileBytes - done : kPiece;
    for (unsigned i = 0; i < size; ++i) piece[i] = file_byte(done + i);
    if (write(fd, piece, size) != static_cast<int>(size)) return 3;
    done += size;
  }
  close(fd);
  write(1, "wrote ", 6);
  write(1, name, strlen(name));
  write(1, "\n", 1);
  return kWroteStatus;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && strcmp(argv[1], "write") == 0) return write_file(argv[2]);
  if (argc > 1 && strcmp(argv[1], "divide") == 0) {
    // In assembly: the compiler turns 1 / x into compares.
    unsigned quotient = 1, remainder = 0;
    asm volatile("divl %2" : "+a"(quotient), "+d"(remainder) : "r"(0u));
    return static_cast<int>(quotient);
  }
  return 99;
}
