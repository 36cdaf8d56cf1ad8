// SPDX-License-Identifier: GPL-2.0-or-later
// The `vardek backtrace` subcommand: symbolizes return addresses given on the
// command line, or filters panic reports read on standard input.
#include "debugger/backtrace.h"

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "debugger/symbols.h"
#include "engine/error.h"

namespace vardek {
namespace {

// Resolves addresses to functions and source lines, either those given as arguments or those found
// in text streamed through standard input. backtrace_main checks the arguments, opens the
// program's symbols and then takes one of two routes: straight to print_frames with the parsed
// entries, or through filter, which pulls entries out of each line with call_stack_of. Both routes
// parse a word with parse_stack_entry, so = and 0x mean the same in either. The symbolizer is
// built once per run and shared by the lookups.
constexpr std::string_view call_stack_marker = "Call stack:";
constexpr std::string_view help =
    "Usage: vardek backtrace PROGRAM [[=]ADDRESS...]\n"
    "       backtrace PROGRAM [[=]ADDRESS...]\n"
    "\n"
    "Names the function and source line of each ADDRESS of PROGRAM (hex, with or\n"
    "without 0x): a return address, looked up less one byte, or, written =ADDRESS,\n"
    "the address of an instruction itself (a faulting eip), looked up as it is.\n"
    "Without ADDRESSes it copies standard input and follows each \"Call stack:\"\n"
    "line with its frames.\n"
    "\n"
    "  --help        show this text\n"
    "  --version     show the version of vardek\n"
    "\n"
    "Statuses: 0 done, 125 bad usage, 126 PROGRAM cannot be read or has no\n"
    "symbols, 127 PROGRAM not found.\n";

// "0x" and eight digits, as the frames print addresses.
std::string hex_word(uint32_t value) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text = "0x00000000";
  // Fills digits from the right over the ready-made zeros: 0x8049e8e overwrites seven and leaves
  // the first, giving 0x08049e8e. A 32-bit value runs out after eight steps at most, so the x is
  // never reached.
  for (size_t i = text.size(); value != 0; value >>= 4) text[--i] = digits[value & 0xF];
  return text;
}

// Lower-case digits without leading zeros, as %p prints them.
std::string hex_short(uint32_t value) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  // Runs at least once, so zero gives 0x0.
  do {
    text.insert(text.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

// A 32-bit address in hex, with or without "0x".
std::optional<uint32_t> parse_address(std::string_view text) {
  // A bare 0x is too short to be stripped, and then fails on its x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    // Tested after each digit, so the 64-bit value cannot overflow however long the word is;
    // leading zeros are harmless.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<StackEntry> parse_stack_entry(std::string_view word) {
  StackEntry entry;
  if (word.starts_with('=')) {
    entry.instruction = true;
    word.remove_prefix(1);
  }
  const std::optional<uint32_t> address = parse_address(word);
  if (!address) return std::nullopt;
  entry.address = *address;
  return entry;
}

std::vector<StackEntry> call_stack_of(std::string_view line) {
  std::vector<StackEntry> entries;
  const size_t marker = line.find(call_stack_marker);
  if (marker == std::string_view::npos) return entries;
  std::string_view rest = line.substr(marker + call_stack_marker.size());
  constexpr std::string_view blanks = " \t\r";
  while (true) {
    const size_t begin = rest.find_first_not_of(blanks);
    if (begin == std::string_view::npos) break;
    const size_t end = rest.find_first_of(blanks, begin);
    std::string_view word = rest.substr(begin, end == std::string_view::npos ? end : end - begin);
    // The full stop that ends the list may be stuck to the last address, as in 8049e8e., and would
    // fail to parse if left on.
    const bool last = word.ends_with('.');
    if (last) word.remove_suffix(1);
    const std::optional<StackEntry> entry = parse_stack_entry(word);
    if (!entry) break;
    entries.push_back(*entry);
    if (last || end == std::string_view::npos) break;
    // end counts from the start of rest, which shrinks here, so both offsets are found afresh each
    // round.
    rest.remove_prefix(end);
  }
  return entries;
}

void print_frames(const symbols::Symbolizer &symbolizer, std::span<const StackEntry> entries,
                  std::ostream &out) {
  // Frames are numbered as gdb's bt numbers them: each function inlined at an
  // address is a frame of its own, above the function it was inlined into.
  size_t number = 0;
  auto at = [&out](const std::optional<symbols::SourceLine> &source) {
    if (source) out << " at " << source->file << ':' << source->line;
    out << '\n';
  };
  for (const StackEntry &entry : entries) {
    const uint32_t address = entry.address;
    // Only the lookup uses the reduced address; the line printed and the offset keep the address
    // as given.
    const std::optional<symbols::Frame> frame =
        symbolizer.lookup(entry.instruction ? address : address - 1u);
    if (!frame) {
      out << '#' << number++ << ' ' << hex_word(address) << " in ??\n";
      continue;
    }
    // Each call site becomes the position shown in the next frame out. With g inlined into f, the
    // g line shows frame->source and the f line shows where f called g.
    std::optional<symbols::SourceLine> source = frame->source;
    for (const symbols::Inlined &inlined : frame->inlined) {
      out << '#' << number++ << ' ' << hex_word(address) << " in " << inlined.function
          << " (inlined)";
      at(source);
      source = inlined.call;
    }
    // With a start of 0x8049e80, the address 0x8049e8e prints as +0xe.
    out << '#' << number++ << ' ' << hex_word(address) << " in " << frame->function << '+'
        << hex_short(address - frame->start);
    at(source);
  }
}

namespace {

void filter(const symbols::Symbolizer &symbolizer, std::istream &in, std::ostream &out) {
  std::string line;
  while (std::getline(in, line)) {
    out << line;
    // A last line without its line end stays without one unless frames follow.
    const std::vector<StackEntry> entries = call_stack_of(line);
    // After a successful getline, eof is set only when input ran out before a line end was found.
    if (!in.eof() || !entries.empty()) out << '\n';
    print_frames(symbolizer, entries, out);
  }
}

// Statuses as `vardek run` has them.
constexpr int kUsageError = 125;
constexpr int kCannotRead = 126;
constexpr int kNotFound = 127;

}  // namespace

int backtrace_main(std::span<const std::string_view> args, std::istream &in, std::ostream &out,
                   std::ostream &err) {
  constexpr std::string_view prefix = "vardek: ";
  if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
    out << help;
    return 0;
  }
  if (args.empty() || args.front().empty()) {
    err << prefix << "backtrace: no program (try 'vardek backtrace --help')\n";
    return kUsageError;
  }
  std::vector<StackEntry> entries;
  // Every address is checked before the program is opened, so one bad word stops the run before
  // any frame is printed.
  for (std::string_view word : args.subspan(1)) {
    const std::optional<StackEntry> entry = parse_stack_entry(word);
    if (!entry) {
      err << prefix << "backtrace: bad address '" << word
          << "': expected a 32-bit hexadecimal number, with '=' before it for an "
             "instruction's own address\n";
      return kUsageError;
    }
    entries.push_back(*entry);
  }

  const std::string program(args.front());
  std::error_code missing;
  // The error_code overload returns false on failure instead of throwing.
  if (!std::filesystem::exists(program, missing)) {
    err << prefix << program << ": No such file or directory\n";
    return kNotFound;
  }
  // Optional so that construction can sit inside the try while the object outlives it.
  std::optional<symbols::Symbolizer> symbolizer;
  try {
    symbolizer.emplace(program);
  } catch (const Error &error) {
    err << prefix << error.what() << '\n';
    return kCannotRead;
  }
  if (!symbolizer->has_symbols()) {
    err << prefix << program << " has no symbols\n";
    return kCannotRead;
  }
  for (const std::string &warning : symbolizer->warnings())
    err << prefix << "warning: " << warning << '\n';

  // A bad address has already returned, so no entries means that none were given.
  if (entries.empty()) {
    filter(*symbolizer, in, out);
  } else {
    print_frames(*symbolizer, entries, out);
  }
  return 0;
}

}  // namespace vardek
