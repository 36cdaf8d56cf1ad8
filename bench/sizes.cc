// SPDX-License-Identifier: GPL-2.0-or-later
// File size and loadable segments of the three deliverables, read from their
// ELF program headers.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench.h"
#include "bench/table.h"
#include "engine/error.h"

namespace vardek::bench {
namespace {

// Each deliverable, runtime included, stays within the size it had with the
// constructor support and before the runtime was tuned for instruction counts.
struct SizeGoal {
  const char *name;
  uint64_t bytes;
};
constexpr SizeGoal kSizeGoals[] = {{"mintfel", 11612}, {"dropfel", 11612}, {"joinfel", 11604}};

// The fields of a program header that the table shows. Memory size exceeds file size where a
// segment has zero-filled data that the file does not store.
struct Segment {
  uint32_t address, file_bytes, memory_bytes, flags;
};

// Reads the whole file in binary mode, so the vector's size is the file size. An empty file gives
// an empty vector, which loadable_segments then rejects.
std::vector<char> read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<Segment> loadable_segments(const std::filesystem::path &path,
                                       const std::vector<char> &image) {
  Elf32_Ehdr header;
  if (image.size() < sizeof header) throw Error(path.string() + " is not an ELF32 file");
  std::memcpy(&header, image.data(), sizeof header);
  // The 64-bit factor keeps the end of the header table from wrapping at 32 bits. Three headers at
  // offset 52 end at 52 + 3 * 32 = 148, which must lie within the image; the copies in the loop
  // below rely on this.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32 ||
      header.e_phentsize != sizeof(Elf32_Phdr) ||
      header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf32_Phdr) > image.size())
    throw Error(path.string() + " is not an ELF32 file");
  std::vector<Segment> segments;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf32_Phdr program_header;
    std::memcpy(&program_header, image.data() + header.e_phoff + i * sizeof program_header,
                sizeof program_header);
    if (program_header.p_type == PT_LOAD)
      segments.push_back({program_header.p_vaddr, program_header.p_filesz, program_header.p_memsz,
                          program_header.p_flags});
  }
  return segments;
}

// Joins the letters of the set flags, so PF_R | PF_X gives "R+X" and no flags give an empty
// string.
std::string permissions(uint32_t flags) {
  std::string out;
  for (auto [flag, letter] : {std::pair{PF_R, "R"}, {PF_W, "W"}, {PF_X, "X"}})
    if (flags & flag) out += (out.empty() ? "" : "+") + std::string(letter);
  return out;
}

std::string hex(uint32_t value) {
  // The width of 10 includes the "0x", so 0x804a000 prints as 0x0804a000 and addresses line up.
  char text[16];
  std::snprintf(text, sizeof text, "%#010x", value);
  return text;
}

}  // namespace

void executable_sizes(const Settings &settings, std::ostream &out) {
  Table table("Executable size: bytes", {"deliverable", "in the file", "in memory", "goal", "met"});
  for (const auto &[name, goal] : kSizeGoals) {
    std::filesystem::path path = settings.bin / name;
    std::vector<char> image = read_file(path);
    // The goal applies to the whole file, and a size equal to it still passes.
    Verdict verdict = at_most(static_cast<double>(image.size()), static_cast<double>(goal));
    table.add({std::string(name) + " (whole file)", grouped(image.size()), "", verdict.goal,
               verdict.met});
    uint64_t loaded = 0;
    for (const Segment &segment : loadable_segments(path, image)) {
      // These rows give three cells; Table::add leaves the goal and met columns blank.
      table.add({"  " + permissions(segment.flags) + " segment at " + hex(segment.address),
                 grouped(segment.file_bytes), grouped(segment.memory_bytes)});
      loaded += segment.file_bytes;
    }
    // The remainder is right only while the loadable segments occupy separate parts of the file.
    // For example, an 11,000-byte file with segments of 9,000 and 500 bytes has 1,500 not loaded.
    table.add({"  not loaded (symbols, section headers)", grouped(image.size() - loaded)});
  }
  table.note(
      "The R+X segment starts with the ELF and program headers. Debug information is in "
      "bin/NAME.debug and not counted. Static printf-hello peers: dietlibc 12,812, musl 25,544, "
      "glibc 665,588.");
  table.print(out);
}

}  // namespace vardek::bench
