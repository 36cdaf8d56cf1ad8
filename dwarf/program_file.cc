// SPDX-License-Identifier: GPL-2.0-or-later
// Opening a program and finding its debug file, as the symbolizer and the
// kernel's unwinder both need them.
#include "dwarf/program_file.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

namespace vardek::dwarf {
namespace {

namespace fs = std::filesystem;

// The CRC-32 that .gnu_debuglink records (reflected, polynomial 0xEDB88320).
constexpr std::array<uint32_t, 256> crc_table = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < table.size(); ++i) {
    uint32_t c = i;
    // Eight shifts carry one input byte through the register. Entry 0x80, for example, is shifted
    // down to 1 in seven steps, and the eighth yields 0xEDB88320.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

// An empty file gives 0, since the initial and final inversions cancel; a file that cannot be
// opened or read gives nullopt, never a partial sum.
std::optional<uint32_t> file_crc(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  uint32_t crc = 0xFFFFFFFFu;
  std::array<char, 1 << 16> chunk;
  while (in) {
    in.read(chunk.data(), chunk.size());
    // The last chunk is usually short: that read fails, yet gcount() still tells how many bytes
    // arrived, and they must be summed before the loop ends.
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      crc = crc_table[(crc ^ static_cast<uint8_t>(chunk[i])) & 0xFF] ^ (crc >> 8);
  }
  if (in.bad()) return std::nullopt;
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}
// The moved-from object holds -1, which the destructor skips, so the descriptor is closed once.
Descriptor::Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Descriptor &Descriptor::operator=(Descriptor &&other) noexcept {
  // The old descriptor passes to OTHER and is closed when OTHER is destroyed, not here.
  std::swap(fd_, other.fd_);
  return *this;
}

std::optional<ElfFile> open_elf(const fs::path &path, std::string &why) {
  // libelf requires this call before elf_begin().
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
  // elf_begin() also returns a handle for archives and unrecognized files, so a non-null result
  // alone does not prove an ELF file.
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

// When `file` stays empty, `dwarf` reads through PROGRAM's handle, so PROGRAM must outlive the
// result.
DebugInfo find_debug_info(const ElfFile &program, const fs::path &path) {
  DebugInfo info;
  GElf_Word link_crc = 0;
  const char *link = dwelf_elf_gnu_debuglink(program.elf.get(), &link_crc);
  std::vector<fs::path> candidates;
  // Only a plain file name beside the program: the link is not a path to follow.
  if (link && *link && !std::strchr(link, '/')) candidates.push_back(path.parent_path() / link);
  fs::path beside = path;
  // Appends to the name itself: bin/app becomes bin/app.debug, where /= would add a directory
  // level.
  beside += ".debug";
  // A link that already names this file would otherwise have it checked, and warned about, twice.
  if (candidates.empty() || candidates.front() != beside) candidates.push_back(beside);

  for (const fs::path &candidate : candidates) {
    std::error_code ec;
    // A missing candidate is passed over without a warning, and the error code keeps a failed
    // lookup from throwing.
    if (!fs::is_regular_file(candidate, ec)) continue;
    if (link) {
      std::optional<uint32_t> crc = file_crc(candidate);
      // An unreadable candidate has no checksum, and nullopt differs from every value, so it is
      // rejected here too.
      if (crc != link_crc) {
        info.warnings.push_back(candidate.string() + " does not belong to " + path.string() +
                                " (checksum mismatch); ignoring it");
        continue;
      }
    }
    std::string why;
    std::optional<ElfFile> file = open_elf(candidate, why);
    if (!file) {
      info.warnings.push_back(why + "; ignoring it");
      continue;
    }
    DwarfHandle candidate_dwarf(dwarf_begin_elf(file->elf.get(), DWARF_C_READ, nullptr));
    if (!candidate_dwarf) {
      info.warnings.push_back(candidate.string() + " holds no debug information; ignoring it");
      continue;
    }
    // Moving the handle leaves the Elf object where it is, so the Dwarf opened on it stays valid.
    info.file = std::move(file);
    info.dwarf = std::move(candidate_dwarf);
    info.path = candidate;
    return info;
  }
  // No separate file: a program linked without the split carries its own.
  info.dwarf.reset(dwarf_begin_elf(program.elf.get(), DWARF_C_READ, nullptr));
  if (info.dwarf) {
    info.path = path;
  } else if (link) {
    info.warnings.push_back("no debug file " + std::string(link) + " beside " + path.string() +
                            "; no source lines");
  }
  return info;
}

}  // namespace vardek::dwarf
