// SPDX-License-Identifier: MIT
/* Formatted output: the format interpreter and its two sinks (a bounded
   buffer here, the console in lib/user/console), the hex dump and the size
   printer. */
#ifndef VARDEK_LIB_STDIO_H
#define VARDEK_LIB_STDIO_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARDEK_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))

/* The interpreter's formatting machinery. */

/* Calls OUTPUT(ch, AUX) once for every character that FORMAT produces with
   ARGS, in order; writes no terminator and counts nothing. */
void __vprintf(const char *format, va_list args, void (*output)(char, void *), void *aux);
/* __vprintf with the arguments after AUX. */
void __printf(const char *format, void (*output)(char, void *), void *aux, ...)
    VARDEK_PRINTF_FORMAT(1, 4);

/* Bounded output into a buffer. */

/* Stores at most BUF_SIZE - 1 characters of the output and a terminator into
   BUFFER (nothing at all when BUF_SIZE is 0); returns the full output length. */
int vsnprintf(char *buffer, size_t buf_size, const char *format, va_list args)
    VARDEK_PRINTF_FORMAT(3, 0);
/* vsnprintf with the arguments after FORMAT. */
int snprintf(char *buffer, size_t buf_size, const char *format, ...) VARDEK_PRINTF_FORMAT(3, 4);

/* Console output (handle 1 unless a handle is given). Each call has handed all
   its output to `write` when it returns. */

/* Writes the output to handle 1; returns the number of characters produced. */
int printf(const char *format, ...) VARDEK_PRINTF_FORMAT(1, 2);
/* printf with an argument list. */
int vprintf(const char *format, va_list args) VARDEK_PRINTF_FORMAT(1, 0);
/* Writes the output to HANDLE, 64 bytes per write; returns the number of
   characters produced. */
int hprintf(int handle, const char *format, ...) VARDEK_PRINTF_FORMAT(2, 3);
/* hprintf with an argument list. */
int vhprintf(int handle, const char *format, va_list args) VARDEK_PRINTF_FORMAT(2, 0);
/* Writes the low 8 bits of C to handle 1; returns C. */
int putchar(int c);
/* Writes S and then a newline to handle 1 ("(null)" for a null S); returns 0. */
int puts(const char *s);

/* Presentation. */

/* Prints SIZE bytes from BUF_, 16 per line labelled from OFS, with a column of
   their printable characters when ASCII is true. */
void hex_dump(uintptr_t ofs, const void *buf_, size_t size, bool ascii);
/* Prints SIZE as "1 byte" or as a whole number of bytes, kB, MB, GB or TB. */
void print_human_readable_size(uint64_t size);

#undef VARDEK_PRINTF_FORMAT

#ifdef __cplusplus
}
#endif

#endif
