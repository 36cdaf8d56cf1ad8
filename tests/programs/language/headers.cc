// SPDX-License-Identifier: GPL-2.0-or-later
// The freestanding part of C++'s library that the compiler ships, used from a
// program: exits 0 when every check holds, else with the number of the first
// failed one. Also a class hierarchy with a pure virtual function and a
// virtual destructor, which links only when the runtime supplies what such
// classes refer to.
#include <array>
#include <bit>
#include <cassert>
#include <cfloat>
#include <climits>
#include <concepts>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace {

static_assert(std::numeric_limits<int>::max() == INT_MAX);
static_assert(std::numeric_limits<std::uint64_t>::digits == 64);
static_assert(std::is_same_v<std::size_t, unsigned int>);
static_assert(std::is_same_v<std::ptrdiff_t, int>);
static_assert(std::integral<long long> && !std::floating_point<int>);
static_assert(sizeof(std::max_align_t) >= 8);

template <std::unsigned_integral T>
constexpr T total(std::initializer_list<T> values) {
  T sum = 0;
  for (T v : values) sum += v;
  return sum;
}

struct shape {
  virtual ~shape() = default;
  virtual int corners() const = 0;
};

struct square final : shape {
  int corners() const override { return 4; }
};

int corners_of(const shape &s) { return s.corners(); }

struct counter {
  int value;
  explicit counter(int v) : value(v) {}
};

}  // namespace

int main() {
  std::array<int, 4> numbers{3, 1, 4, 1};
  int sum = 0;
  for (int n : numbers) sum += n;

  std::pair<int, int> pair{1, 2};
  std::swap(pair.first, pair.second);

  alignas(counter) unsigned char storage[sizeof(counter)];
  counter *placed = new (storage) counter(7);

  square sq;
  const bool checks[] = {
      sum == 9 && numbers.size() == 4 && numbers.back() == 1,
      pair.first == 2 && pair.second == 1 && std::exchange(pair.first, 5) == 2,
      placed->value == 7,
      std::popcount(0xF0u) == 4 && std::countl_zero(1u) == 31 && std::bit_ceil(5u) == 8u,
      std::bit_cast<std::uint32_t>(std::int32_t{-1}) == UINT32_MAX,
      total<unsigned>({1, 2, 3}) == 6,
      corners_of(sq) == 4,
  };
  for (std::size_t i = 0; i < std::size(checks); ++i) {
    if (!checks[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}
