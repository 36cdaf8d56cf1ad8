/* SPDX-License-Identifier: MIT */
#include "greeting.h"

#ifndef GREETING
/* A build that overrides this must supply a string expression. */
#define GREETING "hello"
#endif

const char *greeting(void) { return GREETING; }
