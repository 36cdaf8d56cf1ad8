/* SPDX-License-Identifier: MIT */
/* The greeting that hello prints. */
#ifndef GREETING_H
#define GREETING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Returns GREETING, "hello" unless the build defines it. */
const char *greeting(void);

#ifdef __cplusplus
}
#endif

#endif
