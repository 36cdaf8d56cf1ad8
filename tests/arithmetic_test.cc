// SPDX-License-Identifier: GPL-2.0-or-later
// The 64-bit division routines, called by symbol inside a real deliverable and
// reached through the compiler's own calls in a small program, against the
// host's native 64-bit arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "runtime_support.h"

namespace vardek::runtime_test {
namespace {

// Calls a routine of two 64-bit arguments (two words each, low first) and
// gives its 64-bit result from EDX:EAX.
uint64_t call64(Guest &guest, const char *routine, uint64_t n, uint64_t d) {
  const Outcome outcome =
      guest.call(routine, {static_cast<uint32_t>(n), static_cast<uint32_t>(n >> 32),
                           static_cast<uint32_t>(d), static_cast<uint32_t>(d >> 32)});
  EXPECT_EQ(outcome.end, End::Returned) << routine << ": " << outcome.kernel_message;
  return uint64_t{outcome.edx} << 32 | outcome.eax;
}

// The combined routines: the quotient from EDX:EAX, the remainder stored
// through the pointer of their third argument.
struct QuotientAndRemainder {
  uint64_t q, r;
};
QuotientAndRemainder call_divmod(Guest &guest, const char *routine, uint64_t n, uint64_t d) {
  const uint32_t remainder = guest.alloc(8);
  const Outcome outcome =
      guest.call(routine, {static_cast<uint32_t>(n), static_cast<uint32_t>(n >> 32),
                           static_cast<uint32_t>(d), static_cast<uint32_t>(d >> 32), remainder});
  EXPECT_EQ(outcome.end, End::Returned) << routine << ": " << outcome.kernel_message;
  return {uint64_t{outcome.edx} << 32 | outcome.eax,
          uint64_t{guest.read_word(remainder + 4)} << 32 | guest.read_word(remainder)};
}

// The routines against the host for one pair; the signed quotient of
// INT64_MIN by -1 wraps, which the host's own `/` would not.
void check_pair(Guest &guest, uint64_t n, uint64_t d) {
  SCOPED_TRACE(::testing::Message() << std::hex << "n 0x" << n << ", d 0x" << d);
  EXPECT_EQ(call64(guest, "__udivdi3", n, d), n / d);
  EXPECT_EQ(call64(guest, "__umoddi3", n, d), n % d);
  const auto sn = static_cast<int64_t>(n);
  const auto sd = static_cast<int64_t>(d);
  const bool wraps = sn == std::numeric_limits<int64_t>::min() && sd == -1;
  EXPECT_EQ(static_cast<int64_t>(call64(guest, "__divdi3", n, d)), wraps ? sn : sn / sd);
  EXPECT_EQ(static_cast<int64_t>(call64(guest, "__moddi3", n, d)), wraps ? 0 : sn % sd);
  const QuotientAndRemainder u = call_divmod(guest, "__udivmoddi4", n, d);
  EXPECT_EQ(u.q, n / d);
  EXPECT_EQ(u.r, n % d);
  const QuotientAndRemainder s = call_divmod(guest, "__divmoddi4", n, d);
  EXPECT_EQ(static_cast<int64_t>(s.q), wraps ? sn : sn / sd);
  EXPECT_EQ(static_cast<int64_t>(s.r), wraps ? 0 : sn % sd);
}

TEST(Division, EdgeCases) {
  struct Case {
    const char *routine;
    uint64_t n, d, expected;
  };
  constexpr uint64_t kMin = uint64_t{1} << 63;
  constexpr auto neg = [](int64_t v) { return static_cast<uint64_t>(v); };
  const std::vector<Case> cases = {
      {"__divdi3", 7, 2, 3},
      {"__moddi3", 7, 2, 1},
      {"__divdi3", neg(-7), 2, neg(-3)},
      {"__moddi3", neg(-7), 2, neg(-1)},
      {"__divdi3", 7, neg(-2), neg(-3)},
      {"__moddi3", 7, neg(-2), 1},
      {"__divdi3", neg(-7), neg(-2), 3},
      {"__moddi3", neg(-7), neg(-2), neg(-1)},
      {"__divdi3", kMin, 1, kMin},
      {"__divdi3", kMin, neg(-1), kMin},  // wraps, and nothing traps
      {"__moddi3", kMin, neg(-1), 0},
      {"__udivdi3", UINT64_MAX, UINT64_MAX, 1},
      {"__umoddi3", UINT64_MAX, UINT64_MAX, 0},
      {"__udivdi3", UINT64_MAX, uint64_t{1} << 32, 0xFFFFFFFF},
      {"__umoddi3", UINT64_MAX, uint64_t{1} << 32, 0xFFFFFFFF},
      {"__udivdi3", 5, uint64_t{1} << 40, 0},
      {"__umoddi3", 5, uint64_t{1} << 40, 5},
      // The estimate of a wide divisor is one too high and corrected.
      {"__udivdi3", kMin, (uint64_t{1} << 32) + 1, (uint64_t{1} << 31) - 1},
      {"__umoddi3", kMin, (uint64_t{1} << 32) + 1, (uint64_t{1} << 31) + 1},
      // Remainders keep all 64 bits.
      {"__umoddi3", (uint64_t{1} << 40) - 1, uint64_t{1} << 33, (uint64_t{1} << 33) - 1},
      {"__moddi3", (uint64_t{1} << 32) + 7, uint64_t{1} << 33, (uint64_t{1} << 32) + 7},
      // Equal high words: the low words decide between 0 and 1.
      {"__udivdi3", (uint64_t{5} << 32) | 3, (uint64_t{5} << 32) | 4, 0},
      {"__umoddi3", (uint64_t{5} << 32) | 3, (uint64_t{5} << 32) | 4, (uint64_t{5} << 32) | 3},
      {"__udivdi3", (uint64_t{5} << 32) | 4, (uint64_t{5} << 32) | 4, 1},
      {"__umoddi3", (uint64_t{5} << 32) | 4, (uint64_t{5} << 32) | 4, 0},
      // A quotient with both halves, and the signs of a wide divisor.
      {"__udivdi3", UINT64_MAX, 3, 0x5555555555555555},
      {"__moddi3", kMin, 10, neg(-8)},
      {"__divdi3", kMin, neg(-(int64_t{1} << 32)), uint64_t{1} << 31},
      {"__moddi3", neg(-(int64_t{1} << 40) - 5), int64_t{1} << 33, neg(-5)},
  };
  Guest guest(kMintfel);
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.routine << std::hex << " 0x" << c.n << ", 0x" << c.d);
    EXPECT_EQ(call64(guest, c.routine, c.n, c.d), c.expected);
  }
}

// Every pair of operands built from boundary halves, so that every case of
// the core and every sign combination is met, with the leading-zero count of
// the divisor's high word at each interesting value.
TEST(Division, BoundaryHalvesAgreeWithTheHost) {
  const std::vector<uint32_t> halves = {
      0, 1, 2, 3, 0x10, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF, 0x2A5F1C93};
  std::vector<uint64_t> values;
  for (uint32_t high : halves) {
    for (uint32_t low : halves) values.push_back(uint64_t{high} << 32 | low);
  }
  // Divisor high words at each leading-zero count, 0 through 31.
  for (int shift = 0; shift < 32; shift++) values.push_back((uint64_t{1} << (32 + shift)) | 0x5);

  Guest guest(kMintfel);
  for (uint64_t n : values) {
    for (uint64_t d : values) {
      if (d != 0) check_pair(guest, n, d);
    }
  }
}

// Seeded random pairs, each operand cut to a random width so that every
// magnitude class is met often.
TEST(Division, RandomPairsAgreeWithTheHost) {
  std::mt19937_64 random(20240611);
  Guest guest(kMintfel);
  for (int i = 0; i < 3000; i++) {
    const uint64_t n = random() >> (random() % 64);
    const uint64_t d = random() >> (random() % 64);
    if (d != 0) check_pair(guest, n, d);
  }
}

// The compiler's own calls: a program dividing with `/` and `%` links our
// routines (there is no other library to link) and checks its results.
TEST(Division, CompiledDivisionReachesTheRuntime) {
  Guest guest(VARDEK_BIN_DIR "/runtime_divide");
  for (const char *routine :
       {"__divdi3", "__moddi3", "__udivdi3", "__umoddi3", "__udivmoddi4", "__divmoddi4"}) {
    EXPECT_TRUE(guest.has_symbol(routine)) << routine;
  }
  const Outcome outcome = guest.run();
  EXPECT_EQ(outcome.end, End::Exited);
  EXPECT_EQ(outcome.exit_status, 0) << "the number of the first wrong result";
}

}  // namespace
}  // namespace vardek::runtime_test
