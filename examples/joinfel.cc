// SPDX-License-Identifier: MIT
// joinfel: waits for process 1.
#include <syscall.h>

int main(void) {
  wait(1);
  return 0;
}
