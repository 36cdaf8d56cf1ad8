// SPDX-License-Identifier: MIT
/* Panic reports and call-stack backtraces, and the runtime's two checks. */
#ifndef VARDEK_LIB_DEBUG_H
#define VARDEK_LIB_DEBUG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "User process ABORT at FILE:LINE in FUNCTION(): " and MESSAGE
   formatted with the further arguments, then the call stack, and ends the
   process with status 1. Never returns. */
__attribute__((noreturn, format(printf, 4, 5))) void debug_panic(const char *file, int line,
                                                                 const char *function,
                                                                 const char *message, ...);

/* Prints the chain of return addresses of the active calls as one line, and
   the first time in a process a short explanation after it. */
void debug_backtrace(void);

#ifdef __cplusplus
}
#endif

/* Ends the process with a report when CONDITION is false. */
#define REQUIRE(condition)                                                             \
  do {                                                                                 \
    if (__builtin_expect(!(condition), 0))                                             \
      debug_panic(__FILE__, __LINE__, __func__, "assertion `%s' failed.", #condition); \
  } while (0)

/* Ends the process with a report: control must never get here. */
#define UNREACHABLE() debug_panic(__FILE__, __LINE__, __func__, "executed an unreachable statement")

#endif
