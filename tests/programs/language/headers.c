/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The C headers a freestanding program may include, in C: exits 0 when their
   values hold on the i386 target, else with the number of the first failed
   check. Built with -Werror: a C source compiles without warnings. */
#include <assert.h>
#include <float.h>
#include <limits.h>
#include <stdalign.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdnoreturn.h>

static_assert(CHAR_BIT == 8 && sizeof(long) == 4 && sizeof(void *) == 4, "i386 widths");
static_assert(FLT_MANT_DIG == 24 && DBL_MANT_DIG == 53, "IEEE single and double");

static int sum(int count, ...) {
  va_list args;
  va_start(args, count);
  int total = 0;
  for (int i = 0; i < count; ++i) total += va_arg(args, int);
  va_end(args);
  return total;
}

struct aligned {
  char c;
  alignas(8) long long wide;
};

static noreturn void never(void) {
  for (;;) {
  }
}

int main(int argc, char **argv) {
  (void)argv;
  const bool checks[] = {
      INT_MAX == 2147483647 && INT_MIN == -INT_MAX - 1 && UINT_MAX == 4294967295U,
      LONG_MAX == INT_MAX && ULONG_MAX == UINT_MAX,
      LLONG_MAX == 9223372036854775807LL && LLONG_MIN < 0 && ULLONG_MAX == 18446744073709551615ULL,
      SCHAR_MIN == -128 && UCHAR_MAX == 255 && CHAR_MIN == SCHAR_MIN && SHRT_MAX == 32767,
      USHRT_MAX == 65535 && INT_WIDTH == 32 && LLONG_WIDTH == 64,
      SIZE_MAX == UINT32_MAX && INTPTR_MAX == INT32_MAX && sizeof(ptrdiff_t) == 4,
      INT64_MIN == LLONG_MIN && UINT8_MAX == 255 && sizeof(intmax_t) == 8,
      offsetof(struct aligned, wide) == 8 && alignof(struct aligned) == 8,
      sum(3, 1, 2, 39) == 42,
      true == 1 && sizeof(bool) == 1,
  };
  for (size_t i = 0; i < sizeof checks / sizeof checks[0]; ++i) {
    if (!checks[i]) return (int)i + 1;
  }
  if (argc == 99) never();
  return 0;
}
