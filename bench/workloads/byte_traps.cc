// SPDX-License-Identifier: GPL-2.0-or-later
// A trap per byte: writes 200,000 bytes to a file one write call each, then
// reads the file back in one piece to check it, and removes it.
#include "workload.h"

namespace {

constexpr unsigned kBytes = 200'000;
unsigned char back[kBytes];

unsigned char pattern(unsigned at) { return static_cast<unsigned char>(at * 13 + (at >> 7)); }

}  // namespace

int run() {
  if (!create("byte-traps", 0)) return 1;
  const int fd = open("byte-traps");
  for (unsigned at = 0; at < kBytes; ++at) {
    const unsigned char byte = pattern(at);
    if (write(fd, &byte, 1) != 1) return 2;
  }
  close(fd);
  const int check = open("byte-traps");
  unsigned total = 0;
  int got;
  while ((got = read(check, back + total, kBytes - total)) > 0) total += unsigned(got);
  close(check);
  remove("byte-traps");
  if (total != kBytes) return 3;
  for (unsigned at = 0; at < kBytes; ++at) {
    if (back[at] != pattern(at)) return 4;
  }
  return 0;
}
