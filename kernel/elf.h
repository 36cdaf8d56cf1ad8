// SPDX-License-Identifier: GPL-2.0-or-later
// The executable form the loader accepts: a static ELF32 i386 EXEC whose
// loadable segments fit the user range. Parsing validates everything; loading
// (kernel/processes.cc) only copies what was validated.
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

// The most bytes of symbol table, and of its string table, read for the
// symbols: a larger table gives none (the program still loads).
inline constexpr uint64_t kMaxSymbolTableBytes = 64u << 20;

// An executable as the loader reads it: bytes in memory, or a host file read
// piece by piece (its headers, its segments' file bytes, its symbol table),
// so that a huge or sparse file costs only what is read.
class ExecutableFile {
 public:
  explicit ExecutableFile(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}
  // FD, a regular file of SIZE bytes, stays the caller's and open while this is used.
  ExecutableFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const { return size_; }
  // Fills INTO from OFFSET, which with INTO's size lies inside the file.
  // Throws vardek::Error "NAME: reason" when the host cannot read it all
  // (the file shrank, a read error).
  void read(uint64_t offset, std::span<uint8_t> into, std::string_view name) const;
  std::vector<uint8_t> read(uint64_t offset, uint64_t length, std::string_view name) const;

 private:
  std::span<const uint8_t> bytes_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Validates FILE and describes it. Throws vardek::Error "NAME: reason" naming
// the first thing that makes it unloadable.
Image parse_executable(const ExecutableFile &file, std::string_view name);
inline Image parse_executable(std::span<const uint8_t> file, std::string_view name) {
  return parse_executable(ExecutableFile(file), name);
}

}  // namespace vardek

#endif
