// SPDX-License-Identifier: GPL-2.0-or-later
// The extension library, called by symbol inside a real i386 program, against
// the host's C library computed here: the text-to-integer conversions in every
// base, sorting and searching, the case-insensitive and bounded comparisons,
// getchar, and the reports of its checks and of abort.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "runtime_support.h"

namespace vardek::runtime_test {
namespace {

// The build must define VARDEK_BIN_DIR as a string literal, because it is joined to the suffix at
// compile time.
constexpr const char *kLibrary = VARDEK_BIN_DIR "/extension_library";

// What every conversion gives: the value and how many bytes it took.
struct Converted {
  // A 32-bit result is held zero-extended, so strtol's -42 is 0xFFFFFFD6 here. Host and guest
  // sides must both follow this or equal answers would compare unequal.
  uint64_t value;
  ptrdiff_t taken;
  bool operator==(const Converted &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Converted. The stream is set back to decimal before the byte count.
void PrintTo(const Converted &c, std::ostream *os) {
  *os << "{value " << c.value << " (0x" << std::hex << c.value << std::dec << "), taken " << c.taken
      << "}";
}

// The host's answers. Its long is 64 bits, so the 32-bit forms are its 64-bit
// answers narrowed by C's rules: strtol clamps to the 32-bit range; strtoul
// clamps a magnitude above 2^32 - 1 and negates the rest after a '-'.
Converted host_convert(std::string_view function, const std::string &text, int base) {
  // A base out of range gives 0; the host leaves END alone (the guest stores
  // the text itself, so nothing is taken), and the sanitizers' interceptors
  // of these calls would then report whatever END held.
  if (base != 0 && (base < 2 || base > 36)) return {0, 0};
  const char *s = text.c_str();
  char *end = nullptr;
  if (function == "strtoll") {
    const long long v = std::strtoll(s, &end, base);
    // The cast keeps the two's complement bits, so negative answers compare equal to the word pair
    // the guest returns.
    return {static_cast<uint64_t>(v), end - s};
  }
  if (function == "strtoull") {
    const unsigned long long v = std::strtoull(s, &end, base);
    return {v, end - s};
  }
  // Both 32-bit forms start from this one 64-bit parse. END is right for them too, since an
  // overflowing conversion still consumes the whole run of digits.
  const long long wide = std::strtoll(s, &end, base);
  if (function == "strtol") {
    // "2147483648" becomes 2147483647, and "-2147483649" becomes -2147483648, stored as
    // 0x80000000.
    const long long v = std::clamp<long long>(wide, INT32_MIN, INT32_MAX);
    return {static_cast<uint32_t>(v), end - s};
  }
  // A negative value is negated in unsigned arithmetic, because -LLONG_MIN does not fit a long
  // long. Other texts are parsed again as unsigned, which gives the magnitude without the signed
  // clamp at 2^63 - 1.
  const unsigned long long magnitude =
      wide < 0 ? 0 - static_cast<unsigned long long>(wide) : std::strtoull(s, nullptr, base);
  // "-4294967295" has magnitude 4294967295, which fits, and negating it modulo 2^32 gives 1.
  // "-4294967296" is one too large and gives UINT32_MAX, with the sign dropped.
  const uint32_t v = magnitude > UINT32_MAX
                         ? UINT32_MAX
                         : static_cast<uint32_t>(wide < 0 ? 0 - magnitude : magnitude);
  return {v, end - s};
}

// The guest's answers: END is a word the call must overwrite.
Converted guest_convert(Guest &guest, std::string_view function, uint32_t text, int base) {
  // If a call left END alone, the distance computed from this word would not match the host's
  // count, so the omission shows as a wrong "taken".
  constexpr uint32_t kUntouched = 0xDEADBEEF;
  const uint32_t end = guest.alloc(4);
  guest.write_word(end, kUntouched);
  const Outcome outcome = guest.call(function, {text, end, static_cast<uint32_t>(base)});
  EXPECT_EQ(outcome.end, End::Returned) << outcome.kernel_message << guest.console();
  // The two 64-bit functions end in "ll", the two 32-bit ones in a single "l". An i386 function
  // returns 64 bits with the high half in EDX and the low half in EAX. For the 32-bit forms EDX
  // means nothing and is left out.
  const bool wide = function.ends_with("ll");
  const uint64_t value = wide ? uint64_t{outcome.edx} << 32 | outcome.eax : outcome.eax;
  // An END equal to the text's own address gives 0, which is what host_convert answers for a base
  // out of range.
  return {value, static_cast<ptrdiff_t>(guest.read_word(end) - text)};
}

// Texts for every base: space, signs, prefixes, digits past the base, and the
// boundaries of the 32- and 64-bit ranges on both sides.
const std::vector<std::string> kTexts = {
    "",
    "   ",
    "0",
    "-0",
    "+0",
    "7",
    "42",
    " \t\n\v\f\r+42xyz",
    "-42",
    "- 1",
    "+-1",
    "--1",
    "0x1f",
    "0X1F",
    "0x",
    "0xg",
    "-0x10",
    "+0x7fffffff",
    "0x0x1",
    "010",
    "08",
    "0b101",
    "019",
    "z",
    "Z",
    "zz",
    "  -zZ",
    "Zz!",
    "1_000",
    "123 456",
    "\2001",  // 0x80, then '1'
    "2147483647",
    "2147483648",
    "-2147483648",
    "-2147483649",
    "4294967295",
    "4294967296",
    "-4294967295",
    "-4294967296",
    "7fffffff",
    "80000000",
    "ffffffff",
    "100000000",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "-18446744073709551615",
    "-18446744073709551616",
    "99999999999999999999999999",
    "0xffffffffffffffff",
    "0x10000000000000000",
    "-0x8000000000000000",
    "1111111111111111111111111111111111111111111111111111111111111111",
    "11111111111111111111111111111111111111111111111111111111111111111",
    "777777777777777777777",
    "1000000000000000000000",
    "3w5e11264sgsf",
    "3w5e11264sgsg",
    "zzzzzzzzzzzzz",
    "1y2p0ij32e8e7",
    "1y2p0ij32e8e8",
    "-1y2p0ij32e8e8"};

TEST(ExtensionConversion, EveryBaseAgreesWithTheHost) {
  Guest guest(kLibrary);
  // Base 0 selects by prefix, while 1, 37 and -1 are out of range and must give value 0 with
  // nothing taken. With 2 to 36 added below, each text meets 39 bases.
  std::vector<int> bases = {0, 1, 37, -1};
  for (int base = 2; base <= 36; base++) bases.push_back(base);
  for (const std::string &text : kTexts) {
    // The text is placed once and serves all 156 calls made on it, so the comparisons also depend
    // on the conversions leaving it unchanged.
    const uint32_t address = guest.put_string(text);
    for (int base : bases) {
      for (const char *function : {"strtol", "strtoul", "strtoll", "strtoull"}) {
        SCOPED_TRACE(std::string(function) + "(\"" + text + "\", base " + std::to_string(base) +
                     ")");
        EXPECT_EQ(guest_convert(guest, function, address, base),
                  host_convert(function, text, base));
      }
    }
  }
}

TEST(ExtensionConversion, DecimalFormsAreStrtolWithoutEnd) {
  Guest guest(kLibrary);
  for (const std::string &text : kTexts) {
    SCOPED_TRACE(text);
    const uint32_t address = guest.put_string(text);
    // The host's own atoi is no reference here, because its long is 64 bits and does not clamp at
    // the 32-bit range. The narrowed strtol answer is used for both names: "2147483648" must give
    // 2147483647.
    const uint32_t narrow = static_cast<uint32_t>(host_convert("strtol", text, 10).value);
    for (const char *function : {"atoi", "atol"}) {
      const Outcome outcome = guest.call(function, {address});
      EXPECT_EQ(outcome.eax, narrow) << function;
    }
    // long long is 64 bits on both sides, so the host's atoll can be compared directly once EDX
    // and EAX are joined.
    const Outcome outcome = guest.call("atoll", {address});
    EXPECT_EQ(uint64_t{outcome.edx} << 32 | outcome.eax,
              static_cast<uint64_t>(std::atoll(text.c_str())));
  }
  // A null end pointer is never written through.
  const Outcome outcome = guest.call("strtoul", {guest.put_string(" 0x10"), 0, 0});
  EXPECT_EQ(outcome.end, End::Returned);
  // Base 0 skips the space and takes hexadecimal from the prefix, so the digits 10 mean 16.
  EXPECT_EQ(outcome.eax, 16u);
}

// ---------------------------------------------------------------------------
// Sorting and searching, with the program's own comparison functions.

std::vector<uint8_t> as_bytes(const std::vector<int> &values) {
  // The host's bytes are handed over as they lie in memory, which relies on the guest's int having
  // the same size and byte order.
  const auto *first = reinterpret_cast<const uint8_t *>(values.data());
  return {first, first + values.size() * sizeof(int)};
}

// Sorts in guest memory and reads the same place back. The caller's vector is untouched, so it can
// still be sorted on the host for comparison.
std::vector<int> guest_sort_ints(Guest &guest, const std::vector<int> &values) {
  const auto size = static_cast<uint32_t>(values.size() * sizeof(int));
  // The array is placed to end where the guarded allocation ends, so an access past the last
  // element faults. At least one byte is requested even for an empty array.
  const uint32_t array = guest.alloc_guarded(std::max<uint32_t>(size, 1));
  // For three ints this is array + 12 - 12, the start of the allocation. For none it is array + 1
  // - 0, the very end, where touching even one byte would fault.
  const uint32_t base = array + std::max<uint32_t>(size, 1) - size;
  std::vector<uint8_t> bytes = as_bytes(values);
  guest.write(base, bytes);
  const Outcome outcome = guest.call(
      "qsort", {base, static_cast<uint32_t>(values.size()), 4, guest.symbol("compare_ints")});
  EXPECT_EQ(outcome.end, End::Returned) << outcome.kernel_message << guest.console();
  bytes = guest.read(base, size);
  std::vector<int> sorted(values.size());
  // Copying through a byte pointer is allowed for any object type, and the vector already has its
  // full size.
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t *>(sorted.data()));
  return sorted;
}

TEST(ExtensionSort, IntsAsTheHostSortsThem) {
  Guest guest(kLibrary);
  std::vector<int> random;
  // A fixed seed gives the same sequence on each run, so a failure can be repeated. The
  // multiplication wraps modulo 2^32 by design of unsigned arithmetic.
  uint32_t seed = 12345;
  for (int i = 0; i < 257; i++) {
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so the cast cannot turn negative and the values run from -50 to
    // 49. With 257 draws from 100 possible values, duplicates are certain.
    random.push_back(static_cast<int>(seed >> 8) % 100 - 50);  // many duplicates
  }
  std::vector<int> ascending(64), descending(64);
  for (int i = 0; i < 64; i++) ascending[i] = i, descending[i] = 64 - i;
  // The cases cover no elements, one, equal elements, and both sorted directions. The last one
  // mixes the int limits, where ordering by plain subtraction would overflow.
  const std::vector<std::vector<int>> cases = {
      {},         {7},          {2, 1},
      {1, 2},     {5, 5, 5, 5}, ascending,
      descending, random,       {INT_MAX, INT_MIN, 0, -1, 1, INT_MIN, INT_MAX}};
  for (const std::vector<int> &values : cases) {
    SCOPED_TRACE(testing::PrintToString(values));
    std::vector<int> expected = values;
    // Equal ints cannot be told apart, so it does not matter that neither sort promises to keep
    // their order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(guest_sort_ints(guest, values), expected);
  }
}

TEST(ExtensionSort, StringsByStrcmpAsTheHostSortsThem) {
  Guest guest(kLibrary);
  // "\xff" must sort last and "\x01" right after the empty string, which holds only if characters
  // compare as unsigned bytes. "pear" is there twice to give the comparison an equal pair.
  const std::vector<std::string> words = {"pear", "apple", "",  "Apple", "apples", "\xff",
                                          "app",  "pear",  "z", "a",     "\x01",   "banana"};
  std::vector<uint8_t> pointers;
  std::vector<uint32_t> addresses;
  for (const std::string &word : words) {
    const uint32_t address = guest.put_string(word);
    addresses.push_back(address);
    // Each pointer is laid out as four bytes, lowest first, as the guest stores it: 0x08049010
    // becomes 10 90 04 08.
    for (int shift = 0; shift < 32; shift += 8) pointers.push_back(address >> shift & 0xFF);
  }
  const uint32_t array = guest.put_bytes(pointers);
  const Outcome outcome = guest.call(
      "qsort", {array, static_cast<uint32_t>(words.size()), 4, guest.symbol("compare_strings")});
  // This must stop the test on failure, because the loop below follows pointers read from the
  // sorted array.
  ASSERT_EQ(outcome.end, End::Returned) << outcome.kernel_message << guest.console();
  std::vector<std::string> sorted;
  sorted.reserve(words.size());
  for (size_t i = 0; i < words.size(); i++) {
    // The array holds addresses, so each element takes two reads: the pointer, then the text it
    // leads to.
    sorted.push_back(guest.read_string(guest.read_word(array + 4 * static_cast<uint32_t>(i))));
  }
  std::vector<const char *> expected;
  expected.reserve(words.size());
  for (const std::string &word : words) expected.push_back(word.c_str());
  // qsort passes pointers to the elements, which are themselves pointers, so the comparison
  // dereferences once before calling strcmp.
  std::qsort(expected.data(), expected.size(), sizeof(char *), [](const void *a, const void *b) {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
  });
  // Texts are compared, not addresses, so either order of the two "pear" entries is accepted.
  EXPECT_EQ(sorted, std::vector<std::string>(expected.begin(), expected.end()));
}

TEST(ExtensionSearch, FindsEveryElementAndNothingElse) {
  Guest guest(kLibrary);
  const std::vector<int> sorted = {INT_MIN, -40, -3, 0, 1, 2, 17, 99, 1000, INT_MAX};
  // Each prefix of the sorted array is searched, from 0 to 10 elements, so odd and even lengths
  // both occur. The key 17, at index 6, must be missed up to count 6 and found from count 7.
  for (size_t count = 0; count <= sorted.size(); count++) {
    const std::vector<uint8_t> bytes =
        as_bytes(std::vector<int>(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(count)));
    // With no elements the array is a null pointer, which bsearch must accept and answer with
    // null.
    const uint32_t array = count ? guest.put_bytes(bytes) : 0;
    // INT_MIN + 1, -4, 3, 100 and INT_MAX - 1 lie next to elements but are in no prefix, so they
    // catch a search that settles for a neighbour.
    for (int key :
         {INT_MIN, INT_MIN + 1, -40, -4, -3, 0, 1, 2, 3, 17, 99, 100, 1000, INT_MAX - 1, INT_MAX}) {
      SCOPED_TRACE("key " + std::to_string(key) + " among " + std::to_string(count));
      const uint32_t key_address = guest.alloc(4);
      guest.write_word(key_address, static_cast<uint32_t>(key));
      const Outcome outcome = guest.call(
          "bsearch",
          {key_address, array, static_cast<uint32_t>(count), 4, guest.symbol("compare_ints")});
      ASSERT_EQ(outcome.end, End::Returned) << outcome.kernel_message << guest.console();
      const void *found =
          std::bsearch(&key, sorted.data(), count, sizeof(int), [](const void *a, const void *b) {
            const int x = *static_cast<const int *>(a);
            const int y = *static_cast<const int *>(b);
            // Two comparisons give -1, 0 or 1 without the overflow that x - y would have at the
            // int limits.
            return (x > y) - (x < y);
          });
      // The host's hit is turned into an index and then into a guest address: 17 at index 6 is
      // array + 24. The elements are distinct, so there is one right address for each key.
      const uint32_t expected =
          found ? array + static_cast<uint32_t>(static_cast<const int *>(found) - sorted.data()) * 4
                : 0;
      EXPECT_EQ(outcome.eax, expected);
    }
  }
}

// ---------------------------------------------------------------------------
// Comparisons: the host's sign, on strings at the end of a mapped page so that
// a read past either terminator (or past SIZE) faults.

int sign(int value) { return (value > 0) - (value < 0); }

// The extra byte holds the terminator, which therefore is the last byte before the guard.
uint32_t put_guarded(Guest &guest, std::string_view text) {
  const uint32_t address = guest.alloc_guarded(static_cast<uint32_t>(text.size()) + 1);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  guest.write(address, bytes);
  return address;
}

TEST(ExtensionCompare, SignsAgreeWithTheHost) {
  struct Pair {
    std::string a, b;
  };
  // The signs around '_' and '[' depend on the direction of folding: '_' (0x5F) is below 'a'
  // (0x61) but above 'A' (0x41). '@' and '`', like 0xC4 and 0xE4, differ only in the bit that
  // separates ASCII cases, yet must not compare equal.
  const std::vector<Pair> pairs = {{"", ""},          {"a", ""},        {"abc", "abc"},
                                   {"abc", "abd"},    {"ABC", "abc"},   {"Hello", "hELLO"},
                                   {"abc", "ABCD"},   {"_", "A"},       {"_", "a"},
                                   {"[", "a"},        {"@", "`"},       {"Zebra", "apple"},
                                   {"\x80", "\x01"},  {"\xc4", "\xe4"}, {"a\x80", "A\x7f"},
                                   {"same", "samE!"}, {"x", "xy"}};
  // Size 0 must give 0 for any pair, and 100 exceeds each string, so there the terminator has to
  // end the comparison.
  const int kSizes[] = {0, 1, 2, 3, 4, 100};
  Guest guest(kLibrary);
  for (const Pair &pair : pairs) {
    // Running each pair in both orders checks that the sign flips and that either string may be
    // the shorter one.
    for (const bool swapped : {false, true}) {
      const std::string &a = swapped ? pair.b : pair.a;
      const std::string &b = swapped ? pair.a : pair.b;
      SCOPED_TRACE(testing::PrintToString(a) + " against " + testing::PrintToString(b));
      const uint32_t ga = put_guarded(guest, a), gb = put_guarded(guest, b);
      // Only the host's answer goes through sign(), so the guest must return exactly -1, 0 or 1,
      // not just a value of the right sign.
      EXPECT_EQ(static_cast<int>(guest.call("strcasecmp", {ga, gb}).eax),
                sign(strcasecmp(a.c_str(), b.c_str())));
      for (int size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const auto n = static_cast<uint32_t>(size);
        EXPECT_EQ(static_cast<int>(guest.call("strncasecmp", {ga, gb, n}).eax),
                  sign(strncasecmp(a.c_str(), b.c_str(), n)));
        EXPECT_EQ(static_cast<int>(guest.call("strncmp", {ga, gb, n}).eax),
                  sign(std::strncmp(a.c_str(), b.c_str(), n)));
      }
    }
  }
  // SIZE bounds the reading: neither array has a terminator within it.
  const uint32_t a = guest.alloc_guarded(3), b = guest.alloc_guarded(3);
  guest.write(a, std::vector<uint8_t>{'a', 'b', 'c'});
  guest.write(b, std::vector<uint8_t>{'A', 'B', 'C'});
  EXPECT_EQ(guest.call("strncasecmp", {a, b, 3}).eax, 0u);
  // 'a' (97) is above 'A' (65), so the first byte decides. The same arrays are equal once case is
  // ignored.
  EXPECT_EQ(static_cast<int>(guest.call("strncmp", {a, b, 3}).eax), 1);
}

// ---------------------------------------------------------------------------
// Input, pseudo-random numbers, and the ends through the panic path.

TEST(ExtensionInput, GetcharGivesEveryByteThenEof) {
  Guest guest(kLibrary);
  // The length is given because the text contains a zero byte, which would otherwise end it after
  // three characters.
  guest.set_stdin(std::string("a\n\xff\0z", 5));
  std::vector<uint32_t> got;
  got.reserve(7);
  // Seven calls on five bytes, so the end of input is asked for twice and must answer the same
  // both times.
  for (int i = 0; i < 7; i++) got.push_back(guest.call("getchar", {}).eax);
  const auto kEof = static_cast<uint32_t>(EOF);
  // Byte 0xFF must arrive as 255. Sign-extended it would be 0xFFFFFFFF and look the same as EOF.
  EXPECT_EQ(got, (std::vector<uint32_t>{'a', '\n', 0xFF, 0, 'z', kEof, kEof}));
}

TEST(ExtensionRandom, SeededSequencesRepeatWithinRange) {
  Guest guest(kLibrary);
  // The draws share one guest, so the generator's state carries over from one to the next. Equal
  // sequences for seed 7 therefore show that srand resets it completely.
  auto draw = [&](uint32_t seed) {
    guest.call("srand", {seed});
    std::vector<uint32_t> values;
    values.reserve(64);
    for (int i = 0; i < 64; i++) values.push_back(guest.call("rand", {}).eax);
    return values;
  };
  const std::vector<uint32_t> first = draw(7);
  EXPECT_EQ(draw(7), first);
  EXPECT_NE(draw(8), first);
  for (uint32_t value : first) EXPECT_LE(value, 32767u);
  // At least 61 of the 64 values must differ, which leaves room for three chance repeats but not
  // for a short cycle.
  EXPECT_GT(std::set<uint32_t>(first.begin(), first.end()).size(), 60u);
}

TEST(ExtensionReports, AbortAndChecksEndTheProcessWithAReport) {
  struct Row {
    const char *function;
    std::vector<uint32_t> words;
    const char *file;
    const char *message;
  };
  // Where several arguments are null, the row also fixes which check speaks first: strcasecmp
  // names a, and qsort names base although the comparison function is null too. strncmp needs size
  // 1, as its condition allows null when the size is 0.
  const std::vector<Row> rows = {
      {"abort", {}, "../ext/abort.cc", "abort() called"},
      {"strtol", {0, 0, 10}, "../ext/strtol.cc", "assertion `string != nullptr' failed."},
      {"strncmp", {0, 0, 1}, "../ext/strncmp.cc", "assertion `a_ != nullptr || size == 0' failed."},
      {"strcasecmp", {0, 0}, "../ext/strcasecmp.cc", "assertion `a != nullptr' failed."},
      {"qsort", {0, 2, 4, 0}, "../ext/qsort.cc", "assertion `base != nullptr' failed."},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.function);
    // The call ends the guest's process, so each row needs a fresh one.
    Guest guest(kLibrary);
    const Outcome outcome = guest.call(row.function, row.words);
    EXPECT_EQ(outcome.end, End::Exited);
    EXPECT_EQ(outcome.exit_status, 1);
    const std::optional<Report> report = parse_report(guest.console());
    // The checks below dereference the report, so the test stops here if the console held none.
    ASSERT_TRUE(report.has_value()) << guest.console();
    EXPECT_EQ(report->file, row.file);
    EXPECT_EQ(report->function, row.function);
    EXPECT_EQ(report->message, row.message);
    EXPECT_FALSE(report->stack.addresses.empty());
  }
}

}  // namespace
}  // namespace vardek::runtime_test
