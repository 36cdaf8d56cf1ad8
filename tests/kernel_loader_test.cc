// SPDX-License-Identifier: GPL-2.0-or-later
// The loader: every rejection with its message (from patched copies of a good
// program), the mapped image, and the initial stack.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "engine/error.h"
#include "kernel/elf.h"
#include "kernel_test_support.h"

namespace vardek::testing {
namespace {

using harness::Guest;

// Patches one good executable in memory and checks what the loader makes of it. The fixture reads
// the program's bytes, and a test changes a copy through a small view of the header fields. The
// copy goes to a scratch file, and constructing a guest from that file either succeeds or throws
// the error whose full text is compared. The mapping and stack tests use the unpatched program and
// read its memory back by symbol, while the symbol test parses bytes directly, with no guest.
// Expected addresses and sizes that depend on how the program was linked are taken from its own
// headers.
constexpr uint32_t kPtLoad = 1, kPtDynamic = 2, kPtInterp = 3, kPtNote = 4, kPtTls = 7;
constexpr uint32_t kGnuStack = 0x6474e551;

// Eight digits is a minimum, not a limit: 0x1000 gives 0x00001000, while an end address above 32
// bits keeps its ninth digit.
std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(v));
  return text;
}

// A writable view of an ELF32 file's fields.
struct Elf {
  // The accessors below index this without a bounds check, so a patch that shortens the file must
  // not use them past the new end.
  std::vector<uint8_t> bytes;

  // Assembles the value byte by byte, so neither the alignment of `at` nor the host's byte order
  // matters.
  uint32_t u32(size_t at) const {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  }
  void set32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
  }
  void set16(size_t at, uint16_t v) {
    bytes[at] = uint8_t(v);
    bytes[at + 1] = uint8_t(v >> 8);
  }
  // Reads the table's offset from the file header on each call, so moving the table by patching
  // offset 28 also moves every later lookup. Entries are 32 bytes.
  size_t phdr(uint32_t index) const { return u32(28) + 32 * index; }
  uint32_t phnum() const { return uint32_t(bytes[44]) | uint32_t(bytes[45]) << 8; }
  // Index of the Nth program header of TYPE.
  uint32_t find(uint32_t type, int nth = 0) const {
    for (uint32_t i = 0; i < phnum(); ++i) {
      // `nth` drops only when the type matches, because && stops at a mismatch. With nth = 1 the
      // first match compares 1 with 0 and moves on, and the second compares 0 with 0 and returns.
      if (u32(phdr(i)) == type && nth-- == 0) return i;
    }
    // This failure is not fatal: the test is marked failed but continues with header 0.
    ADD_FAILURE() << "no program header of type " << type;
    return 0;
  }
  // Field offsets inside a program header.
  static constexpr size_t kType = 0, kOffset = 4, kVaddr = 8, kFilesz = 16, kMemsz = 20,
                          kFlags = 24, kAlign = 28;
  uint32_t field(uint32_t index, size_t f) const { return u32(phdr(index) + f); }
  void set_field(uint32_t index, size_t f, uint32_t v) { set32(phdr(index) + f, v); }
};

class KernelLoader : public ::testing::Test {
 protected:
  void SetUp() override { good_.bytes = file_bytes(program("kernel_probe")); }

  // The message of loading BYTES, or "" when it loads.
  std::string load(const std::vector<uint8_t> &bytes) {
    // Each call overwrites the same file, so the path that starts every message is known in
    // advance.
    const std::filesystem::path path = dir_.path() / "patched";
    write_file(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    try {
      // The guest is constructed but never run, so a message returned from here comes from loading
      // alone.
      Guest g(path, {.root = dir_.path()});
      return "";
    } catch (const Error &e) {
      return e.what();
    }
  }

  ScratchDir dir_;
  Elf good_;
};

TEST_F(KernelLoader, RejectsEveryMalformedExecutableWithItsReason) {
  const uint32_t text = good_.find(kPtLoad, 0), data = good_.find(kPtLoad, 1);
  // The stack header serves as a spare: cases retype it as a note, TLS, interpreter or dynamic
  // header, which leaves the text and data segments intact.
  const uint32_t stack = good_.find(kGnuStack);
  const uint32_t data_vaddr = good_.field(data, Elf::kVaddr);
  // Besides appearing in messages, this lets the overlap case pick an address with the same low 12
  // bits as the offset, so the segment does not also break the alignment rule.
  const uint32_t data_offset = good_.field(data, Elf::kOffset);
  const uint32_t data_memsz = good_.field(data, Elf::kMemsz);
  const uint32_t text_filesz = good_.field(text, Elf::kFilesz);
  const std::string d = "segment " + std::to_string(data);
  // Ends only the messages for files that look built for another system or are not yet linked;
  // plain corruption gets no hint.
  const std::string hint = "; a Vardek program is built with vardek-cc or vardek_program()";

  struct Case {
    std::string reason;
    std::function<void(Elf &)> patch;
  };
  // Each patch aims at a single fault, since the whole message must match. For the truncated
  // headers, a table 40 bytes before the end of the file has room for one 32-byte entry but not
  // two, and one at 0xfffffff0 would pass the 32-bit limit within its first entry.
  const std::vector<Case> cases = {
      {"not an ELF file (bad magic)", [](Elf &e) { e.bytes[1] = 'e'; }},
      {"not an ELF file (bad magic)", [](Elf &e) { e.bytes.clear(); }},
      {"not an ELF file (bad magic)", [](Elf &e) { e.bytes.resize(3); }},
      {"ELF64 file; only ELF32 executables run", [](Elf &e) { e.bytes[4] = 2; }},
      {"unknown ELF class 0", [](Elf &e) { e.bytes[4] = 0; }},
      {"big-endian file; only little-endian executables run", [](Elf &e) { e.bytes[5] = 2; }},
      {"truncated ELF header", [](Elf &e) { e.bytes.resize(51); }},
      {"wrong machine 62; only i386 executables run", [](Elf &e) { e.set16(18, 62); }},
      // What a program built for another system, or not yet linked, is, and
      // how a Vardek program is built.
      {"a position-independent executable or shared library (ELF type 3), not an executable at "
       "fixed addresses" +
           hint,
       [](Elf &e) { e.set16(16, 3); }},
      {"an object file (ELF type 1), not an executable: link it into a program" + hint,
       [](Elf &e) { e.set16(16, 1); }},
      {"not an executable (ELF type 4)", [](Elf &e) { e.set16(16, 4); }},
      {"a GNU/Linux program (it carries the GNU ABI note)" + hint,
       [&](Elf &e) {
         // namesz 4, descsz 16, type 1, "GNU", the oldest kernel it runs on.
         const std::vector<uint8_t> note = {4, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 'G', 'N', 'U', 0,
                                            0, 0, 0, 0, 3,  0, 0, 0, 2, 0, 0, 0, 0,   0,   0,   0};
         e.set_field(stack, Elf::kType, kPtNote);
         // The offset is the file's size before the append, which is where the note will start, so
         // this has to precede the insert.
         e.set_field(stack, Elf::kOffset, static_cast<uint32_t>(e.bytes.size()));
         e.set_field(stack, Elf::kFilesz, static_cast<uint32_t>(note.size()));
         e.bytes.insert(e.bytes.end(), note.begin(), note.end());
       }},
      {"has thread-local storage (PT_TLS), which Vardek programs do not have" + hint,
       [&](Elf &e) { e.set_field(stack, Elf::kType, kPtTls); }},
      {"bad program header size 56", [](Elf &e) { e.set16(42, 56); }},
      {"truncated program headers",
       [](Elf &e) { e.set32(28, static_cast<uint32_t>(e.bytes.size()) - 40); }},
      {"truncated program headers", [](Elf &e) { e.set32(28, 0xfffffff0); }},
      {"has an interpreter (PT_INTERP); only static executables run" + hint,
       [&](Elf &e) { e.set_field(stack, Elf::kType, kPtInterp); }},
      {"has a dynamic section (PT_DYNAMIC); only static executables run" + hint,
       [&](Elf &e) { e.set_field(stack, Elf::kType, kPtDynamic); }},
      {"segment " + std::to_string(text) + ": truncated (" + hex(text_filesz) +
           " bytes at offset 0x00000000, file is 0x00000100 bytes)",
       [](Elf &e) { e.bytes.resize(0x100); }},
      {d + ": truncated (" + hex(0x10000) + " bytes at offset " + hex(data_offset) + ", file is " +
           hex(good_.bytes.size()) + " bytes)",
       [&](Elf &e) {
         e.set_field(data, Elf::kFilesz, 0x10000);
         // The memory size grows along with the file size; otherwise the file size could exceed
         // it, which is a different rejection.
         e.set_field(data, Elf::kMemsz, 0x10000);
       }},
      {d + ": file size " + hex(data_memsz + 1) + " exceeds memory size " + hex(data_memsz),
       [&](Elf &e) { e.set_field(data, Elf::kFilesz, data_memsz + 1); }},
      {"segment " + std::to_string(text) + " at 0x00000000-" + hex(text_filesz) +
           " is outside the user range 0x00001000-0xc0000000",
       [&](Elf &e) {
         e.set_field(text, Elf::kVaddr, 0);
         // With the address at 0 and the memory size equal to the file size, the reported range
         // ends exactly at text_filesz.
         e.set_field(text, Elf::kMemsz, text_filesz);
       }},
      {d + " at 0xbffff000-0xc0001000 is outside the user range 0x00001000-0xc0000000",
       [&](Elf &e) {
         e.set_field(data, Elf::kVaddr, 0xbffff000);
         // Offset 0 agrees with the page-aligned address, and a file size of 0 needs no bytes from
         // the file, so only the range is wrong: 0xbffff000 + 0x2000 = 0xc0001000.
         e.set_field(data, Elf::kOffset, 0);
         e.set_field(data, Elf::kFilesz, 0);
         e.set_field(data, Elf::kMemsz, 0x2000);
       }},
      {d + " at 0xfffff000-0x100001000 is outside the user range 0x00001000-0xc0000000",
       [&](Elf &e) {
         e.set_field(data, Elf::kVaddr, 0xfffff000);
         e.set_field(data, Elf::kOffset, 0);
         e.set_field(data, Elf::kFilesz, 0);
         // The end is 0x100001000, which 32-bit arithmetic would wrap to 0x1000; the expected
         // message shows the sum must be kept wider.
         e.set_field(data, Elf::kMemsz, 0x2000);
       }},
      {d + " at 0xbfe00000-0xbff00001 overlaps the user stack or its guard gap at "
           "0xbfef0000-0xc0000000",
       [&](Elf &e) {
         e.set_field(data, Elf::kVaddr, 0xbfe00000);
         e.set_field(data, Elf::kOffset, 0);
         e.set_field(data, Elf::kFilesz, 0);
         // 0xbfe00000 + 0x100001 = 0xbff00001, so the segment covers the whole guard gap and one
         // byte of the stack, yet stays inside the user range.
         e.set_field(data, Elf::kMemsz, 0x100001);
       }},
      {d + ": alignment 0x00001800 is not a power of two",
       [&](Elf &e) { e.set_field(data, Elf::kAlign, 0x1800); }},
      {d + ": address " + hex(data_vaddr + 4) + " and offset " + hex(data_offset) +
           " disagree modulo the alignment 0x00001000",
       [&](Elf &e) { e.set_field(data, Elf::kVaddr, data_vaddr + 4); }},
      {d + " is both writable and executable", [&](Elf &e) { e.set_field(data, Elf::kFlags, 7); }},
      {"segments " + std::to_string(text) + " and " + std::to_string(data) + " overlap",
       [&](Elf &e) { e.set_field(data, Elf::kVaddr, 0x08048000 + (data_offset & 0xfff)); }},
      {"no loadable segment",
       [&](Elf &e) {
         // Both segments must be retyped, as either one left alone would still be loadable.
         e.set_field(text, Elf::kType, kPtNote);
         e.set_field(data, Elf::kType, kPtNote);
       }},
      {"no loadable segment", [](Elf &e) { e.set16(44, 0); }},
      {"entry point " + hex(data_vaddr) + " is not in an executable segment",
       [&](Elf &e) { e.set32(24, data_vaddr); }},
      {"entry point 0x00000000 is not in an executable segment", [](Elf &e) { e.set32(24, 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // A fresh copy for each case keeps patches from adding up.
    Elf e = good_;
    c.patch(e);
    EXPECT_EQ(load(e.bytes), (dir_.path() / "patched").string() + ": " + c.reason);
  }
}

TEST_F(KernelLoader, MapsEachSegmentWithItsPermissionsAndNothingElse) {
  // An empty loadable segment is skipped, not mapped.
  Elf e = good_;
  e.set_field(e.find(kGnuStack), Elf::kType, kPtLoad);
  // Index 2 is the header just retyped, provided it follows text and data in the table. The new
  // address lies in the user range, clear of the other segments and the stack.
  e.set_field(e.find(kPtLoad, 2), Elf::kVaddr, 0x10000000);
  ASSERT_EQ(load(e.bytes), "");

  Guest g(program("kernel_probe"));
  const auto map = g.memory_map();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].start, 0x08048000u);
  EXPECT_TRUE(map[0].read && !map[0].write && map[0].execute);
  // Mappings start on a page boundary, so the segment's address is rounded down to a multiple of
  // 0x1000 before comparing.
  EXPECT_EQ(map[1].start, good_.field(good_.find(kPtLoad, 1), Elf::kVaddr) & ~0xfffu);
  EXPECT_TRUE(map[1].read && map[1].write && !map[1].execute);
  EXPECT_EQ(map[2].start, 0xbff00000u);
  // 0xbff00000 + 0x100000 = 0xc0000000, so the stack ends exactly at the top of the user range.
  EXPECT_EQ(map[2].size, 0x100000u);
  EXPECT_TRUE(map[2].read && map[2].write && !map[2].execute);

  // File bytes loaded, the rest of the writable segment zero-filled.
  EXPECT_EQ(g.read_word(g.symbol("initialised")), 0x12345678u);
  EXPECT_EQ(g.read(g.symbol("zeros"), 8192), std::vector<uint8_t>(8192, 0));
}

TEST_F(KernelLoader, EntersStartWithArgcArgvAndTheStrings) {
  Guest g(program("kernel_probe"));
  const harness::Outcome o = g.run({"alpha", "", "gamma delta"});
  ASSERT_EQ(o.end, harness::End::Exited);
  // Three arguments are passed; the program's path, as argv[0], makes the fourth.
  EXPECT_EQ(o.exit_status, 4);  // the probe exits with argc
  EXPECT_EQ(g.console(), "hello\n");

  const uint32_t esp = g.read_word(g.symbol("entry_esp"));
  // The stack is laid out as if _start had been called: the arguments begin on a 16-byte boundary,
  // one word above ESP, where a return address would be.
  EXPECT_EQ((esp + 4) % 16, 0u);
  EXPECT_EQ(g.read_word(esp), 0u);  // the return-address word
  EXPECT_EQ(g.read_word(esp + 4), 4u);
  const uint32_t argv = g.read_word(esp + 8);
  EXPECT_GT(argv, esp + 8);
  const std::vector<std::string> expected = {program("kernel_probe").string(), "alpha", "",
                                             "gamma delta"};
  uint32_t previous = argv;
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint32_t s = g.read_word(argv + 4 * static_cast<uint32_t>(i));
    // The comparison is strict, so even the empty argument needs an address of its own, which its
    // terminating zero byte provides.
    EXPECT_GT(s, previous);  // strings above the array, in order
    EXPECT_LT(s, 0xc0000000u);
    EXPECT_EQ(g.read_string(s), expected[i]);
    previous = s;
  }
  // argv[argc] is a null pointer, so a program can walk the array without argc.
  EXPECT_EQ(g.read_word(argv + 4 * static_cast<uint32_t>(expected.size())), 0u);
}

TEST_F(KernelLoader, ParsesTheSymbolTable) {
  const Image image = parse_executable(good_.bytes, "probe");
  EXPECT_EQ(image.entry, image.symbols.at("_start"));
  EXPECT_TRUE(image.symbols.count("trap3"));
  EXPECT_TRUE(image.symbols.count("zeros"));
  // A program whose section headers are gone still loads, without symbols.
  Elf e = good_;
  // Offset 32 holds the file position of the section header table, and zero means there is none.
  e.set32(32, 0);
  EXPECT_TRUE(parse_executable(e.bytes, "stripped").symbols.empty());
}

}  // namespace
}  // namespace vardek::testing
