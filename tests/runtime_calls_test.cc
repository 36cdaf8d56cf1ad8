// SPDX-License-Identifier: GPL-2.0-or-later
// How the runtime is put together, checked on each deliverable as linked:
// the named pieces are functions and data of the program, formatting reaches
// its output function once per character and the division routines once per
// digit, each case of the unsigned division makes its count of hardware
// divides, and no bit-scan instruction is anywhere in the program.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "harness/harness.h"

namespace vardek::runtime_test {
namespace {

using harness::End;
using harness::Guest;
using harness::Outcome;

const std::array<std::string, 3> kDeliverables = {"mintfel", "dropfel", "joinfel"};

std::string program_path(const std::string &name) { return std::string(VARDEK_BIN_DIR "/") + name; }

// Everything objdump prints for PATH with ARGUMENTS.
std::string objdump(const std::string &arguments, const std::string &path) {
  const std::string command = std::string(VARDEK_OBJDUMP) + " " + arguments + " '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string text;
  std::array<char, 4096> chunk;
  for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0;)
    text.append(chunk.data(), n);
  return text;
}

// A name as the code spells it: "(anonymous namespace)::add_char(char, void*)"
// is add_char.
std::string short_name(std::string name) {
  const std::string anonymous = "(anonymous namespace)::";
  if (name.starts_with(anonymous)) name.erase(0, anonymous.size());
  if (const size_t paren = name.find('('); paren != std::string::npos) name.erase(paren);
  return name;
}

// What the linked program holds: its symbols by short name, where each
// lives, and the mnemonic of every instruction by address.
struct Image {
  struct Symbol {
    uint32_t address = 0;
    std::string section;
    bool function = false;
  };
  std::map<std::string, Symbol> symbols;
  std::map<uint32_t, std::string> mnemonics;
};

Image read_image(const std::string &path) {
  Image image;
  std::istringstream table(objdump("-t -C", path));
  for (std::string line; std::getline(table, line);) {
    // "0804afe4 l     O .bss\t00000001 (anonymous namespace)::explained"
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.size() < 17) continue;
    const std::string head = line.substr(0, tab);
    const char kind = head.size() > 15 ? head[15] : ' ';
    if (kind != 'F' && kind != 'O') continue;
    const size_t space = line.find(' ', tab);
    if (space == std::string::npos) continue;
    Image::Symbol symbol;
    symbol.address = static_cast<uint32_t>(std::stoul(head.substr(0, 8), nullptr, 16));
    symbol.section = head.substr(17);
    symbol.function = kind == 'F';
    image.symbols[short_name(line.substr(space + 1))] = symbol;
  }
  std::istringstream code(objdump("-d --no-show-raw-insn", path));
  for (std::string line; std::getline(code, line);) {
    // " 80480be:\tpush   %ebp"
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos || line.empty() || line[0] != ' ') continue;
    std::istringstream instruction(line.substr(colon + 2));
    std::string mnemonic;
    instruction >> mnemonic;
    image.mnemonics[static_cast<uint32_t>(std::stoul(line.substr(0, colon), nullptr, 16))] =
        mnemonic;
  }
  return image;
}

// What one call did: how often each counted function was entered, the
// hardware divides it made, and how it ended.
struct Counts {
  std::map<std::string, uint64_t> calls;
  uint64_t divides = 0;
  Outcome outcome;
};

// The functions whose calls the formatting checks count.
const std::vector<std::string> kCounted = {"add_char",  "vsnprintf_helper", "flush",
                                           "__umoddi3", "__udivdi3",        "strnlen"};

class Deliverable {
 public:
  explicit Deliverable(const std::string &name)
      : image_(read_image(program_path(name))),
        guest_(program_path(name), harness::Options{.profile = true}) {
    for (const auto &[address, mnemonic] : image_.mnemonics) {
      if (mnemonic == "div") divides_.push_back(address);
    }
  }

  const Image &image() const { return image_; }
  Guest &guest() { return guest_; }

  Counts call(const std::string &symbol, const std::vector<uint32_t> &words) {
    const std::unordered_map<uint32_t, uint64_t> before = guest_.executions();
    Counts counts;
    counts.outcome = guest_.call(symbol, words);
    const std::unordered_map<uint32_t, uint64_t> after = guest_.executions();
    auto ran = [&](uint32_t address) {
      auto it = after.find(address);
      auto was = before.find(address);
      return (it == after.end() ? 0 : it->second) - (was == before.end() ? 0 : was->second);
    };
    for (const std::string &name : kCounted)
      counts.calls[name] = ran(image_.symbols.at(name).address);
    for (uint32_t address : divides_) counts.divides += ran(address);
    return counts;
  }

 private:
  Image image_;
  Guest guest_;
  std::vector<uint32_t> divides_;
};

class RuntimeCalls : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Deliverables, RuntimeCalls, testing::ValuesIn(kDeliverables),
                         [](const testing::TestParamInfo<std::string> &info) {
                           return info.param;
                         });

// The pieces of the runtime by the names the code gives them: functions in
// the code segment, the bases and units constant, the backtrace's flag the
// only variable of the program.
TEST_P(RuntimeCalls, NamedPiecesAreFunctionsAndDataOfTheProgram) {
  const Image image = read_image(program_path(GetParam()));
  ASSERT_FALSE(image.symbols.empty()) << "objdump read nothing";
  for (const char *name :
       {"parse_conversion", "format_integer", "format_string", "output_dup", "vsnprintf_helper",
        "__vprintf", "__printf", "vsnprintf", "snprintf", "add_char", "flush", "vhprintf", "udiv64",
        "sdiv64", "__udivdi3", "__umoddi3", "__divdi3", "__moddi3", "strnlen"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(image.symbols.contains(name));
    EXPECT_TRUE(image.symbols.at(name).function);
    EXPECT_EQ(image.symbols.at(name).section, ".text");
  }
  for (const char *name : {"base_d", "base_o", "base_x", "base_X", "factors"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(image.symbols.contains(name));
    EXPECT_EQ(image.symbols.at(name).section, ".rodata");
  }
  std::set<std::string> variables;
  for (const auto &[name, symbol] : image.symbols) {
    if (!symbol.function && (symbol.section == ".data" || symbol.section == ".bss"))
      variables.insert(name);
  }
  EXPECT_EQ(variables, std::set<std::string>{"explained"});
}

TEST_P(RuntimeCalls, NoBitScanInstructionAnywhere) {
  const Image image = read_image(program_path(GetParam()));
  ASSERT_FALSE(image.mnemonics.empty()) << "objdump read nothing";
  for (const auto &[address, mnemonic] : image.mnemonics) {
    for (const char *scan : {"bsr", "bsf", "lzcnt", "tzcnt"}) {
      EXPECT_FALSE(mnemonic.starts_with(scan)) << mnemonic << " at 0x" << std::hex << address;
    }
  }
}

// One format with its arguments: the text it produces, and how many of its
// characters are digits and how many conversions print a string.
struct FormatCase {
  const char *format;
  std::vector<uint32_t> words;  // kString0 stands for the string "abc"
  std::string expected;
  uint64_t digits;
  uint64_t strings;
};

// A word that no row uses as a number: replaced by the address of "abc".
constexpr uint32_t kString0 = 0x5354'0000;

const std::vector<FormatCase> kFormats = {
    {"", {}, "", 0, 0},
    {"plain text, %% and %f", {}, "plain text, % and <<no %f in kernel>>", 0, 0},
    {"%d items of %s\n", {1234567, kString0}, "1234567 items of abc\n", 7, 1},
    {"%5.3s|%c|%p|%-6d|%+.4x",
     {kString0, 'x', 0x1000, static_cast<uint32_t>(-42), 0},
     "  abc|x|0x1000|-42   |0000",
     4 + 2,
     1},
    // 66 characters: the console's buffer fills once and a remainder follows.
    {"%'llu|%llo|%llx",
     {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
     "18,446,744,073,709,551,615|1777777777777777777777|ffffffffffffffff",
     20 + 22 + 16,
     0},
    {"%hhd%s%.0d", {200, kString0, 0}, "-56abc", 2, 1},
};

constexpr size_t kConsoleBuffer = 64;

std::vector<uint32_t> with_strings(Guest &guest, const FormatCase &row) {
  std::vector<uint32_t> words = {guest.put_string(row.format)};
  for (uint32_t word : row.words)
    words.push_back(word == kString0 ? guest.put_string("abc") : word);
  return words;
}

// printf: add_char once per character, one flush per full buffer and one at
// the end, one write per buffer that holds anything; per digit one remainder
// and one quotient; strnlen once per %s.
TEST_P(RuntimeCalls, ConsoleFormattingCallsAddCharPerCharacterAndDividesPerDigit) {
  Deliverable program(GetParam());
  for (const FormatCase &row : kFormats) {
    SCOPED_TRACE(row.format);
    program.guest().clear_console();
    program.guest().clear_traps();
    const Counts counts = program.call("printf", with_strings(program.guest(), row));
    ASSERT_EQ(counts.outcome.end, End::Returned);
    const uint64_t n = row.expected.size();
    EXPECT_EQ(counts.outcome.eax, n);
    EXPECT_EQ(program.guest().console(), row.expected);
    EXPECT_EQ(counts.calls.at("add_char"), n);
    EXPECT_EQ(counts.calls.at("flush"), n / kConsoleBuffer + 1);
    EXPECT_EQ(program.guest().traps().size(), (n + kConsoleBuffer - 1) / kConsoleBuffer);
    EXPECT_EQ(counts.calls.at("vsnprintf_helper"), 0u);
    EXPECT_EQ(counts.calls.at("__umoddi3"), row.digits);
    EXPECT_EQ(counts.calls.at("__udivdi3"), row.digits);
    EXPECT_EQ(counts.calls.at("strnlen"), row.strings);
  }
}

// snprintf into 8 bytes: vsnprintf_helper once per character produced, stored
// or not, and the same divisions and measuring as on the console.
TEST_P(RuntimeCalls, BoundedFormattingCallsItsHelperPerCharacterAndDividesPerDigit) {
  Deliverable program(GetParam());
  constexpr uint32_t kSize = 8;
  for (const FormatCase &row : kFormats) {
    SCOPED_TRACE(row.format);
    const uint32_t buffer = program.guest().alloc(kSize);
    std::vector<uint32_t> words = with_strings(program.guest(), row);
    words.insert(words.begin(), {buffer, kSize});
    program.guest().clear_traps();
    const Counts counts = program.call("snprintf", words);
    ASSERT_EQ(counts.outcome.end, End::Returned);
    const uint64_t n = row.expected.size();
    EXPECT_EQ(counts.outcome.eax, n);
    EXPECT_EQ(program.guest().read_string(buffer, kSize), row.expected.substr(0, kSize - 1));
    EXPECT_EQ(counts.calls.at("vsnprintf_helper"), n);
    EXPECT_EQ(counts.calls.at("add_char"), 0u);
    EXPECT_TRUE(program.guest().traps().empty());
    EXPECT_EQ(counts.calls.at("__umoddi3"), row.digits);
    EXPECT_EQ(counts.calls.at("__udivdi3"), row.digits);
    EXPECT_EQ(counts.calls.at("strnlen"), row.strings);
  }
}

// The unsigned core's cases: a divisor of one word takes two divides, a wider
// one takes one, and a dividend below a wider divisor none. The signed
// routines and the remainders go through the same core.
TEST_P(RuntimeCalls, EachCaseOfTheDivisionMakesItsHardwareDivides) {
  Deliverable program(GetParam());
  struct Row {
    const char *routine;
    uint64_t n, d, result;
    uint64_t divides;
  };
  const uint64_t max = ~uint64_t{0};
  const Row rows[] = {
      {"__udivdi3", 7, 2, 3, 2},
      {"__udivdi3", max, 10, max / 10, 2},
      {"__udivdi3", uint64_t{1} << 63, (uint64_t{1} << 32) + 1, (uint64_t{1} << 31) - 1, 1},
      {"__udivdi3", max, max, 1, 1},
      {"__udivdi3", 5, uint64_t{1} << 40, 0, 0},
      {"__umoddi3", max, 10, 5, 2},
      {"__umoddi3", (uint64_t{1} << 40) - 1, uint64_t{1} << 33, (uint64_t{1} << 33) - 1, 1},
      {"__umoddi3", 5, uint64_t{1} << 40, 5, 0},
      {"__divdi3", static_cast<uint64_t>(-7), 2, static_cast<uint64_t>(-3), 2},
      {"__moddi3", static_cast<uint64_t>(-7), 2, static_cast<uint64_t>(-1), 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.routine) + " " + std::to_string(row.n) + " " +
                 std::to_string(row.d));
    const Counts counts = program.call(
        row.routine, {static_cast<uint32_t>(row.n), static_cast<uint32_t>(row.n >> 32),
                      static_cast<uint32_t>(row.d), static_cast<uint32_t>(row.d >> 32)});
    ASSERT_EQ(counts.outcome.end, End::Returned);
    EXPECT_EQ(uint64_t{counts.outcome.edx} << 32 | counts.outcome.eax, row.result);
    EXPECT_EQ(counts.divides, row.divides);
  }
}

// Past 2^31 - 1 characters the count of vsnprintf_helper turns negative; from
// then on it stores nothing, where a signed comparison alone would store past
// the buffer again. Called directly on a record set just below the wrap.
TEST(RuntimeCallsWrap, VsnprintfHelperStoresNothingOnceItsCountWraps) {
  // The helper's symbol as the compiler names a function of an anonymous
  // namespace; the harness calls by that name.
  const std::string helper = "_ZN12_GLOBAL__N_116vsnprintf_helperEcPv";
  Deliverable program("mintfel");
  Guest &guest = program.guest();
  ASSERT_EQ(guest.symbol(helper), program.image().symbols.at("vsnprintf_helper").address);
  constexpr uint32_t kBuffer = 16;
  constexpr uint32_t kStored = 10;  // what the buffer already holds
  constexpr uint32_t kMaxLength = kBuffer - 1;
  const uint32_t buffer = guest.alloc(kBuffer);
  const uint32_t aux = guest.alloc(12);  // p, length, max_length
  guest.write_word(aux, buffer + kStored);
  guest.write_word(aux + 4, 0x7fffffff);
  guest.write_word(aux + 8, kMaxLength);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(guest.call(helper, {'x', aux}).end, End::Returned);
  EXPECT_EQ(guest.read_word(aux), buffer + kStored);
  EXPECT_EQ(guest.read_word(aux + 4), 0x80000002u);
  EXPECT_EQ(guest.read(buffer, kBuffer), std::vector<uint8_t>(kBuffer, 0));
}

}  // namespace
}  // namespace vardek::runtime_test
