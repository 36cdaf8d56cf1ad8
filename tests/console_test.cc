// SPDX-License-Identifier: GPL-2.0-or-later
// Console output inside a real deliverable: the write traps that formatted,
// character and line output make (sizes, handles, order), their bytes, and
// the hex dump and size printer through the console capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "lib/syscall-nr.h"

namespace {

using namespace std::string_literals;
using vardek::harness::End;
using vardek::harness::Guest;
using vardek::harness::Outcome;
using vardek::harness::TrapRecord;

constexpr const char *kProgram = VARDEK_BIN_DIR "/mintfel";

// One write trap: its handle and its bytes, read from the guest at the trap.
struct Write {
  uint32_t handle;
  std::string bytes;
  bool operator==(const Write &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Write &w) {
  return out << "write(" << w.handle << ", " << w.bytes.size() << " bytes)";
}

// A deliverable whose write traps are all recorded with their bytes. A write
// goes to the real kernel unless ANSWER is set, which then answers every one.
class Console : public ::testing::Test {
 protected:
  void SetUp() override { record_writes(std::nullopt); }

  void record_writes(std::optional<int32_t> answer) {
    guest_.script(SYS_WRITE, [this, answer](const TrapRecord &trap) -> std::optional<int32_t> {
      const std::vector<uint8_t> bytes = guest_.read(trap.args[1], trap.args[2]);
      writes_.push_back({trap.args[0], std::string(bytes.begin(), bytes.end())});
      return answer;
    });
  }

  // Calls SYMBOL and returns its result; the process must still be running.
  int32_t call(std::string_view symbol, std::vector<uint32_t> words) {
    const Outcome outcome = guest_.call(symbol, words);
    EXPECT_EQ(outcome.end, End::Returned) << outcome.kernel_message;
    return static_cast<int32_t>(outcome.eax);
  }

  uint32_t text(std::string_view s) { return guest_.put_string(s); }

  // Every trap so far was a write.
  void expect_only_writes() {
    for (const TrapRecord &trap : guest_.traps()) EXPECT_EQ(trap.number, SYS_WRITE);
  }

  // Strict: the kernel clobbers ECX, EDX and the flags at every trap.
  Guest guest_{kProgram, {.strict = true}};
  std::vector<Write> writes_;
};

// N characters of text, in a pattern that shows a misplaced piece.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// N characters give N div 64 writes of 64 bytes, then the remainder if any.
TEST_F(Console, FormattedOutputWritesIn64BytePieces) {
  struct Case {
    size_t n;
    std::vector<size_t> sizes;
  };
  for (const Case &c : std::vector<Case>{{0, {}},
                                         {1, {1}},
                                         {63, {63}},
                                         {64, {64}},
                                         {65, {64, 1}},
                                         {130, {64, 64, 2}},
                                         {192, {64, 64, 64}}}) {
    SCOPED_TRACE(std::to_string(c.n) + " characters");
    writes_.clear();
    guest_.clear_console();
    const std::string expected = pattern(c.n);
    // Half of it plain text, half of it through %s.
    const std::string format = expected.substr(0, c.n / 2) + "%s";
    EXPECT_EQ(call("printf", {text(format), text(expected.substr(c.n / 2))}),
              static_cast<int32_t>(c.n));
    std::vector<Write> want;
    for (size_t at = 0, i = 0; i < c.sizes.size(); at += c.sizes[i++])
      want.push_back({1, expected.substr(at, c.sizes[i])});
    EXPECT_EQ(writes_, want);
    EXPECT_EQ(guest_.console(), expected);
  }
  expect_only_writes();
}

// Conversions and text that end exactly where the buffer fills, and cross it.
TEST_F(Console, ConversionsAcrossTheBufferEdge) {
  const std::string text60 = pattern(60);
  EXPECT_EQ(call("printf", {text(text60 + "%4d|%s"), 1234, text(pattern(70))}), 135);
  ASSERT_EQ(writes_.size(), 3u);
  EXPECT_EQ(writes_[0].bytes, text60 + "1234");
  EXPECT_EQ(writes_[1].bytes.size(), 64u);
  EXPECT_EQ(writes_[2].bytes.size(), 7u);
  EXPECT_EQ(guest_.console(), text60 + "1234|" + pattern(70));
}

TEST_F(Console, EmptyFormatWritesNothing) {
  EXPECT_EQ(call("printf", {text("")}), 0);
  EXPECT_EQ(call("hprintf", {1, text("%s"), text("")}), 0);
  EXPECT_TRUE(guest_.traps().empty());
}

TEST_F(Console, NulCharacterIsWrittenAndCounted) {
  EXPECT_EQ(call("printf", {text("a%cb"), 0}), 3);
  EXPECT_EQ(writes_, (std::vector<Write>{{1, "a\0b"s}}));
  EXPECT_EQ(guest_.console(), "a\0b"s);
}

// Every handle gets the same buffering; vprintf and vhprintf read a list.
TEST_F(Console, HandlesAndArgumentLists) {
  const std::string long_text = pattern(100);
  EXPECT_EQ(call("hprintf", {2, text("%s|%d"), text(long_text), static_cast<uint32_t>(-7)}), 103);
  EXPECT_EQ(writes_,
            (std::vector<Write>{{2, long_text.substr(0, 64)}, {2, long_text.substr(64) + "|-7"}}));
  EXPECT_EQ(guest_.console(), "");

  writes_.clear();
  const uint32_t list = guest_.alloc(8);
  guest_.write_word(list, text("xyz"));
  guest_.write_word(list + 4, 42);
  EXPECT_EQ(call("vhprintf", {5, text("%s=%d"), list}), 6);
  EXPECT_EQ(call("vprintf", {text("%s=%d\n"), list}), 7);
  EXPECT_EQ(writes_, (std::vector<Write>{{5, "xyz=42"}, {1, "xyz=42\n"}}));
}

TEST_F(Console, PutcharWritesTheLowByteAndReturnsItsArgument) {
  EXPECT_EQ(call("putchar", {321}), 321);
  EXPECT_EQ(call("putchar", {static_cast<uint32_t>(-1)}), -1);
  EXPECT_EQ(call("putchar", {'\n'}), '\n');
  EXPECT_EQ(writes_, (std::vector<Write>{{1, "A"}, {1, "\xff"}, {1, "\n"}}));
  EXPECT_EQ(guest_.console(), "A\xff\n");
}

// The line, then its newline as a second write; an empty line still makes
// its write of 0 bytes. A null pointer prints as "(null)", like %s.
TEST_F(Console, PutsWritesTheLineThenTheNewline) {
  EXPECT_EQ(call("puts", {text("hello")}), 0);
  EXPECT_EQ(call("puts", {text("")}), 0);
  EXPECT_EQ(call("puts", {0}), 0);
  EXPECT_EQ(writes_, (std::vector<Write>{
                         {1, "hello"}, {1, "\n"}, {1, ""}, {1, "\n"}, {1, "(null)"}, {1, "\n"}}));
  EXPECT_EQ(guest_.console(), "hello\n\n(null)\n");
  expect_only_writes();
}

// The kernel accepting one byte of each write changes no result and brings
// no retry: the same writes, in the same pieces.
TEST_F(Console, ShortWritesChangeNothing) {
  record_writes(1);
  const std::string long_text = pattern(130);
  EXPECT_EQ(call("printf", {text("%s"), text(long_text)}), 130);
  EXPECT_EQ(call("putchar", {'z'}), 'z');
  EXPECT_EQ(call("puts", {text("line")}), 0);
  EXPECT_EQ(writes_, (std::vector<Write>{{1, long_text.substr(0, 64)},
                                         {1, long_text.substr(64, 64)},
                                         {1, long_text.substr(128)},
                                         {1, "z"},
                                         {1, "line"},
                                         {1, "\n"}}));
  for (const TrapRecord &trap : guest_.traps()) EXPECT_EQ(trap.answer, 1);
}

class HexDump : public Console {
 protected:
  // The console text of hex_dump(OFS, BYTES, ASCII).
  std::string dump(uint32_t ofs, std::string_view bytes, bool ascii) {
    guest_.clear_console();
    const uint32_t buffer = guest_.alloc(static_cast<uint32_t>(bytes.size()) + 1);
    guest_.write(buffer, std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
    call("hex_dump", {ofs, buffer, static_cast<uint32_t>(bytes.size()), ascii ? 1u : 0u});
    return guest_.console();
  }
};

TEST_F(HexDump, FullLineWithCharacters) {
  EXPECT_EQ(dump(0x100, "Hello, world!\n\0\x7f"s, true),
            "00000100  48 65 6c 6c 6f 2c 20 77-6f 72 6c 64 21 0a 00 7f |Hello, world!...|\n");
  EXPECT_EQ(dump(0x100, "Hello, world!\n\0\x7f"s, false),
            "00000100  48 65 6c 6c 6f 2c 20 77-6f 72 6c 64 21 0a 00 7f \n");
}

// A line that starts late keeps its columns; one that ends early stops after
// its last byte, or pads up to the bars with the character column.
TEST_F(HexDump, PartialLines) {
  EXPECT_EQ(dump(0x13, "AB", false), "00000010           41 42 \n");
  EXPECT_EQ(dump(0x13, "AB", true), "00000010           41 42 " + std::string(33, ' ') + "|   AB" +
                                        std::string(11, ' ') + "|\n");
  // Columns 8 to 11, and 0 to 2: no hyphen on either line.
  EXPECT_EQ(dump(8, "\x01\x02\x03\x04", false),
            "00000000" + std::string(26, ' ') + "01 02 03 04 \n");
  EXPECT_EQ(dump(0, "xyz", true),
            "00000000  78 79 7a " + std::string(39, ' ') + "|xyz" + std::string(13, ' ') + "|\n");
}

TEST_F(HexDump, LinesFollowTheOffsetAcrossTheWrap) {
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes += static_cast<char>(i);
  EXPECT_EQ(dump(0xfffffff0u, bytes, false),
            "fffffff0  00 01 02 03 04 05 06 07-08 09 0a 0b 0c 0d 0e 0f \n"
            "00000000  10 11 12 13 14 15 16 17-18 19 1a 1b 1c 1d 1e 1f \n");
  // Eighteen bytes from column 15: a lone byte, a full line, a lone byte.
  EXPECT_EQ(dump(0x2f, "p" + std::string(16, 'q') + "r", true),
            "00000020" + std::string(47, ' ') + "70 |" + std::string(15, ' ') + "p|\n" +
                "00000030  71 71 71 71 71 71 71 71-71 71 71 71 71 71 71 71 |qqqqqqqqqqqqqqqq|\n" +
                "00000040  72 " + std::string(45, ' ') + "|r" + std::string(15, ' ') + "|\n");
}

TEST_F(HexDump, OnlyPrintableBytesInTheCharacterColumn) {
  EXPECT_EQ(dump(0, " ~\x7f\x80\xff\x1f", true), "00000000  20 7e 7f 80 ff 1f " +
                                                     std::string(30, ' ') + "| ~...." +
                                                     std::string(10, ' ') + "|\n");
}

TEST_F(HexDump, NothingForNoBytes) {
  EXPECT_EQ(dump(0x100, "", true), "");
  EXPECT_TRUE(guest_.traps().empty());
}

TEST_F(Console, HumanReadableSizes) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 bytes"},       {1, "1 byte"},        {2, "2 bytes"},          {1023, "1023 bytes"},
      {1024, "1 kB"},       {1536, "1 kB"},       {1048575, "1023 kB"},    {1048576, "1 MB"},
      {1ull << 30, "1 GB"}, {1ull << 40, "1 TB"}, {1ull << 50, "1024 TB"}, {~0ull, "16777215 TB"},
  };
  for (const auto &[size, expected] : cases) {
    SCOPED_TRACE(expected);
    guest_.clear_console();
    call("print_human_readable_size",
         {static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)});
    EXPECT_EQ(guest_.console(), expected);
  }
}

}  // namespace
