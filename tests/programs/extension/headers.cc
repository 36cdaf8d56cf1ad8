// SPDX-License-Identifier: GPL-2.0-or-later
// The C headers in their C++ form and the header-only parts of C++'s library,
// used from one program: exits 0 when every check holds, else with the number
// of the first failed one. With an argument it breaks one of the library's
// checks instead ("at": std::array::at past the end; "value": the value of
// an empty std::optional), which ends it through the panic report.
#include <algorithm>
#include <array>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

namespace {

int compare_ints(const void *a, const void *b) {
  const int x = *static_cast<const int *>(a);
  const int y = *static_cast<const int *>(b);
  return (x > y) - (x < y);
}

// The first word of TEXT and the rest after the space, if there is one.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, space), text.substr(space + 1)};
}

int sum(std::span<const int> values) { return std::accumulate(values.begin(), values.end(), 0); }

}  // namespace

int main(int argc, char **argv) {
  std::array<int, 8> numbers{5, -3, 12, 0, 7, 7, INT_MIN, INT_MAX};
  if (argc > 1 && std::string_view(argv[1]) == "at") return numbers.at(std::size(numbers) + 1);
  if (argc > 1 && std::string_view(argv[1]) == "value")
    return static_cast<int>(split("nospace").value().first.size());

  std::array<int, 8> sorted = numbers;
  std::sort(sorted.begin(), sorted.end());
  std::array<int, 8> by_qsort = numbers;
  std::qsort(by_qsort.data(), by_qsort.size(), sizeof(int), compare_ints);

  // These ask for a temporary buffer, get none (there is no heap) and work
  // in place.
  std::array<std::pair<int, char>, 6> records{
      {{3, 'a'}, {1, 'b'}, {3, 'c'}, {1, 'd'}, {2, 'e'}, {3, 'f'}}};
  std::stable_sort(records.begin(), records.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  std::array<int, 8> halves_merged{1, 4, 6, 9, 2, 3, 7, 8};
  std::inplace_merge(halves_merged.begin(), halves_merged.begin() + 4, halves_merged.end());
  std::array<int, 7> parted{1, 2, 3, 4, 5, 6, 7};
  std::stable_partition(parted.begin(), parted.end(), [](int v) { return v % 2 == 0; });

  std::array<int, 10> sequence{};
  std::iota(sequence.begin(), sequence.end(), 1);
  std::ranges::reverse(sequence);
  const auto [first, rest] = split("hello brave new world").value();
  const std::tuple<int, char, std::uint64_t> record{1, 'v', UINT64_MAX};
  int whole = 0;
  char letter = 0;
  std::tie(whole, letter, std::ignore) = record;

  char buffer[32];
  const int written =
      std::snprintf(buffer, sizeof buffer, "%" PRIu64 "|%s", std::get<2>(record), "x");
  char *end = nullptr;
  const std::lldiv_t halves = std::div(-7LL, 2LL);
  const wchar_t wide[] = L"wide";

  const bool checks[] = {
      std::is_sorted(sorted.begin(), sorted.end()) && sorted == by_qsort,
      std::binary_search(sorted.begin(), sorted.end(), 12) && sorted.front() == INT_MIN,
      std::count(numbers.begin(), numbers.end(), 7) == 2 &&
          *std::max_element(numbers.begin(), numbers.end()) == INT_MAX,
      sum(sequence) == 55 && sequence.front() == 10 && std::gcd(12, 18) == 6 &&
          std::lcm(4, 6) == 12,
      sum(std::span(sequence).subspan(2, 3)) == 8 + 7 + 6,
      first == "hello" && rest.starts_with("brave") && rest.substr(6) == "new world",
      !split("none").has_value() && split("a b").value_or(std::pair{"", ""}).second == "b",
      whole == 1 && letter == 'v' &&
          std::apply([](int i, char, std::uint64_t) { return i; }, record) == 1,
      written == 22 && std::strcmp(buffer, "18446744073709551615|x") == 0,
      std::strtoul(" 0x1fz", &end, 0) == 31 && *end == 'z' && std::atoi("-12") == -12,
      std::strtoimax("-9223372036854775808", nullptr, 10) == INTMAX_MIN,
      std::abs(-5LL) == 5 && halves.quot == -3 && halves.rem == -1 &&
          std::abs(INT_MIN + 1) == INT_MAX,
      std::strncmp("abcd", "abce", 3) == 0 && std::strlen("four") == 4 && std::toupper('q') == 'Q',
      std::clamp(300, 0, 255) == 255 && std::min({4, 2, 9}) == 2 && std::exchange(whole, 3) == 1,
      std::wstring_view(wide).size() == 4 && std::wstring_view(wide).find(L'd') == 2,
      records == decltype(records){{{1, 'b'}, {1, 'd'}, {2, 'e'}, {3, 'a'}, {3, 'c'}, {3, 'f'}}},
      std::is_sorted(halves_merged.begin(), halves_merged.end()) &&
          parted == decltype(parted){2, 4, 6, 1, 3, 5, 7},
  };
  for (std::size_t i = 0; i < std::size(checks); ++i) {
    if (!checks[i]) {
      std::printf("check %zu failed\n", i + 1);
      return static_cast<int>(i) + 1;
    }
  }
  std::puts("every check holds");
  return EXIT_SUCCESS;
}
