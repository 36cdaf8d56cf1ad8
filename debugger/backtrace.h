// SPDX-License-Identifier: GPL-2.0-or-later
// `vardek backtrace PROGRAM [ADDRESS...]`: turns the return addresses of a
// panic report's call-stack line into functions and source lines.
#ifndef VARDEK_DEBUGGER_BACKTRACE_H
#define VARDEK_DEBUGGER_BACKTRACE_H

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "debugger/symbols.h"

namespace vardek {

// One address of a call stack: a return address (looked up less one byte, so
// that a call ending a function is found in it) or, written with a leading
// '=', the address of an instruction itself (a faulting EIP), looked up as is.
struct StackEntry {
  uint32_t address = 0;
  bool instruction = false;
};

// "0x8049e8e", "8049e8e" or, for an instruction, "=0x8049e8e".
std::optional<StackEntry> parse_stack_entry(std::string_view word);

// The addresses after "Call stack:" in LINE, up to the full stop; empty when
// LINE holds no call-stack line. A malformed line yields the addresses before
// the first word that is not one.
std::vector<StackEntry> call_stack_of(std::string_view line);

// "#I 0x0804b8f7 in FUNCTION+0xOFF at FILE:LINE", one line per entry.
void print_frames(const symbols::Symbolizer &symbolizer, std::span<const StackEntry> entries,
                  std::ostream &out);

// ARGS are the words after "backtrace": the program, then the addresses.
// Without addresses, copies IN to OUT and follows every line holding
// "Call stack:" with its frames. Returns the exit status: 0; 125 for a bad
// command line; 126 when PROGRAM cannot be read or has no symbols; 127 when it
// does not exist. Errors are one line on ERR starting "vardek: ".
int backtrace_main(std::span<const std::string_view> args, std::istream &in, std::ostream &out,
                   std::ostream &err);

}  // namespace vardek

#endif
