/* SPDX-License-Identifier: MIT */
/* Conversions of text to integers, integer arithmetic, sorting and searching,
   and the ways a program ends. There is no errno: a conversion that overflows
   gives the nearest value of its type and nothing else, and a caller that
   needs to tell "no digits" from 0 looks at END_PTR. No heap, so no malloc,
   free or their kin; no floating point, so no strtod or atof; no environment
   and no other processes' commands, so no getenv or system. */
#ifndef VARDEK_EXT_STDLIB_H
#define VARDEK_EXT_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1
/* The largest value rand returns. */
#define RAND_MAX 32767

typedef struct {
  int quot;
  int rem;
} div_t;
typedef struct {
  long quot;
  long rem;
} ldiv_t;
typedef struct {
  long long quot;
  long long rem;
} lldiv_t;

/* Reads an integer from STRING by C's rules: leading white space, an optional
   sign, then digits in BASE (2 to 36; 0 takes 16 after "0x" or "0X", 8 after
   "0", else 10; 16 allows the "0x" too). Stores the address after the last
   digit into *END_PTR when END_PTR is not null, or STRING itself when there
   are no digits or BASE is out of range (the result is then 0). A value out
   of the type's range gives its maximum or minimum; the unsigned forms negate
   a value after '-' in their own type. */
long strtol(const char *string, char **end_ptr, int base);
unsigned long strtoul(const char *string, char **end_ptr, int base);
long long strtoll(const char *string, char **end_ptr, int base);
unsigned long long strtoull(const char *string, char **end_ptr, int base);

/* strtol, strtol and strtoll in base 10 with no END_PTR. */
int atoi(const char *string);
long atol(const char *string);
long long atoll(const char *string);

/* Returns the magnitude of VALUE; the most negative value has none and comes
   back unchanged. */
int abs(int value);
long labs(long value);
long long llabs(long long value);

/* Returns the quotient, rounded towards zero, and the remainder of
   NUMERATOR / DENOMINATOR. */
div_t div(int numerator, int denominator);
ldiv_t ldiv(long numerator, long denominator);
lldiv_t lldiv(long long numerator, long long denominator);

/* Sorts COUNT elements of SIZE bytes at BASE into the order COMPARE gives
   (negative, zero or positive as its first argument sorts before, with or
   after its second), in place with no memory besides the stack; elements that
   compare equal may end in any order. */
void qsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *));
/* Returns an element of the COUNT sorted elements of SIZE bytes at BASE that
   COMPARE(KEY, element) finds equal to KEY, or null when there is none. */
void *bsearch(const void *key, const void *base, size_t count, size_t size,
              int (*compare)(const void *, const void *));

/* Returns the next of a sequence of pseudo-random numbers from 0 to RAND_MAX:
   the same sequence in every run that gives srand the same seed (1 when it
   is never called). Not the host C library's sequence. */
int rand(void);
/* Starts rand's sequence afresh from SEED. */
void srand(unsigned int seed);

/* Ends this process with exit status STATUS (the system call; nothing runs
   after it but the kernel). Never returns. */
__attribute__((noreturn)) void exit(int status);
/* Ends this process through the panic report, with its call stack and exit
   status 1. Never returns. */
__attribute__((noreturn)) void abort(void);

#ifdef __cplusplus
}
#endif

#endif
