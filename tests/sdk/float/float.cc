// SPDX-License-Identifier: MIT
// Scales its argument count in floating point: refused when compiled.
#include <limits>

int main(int argc, char **) {
  float scaled = static_cast<float>(argc) * 1.5f;
  return static_cast<int>(scaled) < std::numeric_limits<int>::max() ? 0 : 1;
}
