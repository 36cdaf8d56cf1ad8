// SPDX-License-Identifier: GPL-2.0-or-later
// Address-to-function and address-to-line lookup over a program's symbol table
// and DWARF line tables, both read through elfutils.
#include "debugger/symbols.h"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <tuple>
#include <utility>

#include "engine/error.h"

namespace vardek::symbols {
namespace {

namespace fs = std::filesystem;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ElfCloser {
  void operator()(Elf *elf) const { elf_end(elf); }
};
struct DwarfCloser {
  void operator()(Dwarf *dwarf) const { dwarf_end(dwarf); }
};
using DwarfHandle = std::unique_ptr<Dwarf, DwarfCloser>;

// An ELF file open for reading; the descriptor outlives the handle on it.
struct ElfFile {
  Descriptor fd;
  std::unique_ptr<Elf, ElfCloser> elf;
};

// Opens PATH as an ELF file; on failure returns empty and says why.
std::optional<ElfFile> open_elf(const fs::path &path, std::string &why) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    why = "libelf is unusable: " + std::string(elf_errmsg(-1));
    return std::nullopt;
  }
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    why = "cannot open " + path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd.get(), ELF_C_READ_MMAP, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
    why = path.string() + " is not an ELF file";
    return std::nullopt;
  }
  return ElfFile{std::move(fd), std::move(elf)};
}

bool is_i386(Elf *elf) {
  GElf_Ehdr header;
  if (!gelf_getehdr(elf, &header)) return false;
  return header.e_ident[EI_CLASS] == ELFCLASS32 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         header.e_machine == EM_386;
}

// The CRC-32 that .gnu_debuglink records (reflected, polynomial 0xEDB88320).
constexpr std::array<uint32_t, 256> crc_table = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < table.size(); ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

std::optional<uint32_t> file_crc(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  uint32_t crc = 0xFFFFFFFFu;
  std::array<char, 1 << 16> chunk;
  while (in) {
    in.read(chunk.data(), chunk.size());
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      crc = crc_table[(crc ^ static_cast<uint8_t>(chunk[i])) & 0xFF] ^ (crc >> 8);
  }
  if (in.bad()) return std::nullopt;
  return crc ^ 0xFFFFFFFFu;
}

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

std::optional<SourceLine> source_line(Dwarf *dwarf, uint32_t address) {
  Dwarf_Die cu;
  if (!dwarf || !dwarf_addrdie(dwarf, address, &cu)) return std::nullopt;
  Dwarf_Line *line = dwarf_getsrc_die(&cu, address);
  int number = 0;
  if (!line || dwarf_lineno(line, &number) != 0 || number <= 0) return std::nullopt;
  const char *file = dwarf_linesrc(line, nullptr, nullptr);
  if (!file) return std::nullopt;
  // A relative directory may come joined to the compile directory
  // ("build/../lib/string.cc"); show the path as the build names it.
  return SourceLine{fs::path(file).lexically_normal().generic_string(), number};
}

// The source file of the compile unit that covers ADDRESS.
std::optional<std::string> unit_file(Dwarf *dwarf, uint32_t address) {
  Dwarf_Die cu;
  if (!dwarf || !dwarf_addrdie(dwarf, address, &cu)) return std::nullopt;
  const char *name = dwarf_diename(&cu);
  if (!name) return std::nullopt;
  return fs::path(name).lexically_normal().generic_string();
}

}  // namespace

struct Symbolizer::Impl {
  ElfFile program;
  std::optional<ElfFile> debug;  // the separate debug file, when one is used
  DwarfHandle dwarf;             // over `debug`, or over `program` when it has its own
  fs::path debug_path;
  std::vector<Symbol> symbols;
  uint32_t longest = 0;  // the largest symbol size, which bounds a lookup's search
  std::vector<std::string> warnings;

  void find_debug_file(const fs::path &path);
};

void Symbolizer::Impl::find_debug_file(const fs::path &path) {
  GElf_Word link_crc = 0;
  const char *link = dwelf_elf_gnu_debuglink(program.elf.get(), &link_crc);
  std::vector<fs::path> candidates;
  // Only a plain file name beside the program: the link is not a path to follow.
  if (link && *link && !std::strchr(link, '/')) candidates.push_back(path.parent_path() / link);
  fs::path beside = path;
  beside += ".debug";
  if (candidates.empty() || candidates.front() != beside) candidates.push_back(beside);

  for (const fs::path &candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    if (link) {
      std::optional<uint32_t> crc = file_crc(candidate);
      if (crc != link_crc) {
        warnings.push_back(candidate.string() + " does not belong to " + path.string() +
                           " (checksum mismatch); ignoring it");
        continue;
      }
    }
    std::string why;
    std::optional<ElfFile> file = open_elf(candidate, why);
    if (!file) {
      warnings.push_back(why + "; ignoring it");
      continue;
    }
    DwarfHandle candidate_dwarf(dwarf_begin_elf(file->elf.get(), DWARF_C_READ, nullptr));
    if (!candidate_dwarf) {
      warnings.push_back(candidate.string() + " holds no debug information; ignoring it");
      continue;
    }
    debug = std::move(file);
    dwarf = std::move(candidate_dwarf);
    debug_path = candidate;
    return;
  }
  // No separate file: a program linked without the split carries its own.
  dwarf.reset(dwarf_begin_elf(program.elf.get(), DWARF_C_READ, nullptr));
  if (dwarf) {
    debug_path = path;
  } else if (link) {
    warnings.push_back("no debug file " + std::string(link) + " beside " + path.string() +
                       "; no source lines");
  }
}

Symbolizer::Symbolizer(const fs::path &program) : impl_(std::make_unique<Impl>()) {
  std::string why;
  std::optional<ElfFile> file = open_elf(program, why);
  if (!file) throw Error(why);
  if (!is_i386(file->elf.get())) throw Error(program.string() + " is not a 32-bit x86 program");
  impl_->program = std::move(*file);
  impl_->find_debug_file(program);

  impl_->symbols = code_symbols(impl_->program.elf.get());
  if (impl_->symbols.empty() && impl_->debug)
    impl_->symbols = code_symbols(impl_->debug->elf.get());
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
  Frame frame{found->name, found->address, source_line(impl_->dwarf.get(), address), {}};
  if (!frame.source) frame.unit = unit_file(impl_->dwarf.get(), address);
  return frame;
}

bool Symbolizer::has_symbols() const { return !impl_->symbols.empty(); }
bool Symbolizer::has_lines() const { return impl_->dwarf != nullptr; }
const fs::path &Symbolizer::debug_file() const { return impl_->debug_path; }
const std::vector<std::string> &Symbolizer::warnings() const { return impl_->warnings; }

}  // namespace vardek::symbols
