// SPDX-License-Identifier: GPL-2.0-or-later
// A Vardek program's ELF file and its debug information, opened with
// elfutils: the separate debug file named by its .gnu_debuglink (or
// <program>.debug beside it), checked against the link's checksum, or the
// program itself when it carries its own.
#ifndef VARDEK_DWARF_PROGRAM_FILE_H
#define VARDEK_DWARF_PROGRAM_FILE_H

#include <elfutils/libdw.h>
#include <libelf.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardek::dwarf {

// A host descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor &&other) noexcept;
  Descriptor &operator=(Descriptor &&other) noexcept;
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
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
std::optional<ElfFile> open_elf(const std::filesystem::path &path, std::string &why);

// Whether ELF is a 32-bit little-endian x86 file.
bool is_i386(Elf *elf);

// Where a program's debug information is.
struct DebugInfo {
  std::optional<ElfFile> file;        // the separate debug file, when one is used
  DwarfHandle dwarf;                  // over `file`, or over the program when it has its own
  std::filesystem::path path;         // the file DWARF comes from; empty without
  std::vector<std::string> warnings;  // why a debug file that was found is not used
};

// The debug information of PROGRAM, the ELF file read from PATH.
DebugInfo find_debug_info(const ElfFile &program, const std::filesystem::path &path);

}  // namespace vardek::dwarf

#endif
