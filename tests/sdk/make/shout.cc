// SPDX-License-Identifier: MIT
// Prints the greeting in capitals, TIMES times, through the C++ headers.
#include <loud.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "greeting.h"

int main() {
  char loud[32];
  const char *text = greeting();
  const std::size_t length = std::min(std::strlen(text), sizeof loud - 1);
  std::transform(text, text + length, loud,
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  loud[length] = '\0';
  for (int i = 0; i < TIMES; i++) std::printf("%s!\n", loud);
  return 0;
}
