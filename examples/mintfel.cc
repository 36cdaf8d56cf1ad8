// SPDX-License-Identifier: MIT
// mintfel: creates "myfile.txt" with an initial size of 1024 bytes.
#include <syscall.h>

int main(void) {
  create("myfile.txt", 1024);
  return 0;
}
