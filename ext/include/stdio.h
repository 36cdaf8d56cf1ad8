/* SPDX-License-Identifier: MIT */
/* The runtime's formatted output, getchar and EOF, and the unbounded
   formatting calls the runtime leaves out, declared so that a call of one
   fails to compile and names the bounded call to use instead. */
#include_next <stdio.h>

#ifndef VARDEK_EXT_STDIO_H
#define VARDEK_EXT_STDIO_H

#ifdef __cplusplus
extern "C" {
#endif

/* What getchar returns at the end of its input. */
#define EOF (-1)

/* Reads one byte from handle 0; returns it as an unsigned char, or EOF when
   the kernel gives none. */
int getchar(void);

int sprintf(char *buffer, const char *format, ...) __attribute__((unavailable(
    "use snprintf(buffer, size, format, ...): sprintf cannot know the size of buffer")));
int vsprintf(char *buffer, const char *format, va_list args) __attribute__((unavailable(
    "use vsnprintf(buffer, size, format, args): vsprintf cannot know the size of buffer")));

#ifdef __cplusplus
}
#endif

#endif
