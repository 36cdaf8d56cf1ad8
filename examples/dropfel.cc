// SPDX-License-Identifier: MIT
// dropfel: removes "myfile.txt".
#include <syscall.h>

int main(void) {
  remove("myfile.txt");
  return 0;
}
