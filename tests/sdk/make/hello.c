/* SPDX-License-Identifier: MIT */
/* Prints the greeting and the sum of its arguments, read as C reads integers. */
#include <stdio.h>
#include <stdlib.h>

#include "greeting.h"

int main(int argc, char **argv) {
  long long sum = 0;
  for (int i = 1; i < argc; i++) sum += strtoll(argv[i], NULL, 0);
  printf("%s: %lld\n", greeting(), sum);
  return EXIT_SUCCESS;
}
