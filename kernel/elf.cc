// SPDX-License-Identifier: GPL-2.0-or-later
// ELF32 validation for the loader, and the symbol table for the harness.
#include "kernel/elf.h"

#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/error.h"
#include "kernel/layout.h"
#include "kernel/messages.h"

namespace vardek {

namespace {

// The fields we read, by their offsets in the ELF32 structures.
constexpr uint32_t kHeaderSize = 52;
// Besides stepping through the tables, the two header sizes are what the ELF header's own entry
// sizes are compared with: another program header size rejects the file, another section header
// size only leaves it without symbols.
constexpr uint32_t kProgramHeaderSize = 32;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSymbolSize = 16;
// The 64-bit class, the big-endian encoding and the relocatable and shared types are never
// accepted; they are named so that parse_executable can give each its own message instead of an
// "unknown" one.
constexpr uint8_t kClass32 = 1, kClass64 = 2;
constexpr uint8_t kDataLittle = 1, kDataBig = 2;
constexpr uint16_t kTypeRelocatable = 1, kTypeExec = 2, kTypeShared = 3;
constexpr uint16_t kMachine386 = 3;
constexpr uint32_t kPtLoad = 1, kPtDynamic = 2, kPtInterp = 3, kPtNote = 4, kPtTls = 7;
// The note a GNU/Linux C library's start files put in every program.
constexpr uint32_t kNoteGnuAbiTag = 1;
constexpr uint32_t kNoteHeaderSize = 12;
// A tag that starts beyond this many bytes of its segment goes unnoticed, and the program is then
// judged by the other checks alone.
constexpr uint32_t kMaxNoteBytes = 4096;  // read of a note segment, at most
constexpr uint32_t kPfX = 1, kPfW = 2, kPfR = 4;
constexpr uint32_t kShtSymtab = 2;
constexpr uint8_t kSttObject = 1, kSttFunc = 2, kSttNotype = 0;

std::string hex(uint64_t value) {
  // At least eight digits, more when needed: an end address of 0x100000000 prints whole. The
  // longest result, "0x", sixteen digits and the terminator, takes 19 of the 24 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
  return text;
}

// Whether LENGTH bytes at OFFSET lie inside SIZE bytes.
bool holds(uint64_t size, uint64_t offset, uint64_t length) {
  // Subtracting after the first test keeps the sum offset + length from ever being formed, so no
  // input can wrap it. With size 100, offset 96 and length 8, 8 <= 4 fails; offset 100 with length
  // 0 holds.
  return offset <= size && length <= size - offset;
}

// Little-endian reads of a piece of the file whose bounds the caller has checked.
class Bytes {
 public:
  // Only a view is kept, so the vector behind PIECE must outlive this object.
  explicit Bytes(std::span<const uint8_t> piece) : piece_(piece) {}
  uint64_t size() const { return piece_.size(); }
  uint8_t u8(uint64_t at) const { return piece_[at]; }
  uint16_t u16(uint64_t at) const { return uint16_t(piece_[at] | piece_[at + 1] << 8); }
  // Each half is widened to unsigned before the shift, so a high half of 0x8000 or more does not
  // land in the sign bit of an int.
  uint32_t u32(uint64_t at) const { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; }

 private:
  std::span<const uint8_t> piece_;
};

// The bits must be translated one by one: ELF has execute as 1 and read as 4, Unicorn has read as
// 1 and execute as 4, so passing the flags through would swap the two.
uint32_t protection(uint32_t flags) {
  uint32_t perms = 0;
  if (flags & kPfR) perms |= UC_PROT_READ;
  if (flags & kPfW) perms |= UC_PROT_WRITE;
  if (flags & kPfX) perms |= UC_PROT_EXEC;
  return perms;
}

// Symbols are a convenience for the harness: a malformed table, one larger
// than kMaxSymbolTableBytes or one the host cannot read yields none rather
// than rejecting a program that loads fine. HEADER is the ELF header.
std::map<std::string, uint32_t, std::less<>> read_symbols(const ExecutableFile &file,
                                                          const Bytes &header,
                                                          std::string_view name) {
  std::map<std::string, uint32_t, std::less<>> symbols;
  const uint32_t shoff = header.u32(32);
  const uint16_t shentsize = header.u16(46), shnum = header.u16(48);
  // A stripped file ends here with an empty map. The count is 16 bits wide, so the table read
  // below is at most 65535 * 40 bytes.
  if (shoff == 0 || shnum == 0 || shentsize != kSectionHeaderSize ||
      !holds(file.size(), shoff, uint64_t{shnum} * kSectionHeaderSize)) {
    return symbols;
  }
  try {
    const std::vector<uint8_t> table = file.read(shoff, uint64_t{shnum} * kSectionHeaderSize, name);
    const Bytes sections(table);
    for (uint32_t i = 0; i < shnum; ++i) {
      const uint64_t sh = uint64_t{i} * kSectionHeaderSize;
      if (sections.u32(sh + 4) != kShtSymtab) continue;
      const uint32_t offset = sections.u32(sh + 16), size = sections.u32(sh + 20),
                     link = sections.u32(sh + 24);
      // LINK is the section index of the string table that goes with this symbol table. It is
      // checked before it is used to index the section headers, and the size is capped before any
      // buffer of that size is allocated.
      if (link >= shnum || size > kMaxSymbolTableBytes || !holds(file.size(), offset, size)) {
        continue;
      }
      const uint64_t strtab = uint64_t{link} * kSectionHeaderSize;
      const uint32_t str_offset = sections.u32(strtab + 16), str_size = sections.u32(strtab + 20);
      if (str_size > kMaxSymbolTableBytes || !holds(file.size(), str_offset, str_size)) continue;
      const std::vector<uint8_t> entries = file.read(offset, size, name);
      const std::vector<uint8_t> strings = file.read(str_offset, str_size, name);
      const Bytes f(entries);
      // A partial entry at the end is ignored: a size of 40 yields the entries at 0 and 16, and
      // stops at 32 because 32 + 16 exceeds 40.
      for (uint64_t at = 0; at + kSymbolSize <= size; at += kSymbolSize) {
        const uint32_t name_at = f.u32(at), value = f.u32(at + 4);
        // The low four bits hold the symbol's type, the high four its binding. The binding is not
        // consulted, so local (static) functions can be found by name too.
        const uint8_t type = f.u8(at + 12) & 0xf;
        const uint16_t shndx = f.u16(at + 14);
        // Section index 0 marks an undefined symbol and name offset 0 a nameless one. The last
        // test keeps the first index into the strings in bounds.
        if (shndx == 0 || name_at == 0 || name_at >= str_size) continue;
        if (type != kSttFunc && type != kSttObject && type != kSttNotype) continue;
        std::string text;
        // The bound on k matters as much as the terminator: a name that runs to the end of the
        // table without a NUL simply ends there.
        for (uint32_t k = name_at; k < str_size && strings[k] != 0; ++k) {
          text.push_back(char(strings[k]));
        }
        // emplace leaves an existing entry alone, so when two symbols share a name the first one
        // in the table wins.
        if (!text.empty()) symbols.emplace(std::move(text), value);
      }
    }
  } catch (const Error &) {
    // Symbols gathered before the failed read are dropped as well, so a read failure never leaves
    // a partial map.
    symbols.clear();
  }
  return symbols;
}

}  // namespace

void ExecutableFile::read(uint64_t offset, std::span<uint8_t> into, std::string_view name) const {
  // Neither branch checks the range: callers test it with holds() or derive it from size() first.
  if (fd_ < 0) {
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(offset), into.size(), into.begin());
    return;
  }
  // pread may deliver fewer bytes than asked, so the loop goes on with the rest at the advanced
  // offset. It also leaves the descriptor's own file position, which belongs to the caller, where
  // it was.
  while (!into.empty()) {
    const ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(escaped(name) + ": " + std::strerror(errno));
    // End of file while bytes are still wanted; without this exit the loop would spin forever.
    if (n == 0) throw Error(escaped(name) + ": the file shrank while it was read");
    into = into.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

std::vector<uint8_t> ExecutableFile::read(uint64_t offset, uint64_t length,
                                          std::string_view name) const {
  // The whole buffer is allocated up front, so LENGTH has to be bounded before the call.
  std::vector<uint8_t> bytes(length);
  read(offset, bytes, name);
  return bytes;
}

namespace {

// Whether the note segment of SIZE bytes at OFFSET holds a GNU ABI tag: the
// mark of a program linked for GNU/Linux.
bool has_gnu_abi_tag(const ExecutableFile &file, uint64_t offset, uint64_t size,
                     std::string_view name) {
  // A note segment that runs past the file counts as having no tag; it is not a reason to reject
  // the program.
  if (!holds(file.size(), offset, size)) return false;
  const std::vector<uint8_t> notes =
      file.read(offset, std::min<uint64_t>(size, kMaxNoteBytes), name);
  const Bytes n(notes);
  // Rounds up to a multiple of four, as name and descriptor are padded: 5 becomes 8, 4 stays 4.
  auto padded = [](uint64_t bytes) { return (bytes + 3) & ~uint64_t{3}; };
  // Each round advances by at least the 12 header bytes, so the loop ends whatever the sizes say.
  // They are 32-bit values summed in 64 bits, so a huge one moves past the end rather than
  // wrapping back.
  for (uint64_t at = 0; at + kNoteHeaderSize <= n.size();) {
    const uint64_t name_size = n.u32(at), desc_size = n.u32(at + 4);
    const uint32_t type = n.u32(at + 8);
    const uint64_t owner = at + kNoteHeaderSize;
    // The header may be the last 12 bytes read, hence the bound before the four owner bytes are
    // looked at.
    if (name_size == 4 && type == kNoteGnuAbiTag && owner + 4 <= n.size() && n.u8(owner) == 'G' &&
        n.u8(owner + 1) == 'N' && n.u8(owner + 2) == 'U' && n.u8(owner + 3) == 0) {
      return true;
    }
    at = owner + padded(name_size) + padded(desc_size);
  }
  return false;
}

}  // namespace

Image parse_executable(const ExecutableFile &file, std::string_view name) {
  // Builds the error and returns it; the throw stays visible at each check.
  auto reject = [&](const std::string &reason) { return Error(escaped(name) + ": " + reason); };
  // A program built for another system, or no program yet: what it is, and
  // how a Vardek program is built.
  auto not_vardek = [&](const std::string &what) {
    return reject(what + "; " + std::string(kBuildHint));
  };
  // Reading less than a full header is allowed here, so that a short text file is reported as "not
  // an ELF file" and not as truncated.
  const std::vector<uint8_t> header =
      file.read(0, std::min<uint64_t>(file.size(), kHeaderSize), name);
  const Bytes f(header);
  if (f.size() < 4 || f.u8(0) != 0x7f || f.u8(1) != 'E' || f.u8(2) != 'L' || f.u8(3) != 'F') {
    throw reject("not an ELF file (bad magic)");
  }
  // The length checks grow with what is read next: 4 bytes for the magic, 6 for class and
  // encoding, 52 for the rest. Class and encoding come before any wider field, since those offsets
  // and the byte order hold only for little-endian ELF32.
  if (f.size() < 6) throw reject("truncated ELF header");
  if (f.u8(4) == kClass64) throw reject("ELF64 file; only ELF32 executables run");
  if (f.u8(4) != kClass32) throw reject("unknown ELF class " + std::to_string(f.u8(4)));
  if (f.u8(5) == kDataBig) throw reject("big-endian file; only little-endian executables run");
  if (f.u8(5) != kDataLittle) throw reject("unknown ELF data encoding " + std::to_string(f.u8(5)));
  if (f.size() < kHeaderSize) throw reject("truncated ELF header");
  if (f.u16(18) != kMachine386) {
    throw reject("wrong machine " + std::to_string(f.u16(18)) + "; only i386 executables run");
  }
  if (f.u16(16) == kTypeRelocatable) {
    throw not_vardek("an object file (ELF type 1), not an executable: link it into a program");
  }
  if (f.u16(16) == kTypeShared) {
    throw not_vardek(
        "a position-independent executable or shared library (ELF type 3), not an executable "
        "at fixed addresses");
  }
  if (f.u16(16) != kTypeExec) {
    throw reject("not an executable (ELF type " + std::to_string(f.u16(16)) + ")");
  }

  Image image;
  image.entry = f.u32(24);
  const uint32_t phoff = f.u32(28);
  const uint16_t phentsize = f.u16(42), phnum = f.u16(44);
  // With no program headers the entry size is not looked at; such a file fails further down for
  // having no loadable segment.
  if (phnum != 0 && phentsize != kProgramHeaderSize) {
    throw reject("bad program header size " + std::to_string(phentsize));
  }
  if (!holds(file.size(), phoff, uint64_t{phnum} * kProgramHeaderSize)) {
    throw reject("truncated program headers");
  }
  const std::vector<uint8_t> table = file.read(phoff, uint64_t{phnum} * kProgramHeaderSize, name);
  const Bytes headers(table);

  // Runs parallel to image.segments, which skips other headers: for a note followed by two
  // loadable segments it holds 1 and 2. Error messages need it to name a segment by its place in
  // the file.
  std::vector<uint32_t> indices;  // program header index of each loadable segment
  size_t loadable = 0;
  for (uint32_t i = 0; i < phnum; ++i) {
    const uint64_t ph = uint64_t{i} * kProgramHeaderSize;
    const uint32_t type = headers.u32(ph);
    const std::string which = "segment " + std::to_string(i);
    if (type == kPtInterp)
      throw not_vardek("has an interpreter (PT_INTERP); only static executables run");
    if (type == kPtDynamic)
      throw not_vardek("has a dynamic section (PT_DYNAMIC); only static executables run");
    if (type == kPtNote && has_gnu_abi_tag(file, headers.u32(ph + 4), headers.u32(ph + 16), name))
      throw not_vardek("a GNU/Linux program (it carries the GNU ABI note)");
    if (type == kPtTls)
      throw not_vardek("has thread-local storage (PT_TLS), which Vardek programs do not have");
    if (type != kPtLoad) continue;
    Segment s{.address = headers.u32(ph + 8),
              .memory_size = headers.u32(ph + 20),
              .offset = headers.u32(ph + 4),
              .file_size = headers.u32(ph + 16),
              .perms = protection(headers.u32(ph + 24))};
    const uint32_t align = headers.u32(ph + 28);
    // Empty segments are dropped before the count and the checks, which is what lets Segment
    // promise a memory size above zero.
    if (s.memory_size == 0) continue;
    if (++loadable > kMaxLoadSegments) {
      throw reject("more than " + std::to_string(kMaxLoadSegments) + " loadable segments");
    }
    if (s.file_size > s.memory_size) {
      throw reject(which + ": file size " + hex(s.file_size) + " exceeds memory size " +
                   hex(s.memory_size));
    }
    if (!holds(file.size(), s.offset, s.file_size)) {
      throw reject(which + ": truncated (" + hex(s.file_size) + " bytes at offset " +
                   hex(s.offset) + ", file is " + hex(file.size()) + " bytes)");
    }
    // Computed in 64 bits: 0xfffff000 plus 0x2000 gives 0x100001000 and fails the range test,
    // where a 32-bit sum would wrap to 0x1000 and pass as an end.
    const uint64_t end = uint64_t{s.address} + s.memory_size;
    if (s.address < kUserLow || end > kUserHigh) {
      throw reject(which + " at " + hex(s.address) + "-" + hex(end) +
                   " is outside the user range " + hex(kUserLow) + "-" + hex(kUserHigh));
    }
    // END is exclusive, so a segment may finish exactly where the guard gap begins.
    if (end > kStackGuardLow) {
      throw reject(which + " at " + hex(s.address) + "-" + hex(end) +
                   " overlaps the user stack or its guard gap at " + hex(kStackGuardLow) + "-" +
                   hex(kStackTop));
    }
    // Alignments 0 and 1 both mean none. A power of two shares no bit with its predecessor: 0x1000
    // & 0xfff is 0, but 0x1800 & 0x17ff is 0x1000.
    if (align > 1 && (align & (align - 1)) != 0) {
      throw reject(which + ": alignment " + hex(align) + " is not a power of two");
    }
    // The difference may wrap when the offset is the larger, yet the remainder stays right because
    // 2^32 is a multiple of every 32-bit power of two; the check above must therefore come first.
    if (align > 1 && (s.address - s.offset) % align != 0) {
      throw reject(which + ": address " + hex(s.address) + " and offset " + hex(s.offset) +
                   " disagree modulo the alignment " + hex(align));
    }
    if ((s.perms & UC_PROT_WRITE) && (s.perms & UC_PROT_EXEC)) {
      // Code the guest rewrites would keep running its stale translation.
      throw reject(which + " is both writable and executable");
    }
    image.segments.push_back(s);
    indices.push_back(i);
  }
  if (image.segments.empty()) throw reject("no loadable segment");
  // Permissions are per page, so segments may not even share a page. Sorted
  // by first page, each segment need only be checked against the one that
  // reaches furthest among those before it.
  std::vector<size_t> order(image.segments.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  auto first_page = [&](size_t k) { return page_floor(image.segments[k].address); };
  auto end_page = [&](size_t k) {
    const Segment &s = image.segments[k];
    return page_ceil(uint64_t{s.address} + s.memory_size);
  };
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return first_page(a) < first_page(b); });
  size_t furthest = order[0];
  for (size_t k = 1; k < order.size(); ++k) {
    const size_t here = order[k];
    // The end page is exclusive too: a segment starting on the very page where another's range
    // ends is a neighbour, not an overlap.
    if (first_page(here) < end_page(furthest)) {
      // Sorting by address may have reversed the file order; min and max put the lower header
      // index first in the message.
      throw reject("segments " + std::to_string(indices[std::min(here, furthest)]) + " and " +
                   std::to_string(indices[std::max(here, furthest)]) + " overlap");
    }
    if (end_page(here) > end_page(furthest)) furthest = here;
  }

  const Segment *entry_segment = nullptr;
  for (const Segment &s : image.segments) {
    // The first comparison keeps the subtraction from wrapping, and the subtraction avoids adding
    // address and size in 32 bits. Segments share no page by now, so at most one can match.
    if ((s.perms & UC_PROT_EXEC) && image.entry >= s.address &&
        image.entry - s.address < s.memory_size) {
      entry_segment = &s;
    }
  }
  if (entry_segment == nullptr)
    throw reject("entry point " + hex(image.entry) + " is not in an executable segment");
  // A separate debug file keeps the program headers but none of the code:
  // it would run zeros at the entry and fault there.
  if (image.entry - entry_segment->address >= entry_segment->file_size) {
    throw reject("entry point " + hex(image.entry) +
                 " lies in no file bytes (the code is not in the file: a separate debug file?)");
  }

  // Left until the program has been accepted, since symbols have no say in whether it loads.
  image.symbols = read_symbols(file, f, name);
  return image;
}

}  // namespace vardek
