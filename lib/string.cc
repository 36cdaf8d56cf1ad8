// SPDX-License-Identifier: MIT
// Memory-block and string routines, one byte at a time. The build keeps the
// compiler from turning these loops into calls of the routines themselves.
#include "string.h"

#include <stdint.h>

#include "debug.h"

// The block copies and compares, strlen, strchr and strnlen (which measures
// every string the format interpreter prints) are compiled for speed; the
// rest, for size.
#pragma GCC optimize("Os")
#define HOT __attribute__((optimize("O2")))

static_assert(sizeof(size_t) == 4 && sizeof(uintptr_t) == 4, "32-bit sizes and addresses");

extern "C" {

HOT void *memcpy(void *dst_, const void *src_, size_t size) {
  unsigned char *dst = static_cast<unsigned char *>(dst_);
  const unsigned char *src = static_cast<const unsigned char *>(src_);
  REQUIRE(dst != NULL || size == 0);
  REQUIRE(src != NULL || size == 0);
  for (; size > 0; size--) *dst++ = *src++;
  return dst_;
}

HOT void *memmove(void *dst_, const void *src_, size_t size) {
  unsigned char *dst = static_cast<unsigned char *>(dst_);
  const unsigned char *src = static_cast<const unsigned char *>(src_);
  REQUIRE(dst != NULL || size == 0);
  REQUIRE(src != NULL || size == 0);
  // Copying away from the overlap reads every source byte before it is overwritten.
  if (reinterpret_cast<uintptr_t>(dst) < reinterpret_cast<uintptr_t>(src)) {
    for (; size > 0; size--) *dst++ = *src++;
  } else {
    dst += size;
    src += size;
    for (; size > 0; size--) *--dst = *--src;
  }
  return dst_;
}

HOT int memcmp(const void *a_, const void *b_, size_t size) {
  const unsigned char *a = static_cast<const unsigned char *>(a_);
  const unsigned char *b = static_cast<const unsigned char *>(b_);
  REQUIRE(a != NULL || size == 0);
  REQUIRE(b != NULL || size == 0);
  for (; size > 0; size--, a++, b++) {
    if (*a != *b) return *a > *b ? +1 : -1;
  }
  return 0;
}

void *memchr(const void *block_, int ch_, size_t size) {
  const unsigned char *block = static_cast<const unsigned char *>(block_);
  REQUIRE(block != NULL || size == 0);
  const unsigned char ch = static_cast<unsigned char>(ch_);
  for (; size > 0; size--, block++) {
    if (*block == ch) return const_cast<unsigned char *>(block);
  }
  return NULL;
}

void *memset(void *dst_, int value, size_t size) {
  unsigned char *dst = static_cast<unsigned char *>(dst_);
  REQUIRE(dst != NULL || size == 0);
  const unsigned char byte = static_cast<unsigned char>(value);
  for (; size > 0; size--) *dst++ = byte;
  return dst_;
}

HOT size_t strlen(const char *string) {
  REQUIRE(string != NULL);
  const char *p = string;
  while (*p != '\0') p++;
  return p - string;
}

// Tests the count before each byte is read: nothing at or past
// STRING + MAXLEN is touched.
HOT size_t strnlen(const char *string, size_t maxlen) {
  size_t length = 0;
  while (length < maxlen && string[length] != '\0') length++;
  return length;
}

int strcmp(const char *a_, const char *b_) {
  const unsigned char *a = reinterpret_cast<const unsigned char *>(a_);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(b_);
  REQUIRE(a != NULL);
  REQUIRE(b != NULL);
  while (*a != '\0' && *a == *b) {
    a++;
    b++;
  }
  return *a < *b ? -1 : *a > *b ? +1 : 0;
}

HOT char *strchr(const char *string, int c_) {
  REQUIRE(string != NULL);
  const char c = static_cast<char>(c_);
  // Equality is tested first, so a search for the NUL finds the terminator.
  for (;; string++) {
    if (*string == c) return const_cast<char *>(string);
    if (*string == '\0') return NULL;
  }
}

char *strrchr(const char *string, int c_) {
  const char c = static_cast<char>(c_);
  const char *p = NULL;
  for (; *string != '\0'; string++) {
    if (*string == c) p = string;
  }
  return const_cast<char *>(p);
}

size_t strspn(const char *string, const char *skip) {
  size_t length = 0;
  while (string[length] != '\0' && strchr(skip, string[length]) != NULL) length++;
  return length;
}

size_t strcspn(const char *string, const char *stop) {
  size_t length = 0;
  while (string[length] != '\0' && strchr(stop, string[length]) == NULL) length++;
  return length;
}

char *strpbrk(const char *string, const char *stop) {
  for (; *string != '\0'; string++) {
    if (strchr(stop, *string) != NULL) return const_cast<char *>(string);
  }
  return NULL;
}

char *strstr(const char *haystack, const char *needle) {
  size_t haystack_len = 0;
  while (haystack[haystack_len] != '\0') haystack_len++;
  size_t needle_len = 0;
  while (needle[needle_len] != '\0') needle_len++;
  if (haystack_len < needle_len) return NULL;
  for (size_t i = 0; i <= haystack_len - needle_len; i++) {
    if (memcmp(haystack + i, needle, needle_len) == 0) return const_cast<char *>(haystack + i);
  }
  return NULL;
}

char *strtok_r(char *s, const char *delimiters, char **save_ptr) {
  REQUIRE(delimiters != NULL);
  REQUIRE(save_ptr != NULL);
  if (s == NULL) s = *save_ptr;
  REQUIRE(s != NULL);

  // strchr finds every string's terminator in any delimiter set, so the end
  // of the string is met inside this loop.
  while (strchr(delimiters, *s) != NULL) {
    if (*s == '\0') {
      *save_ptr = s;
      return NULL;
    }
    s++;
  }

  char *token = s;
  while (strchr(delimiters, *s) == NULL) s++;
  if (*s != '\0') {
    *s = '\0';
    *save_ptr = s + 1;
  } else {
    *save_ptr = s;
  }
  return token;
}

size_t strlcpy(char *dst, const char *src, size_t size) {
  REQUIRE(dst != NULL);
  REQUIRE(src != NULL);
  const size_t src_len = strlen(src);
  if (size > 0) {
    size_t dst_len = src_len < size - 1 ? src_len : size - 1;
    memcpy(dst, src, dst_len);
    dst[dst_len] = '\0';
  }
  return src_len;
}

size_t strlcat(char *dst, const char *src, size_t size) {
  REQUIRE(dst != NULL);
  REQUIRE(src != NULL);
  const size_t src_len = strlen(src);
  const size_t dst_len = strlen(dst);
  if (size > 0 && dst_len < size) {
    size_t room = size - dst_len - 1;
    size_t copy_cnt = src_len < room ? src_len : room;
    memcpy(dst + dst_len, src, copy_cnt);
    dst[dst_len + copy_cnt] = '\0';
  }
  return src_len + dst_len;
}

}  // extern "C"
