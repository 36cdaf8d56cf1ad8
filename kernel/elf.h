// SPDX-License-Identifier: GPL-2.0-or-later
// The executable form the loader accepts: a static ELF32 i386 EXEC whose
// loadable segments fit the user range. Parsing validates everything; loading
// (kernel/kernel.cc) only copies what was validated.
#ifndef VARDEK_KERNEL_ELF_H
#define VARDEK_KERNEL_ELF_H

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vardek {

// The most PT_LOAD segments (of non-zero size) an executable may have: each
// is a mapping of its own, and a program needs a handful.
inline constexpr size_t kMaxLoadSegments = 256;

struct Segment {
  uint32_t address = 0;      // p_vaddr
  uint32_t memory_size = 0;  // p_memsz, > 0
  uint32_t offset = 0;       // p_offset
  uint32_t file_size = 0;    // p_filesz, <= memory_size, inside the file
  uint32_t perms = 0;        // UC_PROT_* from p_flags
};

struct Image {
  uint32_t entry = 0;
  std::vector<Segment> segments;  // the loadable ones, in file order
  // Defined symbols of the static symbol table; empty when the file has none.
  std::map<std::string, uint32_t, std::less<>> symbols;
};

// Validates FILE and describes it. Throws vardek::Error "NAME: reason" naming
// the first thing that makes it unloadable.
Image parse_executable(std::span<const uint8_t> file, std::string_view name);

}  // namespace vardek

#endif
