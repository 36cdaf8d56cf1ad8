// SPDX-License-Identifier: MIT
// C++20 under the toolchain file, with no standard asked for: a concept and a
// span. Falls off the end of main when the sum is right, which exits 0.
#include <concepts>
#include <cstdlib>
#include <span>

namespace {

template <std::integral Value>
Value sum(std::span<const Value> values) {
  Value total = 0;
  for (Value value : values) total += value;
  return total;
}

}  // namespace

int main() {
  const int values[] = {1, 2, 4};
  if (sum<int>(values) != 7) std::exit(1);
}
