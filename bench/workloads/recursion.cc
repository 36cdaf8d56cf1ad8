// SPDX-License-Identifier: GPL-2.0-or-later
// Calls and returns: Fibonacci by naive recursion (fib(30), 2.7 million
// calls), then 200 walks down a chain of 20,000 nested calls and back.
#include "workload.h"

namespace {

constexpr unsigned kFibonacci = 30;
constexpr unsigned kFibonacciValue = 832'040;
constexpr unsigned kDepth = 20'000;
constexpr unsigned kWalks = 200;

[[gnu::noinline]] unsigned fibonacci(unsigned n) {
  return n < 2 ? n : fibonacci(n - 1) + fibonacci(n - 2);
}

// Not a tail call: the addition after it keeps every frame alive.
[[gnu::noinline]] unsigned descend(unsigned depth, unsigned salt) {
  if (depth == 0) return salt;
  return descend(depth - 1, salt * 3 + 1) + (depth & salt);
}

}  // namespace

int run() {
  if (fibonacci(kFibonacci) != kFibonacciValue) return 1;
  unsigned sum = 0;
  for (unsigned walk = 0; walk < kWalks; ++walk) sum += descend(kDepth, walk);
  return sum == 0 ? 2 : 0;
}
