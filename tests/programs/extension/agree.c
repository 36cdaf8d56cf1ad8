/* SPDX-License-Identifier: GPL-2.0-or-later */
/* One C source for two C libraries: built as a Vardek program and for the
   host, each prints the results of the same calls, and the test compares the
   two outputs line by line. What it prints does not depend on the width of
   long (32 bits here, 64 on the host): the long forms see only values that
   fit in 32 bits. */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Prints the results of C library calls in five groups that main runs in a fixed order: number
   conversion, arithmetic, sorting and searching, string comparison and format macros. The groups
   share no data, but their order is the order of the output lines. The two compare functions are
   callbacks for qsort and bsearch. The sign function reduces a comparison result to -1, 0 or 1,
   since C fixes only its sign and two libraries may return different magnitudes. */
static int sign(int value) { return (value > 0) - (value < 0); }

static int compare_ints(const void *a, const void *b) {
  const int x = *(const int *)a;
  const int y = *(const int *)b;
  /* Subtracting x - y would overflow for INT_MIN against INT_MAX, and both are in the sorted
     array. */
  return (x > y) - (x < y);
}

static int compare_words(const void *a, const void *b) {
  /* The elements are themselves pointers, so each argument points to a pointer. No two words in
     the list are equal without case; a tie would leave their order to the library. */
  return strcasecmp(*(const char *const *)a, *(const char *const *)b);
}

static void conversions(void) {
  /* The last text before the second row lies one below LLONG_MIN: in base 10 strtoll clamps it,
     while strtoull negates modulo 2^64 and gives 9223372036854775807. */
  static const char *const texts[] = {
      "  -42 apples",         "+0x1F", "0755",       "0x",          "junk", "-9223372036854775809",
      "18446744073709551616", "-1",    "2147483647", "-2147483648", "z1",   "  +Zz9"};
  /* Base 0 goes by the prefix: "0755" is 493 there and in base 8, but 755 in base 10. */
  static const int bases[] = {0, 8, 10, 16, 36};
  for (size_t t = 0; t < sizeof texts / sizeof texts[0]; t++) {
    for (size_t b = 0; b < sizeof bases / sizeof bases[0]; b++) {
      char *end;
      const long long ll = strtoll(texts[t], &end, bases[b]);
      /* Taken now because the strtoull call overwrites end. */
      const ptrdiff_t ll_taken = end - texts[t];
      const unsigned long long ull = strtoull(texts[t], &end, bases[b]);
      printf("strtoll/strtoull(\"%s\", %d) = %lld (%td), %llu (%td)\n", texts[t], bases[b], ll,
             ll_taken, ull, end - texts[t]);
    }
  }
  printf("strtol = %ld, strtoul = %lu, atoi = %d, atol = %ld, atoll = %lld\n",
         strtol(" -2147483647", NULL, 10), strtoul("0xfffffffe", NULL, 16), atoi("  123abc"),
         atol("-77"), atoll("9223372036854775807"));
  printf("strtoimax = %" PRIdMAX ", strtoumax = %" PRIuMAX "\n",
         strtoimax("-0x8000000000000000", NULL, 0), strtoumax("0777777777777777777777", NULL, 0));
}

static void arithmetic(void) {
  /* Quotients truncate toward zero and the remainder keeps the dividend's sign: -7 / 2 gives -3
     and -1. */
  const div_t d = div(-7, 2);
  const ldiv_t l = ldiv(2147483647L, -10L);
  const lldiv_t ll = lldiv(-9223372036854775807LL, 1000LL);
  const imaxdiv_t im = imaxdiv(INTMAX_MAX, 3);
  /* The negative limits stop one short of the minimum, whose absolute value would not fit. */
  printf("abs %d %d %ld %lld %" PRIdMAX "\n", abs(-5), abs(0), labs(-2147483647L),
         llabs(-9223372036854775807LL), imaxabs(-3));
  printf("div %d %d, ldiv %ld %ld, lldiv %lld %lld, imaxdiv %" PRIdMAX " %" PRIdMAX "\n", d.quot,
         d.rem, l.quot, l.rem, ll.quot, ll.rem, im.quot, im.rem);
  printf("EXIT_SUCCESS %d EXIT_FAILURE %d\n", EXIT_SUCCESS, EXIT_FAILURE);
}

static void sorting(void) {
  int numbers[] = {42, -7, 0, 2147483647, -2147483647 - 1, 13, 13, 5, -1, 8};
  const size_t count = sizeof numbers / sizeof numbers[0];
  qsort(numbers, count, sizeof numbers[0], compare_ints);
  for (size_t i = 0; i < count; i++) printf("%d%c", numbers[i], i + 1 < count ? ' ' : '\n');
  static const int keys[] = {-2147483647 - 1, -8, -7, -1, 3, 8, 13, 42, 43, 2147483647};
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++) {
    /* Needs the array sorted by this same function. Only presence is printed, as either 13 may be
       the one found. */
    const int *found = bsearch(&keys[i], numbers, count, sizeof numbers[0], compare_ints);
    printf("bsearch %d: %s\n", keys[i], found ? "found" : "absent");
  }
  const char *words[] = {"pear", "Apple", "banana", "apricot", "Cherry", "BANANAS", "date"};
  const size_t word_count = sizeof words / sizeof words[0];
  qsort(words, word_count, sizeof words[0], compare_words);
  for (size_t i = 0; i < word_count; i++) printf("%s%c", words[i], i + 1 < word_count ? ' ' : '\n');
}

static void comparisons(void) {
  /* "_" sorts before "a" but after "A", so this pair shows whether case is folded to lower or
     upper. */
  static const char *const pairs[][2] = {{"Hello", "hello"}, {"abc", "ABD"},   {"_", "a"},
                                         {"abc", "ab"},      {"same", "samE"}, {"", "x"}};
  for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; i++) {
    const char *a = pairs[i][0];
    const char *b = pairs[i][1];
    printf("\"%s\" \"%s\": strcasecmp %d strncasecmp(3) %d strncmp(3) %d strncmp(2) %d\n", a, b,
           sign(strcasecmp(a, b)), sign(strncasecmp(a, b, 3)), sign(strncmp(a, b, 3)),
           sign(strncmp(a, b, 2)));
  }
}

static void formats(void) {
  const int8_t i8 = -128;
  const uint8_t u8 = 200;
  const int16_t i16 = -32768;
  const uint16_t u16 = 65535;
  const int32_t i32 = INT32_MIN;
  const uint32_t u32 = UINT32_MAX;
  const int64_t i64 = INT64_MIN;
  const uint64_t u64 = UINT64_MAX;
  printf("%" PRId8 " %" PRIu8 " %" PRIx8 " %" PRIo8 "\n", i8, u8, u8, u8);
  printf("%" PRIi16 " %" PRIu16 " %" PRIX16 "\n", i16, u16, u16);
  printf("%" PRId32 " %" PRIu32 " %" PRIx32 "\n", i32, u32, u32);
  printf("%" PRId64 " %" PRIu64 " %" PRIX64 " %" PRIo64 "\n", i64, u64, u64, u64);
  /* Fast and pointer types may differ in width between the builds, so each cast must match its
     macro. */
  printf("%" PRIdLEAST16 " %" PRIuFAST16 " %" PRIxFAST32 " %" PRIdFAST64 " %" PRIxPTR "\n",
         (int_least16_t)-2, (uint_fast16_t)65535, (uint_fast32_t)0xabcdef01u, (int_fast64_t)-5,
         (uintptr_t)0x1234);
}

int main(void) {
  conversions();
  arithmetic();
  sorting();
  comparisons();
  formats();
  return EXIT_SUCCESS;
}
