/* SPDX-License-Identifier: GPL-2.0-or-later */
/* A null pointer read inside a function inlined into main, at -O2: the
   fault's frames name the inlined function at its line and main at the line
   of the call. The pointer is volatile so that the compiler cannot see the
   null and turn the read into a trap of its own. */
static inline __attribute__((always_inline)) int first(const int *values) { return values[0] + 1; }

int main(void) {
  const int *volatile hidden = 0;
  return first(hidden);
}
