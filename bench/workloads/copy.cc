// SPDX-License-Identifier: GPL-2.0-or-later
// A 1 MiB file copy: writes the source in 4 KiB pieces, copies it to a
// second file through a 4 KiB buffer, reads the copy back to check it, and
// removes both.
#include "workload.h"

namespace {

constexpr unsigned kSize = 1 << 20;
constexpr unsigned kPiece = 4096;
unsigned char buffer[kPiece];

unsigned char pattern(unsigned at) { return static_cast<unsigned char>(at * 7 + at / kPiece); }

}  // namespace

int run() {
  if (!create("copy-source", 0) || !create("copy-target", 0)) return 1;
  const int source = open("copy-source");
  for (unsigned at = 0; at < kSize; at += kPiece) {
    for (unsigned i = 0; i < kPiece; ++i) buffer[i] = pattern(at + i);
    if (write(source, buffer, kPiece) != int(kPiece)) return 2;
  }
  close(source);
  const int from = open("copy-source"), to = open("copy-target");
  int got;
  while ((got = read(from, buffer, kPiece)) > 0) {
    if (write(to, buffer, unsigned(got)) != got) return 3;
  }
  close(from);
  close(to);
  const int check = open("copy-target");
  unsigned total = 0;
  while ((got = read(check, buffer, kPiece)) > 0) {
    for (int i = 0; i < got; ++i) {
      if (buffer[i] != pattern(total + unsigned(i))) return 4;
    }
    total += unsigned(got);
  }
  close(check);
  remove("copy-source");
  remove("copy-target");
  return total == kSize ? 0 : 5;
}
