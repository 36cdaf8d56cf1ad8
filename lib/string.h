// SPDX-License-Identifier: MIT
/* Memory-block and string routines: byte at a time, with their argument checks. */
#ifndef VARDEK_LIB_STRING_H
#define VARDEK_LIB_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies SIZE bytes from SRC to DST, ascending; the blocks must not overlap. Returns DST. */
void *memcpy(void *dst, const void *src, size_t size);
/* Copies SIZE bytes from SRC to DST, for any overlap. Returns DST. */
void *memmove(void *dst, const void *src, size_t size);
/* Compares SIZE bytes as unsigned values; returns -1, 0 or +1. */
int memcmp(const void *a, const void *b, size_t size);
/* Returns the first of SIZE bytes equal to (unsigned char) CH, or null. */
void *memchr(const void *block, int ch, size_t size);
/* Stores (unsigned char) VALUE into SIZE bytes of DST. Returns DST. */
void *memset(void *dst, int value, size_t size);

/* Returns the number of bytes before the terminator of STRING. */
size_t strlen(const char *string);
/* Returns the length of STRING, but at most MAXLEN; reads no byte at or past STRING + MAXLEN. */
size_t strnlen(const char *string, size_t maxlen);
/* Compares two strings as unsigned bytes; returns -1, 0 or +1. */
int strcmp(const char *a, const char *b);
/* Returns the first byte equal to (char) C, the terminator included, or null. */
char *strchr(const char *string, int c);
/* Returns the last byte before the terminator equal to (char) C, or null. */
char *strrchr(const char *string, int c);
/* Returns the length of the leading run of STRING made of bytes in SKIP. */
size_t strspn(const char *string, const char *skip);
/* Returns the length of the leading run of STRING made of bytes not in STOP. */
size_t strcspn(const char *string, const char *stop);
/* Returns the first byte of STRING that occurs in STOP, or null. */
char *strpbrk(const char *string, const char *stop);
/* Returns the leftmost occurrence of NEEDLE in HAYSTACK, or null. */
char *strstr(const char *haystack, const char *needle);

/* Returns the next token of S (or, when S is null, of the string whose
   position *SAVE_PTR holds), ending it with a NUL over the delimiter after it;
   null when no token is left. */
char *strtok_r(char *s, const char *delimiters, char **save_ptr);
/* Copies at most SIZE - 1 bytes of SRC to DST and terminates it when SIZE is
   not 0. Returns the length of SRC. */
size_t strlcpy(char *dst, const char *src, size_t size);
/* Appends SRC to the string in DST within SIZE bytes, terminated. Returns the
   length the whole result would have had. */
size_t strlcat(char *dst, const char *src, size_t size);

#ifdef __cplusplus
}
#endif

#endif
