// SPDX-License-Identifier: GPL-2.0-or-later
// Symbols and source lines of a Vardek program: maps a code address to the
// function that holds it and, where the program was built with line
// information, the source line. The debug information is read with elfutils
// from the program's separate debug file (named by its .gnu_debuglink, or
// <program>.debug beside it), or from the program itself when it carries it.
#ifndef VARDEK_DEBUGGER_SYMBOLS_H
#define VARDEK_DEBUGGER_SYMBOLS_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardek::symbols {

struct SourceLine {
  std::string file;  // as the build names it, e.g. "../lib/string.cc"
  int line = 0;
};

// A function the compiler inlined where an address is: its name and the
// line it was inlined at, in the function around it.
struct Inlined {
  std::string function;  // demangled, as gdb names it
  std::optional<SourceLine> call;
  uint32_t entry = 0;  // where this inlined copy of it is entered
};

// The function holding an address.
struct Frame {
  std::string function;              // demangled symbol name
  uint32_t start = 0;                // the symbol's address
  std::optional<SourceLine> source;  // the line of the address itself
  // The inlined functions the address is in, innermost first: the address is
  // at SOURCE in inlined[0], which was inlined at inlined[0].call into
  // inlined[1], and so on out to FUNCTION, at inlined.back().call.
  std::vector<Inlined> inlined;
  // Without a source line (hand-written code in a compiled file, such as
  // the division helpers): the source file of the compile unit holding it.
  std::optional<std::string> unit;
};

class Symbolizer {
 public:
  // Reads PROGRAM's symbol table and finds its debug information. Throws
  // vardek::Error when PROGRAM cannot be read or is not a 32-bit x86 ELF file;
  // a missing, unreadable or mismatched debug file only costs the line
  // information (see warnings()).
  explicit Symbolizer(const std::filesystem::path &program);
  ~Symbolizer();
  Symbolizer(Symbolizer &&) noexcept;
  Symbolizer &operator=(Symbolizer &&) noexcept;

  // The function whose code holds ADDRESS exactly (callers looking up a
  // return address pass the address minus one); empty outside every function.
  std::optional<Frame> lookup(uint32_t address) const;

  // Whether the program has any function symbols at all.
  bool has_symbols() const;
  // Whether source lines can be looked up.
  bool has_lines() const;
  // The file the line information comes from; empty without line information.
  const std::filesystem::path &debug_file() const;
  // Why a debug file that was found is not used (e.g. it belongs to another build).
  const std::vector<std::string> &warnings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardek::symbols

#endif
