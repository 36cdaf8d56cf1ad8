// SPDX-License-Identifier: GPL-2.0-or-later
// The memory-block and string routines, called inside a real deliverable:
// their checks, their edge cases, and the host's C library as an oracle where
// the two agree.
#include <bsd/string.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "lib/syscall-nr.h"
#include "runtime_support.h"

namespace vardek::runtime_test {
namespace {

constexpr const char *kString = "../lib/string.cc";

// Calls FUNCTION and expects it to return; gives EAX.
uint32_t call(Guest &guest, std::string_view function, std::initializer_list<uint32_t> words) {
  const Outcome outcome = guest.call(function, words);
  EXPECT_EQ(outcome.end, End::Returned)
      << function << ": " << outcome.kernel_message << guest.console();
  return outcome.eax;
}

int sign(int value) { return (value > 0) - (value < 0); }

// A string whose terminator is the last byte before an unmapped page: a read
// past it faults.
uint32_t put_guarded(Guest &guest, std::string_view text) {
  const uint32_t address = guest.alloc_guarded(text.size() + 1);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  guest.write(address, bytes);
  return address;
}

// ---------------------------------------------------------------------------
// Every check: a call in a fresh process ends with the exact report, and the
// memory the call could have written is untouched.

struct Check {
  const char *function;  // what is called
  const char *reported;  // the function named in the report
  const char *condition;
  // Builds the arguments; BUFFER is 16 bytes of 0x5a the call must leave alone.
  std::function<std::vector<uint32_t>(Guest &, uint32_t buffer)> args;
};

const std::vector<Check> kChecks = {
    {"memcpy", "memcpy", "dst != NULL || size == 0",
     [](Guest &g, uint32_t) {
       return std::vector<uint32_t>{0, g.put_string("x"), 1};
     }},
    {"memcpy", "memcpy", "src != NULL || size == 0",
     [](Guest &, uint32_t b) {
       return std::vector<uint32_t>{b, 0, 1};
     }},
    {"memmove", "memmove", "dst != NULL || size == 0",
     [](Guest &g, uint32_t) {
       return std::vector<uint32_t>{0, g.put_string("x"), 1};
     }},
    {"memmove", "memmove", "src != NULL || size == 0",
     [](Guest &, uint32_t b) {
       return std::vector<uint32_t>{b, 0, 1};
     }},
    // Both null: the first check is the one reported.
    {"memcmp", "memcmp", "a != NULL || size == 0",
     [](Guest &, uint32_t) {
       return std::vector<uint32_t>{0, 0, 1};
     }},
    {"memcmp", "memcmp", "b != NULL || size == 0",
     [](Guest &, uint32_t b) {
       return std::vector<uint32_t>{b, 0, 1};
     }},
    {"memchr", "memchr", "block != NULL || size == 0",
     [](Guest &, uint32_t) {
       return std::vector<uint32_t>{0, 'a', 1};
     }},
    {"memset", "memset", "dst != NULL || size == 0",
     [](Guest &, uint32_t) {
       return std::vector<uint32_t>{0, 0, 1};
     }},
    {"strlen", "strlen", "string != NULL",
     [](Guest &, uint32_t) { return std::vector<uint32_t>{0}; }},
    {"strcmp", "strcmp", "a != NULL",
     [](Guest &, uint32_t) {
       return std::vector<uint32_t>{0, 0};
     }},
    {"strcmp", "strcmp", "b != NULL",
     [](Guest &g, uint32_t) {
       return std::vector<uint32_t>{g.put_string("a"), 0};
     }},
    {"strchr", "strchr", "string != NULL",
     [](Guest &, uint32_t) {
       return std::vector<uint32_t>{0, 'a'};
     }},
    // A null set reaches strchr's check once the string has a character.
    {"strspn", "strchr", "string != NULL",
     [](Guest &g, uint32_t) {
       return std::vector<uint32_t>{g.put_string("a"), 0};
     }},
    {"strcspn", "strchr", "string != NULL",
     [](Guest &g, uint32_t) {
       return std::vector<uint32_t>{g.put_string("a"), 0};
     }},
    {"strpbrk", "strchr", "string != NULL",
     [](Guest &g, uint32_t) {
       return std::vector<uint32_t>{g.put_string("a"), 0};
     }},
    // Null delimiters come first, even with a null save pointer.
    {"strtok_r", "strtok_r", "delimiters != NULL",
     [](Guest &, uint32_t b) {
       return std::vector<uint32_t>{b, 0, 0};
     }},
    {"strtok_r", "strtok_r", "save_ptr != NULL",
     [](Guest &g, uint32_t b) {
       return std::vector<uint32_t>{b, g.put_string(" "), 0};
     }},
    // Null s with a null stored position; the save pointer is the buffer.
    {"strtok_r", "strtok_r", "s != NULL",
     [](Guest &g, uint32_t b) {
       g.write_word(b, 0);
       g.write(b + 4, std::vector<uint8_t>(12, 0x5a));
       return std::vector<uint32_t>{0, g.put_string(" "), b};
     }},
    {"strlcpy", "strlcpy", "dst != NULL",
     [](Guest &g, uint32_t) {
       return std::vector<uint32_t>{0, g.put_string("abc"), 0};
     }},
    {"strlcpy", "strlcpy", "src != NULL",
     [](Guest &, uint32_t b) {
       return std::vector<uint32_t>{b, 0, 16};
     }},
    {"strlcat", "strlcat", "dst != NULL",
     [](Guest &g, uint32_t) {
       return std::vector<uint32_t>{0, g.put_string("abc"), 0};
     }},
    {"strlcat", "strlcat", "src != NULL",
     [](Guest &g, uint32_t b) {
       g.write(b, std::vector<uint8_t>{'x', 0});
       return std::vector<uint32_t>{b, 0, 16};
     }},
};

TEST(StringChecks, EachFailedCheckReportsAndWritesNothing) {
  for (const Check &check : kChecks) {
    SCOPED_TRACE(std::string(check.function) + ": " + check.condition);
    Guest guest(kMintfel);
    const uint32_t buffer = guest.alloc(16);
    guest.write(buffer, std::vector<uint8_t>(16, 0x5a));
    const std::vector<uint32_t> args = check.args(guest, buffer);
    const std::vector<uint8_t> before = guest.read(buffer, 16);

    const Outcome outcome = guest.call(check.function, args);
    expect_require_report(guest, outcome, kString, check.reported, check.condition);
    EXPECT_EQ(guest.read(buffer, 16), before);
    // Nothing but the report's writes and its exit.
    for (size_t i = 0; i + 1 < guest.traps().size(); i++) {
      EXPECT_EQ(guest.traps()[i].number, uint32_t{SYS_WRITE});
    }
  }
}

// Null pointers with a size of 0 are accepted; the set routines never consult
// the set for an empty string.
TEST(StringChecks, NullWithNothingToDoIsAccepted) {
  Guest guest(kMintfel);
  const uint32_t empty = guest.put_string("");
  EXPECT_EQ(call(guest, "memcpy", {0, 0, 0}), 0u);
  EXPECT_EQ(call(guest, "memmove", {0, 0, 0}), 0u);
  EXPECT_EQ(call(guest, "memset", {0, 'x', 0}), 0u);
  EXPECT_EQ(call(guest, "memcmp", {0, 0, 0}), 0u);
  EXPECT_EQ(call(guest, "memchr", {0, 'x', 0}), 0u);
  EXPECT_EQ(call(guest, "strspn", {empty, 0}), 0u);
  EXPECT_EQ(call(guest, "strcspn", {empty, 0}), 0u);
  EXPECT_EQ(call(guest, "strpbrk", {empty, 0}), 0u);
  EXPECT_EQ(call(guest, "strnlen", {0, 0}), 0u);
  EXPECT_TRUE(guest.console().empty()) << guest.console();
}

// ---------------------------------------------------------------------------
// Memory blocks.

TEST(MemoryBlocks, MemmoveShiftsBothWaysWithinOneBlock) {
  struct Case {
    uint32_t dst_offset, src_offset, size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1, 0, 5, "aabcdeg"},  // up by one: copied from the top down
      {0, 1, 5, "bcdeffg"},  // down by one
      {0, 0, 7, "abcdefg"},  // onto itself
      {2, 0, 5, "ababcde"}, {0, 2, 5, "cdefgfg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    Guest guest(kMintfel);
    const uint32_t block = guest.put_string("abcdefg");
    EXPECT_EQ(call(guest, "memmove", {block + c.dst_offset, block + c.src_offset, c.size}),
              block + c.dst_offset);
    EXPECT_EQ(guest.read_string(block), c.expected);
  }
}

// Copies and fills touch exactly SIZE bytes, return the destination, and
// reduce the fill value to its low byte.
TEST(MemoryBlocks, CopiesAndFillsStayInsideTheBlock) {
  Guest guest(kMintfel);
  const uint32_t dst = guest.alloc(8);
  const uint32_t src = guest.put_bytes(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  auto reset = [&] { guest.write(dst, std::vector<uint8_t>(8, 0xee)); };

  reset();
  EXPECT_EQ(call(guest, "memcpy", {dst + 1, src, 5}), dst + 1);
  EXPECT_EQ(guest.read(dst, 8), (std::vector<uint8_t>{0xee, 1, 2, 3, 4, 5, 0xee, 0xee}));

  struct Fill {
    uint32_t value;
    uint8_t byte;
  };
  for (const Fill fill :
       {Fill{0x41, 0x41}, Fill{0x141, 0x41}, Fill{0xffffffff, 0xff}, Fill{0, 0}}) {
    SCOPED_TRACE(fill.value);
    reset();
    EXPECT_EQ(call(guest, "memset", {dst + 2, fill.value, 4}), dst + 2);
    const uint8_t b = fill.byte;
    EXPECT_EQ(guest.read(dst, 8), (std::vector<uint8_t>{0xee, 0xee, b, b, b, b, 0xee, 0xee}));
  }
}

TEST(MemoryBlocks, MemcmpGivesTheSignOfTheFirstDifferenceOfUnsignedBytes) {
  struct Case {
    std::vector<uint8_t> a, b;
    uint32_t size;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {{0x80}, {0x01}, 1, 1},
      {{0x01}, {0x80}, 1, -1},
      {{0x61, 0x62, 0x62}, {0x61, 0x62, 0x64}, 3, -1},  // -1, not the difference
      {{0x61, 0x62, 0x62}, {0x61, 0x62, 0x61}, 3, 1},
      {{1, 2, 3}, {1, 2, 4}, 2, 0},  // differs only at index SIZE
      {{9}, {7}, 0, 0},
  };
  Guest guest(kMintfel);
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    // Each block ends at a page boundary after SIZE bytes: nothing past them is read.
    const uint32_t a = guest.alloc_guarded(c.size + (c.size == 0));
    const uint32_t b = guest.alloc_guarded(c.size + (c.size == 0));
    guest.write(a, std::span(c.a).first(std::max<uint32_t>(c.size, 1)));
    guest.write(b, std::span(c.b).first(std::max<uint32_t>(c.size, 1)));
    EXPECT_EQ(static_cast<int32_t>(call(guest, "memcmp", {a, b, c.size})), c.expected);
  }
}

TEST(MemoryBlocks, MemchrFindsTheFirstMatchOfTheLowByte) {
  Guest guest(kMintfel);
  const std::vector<uint8_t> bytes = {0x10, 0x41, 0xff, 0x41, 0xff, 0x00};
  const uint32_t block = guest.alloc_guarded(bytes.size());
  guest.write(block, bytes);
  struct Case {
    uint32_t ch, size, expected;  // expected: offset, or ~0 for null
  };
  for (const Case c : {Case{0x41, 6, 1}, Case{0x141, 6, 1}, Case{0xffffffff, 6, 2}, Case{0, 6, 5},
                       Case{0x41, 1, ~0u}, Case{0x10, 0, ~0u}, Case{0x77, 6, ~0u}}) {
    SCOPED_TRACE(::testing::Message() << "ch " << c.ch << " size " << c.size);
    EXPECT_EQ(call(guest, "memchr", {block, c.ch, c.size}),
              c.expected == ~0u ? 0 : block + c.expected);
  }
}

// ---------------------------------------------------------------------------
// Strings against the host's C library, every string guarded.

const std::vector<std::string> kCorpus = {
    "",       "a",    "ab",   "abc",      "abd",      "abcd",        "b",    "hello world",
    "  ab c", "\x80", "\x01", "\x80\x01", "\xff\xfe", "mississippi", "issi", "ssip",
    "aaab",   "aab",  "Z",
};

// A set of such strings placed once in a process.
struct Placed {
  std::vector<uint32_t> addresses;
  Placed(Guest &guest, const std::vector<std::string> &texts) {
    for (const std::string &text : texts) addresses.push_back(put_guarded(guest, text));
  }
};

// Turns a guest result pointer into an offset into the string at BASE (or -1
// for null), the way a host result is turned into one.
int64_t offset(uint32_t result, uint32_t base) { return result == 0 ? -1 : int64_t{result} - base; }
int64_t offset(const char *result, const char *base) {
  return result == nullptr ? -1 : result - base;
}

TEST(StringsAgainstHost, LengthsAndComparisons) {
  Guest guest(kMintfel);
  const Placed placed(guest, kCorpus);
  for (size_t i = 0; i < kCorpus.size(); i++) {
    const std::string &a = kCorpus[i];
    const uint32_t ga = placed.addresses[i];
    SCOPED_TRACE("a = \"" + a + "\"");
    EXPECT_EQ(call(guest, "strlen", {ga}), a.size());
    for (uint32_t maxlen : {0u, 1u, 2u, 5u, 0xffffffffu})
      EXPECT_EQ(call(guest, "strnlen", {ga, maxlen}), strnlen(a.c_str(), maxlen));
    for (size_t j = 0; j < kCorpus.size(); j++) {
      const std::string &b = kCorpus[j];
      const uint32_t gb = placed.addresses[j];
      SCOPED_TRACE("b = \"" + b + "\"");
      EXPECT_EQ(static_cast<int32_t>(call(guest, "strcmp", {ga, gb})),
                sign(std::strcmp(a.c_str(), b.c_str())));
      const uint32_t common = std::min(a.size(), b.size()) + 1;  // the terminators included
      EXPECT_EQ(static_cast<int32_t>(call(guest, "memcmp", {ga, gb, common})),
                sign(std::memcmp(a.c_str(), b.c_str(), common)));
    }
  }
}

TEST(StringsAgainstHost, Searches) {
  Guest guest(kMintfel);
  const Placed placed(guest, kCorpus);
  for (size_t i = 0; i < kCorpus.size(); i++) {
    const std::string &s = kCorpus[i];
    const uint32_t gs = placed.addresses[i];
    SCOPED_TRACE("string = \"" + s + "\"");
    // strchr finds the terminator for every value whose low byte is 0; the
    // host's strrchr does too, where ours finds nothing (checked below).
    for (uint32_t c : {uint32_t{'a'}, uint32_t{'s'}, uint32_t{'i'}, 0x80u, 0xffu, 0xffffff80u,
                       0x161u, 0u, 0x100u, uint32_t{'q'}}) {
      SCOPED_TRACE(c);
      EXPECT_EQ(offset(call(guest, "strchr", {gs, c}), gs),
                offset(std::strchr(s.c_str(), static_cast<int>(c)), s.c_str()));
      if ((c & 0xff) != 0) {
        EXPECT_EQ(offset(call(guest, "strrchr", {gs, c}), gs),
                  offset(std::strrchr(s.c_str(), static_cast<int>(c)), s.c_str()));
      }
    }
    for (size_t j = 0; j < kCorpus.size(); j++) {
      const std::string &t = kCorpus[j];
      const uint32_t gt = placed.addresses[j];
      SCOPED_TRACE("other = \"" + t + "\"");
      EXPECT_EQ(call(guest, "strspn", {gs, gt}), std::strspn(s.c_str(), t.c_str()));
      EXPECT_EQ(call(guest, "strcspn", {gs, gt}), std::strcspn(s.c_str(), t.c_str()));
      EXPECT_EQ(offset(call(guest, "strpbrk", {gs, gt}), gs),
                offset(std::strpbrk(s.c_str(), t.c_str()), s.c_str()));
      EXPECT_EQ(offset(call(guest, "strstr", {gs, gt}), gs),
                offset(std::strstr(s.c_str(), t.c_str()), s.c_str()));
    }
  }
}

// Where the system differs from the host, or where the host cannot show a
// read past a bound.
TEST(Strings, OwnRules) {
  Guest guest(kMintfel);
  const uint32_t text = put_guarded(guest, "abcabc");
  const uint32_t empty = put_guarded(guest, "");
  // strrchr never matches the terminator.
  EXPECT_EQ(call(guest, "strrchr", {text, 0}), 0u);
  EXPECT_EQ(call(guest, "strrchr", {text, 0x100}), 0u);
  EXPECT_EQ(call(guest, "strrchr", {empty, 'a'}), 0u);
  EXPECT_EQ(call(guest, "strrchr", {text, 0x161}), text + 3);

  // strnlen over an array with no terminator reads exactly MAXLEN bytes.
  const uint32_t array = guest.alloc_guarded(3);
  guest.write(array, std::vector<uint8_t>{'x', 'y', 'z'});
  EXPECT_EQ(call(guest, "strnlen", {array, 3}), 3u);
  EXPECT_EQ(call(guest, "strnlen", {array, 2}), 2u);
  EXPECT_EQ(call(guest, "strnlen", {array + 3, 0}), 0u);  // reads nothing at all

  // Comparisons report signs, not differences.
  const uint32_t ad = guest.put_string("ad");
  const uint32_t aa = guest.put_string("aa");
  EXPECT_EQ(static_cast<int32_t>(call(guest, "strcmp", {aa, ad})), -1);
  EXPECT_EQ(static_cast<int32_t>(call(guest, "strcmp", {ad, aa})), 1);

  // An empty needle matches at the start, of an empty haystack too.
  EXPECT_EQ(call(guest, "strstr", {text, empty}), text);
  EXPECT_EQ(call(guest, "strstr", {empty, empty}), empty);
}

// ---------------------------------------------------------------------------
// Tokenizing.

TEST(Strtok, SplitsInPlaceAndKeepsItsPositionInTheSavePointer) {
  Guest guest(kMintfel);
  const uint32_t text = guest.put_string("  ab c");
  const uint32_t spaces = guest.put_string(" ");
  const uint32_t save = guest.alloc(4);

  EXPECT_EQ(call(guest, "strtok_r", {text, spaces, save}), text + 2);
  EXPECT_EQ(guest.read(text, 7), (std::vector<uint8_t>{' ', ' ', 'a', 'b', 0, 'c', 0}));
  EXPECT_EQ(guest.read_word(save), text + 5);

  EXPECT_EQ(call(guest, "strtok_r", {0, spaces, save}), text + 5);
  EXPECT_EQ(guest.read_word(save), text + 6);
  for (int again = 0; again < 2; again++) {
    EXPECT_EQ(call(guest, "strtok_r", {0, spaces, save}), 0u);
    EXPECT_EQ(guest.read_word(save), text + 6);
  }
}

TEST(Strtok, EdgeCases) {
  struct Case {
    std::string text, delimiters;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"", " ", {}},
      {"   ", " ", {}},
      {"a,;,b", ",;", {"a", "b"}},  // a run of delimiters yields no empty token
      {"a b", "", {"a b"}},         // an empty set: the whole string is one token
      {",x,", ",", {"x"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" by \"" + c.delimiters + "\"");
    Guest guest(kMintfel);
    const uint32_t text = guest.put_string(c.text);
    const uint32_t delimiters = guest.put_string(c.delimiters);
    const uint32_t save = guest.alloc(4);
    guest.write_word(save, 0xdeadbeef);  // ignored when s is not null
    std::vector<std::string> tokens;
    for (uint32_t s = text;; s = 0) {
      const uint32_t token = call(guest, "strtok_r", {s, delimiters, save});
      if (token == 0) break;
      tokens.push_back(guest.read_string(token));
      ASSERT_LE(tokens.size(), c.tokens.size() + 1);
    }
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(guest.read_word(save), text + c.text.size()) << "left at the terminator";
  }
}

// ---------------------------------------------------------------------------
// Bounded copying, against the host's strlcpy and strlcat, with canaries
// around the destination.

constexpr uint8_t kCanary = 0xcc;
constexpr uint32_t kRoom = 16;   // destination bytes
constexpr uint32_t kMargin = 4;  // canary bytes on each side

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string out;
  char piece[4];
  for (uint8_t b : bytes) {
    std::snprintf(piece, sizeof piece, "%02x ", b);
    out += piece;
  }
  return out;
}

// The host's strlcat limits the length of the string already in DST to SIZE;
// ours measures it in full, so where it is SIZE or longer the result is the
// sum of both full lengths (and, as on the host, nothing is written).
TEST(BoundedCopy, AgreesWithTheHostAndNeverWritesPastSize) {
  const std::vector<std::string> sources = {"", "a", "abc", "0123456789", "0123456789abcdef"};
  const std::vector<std::string> existing = {"", "abc", "0123456789", "0123456789abcde"};
  Guest guest(kMintfel);
  const uint32_t area = guest.alloc(kMargin + kRoom + kMargin);
  for (bool append : {false, true}) {
    const char *function = append ? "strlcat" : "strlcpy";
    for (const std::string &src : sources) {
      const uint32_t gsrc = put_guarded(guest, src);
      for (const std::string &dst_text : append ? existing : std::vector<std::string>{""}) {
        for (uint32_t size = 0; size <= kRoom; size++) {
          SCOPED_TRACE(::testing::Message() << function << " of \"" << src << "\" onto \""
                                            << dst_text << "\", size " << size);
          std::vector<uint8_t> host(kMargin + kRoom + kMargin, kCanary);
          std::memcpy(host.data() + kMargin, dst_text.c_str(), dst_text.size() + 1);
          guest.write(area, host);

          char *host_dst = reinterpret_cast<char *>(host.data() + kMargin);
          size_t expected =
              append ? strlcat(host_dst, src.c_str(), size) : strlcpy(host_dst, src.c_str(), size);
          if (append && dst_text.size() >= size) expected = dst_text.size() + src.size();
          EXPECT_EQ(call(guest, function, {area + kMargin, gsrc, size}), expected);
          const std::vector<uint8_t> actual = guest.read(area, host.size());
          EXPECT_EQ(actual, host) << "expected " << hex(host) << "\n  actual " << hex(actual);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vardek::runtime_test
