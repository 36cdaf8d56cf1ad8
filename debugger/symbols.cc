// SPDX-License-Identifier: GPL-2.0-or-later
// Address-to-function and address-to-line lookup over a program's symbol table
// and DWARF line tables, both read through elfutils.
#include "debugger/symbols.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "dwarf/program_file.h"
#include "engine/error.h"

namespace vardek::symbols {
namespace {

namespace fs = std::filesystem;

using dwarf::ElfFile;

std::string demangle(const char *name) {
  if (std::strncmp(name, "_Z", 2) != 0) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

struct Symbol {
  uint32_t address = 0;
  uint32_t size = 0;         // 0 for labels of hand-written code without a size
  uint64_t section_end = 0;  // an unsized symbol reaches at most this far
  int rank = 0;              // among symbols at one address, the lowest names it
  std::string name;
};

// Code symbols of ELF: functions, and untyped labels in executable sections.
std::vector<Symbol> code_symbols(Elf *elf) {
  std::vector<Symbol> symbols;
  size_t section_count = 0;
  if (elf_getshdrnum(elf, &section_count) != 0) return symbols;
  // Executable sections by index, as [address, end).
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> code(section_count);
  for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    size_t index = elf_ndxscn(scn);
    if (gelf_getshdr(scn, &shdr) && (shdr.sh_flags & SHF_EXECINSTR) && index < code.size())
      code[index] = std::pair{shdr.sh_addr, shdr.sh_addr + shdr.sh_size};
  }
  for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) continue;
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data) continue;
    size_t count = shdr.sh_size / shdr.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
      int type = GELF_ST_TYPE(sym.st_info), bind = GELF_ST_BIND(sym.st_info);
      if (type != STT_FUNC && type != STT_NOTYPE) continue;
      if (sym.st_shndx >= code.size() || !code[sym.st_shndx]) continue;
      const char *name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      if (!name || *name == '\0') continue;
      int rank = (type == STT_FUNC ? 0 : 4) + (bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 1 : 2);
      symbols.push_back({static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size),
                         code[sym.st_shndx]->second, rank, demangle(name)});
    }
  }
  std::sort(symbols.begin(), symbols.end(), [](const Symbol &a, const Symbol &b) {
    return std::tie(a.address, a.rank, a.name) < std::tie(b.address, b.rank, b.name);
  });
  return symbols;
}

// A path as the build names it: a relative directory may come joined to the
// compile directory ("build/../lib/string.cc").
std::string build_name(const char *file) {
  return fs::path(file).lexically_normal().generic_string();
}

std::optional<SourceLine> source_line(Dwarf *dwarf, uint32_t address) {
  Dwarf_Die cu;
  if (!dwarf || !dwarf_addrdie(dwarf, address, &cu)) return std::nullopt;
  Dwarf_Line *line = dwarf_getsrc_die(&cu, address);
  int number = 0;
  if (!line || dwarf_lineno(line, &number) != 0 || number <= 0) return std::nullopt;
  const char *file = dwarf_linesrc(line, nullptr, nullptr);
  if (!file) return std::nullopt;
  return SourceLine{build_name(file), number};
}

// The name of a function's DIE, demangled from its linkage name where it has
// one (through the abstract origin of an inlined instance).
std::string function_name(Dwarf_Die *die) {
  Dwarf_Attribute attr;
  for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dwarf_attr_integrate(die, name, &attr) != nullptr) {
      if (const char *text = dwarf_formstring(&attr)) return demangle(text);
    }
  }
  const char *text = dwarf_diename(die);
  return text != nullptr ? text : "??";
}

// Where the inlined instance DIE was inlined: its call file and line.
std::optional<SourceLine> call_site(Dwarf_Die *die, Dwarf_Files *files, size_t file_count) {
  Dwarf_Attribute attr;
  Dwarf_Word file = 0, line = 0;
  if (files == nullptr || dwarf_formudata(dwarf_attr(die, DW_AT_call_file, &attr), &file) != 0 ||
      dwarf_formudata(dwarf_attr(die, DW_AT_call_line, &attr), &line) != 0 || file >= file_count ||
      line == 0) {
    return std::nullopt;
  }
  const char *name = dwarf_filesrc(files, file, nullptr, nullptr);
  if (name == nullptr) return std::nullopt;
  return SourceLine{build_name(name), static_cast<int>(line)};
}

// The functions inlined at ADDRESS, innermost first (see Frame::inlined).
std::vector<Inlined> inlined_at(Dwarf *dwarf, uint32_t address) {
  std::vector<Inlined> chain;
  Dwarf_Die cu;
  if (!dwarf || !dwarf_addrdie(dwarf, address, &cu)) return chain;
  Dwarf_Die *scopes = nullptr;
  const int count = dwarf_getscopes(&cu, address, &scopes);
  const std::unique_ptr<Dwarf_Die, decltype(&std::free)> owned(scopes, &std::free);
  Dwarf_Files *files = nullptr;
  size_t file_count = 0;
  if (dwarf_getsrcfiles(&cu, &files, &file_count) != 0) files = nullptr;
  for (int i = 0; i < count; ++i) {
    if (dwarf_tag(&scopes[i]) == DW_TAG_subprogram) break;
    if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine) continue;
    Dwarf_Addr entry = 0;
    if (dwarf_entrypc(&scopes[i], &entry) != 0) entry = address;
    chain.push_back({function_name(&scopes[i]), call_site(&scopes[i], files, file_count),
                     static_cast<uint32_t>(entry)});
  }
  return chain;
}

// The source file of the compile unit that covers ADDRESS.
std::optional<std::string> unit_file(Dwarf *dwarf, uint32_t address) {
  Dwarf_Die cu;
  if (!dwarf || !dwarf_addrdie(dwarf, address, &cu)) return std::nullopt;
  const char *name = dwarf_diename(&cu);
  if (!name) return std::nullopt;
  return build_name(name);
}

}  // namespace

struct Symbolizer::Impl {
  ElfFile program;
  dwarf::DebugInfo debug;
  std::vector<Symbol> symbols;
  uint32_t longest = 0;  // the largest symbol size, which bounds a lookup's search
};

Symbolizer::Symbolizer(const fs::path &program) : impl_(std::make_unique<Impl>()) {
  std::string why;
  std::optional<ElfFile> file = dwarf::open_elf(program, why);
  if (!file) throw Error(why);
  if (!dwarf::is_i386(file->elf.get()))
    throw Error(program.string() + " is not a 32-bit x86 program");
  impl_->program = std::move(*file);
  impl_->debug = dwarf::find_debug_info(impl_->program, program);

  impl_->symbols = code_symbols(impl_->program.elf.get());
  if (impl_->symbols.empty() && impl_->debug.file)
    impl_->symbols = code_symbols(impl_->debug.file->elf.get());
  for (const Symbol &symbol : impl_->symbols)
    impl_->longest = std::max(impl_->longest, symbol.size);
}

Symbolizer::~Symbolizer() = default;
Symbolizer::Symbolizer(Symbolizer &&) noexcept = default;
Symbolizer &Symbolizer::operator=(Symbolizer &&) noexcept = default;

std::optional<Frame> Symbolizer::lookup(uint32_t address) const {
  const std::vector<Symbol> &symbols = impl_->symbols;
  auto after = std::upper_bound(symbols.begin(), symbols.end(), address,
                                [](uint32_t a, const Symbol &s) { return a < s.address; });
  if (after == symbols.begin()) return std::nullopt;
  const uint32_t nearest = std::prev(after)->address;
  // Walk down from the nearest symbol start: a sized symbol holds the address
  // when it lies inside it; an unsized label only when it is the nearest one.
  // Of several symbols at the one address, the best ranked (last seen) names it.
  const Symbol *found = nullptr;
  for (auto it = after; it != symbols.begin();) {
    --it;
    if (found && it->address != found->address) break;
    if (!found && address - it->address >= impl_->longest && it->address != nearest) break;
    bool holds = it->size != 0 ? address - it->address < it->size
                               : it->address == nearest && address < it->section_end;
    if (holds) found = &*it;
  }
  if (!found) return std::nullopt;
  Dwarf *dwarf = impl_->debug.dwarf.get();
  Frame frame{found->name, found->address, source_line(dwarf, address), {}, {}};
  if (!frame.source) frame.unit = unit_file(dwarf, address);
  frame.inlined = inlined_at(dwarf, address);
  return frame;
}

bool Symbolizer::has_symbols() const { return !impl_->symbols.empty(); }
bool Symbolizer::has_lines() const { return impl_->debug.dwarf != nullptr; }
const fs::path &Symbolizer::debug_file() const { return impl_->debug.path; }
const std::vector<std::string> &Symbolizer::warnings() const { return impl_->debug.warnings; }

}  // namespace vardek::symbols
