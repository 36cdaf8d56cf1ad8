/* SPDX-License-Identifier: MIT */
/* Exits 0 when its one argument is "7" (or 7 written another way C reads). */
#include <stdlib.h>

int main(int argc, char **argv) { return argc == 2 && strtol(argv[1], NULL, 0) == 7 ? 0 : 1; }
