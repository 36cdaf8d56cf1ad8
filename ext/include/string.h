/* SPDX-License-Identifier: MIT */
/* The runtime's string routines, strncmp, and the unbounded routines the
   runtime leaves out, declared so that a call of one fails to compile and
   names the bounded routine to use instead. */
#include_next <string.h>

#ifndef VARDEK_EXT_STRING_H
#define VARDEK_EXT_STRING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Compares at most the first SIZE bytes of two strings as unsigned bytes;
   returns -1, 0 or +1. */
int strncmp(const char *a, const char *b, size_t size);

char *strcpy(char *dst, const char *src)
    __attribute__((unavailable("use strlcpy(dst, src, size): strcpy cannot know the size of dst")));
char *strcat(char *dst, const char *src)
    __attribute__((unavailable("use strlcat(dst, src, size): strcat cannot know the size of dst")));
char *strtok(char *s, const char *delimiters) __attribute__((
    unavailable("use strtok_r(s, delimiters, &save_ptr): strtok keeps its position hidden")));

#ifdef __cplusplus
}
#endif

#endif
