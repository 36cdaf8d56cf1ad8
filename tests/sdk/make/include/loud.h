/* SPDX-License-Identifier: MIT */
/* How many times shout repeats the greeting. */
#ifndef LOUD_H
#define LOUD_H

#ifndef TIMES
#define TIMES 1
#endif

#endif
