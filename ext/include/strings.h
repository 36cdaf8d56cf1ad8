/* SPDX-License-Identifier: MIT */
/* Comparison of strings with the case of ASCII letters ignored. */
#ifndef VARDEK_EXT_STRINGS_H
#define VARDEK_EXT_STRINGS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Compares two strings as unsigned bytes with 'A'..'Z' read as 'a'..'z';
   returns -1, 0 or +1. */
int strcasecmp(const char *a, const char *b);
/* strcasecmp of at most the first SIZE bytes of each string. */
int strncasecmp(const char *a, const char *b, size_t size);

#ifdef __cplusplus
}
#endif

#endif
