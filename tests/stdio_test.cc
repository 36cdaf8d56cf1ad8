// SPDX-License-Identifier: GPL-2.0-or-later
// snprintf and vsnprintf inside a real deliverable: tables of conversions with
// their exact output, the host's snprintf as an oracle where the two agree,
// and bounded output checked byte by byte around the destination.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"

namespace {

using namespace std::string_literals;
using vardek::harness::End;
using vardek::harness::Guest;
using vardek::harness::Outcome;

constexpr const char *kProgram = VARDEK_BIN_DIR "/mintfel";

// Bytes as hex and printable text, for failure messages.
std::string show(std::string_view bytes) {
  std::string hex, text;
  for (unsigned char ch : bytes) {
    char piece[4];
    std::snprintf(piece, sizeof piece, "%02x ", ch);
    hex += piece;
    text += ch >= 32 && ch < 127 ? static_cast<char>(ch) : '.';
  }
  return "[" + text + "] " + hex;
}

// One argument as a caller pushes it.
struct Arg {
  enum Kind { Word, Wide, Text } kind;
  uint64_t value = 0;
  std::string text;
};
Arg I(int32_t v) { return {Arg::Word, static_cast<uint32_t>(v), {}}; }
Arg U(uint32_t v) { return {Arg::Word, v, {}}; }
Arg LL(uint64_t v) { return {Arg::Wide, v, {}}; }
Arg S(std::string text) { return {Arg::Text, 0, std::move(text)}; }

// A deliverable with fixed scratch areas for the format, the strings passed
// to %s and the destination buffer, so that thousands of calls reuse them.
class Formatter {
 public:
  static constexpr uint32_t kFormatSize = 4096, kTextSize = 4096, kBufferSize = 4096;

  Formatter()
      : guest_(kProgram),
        format_(guest_.alloc(kFormatSize)),
        text_(guest_.alloc(kTextSize)),
        buffer_(guest_.alloc(kBufferSize)) {}

  Guest &guest() { return guest_; }
  uint32_t buffer() const { return buffer_; }

  // Puts FORMAT into the guest (terminated) and returns its address.
  uint32_t put_format(std::string_view format) {
    write_bytes(format_, format);
    write_bytes(format_ + static_cast<uint32_t>(format.size()), "\0"s);
    return format_;
  }

  // The argument words, strings copied into the text area.
  std::vector<uint32_t> words(const std::vector<Arg> &args) {
    std::vector<uint32_t> out;
    uint32_t text_at = text_;
    for (const Arg &arg : args) {
      switch (arg.kind) {
        case Arg::Word:
          out.push_back(static_cast<uint32_t>(arg.value));
          break;
        case Arg::Wide:
          out.push_back(static_cast<uint32_t>(arg.value));
          out.push_back(static_cast<uint32_t>(arg.value >> 32));
          break;
        case Arg::Text:
          write_bytes(text_at, arg.text + '\0');
          out.push_back(text_at);
          text_at += static_cast<uint32_t>(arg.text.size() + 1);
          break;
      }
    }
    return out;
  }

  // snprintf(DESTINATION, SIZE, format at FORMAT_ADDRESS, WORDS...): its result.
  int32_t snprintf_at(uint32_t destination, uint32_t size, uint32_t format_address,
                      const std::vector<uint32_t> &words) {
    std::vector<uint32_t> call = {destination, size, format_address};
    call.insert(call.end(), words.begin(), words.end());
    const Outcome outcome = guest_.call("snprintf", call);
    EXPECT_EQ(outcome.end, End::Returned) << outcome.kernel_message;
    return static_cast<int32_t>(outcome.eax);
  }

  // The result of snprintf into the buffer, with the text stored before the
  // terminator, which must be in its place.
  struct Result {
    std::string bytes;
    int32_t length = 0;
  };
  Result format(std::string_view format, const std::vector<Arg> &args) {
    const uint32_t address = put_format(format);
    Result result;
    result.length = snprintf_at(buffer_, kBufferSize, address, words(args));
    const uint32_t stored =
        std::min<uint32_t>(static_cast<uint32_t>(result.length), kBufferSize - 1);
    const std::vector<uint8_t> bytes = guest_.read(buffer_, stored + 1);
    result.bytes.assign(bytes.begin(), bytes.end() - 1);
    EXPECT_EQ(bytes.back(), 0) << "no terminator after " << show(result.bytes);
    return result;
  }

 private:
  void write_bytes(uint32_t address, std::string_view bytes) {
    guest_.write(address, std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
  }

  Guest guest_;
  uint32_t format_, text_, buffer_;
};

// A format, its arguments, and the exact output; the result is its length.
struct Row {
  std::string format;
  std::vector<Arg> args;
  std::string expected;
};

void check_rows(const std::vector<Row> &rows) {
  Formatter f;
  for (const Row &row : rows) {
    SCOPED_TRACE("format \"" + row.format + "\"");
    const Formatter::Result result = f.format(row.format, row.args);
    EXPECT_EQ(result.bytes, row.expected)
        << show(result.bytes) << " expected " << show(row.expected);
    EXPECT_EQ(result.length, static_cast<int32_t>(row.expected.size()));
    if (f.guest().ended()) FAIL() << "the process ended";
  }
}

constexpr int32_t kIntMin = INT32_MIN;
constexpr uint64_t kLongLongMin = 0x8000000000000000ull;

// Flags, widths and precisions as the parser reads them, seen in the output.
TEST(Snprintf, ConversionParsing) {
  check_rows({
      {"|%-05d|", {I(42)}, "|42   |"},
      {"|%+ d|%  +d|", {I(5), I(5)}, "|+5|+5|"},
      {"|%05.3d|", {I(7)}, "|  007|"},
      {"|%0.d|%0.d|", {I(0), I(5)}, "||5|"},
      {"|%08.*d|", {I(-1), I(42)}, "|00000042|"},  // a negative precision is none
      {"|%*d|", {I(-7), I(42)}, "|42     |"},
      {"|%0*d|", {I(-5), I(42)}, "|42   |"},
      {"|%*.*d|", {I(6), I(4), I(42)}, "|  0042|"},  // width first, then precision
      {"|%007d|", {I(42)}, "|0000042|"},
      {"|%--5d|", {I(42)}, "|42   |"},
      {"|%'d|", {I(1234)}, "|1,234|"},
      // The most negative width has no magnitude: no padding at all.
      {"|%*d|%*s|%*c|%-*d|",
       {I(kIntMin), I(42), I(kIntMin), S("ab"), I(kIntMin), I('c'), I(kIntMin), I(7)},
       "|42|ab|c|7|"},
      // Digits wrap modulo 2^32: 2^32 - 1 is -1, 2^31 the most negative
      // width, 2^32 + 5 is 5; a precision that wraps negative is none.
      {"|%4294967295d|%2147483648d|%4294967301d|", {I(42), I(42), I(42)}, "|42|42|   42|"},
      {"|%.4294967298d|%05.2147483648d|", {I(7), I(7)}, "|07|00007|"},
  });
}

TEST(Snprintf, Conversions) {
  check_rows({
      {"", {}, ""},
      {"plain text", {}, "plain text"},
      {"%%|%5%|", {}, "%|<<no %% conversion>>|"},
      {"%Lf", {}, "<<no %L conversion>>f"},
      {"%f %d", {I(7)}, "<<no %f in kernel>> 7"},  // the argument goes to %d
      {"%5.2f|%-lf", {}, "<<no %f in kernel>>|<<no %f in kernel>>"},
      {"%e%E%g%G%n%hhn",
       {},
       "<<no %e in kernel>><<no %E in kernel>><<no %g in kernel>>"
       "<<no %G in kernel>><<no %n in kernel>><<no %n in kernel>>"},
      {"%F%a%A%q%y",
       {},
       "<<no %F conversion>><<no %a conversion>><<no %A conversion>>"
       "<<no %q conversion>><<no %y conversion>>"},
      {"%5-d %d", {I(3), I(4)}, "<<no %- conversion>>d 3"},
      {"%llll", {}, "<<no %l conversion>>l"},
      {"%hhh", {}, "<<no %h conversion>>"},
      {"%i %hhi %lli", {I(-3), I(255), LL(~0ull)}, "-3 -1 -1"},
      {"%hhd %hhu %hhu", {I(200), I(200), I(321)}, "-56 200 65"},
      {"%hd %hu", {I(40000), I(70000)}, "-25536 4464"},
      {"%hhx", {I(-1)}, "ff"},
      {"%zd %zu", {U(4294967295u), U(4294967295u)}, "-1 4294967295"},
      {"%td %tu", {I(-1), I(-1)}, "-1 4294967295"},
      {"%ld %lu", {I(-1), I(-1)}, "-1 4294967295"},
      {"%jd", {LL(kLongLongMin)}, "-9223372036854775808"},
      {"%u", {I(-1)}, "4294967295"},
      {"%x %X %o", {U(3735928559u), U(3735928559u), I(8)}, "deadbeef DEADBEEF 10"},
      {"%d %d", {I(kIntMin), I(INT32_MAX)}, "-2147483648 2147483647"},
      {"|%s|%.3s|%s|%.2s|%.s|%.0s|",
       {U(0), U(0), S(""), S("abcdef"), S("abc"), S("abc")},
       "|(null)|(nu||ab|||"},
      {"|%.*s|%10.3s|%-10.3s|",
       {I(-1), S("xyz"), S("abcdef"), S("abcdef")},
       "|xyz|       abc|abc       |"},
      {"|%ls|%hs|", {S("w"), S("w")}, "|w|w|"},
      {"|%c|%c|%-3c|%.0c|%lc|%zc|", {I(65), I(321), I(67), I(68), I(90), I(90)}, "|A|A|C  |D|Z|Z|"},
      {"|%c|", {I(0)}, "|\0|"s},
      {"|%p|%-12p|%012p|", {U(4096), U(4096), U(4096)}, "|0x1000|      0x1000|      0x1000|"},
      {"|%+p|%#p|% p|%'p|",
       {U(4096), U(4096), U(4096), U(305419896)},
       "|0x1000|0x1000|0x1000|0x12345678|"},
      {"|%.8p|%.8p|%12p|", {U(4096), U(0), U(0)}, "|0x00001000|00000000|           0|"},
      {"|%p|", {U(0xffffffffu)}, "|0xffffffff|"},
      // Cut short by the end of the format: the report with a NUL, then stop.
      {"ab%", {}, "ab<<no %\0 conversion>>"s},
      {"%-05.3ll", {}, "<<no %\0 conversion>>"s},
  });
}

TEST(Snprintf, IntegerAndStringFields) {
  check_rows({
      {"|%d|%.0d|%5.0d|", {I(0), I(0), I(0)}, "|0||     |"},
      {"|%05d|%5d|%-5d|", {I(-42), I(-42), I(-42)}, "|-0042|  -42|-42  |"},
      {"|%+d|% d|%+d|%+.3d|", {I(5), I(5), I(-5), I(5)}, "|+5| 5|-5|+005|"},
      {"|% 05d|%-+5d|%+u|% u|", {I(5), I(5), I(5), I(5)}, "| 0005|+5   |5|5|"},
      {"|%05.3d|", {I(7)}, "|  007|"},
      {"|%#x|%#X|%#x|", {I(255), I(255), I(0)}, "|0xff|0XFF|0|"},
      {"|%#08x|%#8x|%-#8x|", {I(255), I(255), I(255)}, "|0x0000ff|    0xff|0xff    |"},
      {"|%#o|%#o|%#.0o|%#.3o|%#d|", {I(0), I(8), I(0), I(8), I(12)}, "|0|010|0|010|12|"},
      {"|%'d|%'u|", {I(1234567), U(4294967295u)}, "|1,234,567|4,294,967,295|"},
      {"|%'x|%'X|", {U(305419896), U(4294967295u)}, "|1234,5678|FFFF,FFFF|"},
      {"|%'o|%'o|", {I(511), I(512)}, "|777|1,000|"},
      {"|%'.10d|%'.6d|%'010d|",
       {I(1234567), I(1234), I(1234567)},
       "|01,234,567|01,234|01,234,567|"},
      {"|%'d|%'d|", {I(kIntMin), I(-999)}, "|-2,147,483,648|-999|"},
      {"|%.70d|", {I(1)}, "|" + std::string(62, '0') + "1|"},    // capped by the buffer
      {"|%#.70o|", {I(8)}, "|" + std::string(61, '0') + "10|"},  // no second 0
      {"|%lld|", {LL(kLongLongMin)}, "|-9223372036854775808|"},
      {"|%llu|%llx|", {LL(~0ull), LL(~0ull)}, "|18446744073709551615|ffffffffffffffff|"},
      {"|%'llo|", {LL(~0ull)}, "|1,777,777,777,777,777,777,777|"},
      {"|%'lld|", {LL(kLongLongMin)}, "|-9,223,372,036,854,775,808|"},
      {"|%llx|%llu|",
       {LL(0x100000000ull), LL(10000000000000000000ull)},
       "|100000000|10000000000000000000|"},
      {"|%5s|%-5s|%05s|%5c|", {S("ab"), S("ab"), S("ab"), I('B')}, "|   ab|ab   |   ab|    B|"},
      // 64-bit decimal: values around 2^32 and around each power of 10^9,
      // with runs of inner zeros.
      {"|%llu|%llu|%llu|",
       {LL(0xffffffffull), LL(0x100000000ull), LL(1000000000000000000ull)},
       "|4294967295|4294967296|1000000000000000000|"},
      {"|%llu|%llu|%lld|",
       {LL(999999999999999999ull), LL(1000000000ull * 4294967296ull), LL(~0ull - 999999999ull)},
       "|999999999999999999|4294967296000000000|-1000000000|"},
      {"|%'llu|%'lld|%llo|",
       {LL(10000000000ull), LL(kLongLongMin), LL(kLongLongMin)},
       "|10,000,000,000|-9,223,372,036,854,775,808|1000000000000000000000|"},
      {"|%llX|%#llx|%'llx|",
       {LL(0xfedcba9876543210ull), LL(0x100000000ull), LL(0x123456789ull)},
       "|FEDCBA9876543210|0x100000000|1,2345,6789|"},
  });
}

// The integer fields agree with the host's snprintf whenever grouping, %p and
// precisions past the buffer are left out. Each field takes a few values in
// turn from a list of boundaries; 32-bit arguments of l, z and t go to the
// host as 64-bit values extended the way the conversion reads them.
TEST(Snprintf, IntegerFieldsAgreeWithHost) {
  const std::vector<uint32_t> words = {0,          1,          7,          42,         255,
                                       256,        65535,      65536,      1234567,    0x7fffffff,
                                       0x80000000, 0xfffffffe, 0xffffffff, 0xffffffd6, 0xffff8000};
  const std::vector<uint64_t> wides = {0,
                                       1,
                                       0xffffffffull,
                                       0x100000000ull,
                                       0x7fffffffffffffffull,
                                       kLongLongMin,
                                       ~0ull,
                                       10000000000000000000ull,
                                       0xfffffffffffffff0ull};
  const char *const flag_sets[] = {"", "-", "+", " ", "#", "0", "+ ", "#0", "-#", "- #0+"};
  const char *const widths[] = {"", "1", "6", "23"};
  const char *const precisions[] = {"", ".0", ".1", ".4", ".25"};
  const char *const conversions = "diouxX";
  const char *const lengths[] = {"hh", "h", "", "l", "z", "t", "ll", "j"};
  constexpr int kValuesPerField = 3;

  Formatter f;
  size_t next_word = 0, next_wide = 0;
  for (const char *flags : flag_sets)
    for (const char *width : widths)
      for (const char *precision : precisions)
        for (const char *conversion = conversions; *conversion != '\0'; ++conversion)
          for (std::string_view length : lengths) {
            const bool is_signed = *conversion == 'd' || *conversion == 'i';
            const bool wide = length == "ll" || length == "j";
            const bool host_wide = wide || length == "l" || length == "z" || length == "t";
            const std::string directive = "|%"s + flags + width + precision;
            const std::string format = directive + std::string(length) + *conversion + "|";
            const std::string host_format =
                directive + (host_wide ? "ll"s : std::string(length)) + *conversion + "|";
            for (int k = 0; k < kValuesPerField; ++k) {
              // The argument for us, and the same value as the host reads it.
              Arg arg;
              unsigned long long host_value;
              if (wide) {
                host_value = wides[next_wide++ % wides.size()];
                arg = LL(host_value);
              } else {
                const uint32_t word = words[next_word++ % words.size()];
                arg = U(word);
                host_value = is_signed ? static_cast<unsigned long long>(
                                             static_cast<long long>(static_cast<int32_t>(word)))
                                       : word;
              }
              char expected[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
              if (host_wide)
                std::snprintf(expected, sizeof expected, host_format.c_str(), host_value);
              else
                std::snprintf(expected, sizeof expected, host_format.c_str(),
                              static_cast<unsigned>(host_value));
#pragma GCC diagnostic pop
              const Formatter::Result result = f.format(format, {arg});
              ASSERT_EQ(result.bytes, expected) << format << " of " << host_value;
            }
          }
}

// A conversion cut short by the terminator, with the format's terminator
// the last byte before an unmapped page: a read past it faults.
TEST(Snprintf, CutShortConversionStopsAtTerminator) {
  struct Case {
    std::string format;
    std::vector<uint32_t> words;
    std::string expected;
  };
  const std::string report = "<<no %\0 conversion>>"s;
  const std::vector<Case> cases = {
      {"%", {}, report},           {"ab%", {}, "ab" + report}, {"%-+ #0'", {}, report},
      {"%12", {}, report},         {"%5.", {}, report},        {"%5.3", {}, report},
      {"%hh", {}, report},         {"%ll", {}, report},        {"%*", {9}, report},
      {"x%.*", {3}, "x" + report}, {"%d%", {5}, "5" + report},
  };
  Formatter f;
  const uint32_t page_end = f.guest().alloc_guarded(4096) + 4096;
  for (const Case &c : cases) {
    SCOPED_TRACE("format \"" + c.format + "\"");
    const uint32_t address = page_end - static_cast<uint32_t>(c.format.size() + 1);
    f.guest().write(address, std::span(reinterpret_cast<const uint8_t *>(c.format.c_str()),
                                       c.format.size() + 1));
    const int32_t length = f.snprintf_at(f.buffer(), 256, address, c.words);
    ASSERT_FALSE(f.guest().ended()) << "the process ended";
    const std::vector<uint8_t> bytes = f.guest().read(f.buffer(), c.expected.size() + 1);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end() - 1), c.expected);
    EXPECT_EQ(bytes.back(), 0);
    EXPECT_EQ(length, static_cast<int32_t>(c.expected.size()));
  }
}

// Bytes of a canary region after a call that formats "abc" into it at offset 8.
struct Bounded {
  uint32_t size;
  std::string stored;  // what lands at offset 8; the rest keeps the canary
};

TEST(SnprintfBounds, StoresAtMostSizeBytesAroundTheBuffer) {
  constexpr uint8_t kCanary = 0xa5;
  constexpr uint32_t kRegion = 32, kOffset = 8;
  const std::vector<Bounded> cases = {
      {0, ""},
      {1, "\0"s},
      {2, "a\0"s},
      {3, "ab\0"s},
      {4, "abc\0"s},
      {10, "abc\0"s},
      {0x80000000u, "abc\0"s},  // 2^31: still a size
      {0x80000001u, "\0"s},     // above 2^31: the terminator alone
      {0xffffffffu, "\0"s},
  };
  Formatter f;
  const uint32_t region = f.guest().alloc(kRegion);
  const uint32_t format = f.put_format("%s");
  const std::vector<uint32_t> words = f.words({S("abc")});
  for (const Bounded &c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    std::vector<uint8_t> expected(kRegion, kCanary);
    f.guest().write(region, expected);
    std::copy(c.stored.begin(), c.stored.end(), expected.begin() + kOffset);
    EXPECT_EQ(f.snprintf_at(region + kOffset, c.size, format, words), 3);
    const std::vector<uint8_t> actual = f.guest().read(region, kRegion);
    EXPECT_EQ(show(std::string(actual.begin(), actual.end())),
              show(std::string(expected.begin(), expected.end())));
  }
}

TEST(SnprintfBounds, CountsWhatItCannotStore) {
  Formatter f;
  // Nothing produced: the terminator alone.
  const uint32_t region = f.guest().alloc(16);
  f.guest().write(region, std::vector<uint8_t>(16, 0xa5));
  EXPECT_EQ(f.snprintf_at(region, 5, f.put_format(""), {}), 0);
  EXPECT_EQ(f.guest().read(region, 2), (std::vector<uint8_t>{0, 0xa5}));

  // A NUL from %c is stored and counted like any character.
  EXPECT_EQ(f.snprintf_at(region, 5, f.put_format("a%cb"), {0}), 3);
  EXPECT_EQ(f.guest().read(region, 5), (std::vector<uint8_t>{'a', 0, 'b', 0, 0xa5}));

  // With a size of 0 the buffer is never touched, so it may be null.
  EXPECT_EQ(f.snprintf_at(0, 0, f.put_format("%d|%s"), f.words({I(12345), S("xyz")})), 9);
  EXPECT_FALSE(f.guest().ended());

  // Runs, fields and digits that exactly fill the room, and one more.
  const std::vector<std::pair<std::string, std::vector<Arg>>> exact = {
      {"abcd", {}},        {"%s", {S("abcd")}}, {"%4s", {S("ab")}},
      {"%-4s", {S("ab")}}, {"%04d", {I(12)}},   {"%4c", {I('c')}},
      {"%d", {I(1234)}},   {"%-4d", {I(12)}},   {"a%sd", {S("bc")}}};
  for (const auto &[format, args] : exact) {
    SCOPED_TRACE(format);
    f.guest().write(region, std::vector<uint8_t>(16, 0xa5));
    const uint32_t address = f.put_format(format);
    const std::vector<uint32_t> words = f.words(args);
    EXPECT_EQ(f.snprintf_at(region, 5, address, words), 4);
    EXPECT_EQ(f.guest().read(region, 6)[4], 0);
    EXPECT_EQ(f.guest().read(region, 6)[5], 0xa5);
    EXPECT_EQ(f.snprintf_at(region, 4, address, words), 4);
    EXPECT_EQ(f.guest().read(region, 5)[3], 0);
  }

  // A buffer that ends at an unmapped page: the terminator takes its last byte.
  const std::string text(100, 'q');
  const uint32_t guarded = f.guest().alloc_guarded(16);
  EXPECT_EQ(f.snprintf_at(guarded, 16, f.put_format("%s%s"), f.words({S(text), S(text)})), 200);
  ASSERT_FALSE(f.guest().ended());
  const std::vector<uint8_t> stored = f.guest().read(guarded, 16);
  EXPECT_EQ(std::string(stored.begin(), stored.end()), std::string(15, 'q') + '\0');
}

// Nothing past the terminator of the format or of a string is read: every
// alignment of the format and of the strings, each ending at the last byte of
// a page or a little before it; bytes with high bits and bytes next to '%'
// and 0 beside them; every size up to the whole text, with the bytes after
// the terminator untouched. The host is the oracle: two strings, %s and %% only.
TEST(SnprintfBounds, TextAndStringsAtPageEndsAtEveryAlignmentAndSize) {
  const std::vector<std::string> formats = {
      "",
      "abcdefghijklmnopqrstuvw",
      "a%sb",
      "ab%s%scd",
      "abc%%de%%%%f",
      "\x80\xa5\xff\x24\x26\x01%s\x7f\x81|%s|",
      "%s offset %s size %s\n",
  };
  const std::vector<std::string> strings = {"0123456789\x80\xff%\x01\x24\x26", "xyz"};
  constexpr uint8_t kCanary = 0xa5;
  constexpr uint32_t kRegion = 96;

  Formatter f;
  const uint32_t format_page_end = f.guest().alloc_guarded(8192) + 8192;
  const uint32_t string_page_end = f.guest().alloc_guarded(8192) + 8192;
  const uint32_t region = f.guest().alloc(kRegion);
  auto put = [&f](uint32_t address, const std::string &text) {
    f.guest().write(address,
                    std::span(reinterpret_cast<const uint8_t *>(text.c_str()), text.size() + 1));
  };
  for (const std::string &format : formats) {
    char expected[kRegion];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int length = std::snprintf(expected, sizeof expected, format.c_str(), strings[0].c_str(),
                                     strings[1].c_str(), strings[0].c_str());
#pragma GCC diagnostic pop
    ASSERT_LT(length, static_cast<int>(kRegion) - 1);
    for (uint32_t place = 0; place < 16; ++place) {
      // 0-3: the format ends 0-3 bytes before an unmapped page; 4-7: it starts
      // at 0-3 bytes past a word boundary inside a page. The strings likewise,
      // by the next two bits.
      const uint32_t a = place % 4, b = place / 4;
      const auto format_size = static_cast<uint32_t>(format.size() + 1);
      const uint32_t format_at =
          place % 8 < 4 ? format_page_end - format_size - a : format_page_end - 4096 - 256 + a;
      put(format_at, format);
      std::vector<uint32_t> words;
      uint32_t string_at = string_page_end;
      for (const std::string &text : {strings[0], strings[1], strings[0]}) {
        string_at -= static_cast<uint32_t>(text.size() + 1) + b;
        put(string_at, text);
        words.push_back(string_at);
        string_at -= 5;
      }
      for (uint32_t size = 0; size <= static_cast<uint32_t>(length) + 1; ++size) {
        SCOPED_TRACE("format " + show(format) + ", place " + std::to_string(place) + ", size " +
                     std::to_string(size));
        f.guest().write(region, std::vector<uint8_t>(kRegion, kCanary));
        ASSERT_EQ(f.snprintf_at(region, size, format_at, words), length);
        std::string want(expected, std::min<uint32_t>(size == 0 ? 0 : size - 1, length));
        if (size > 0) want += '\0';
        want.resize(kRegion, static_cast<char>(kCanary));
        const std::vector<uint8_t> actual = f.guest().read(region, kRegion);
        ASSERT_EQ(show(std::string(actual.begin(), actual.end())), show(want));
      }
    }
  }
}

// vsnprintf with a list in memory gives what snprintf gives with the same words.
TEST(SnprintfBounds, VsnprintfMatchesSnprintf) {
  Formatter f;
  const uint32_t list = f.guest().alloc(64);
  const uint32_t other = f.guest().alloc(64);
  const std::vector<std::pair<std::string, std::vector<Arg>>> cases = {
      {"%d:%s:%llx:%c", {I(-5), S("str"), LL(0x123456789abcull), I('z')}},
      {"%*.*d|%p", {I(8), I(3), I(7), U(0x1000)}},
  };
  for (const auto &[format, args] : cases) {
    SCOPED_TRACE(format);
    const uint32_t address = f.put_format(format);
    const std::vector<uint32_t> words = f.words(args);
    for (uint32_t i = 0; i < words.size(); ++i) f.guest().write_word(list + 4 * i, words[i]);
    for (uint32_t size : {0u, 1u, 5u, 64u}) {
      const int32_t expected = f.snprintf_at(f.buffer(), size, address, words);
      const Outcome outcome = f.guest().call("vsnprintf", {other, size, address, list});
      ASSERT_EQ(outcome.end, End::Returned);
      EXPECT_EQ(static_cast<int32_t>(outcome.eax), expected) << "size " << size;
      if (size > 0) {
        EXPECT_EQ(f.guest().read(other, size), f.guest().read(f.buffer(), size));
      }
    }
  }
}

// Random formats (flags, widths, precisions, modifiers, supported and
// unsupported conversions, text, a conversion cut short at the end), each
// ending at an unmapped page: every size gives the same result and a prefix
// of the same text, and nothing past the format is read. Every argument word
// is the address of one string, so that %s always finds one.
TEST(SnprintfBounds, RandomFormatsGiveConsistentPrefixes) {
  std::mt19937 random(20240611);
  auto pick = [&](std::string_view from) { return from[random() % from.size()]; };
  auto generate = [&] {
    std::string format;
    const int pieces = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < pieces; ++i) {
      if (random() % 3 == 0) format += pick("ab %|x\x01\x7f");
      format += '%';
      for (int n = static_cast<int>(random() % 3); n > 0; --n) format += pick("-+ #0'");
      if (random() % 2) format += std::to_string(random() % 40);
      if (random() % 2) format += "." + std::to_string(random() % 30);
      if (random() % 2)
        format += std::vector<std::string>{"hh", "h", "l", "ll", "j", "z", "t", "L"}[random() % 8];
      format += pick("diouxXcsp%fneqy-");
    }
    if (random() % 4 == 0) format += "%-5.";
    return format;
  };

  Formatter f;
  const uint32_t page_end = f.guest().alloc_guarded(4096) + 4096;
  const std::vector<uint32_t> one_string = f.words({S("xyz")});
  const std::vector<uint32_t> words(24, one_string[0]);
  const uint32_t region = f.guest().alloc(512);
  for (int n = 0; n < 300; ++n) {
    const std::string format = generate();
    SCOPED_TRACE("format \"" + format + "\"");
    const uint32_t address = page_end - static_cast<uint32_t>(format.size() + 1);
    f.guest().write(
        address, std::span(reinterpret_cast<const uint8_t *>(format.c_str()), format.size() + 1));
    const int32_t length = f.snprintf_at(f.buffer(), 4096, address, words);
    ASSERT_FALSE(f.guest().ended()) << "the process ended";
    ASSERT_GE(length, 0);
    ASSERT_LT(length, 4096);
    const std::vector<uint8_t> full = f.guest().read(f.buffer(), static_cast<uint32_t>(length));
    for (uint32_t size : {0u, 1u, 2u, static_cast<uint32_t>(length) / 2,
                          static_cast<uint32_t>(length), static_cast<uint32_t>(length) + 1}) {
      if (size > 500) continue;
      f.guest().write(region, std::vector<uint8_t>(512, 0xa5));
      EXPECT_EQ(f.snprintf_at(region, size, address, words), length) << "size " << size;
      const std::vector<uint8_t> actual = f.guest().read(region, size + 1);
      std::vector<uint8_t> expected(full.begin(),
                                    full.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(
                                                       full.size(), size == 0 ? 0 : size - 1)));
      if (size > 0) expected.push_back(0);
      expected.resize(size + 1, 0xa5);
      EXPECT_EQ(actual, expected) << "size " << size;
    }
  }
}

}  // namespace
