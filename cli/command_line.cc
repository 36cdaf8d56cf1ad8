// SPDX-License-Identifier: GPL-2.0-or-later
// The option words vardek's subcommands share.
#include "cli/command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace vardek::cli {

// Reads option words and sizes: is_option recognises a word, option_value then takes its value,
// moving the caller's index only when the value is a word of its own, and parse_size turns text
// into a number.
int usage_error(const std::string &message) {
  std::cerr << "vardek: " << message << " (try 'vardek --help')\n";
  return kUsageError;
}

bool is_option(std::string_view word, std::string_view name) {
  return word == name ||
         (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=');
}

std::optional<std::string> option_value(std::span<const std::string_view> args, size_t &i,
                                        std::string_view name) {
  const std::string_view word = args[i];
  if (word.size() > name.size() && word[name.size()] == '=') {
    return std::string(word.substr(name.size() + 1));
  }
  if (i + 1 >= args.size()) return std::nullopt;
  return std::string(args[++i]);
}

std::optional<uint64_t> parse_size(const std::string &text) {
  char *stop = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &stop, 10);
  // strtoull by itself accepts leading spaces and a sign ("-1" becomes a huge number), so the
  // first character must be a digit; errno reports overflow.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || errno != 0) {
    return std::nullopt;
  }
  const std::string_view suffix(stop);
  unsigned shift = 0;
  if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  // Zero is refused, and n must survive the shift: with G the largest n is 2^34 - 1.
  if (n == 0 || n > (~uint64_t{0} >> shift)) return std::nullopt;
  return uint64_t{n} << shift;
}

}  // namespace vardek::cli
