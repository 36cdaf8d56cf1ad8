// The `vardek backtrace` subcommand: symbolizes return addresses given on the
// command line, or filters panic reports read on standard input.
#include "debugger/backtrace.h"

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "debugger/symbols.h"
#include "engine/error.h"

namespace vardek {
namespace {

constexpr std::string_view call_stack_marker = "Call stack:";
constexpr std::string_view usage = "usage: vardek backtrace PROGRAM [ADDRESS...]";

// "0x" and eight digits, as the frames print addresses.
std::string hex_word(uint32_t value) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text = "0x00000000";
  for (size_t i = text.size(); value != 0; value >>= 4) text[--i] = digits[value & 0xF];
  return text;
}

// Lower-case digits without leading zeros, as %p prints them.
std::string hex_short(uint32_t value) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

// A 32-bit address in hex, with or without "0x".
std::optional<uint32_t> parse_address(std::string_view text) {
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
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The addresses of a call-stack line: space-separated after the marker, the
// last one followed by a full stop. A malformed line yields the addresses
// before the first word that is not one.
std::vector<uint32_t> call_stack_addresses(std::string_view rest) {
  std::vector<uint32_t> addresses;
  constexpr std::string_view blanks = " \t\r";
  while (true) {
    size_t begin = rest.find_first_not_of(blanks);
    if (begin == std::string_view::npos) break;
    size_t end = rest.find_first_of(blanks, begin);
    std::string_view word = rest.substr(begin, end == std::string_view::npos ? end : end - begin);
    bool last = word.ends_with('.');
    if (last) word.remove_suffix(1);
    std::optional<uint32_t> address = parse_address(word);
    if (!address) break;
    addresses.push_back(*address);
    if (last || end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return addresses;
}

// One frame per address, innermost first. Each is a return address, just past
// its call: the call itself is at the address minus one, which keeps a call
// ending a function from being reported in the next function.
void print_frames(const symbols::Symbolizer &symbolizer, std::span<const uint32_t> addresses,
                  std::ostream &out) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    uint32_t address = addresses[i];
    out << '#' << i << ' ' << hex_word(address) << " in ";
    std::optional<symbols::Frame> frame = symbolizer.lookup(address - 1u);
    if (!frame) {
      out << "??\n";
      continue;
    }
    out << frame->function << '+' << hex_short(address - frame->start);
    if (frame->source) out << " at " << frame->source->file << ':' << frame->source->line;
    out << '\n';
  }
}

void filter(const symbols::Symbolizer &symbolizer, std::istream &in, std::ostream &out) {
  std::string line;
  while (std::getline(in, line)) {
    out << line;
    // A last line without its line end stays without one unless frames follow.
    size_t marker = line.find(call_stack_marker);
    std::vector<uint32_t> addresses;
    if (marker != std::string::npos)
      addresses =
          call_stack_addresses(std::string_view(line).substr(marker + call_stack_marker.size()));
    if (!in.eof() || !addresses.empty()) out << '\n';
    print_frames(symbolizer, addresses, out);
  }
}

}  // namespace

int backtrace_main(std::span<const std::string_view> args, std::istream &in, std::ostream &out,
                   std::ostream &err) {
  constexpr std::string_view prefix = "vardek backtrace: ";
  if (args.empty() || args.front().empty()) {
    err << prefix << usage << '\n';
    return 2;
  }
  std::vector<uint32_t> addresses;
  for (std::string_view word : args.subspan(1)) {
    std::optional<uint32_t> address = parse_address(word);
    if (!address) {
      err << prefix << "bad address '" << word << "': expected a 32-bit hexadecimal number\n";
      return 2;
    }
    addresses.push_back(*address);
  }

  std::optional<symbols::Symbolizer> symbolizer;
  try {
    symbolizer.emplace(std::string(args.front()));
  } catch (const Error &error) {
    err << prefix << error.what() << '\n';
    return 1;
  }
  if (!symbolizer->has_symbols()) {
    err << prefix << args.front() << " has no symbols\n";
    return 1;
  }
  for (const std::string &warning : symbolizer->warnings())
    err << prefix << "warning: " << warning << '\n';

  if (addresses.empty()) {
    filter(*symbolizer, in, out);
  } else {
    print_frames(*symbolizer, addresses, out);
  }
  return 0;
}

}  // namespace vardek
