/* SPDX-License-Identifier: MIT */
/* Runs the program `stepper` staged into this test's root and exits with its status. */
#include <syscall.h>

int main(void) {
  const pid_t child = exec("stepper");
  if (child < 0) return 100;
  return wait(child);
}
