/* SPDX-License-Identifier: MIT */
/* assert(): a false condition ends the process through the panic report, with
   the file, line and function of the assertion and the condition's text.
   With NDEBUG defined it checks nothing. Like the C header, this one may be
   included again after NDEBUG changes. */
#include "debug.h"

#undef assert
#ifdef NDEBUG
#define assert(condition) ((void)0)
#else
#define assert(condition) \
  ((condition) ? (void)0  \
               : debug_panic(__FILE__, __LINE__, __func__, "assertion `%s' failed.", #condition))
#endif

#if !defined(__cplusplus) && !defined(static_assert) && \
    (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 202311L)
#define static_assert _Static_assert
#endif
