// SPDX-License-Identifier: MIT
// The wide block routines that C++'s character traits call, a character at a time.
#include <cwchar>

#include "debug.h"

extern "C" {

size_t wcslen(const wchar_t *string) {
  REQUIRE(string != nullptr);
  size_t length = 0;
  while (string[length] != L'\0') length++;
  return length;
}

// Null characters do not stop the comparison; size 0 compares equal.
int wmemcmp(const wchar_t *a, const wchar_t *b, size_t size) {
  for (size_t i = 0; i < size; i++) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

wchar_t *wmemchr(const wchar_t *block, wchar_t ch, size_t size) {
  for (size_t i = 0; i < size; i++) {
    if (block[i] == ch) return const_cast<wchar_t *>(block + i);
  }
  return nullptr;
}

wchar_t *wmemmove(wchar_t *dst, const wchar_t *src, size_t size) {
  // Each direction reads a character before overwriting it. With dst = src + 1 and size 3, copying
  // upwards would spread src[0] over all three.
  if (dst < src) {
    for (size_t i = 0; i < size; i++) dst[i] = src[i];
  } else {
    // The test comes before the decrement, so size 0 copies nothing and i never indexes after
    // wrapping.
    for (size_t i = size; i-- > 0;) dst[i] = src[i];
  }
  return dst;
}

// Overlapping blocks need wmemmove, since this always copies upwards.
wchar_t *wmemcpy(wchar_t *dst, const wchar_t *src, size_t size) {
  for (size_t i = 0; i < size; i++) dst[i] = src[i];
  return dst;
}

// SIZE counts wide characters, not bytes.
wchar_t *wmemset(wchar_t *dst, wchar_t ch, size_t size) {
  for (size_t i = 0; i < size; i++) dst[i] = ch;
  return dst;
}

}  // extern "C"
