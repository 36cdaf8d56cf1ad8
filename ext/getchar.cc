// SPDX-License-Identifier: MIT
// One byte of input from handle 0, one read call each.
#include <syscall.h>

#include <cstdio>

namespace {
constexpr int kStandardInput = 0;
}

extern "C" {

int getchar(void) {
  unsigned char byte;
  return read(kStandardInput, &byte, 1) == 1 ? byte : EOF;
}

}  // extern "C"
