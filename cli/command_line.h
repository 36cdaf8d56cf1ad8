// SPDX-License-Identifier: GPL-2.0-or-later
// What vardek's subcommands share in reading their words: an option's value,
// sizes, and the usage error that names the help.
#ifndef VARDEK_CLI_COMMAND_LINE_H
#define VARDEK_CLI_COMMAND_LINE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vardek::cli {

inline constexpr int kUsageError = 125;

// Prints "vardek: MESSAGE (try 'vardek --help')" on stderr; kUsageError.
int usage_error(const std::string &message);

// Whether WORD is the option NAME, alone or as "NAME=value".
bool is_option(std::string_view word, std::string_view name);

// The value of the option NAME at ARGS[I], from "NAME=value" or the next word
// (advancing I); nullopt when it has none.
std::optional<std::string> option_value(std::span<const std::string_view> args, size_t &i,
                                        std::string_view name);

// A size with an optional K, M or G suffix (powers of 1024), or nullopt.
std::optional<uint64_t> parse_size(const std::string &text);

}  // namespace vardek::cli

#endif
