// SPDX-License-Identifier: MIT
// A global object built before main and destroyed after it; exits 0 when its
// constructor ran.
#include <stdio.h>

#include <array>

namespace {

struct greeter {
  std::array<char, 6> word{'h', 'e', 'l', 'l', 'o', 0};
  bool built = false;
  greeter() { built = true; }
  ~greeter() { puts("goodbye"); }
};

greeter greeting;

}  // namespace

int main() {
  printf("%s from a C++ program\n", greeting.word.data());
  return greeting.built ? 0 : 1;
}
