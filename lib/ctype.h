// SPDX-License-Identifier: MIT
/* Character classes of the ASCII set, as inline functions for C and C++.
   Every value outside 0..127 (EOF and the bytes 128..255 included) belongs to
   no class. */
#ifndef VARDEK_LIB_CTYPE_H
#define VARDEK_LIB_CTYPE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Unsigned comparisons below: a value under LOW wraps far above the range. */

/* Returns nonzero for '0'..'9'. */
static inline int isdigit(int c) { return (unsigned)c - '0' < 10u; }
/* Returns nonzero for 'a'..'z'. */
static inline int islower(int c) { return (unsigned)c - 'a' < 26u; }
/* Returns nonzero for 'A'..'Z'. */
static inline int isupper(int c) { return (unsigned)c - 'A' < 26u; }
/* Returns nonzero for a letter of either case. */
static inline int isalpha(int c) { return islower(c) || isupper(c); }
/* Returns nonzero for a letter or a digit. */
static inline int isalnum(int c) { return isalpha(c) || isdigit(c); }
/* Returns nonzero for a hexadecimal digit of either case. */
static inline int isxdigit(int c) {
  return isdigit(c) || (unsigned)c - 'a' < 6u || (unsigned)c - 'A' < 6u;
}
/* Returns nonzero for space, \t, \n, \v, \f and \r. */
static inline int isspace(int c) { return c == ' ' || (unsigned)c - '\t' < 5u; }
/* Returns nonzero for space and \t. */
static inline int isblank(int c) { return c == ' ' || c == '\t'; }
/* Returns nonzero for 32 (space) to 126 (tilde). */
static inline int isprint(int c) { return (unsigned)c - 32u < 95u; }
/* Returns nonzero for a printable character other than space. */
static inline int isgraph(int c) { return (unsigned)c - 33u < 94u; }
/* Returns nonzero for 0..31 and 127. */
static inline int iscntrl(int c) { return (unsigned)c < 32u || c == 127; }
/* Returns nonzero for a printable character that is neither space nor alphanumeric. */
static inline int ispunct(int c) { return isgraph(c) && !isalnum(c); }
/* Returns nonzero for 0..127. */
static inline int isascii(int c) { return (unsigned)c < 128u; }
/* Returns the lower-case letter for an upper-case one, else C unchanged. */
static inline int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }
/* Returns the upper-case letter for a lower-case one, else C unchanged. */
static inline int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }

#ifdef __cplusplus
}
#endif

#endif
