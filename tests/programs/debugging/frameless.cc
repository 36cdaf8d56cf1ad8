// SPDX-License-Identifier: GPL-2.0-or-later
// A fault and an endless loop in leaves without a frame of their own: the
// frame-pointer chain skips their callers, the call-frame information does
// not. Without arguments `divide' divides by zero; with one, `spin' never
// returns (for a budget or a deadline to end).
namespace {

// Three instructions, no frame: the frame pointer still holds the caller's.
[[gnu::noinline, gnu::optimize("omit-frame-pointer")]] int divide(int a, int b) { return a / b; }

[[gnu::noinline, gnu::optimize("omit-frame-pointer")]] void spin(volatile int *counter) {
  for (;;) *counter = *counter + 1;
}

[[gnu::noinline]] int caller(int a, int b) {
  if (a > 1) {
    volatile int counter = 0;
    spin(&counter);
  }
  const int quotient = divide(a, b);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return quotient + 1;
}

}  // namespace

int main(int argc, char **) { return caller(argc, argc - 1); }
