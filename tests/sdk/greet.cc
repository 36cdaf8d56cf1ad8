// SPDX-License-Identifier: MIT
// A global object built before main and destroyed after it, through C++20's
// headers (the project asks for no standard: a Vardek program's C++ is
// C++20); exits 0 when its constructor ran.
#include <stdio.h>

#include <array>
#include <concepts>
#include <span>

namespace {

struct greeter {
  std::array<char, 6> word{'h', 'e', 'l', 'l', 'o', 0};
  bool built = false;
  greeter() { built = true; }
  ~greeter() { puts("goodbye"); }
};

greeter greeting;

template <std::integral Count>
Count letters(std::span<const char> text) {
  Count count = 0;
  for (char c : text) count += c != 0;
  return count;
}

}  // namespace

int main() {
  printf("%s from a C++ program\n", greeting.word.data());
  return greeting.built && letters<int>(greeting.word) == 5 ? 0 : 1;
}
