/* SPDX-License-Identifier: GPL-2.0-or-later */
/* One call of a routine the library leaves out, chosen by -DCALL_<name>:
   compiled as C and as C++, each must fail and name its bounded replacement.
   With no CALL_ macro it compiles. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

int use(char *buffer, const char *text, va_list args) {
  (void)buffer;
  (void)text;
  (void)args;
#ifdef CALL_strcpy
  strcpy(buffer, text);
#endif
#ifdef CALL_strcat
  strcat(buffer, text);
#endif
#ifdef CALL_strtok
  return strtok(buffer, text) != NULL;
#endif
#ifdef CALL_sprintf
  return sprintf(buffer, "%s", text);
#endif
#ifdef CALL_vsprintf
  return vsprintf(buffer, text, args);
#endif
  return 0;
}
