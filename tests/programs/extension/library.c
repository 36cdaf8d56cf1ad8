/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The extension library's functions in one program, for the suite to call by
   symbol, and the comparison functions that qsort and bsearch take. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syscall.h> /* declares exit as <stdlib.h> does */

/* Orders ints by value. */
int compare_ints(const void *a, const void *b) {
  const int x = *(const int *)a;
  const int y = *(const int *)b;
  return (x > y) - (x < y);
}

/* Orders pointers to strings by strcmp of the strings. */
int compare_strings(const void *a, const void *b) {
  return strcmp(*(const char *const *)a, *(const char *const *)b);
}

/* An archive gives a program only what it refers to: these references keep
   every function the suite calls. */
__attribute__((used)) static void (*const linked[])(void) = {
    (void (*)(void))strtol,   (void (*)(void))strtoul,    (void (*)(void))strtoll,
    (void (*)(void))strtoull, (void (*)(void))atoi,       (void (*)(void))atol,
    (void (*)(void))atoll,    (void (*)(void))qsort,      (void (*)(void))bsearch,
    (void (*)(void))strncmp,  (void (*)(void))strcasecmp, (void (*)(void))strncasecmp,
    (void (*)(void))getchar,  (void (*)(void))abort,      (void (*)(void))rand,
    (void (*)(void))srand,
};

int main(void) { return 0; }
