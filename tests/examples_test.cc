// SPDX-License-Identifier: GPL-2.0-or-later
// The three deliverables run from _start in a scratch root, and what the
// runtime they carry is made of: its symbols, read from the ELF files.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "lib/syscall-nr.h"
#include "runtime_support.h"

namespace vardek::runtime_test {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class ScratchRoot {
 public:
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
  // and path_ is set only once the directory exists.
  ScratchRoot() {
    std::string pattern = (fs::temp_directory_path() / "vardek-examples-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchRoot() { fs::remove_all(path_); }
  // Copying is disabled because each copy's destructor would delete the same directory, possibly
  // while another copy still used it.
  ScratchRoot(const ScratchRoot &) = delete;
  ScratchRoot &operator=(const ScratchRoot &) = delete;
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

struct ProgramRun {
  Outcome outcome;
  std::vector<harness::TrapRecord> traps;
  std::string name;  // the string the first trap's first argument points to
};

// Runs one program from VARDEK_BIN_DIR with root as its file system root and returns how it ended
// and the traps it made. The guest is local, so whatever a test needs from its memory has to be
// copied out here. Files it creates or removes stay in root for the next run.
ProgramRun run_program(const char *program, const fs::path &root,
                       const harness::TrapScript &wait_answer = {}) {
  harness::Options options;
  options.root = root;
  Guest guest(std::string(VARDEK_BIN_DIR) + "/" + program, options);
  // With no script given, wait gets the kernel's own answer.
  if (wait_answer) guest.script(SYS_WAIT, wait_answer);
  // Braced initializers are evaluated left to right, so the guest has run before its traps are
  // collected. In a parenthesized call that order would not be guaranteed.
  ProgramRun result{guest.run(), guest.traps(), {}};
  // The argument of wait is a number, not an address, so it must not be read as a string. A run
  // without traps leaves name empty.
  if (!result.traps.empty() && result.traps[0].number != SYS_WAIT)
    result.name = guest.read_string(result.traps[0].args[0], 64);
  EXPECT_TRUE(guest.console().empty()) << guest.console();
  return result;
}

// One call, then exit(0): exactly two traps.
void expect_two_traps(const ProgramRun &run, uint32_t number, uint32_t second_arg = 0) {
  EXPECT_EQ(run.outcome.end, End::Exited);
  EXPECT_EQ(run.outcome.exit_status, 0);
  // The checks below index both traps, so a wrong count has to end this helper. ASSERT_EQ returns
  // from the helper only; the calling test carries on.
  ASSERT_EQ(run.traps.size(), 2u);
  EXPECT_EQ(run.traps[0].number, number);
  // Only create has its second argument compared; for other calls second_arg is ignored.
  if (number == SYS_CREATE) {
    EXPECT_EQ(run.traps[0].args[1], second_arg);
  }
  EXPECT_EQ(run.traps[1].number, uint32_t{SYS_EXIT});
  EXPECT_EQ(run.traps[1].args[0], 0u);
}

// The four runs share one root and depend on their order: create, create again, remove, remove
// again.
TEST(Examples, MintfelCreatesTheFileAndDropfelRemovesIt) {
  ScratchRoot root;
  const fs::path file = root.path() / "myfile.txt";

  ProgramRun created = run_program("mintfel", root.path());
  expect_two_traps(created, SYS_CREATE, 1024);
  EXPECT_EQ(created.name, "myfile.txt");
  // This has to hold before the size is read, since file_size throws for a missing file.
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 1024u);

  // Already there: the kernel refuses, the status is still 0.
  expect_two_traps(run_program("mintfel", root.path()), SYS_CREATE, 1024);
  EXPECT_EQ(fs::file_size(file), 1024u);

  ProgramRun removed = run_program("dropfel", root.path());
  expect_two_traps(removed, SYS_REMOVE);
  EXPECT_EQ(removed.name, "myfile.txt");
  EXPECT_FALSE(fs::exists(file));

  // Gone already: still 0.
  expect_two_traps(run_program("dropfel", root.path()), SYS_REMOVE);
}

TEST(Examples, JoinfelExitsZeroWhateverWaitAnswers) {
  ScratchRoot root;
  // If the answer leaked into the exit status, a value such as 42 or -1 would show up in place of
  // 0.
  for (int32_t answer : {0, -1, 1, 42, INT32_MIN}) {
    SCOPED_TRACE(answer);
    ProgramRun joined = run_program("joinfel", root.path(),
                                    [answer](const harness::TrapRecord &) { return answer; });
    expect_two_traps(joined, SYS_WAIT);
    EXPECT_EQ(joined.traps[0].args[0], 1u);
  }
  SCOPED_TRACE("the kernel's own answer");
  expect_two_traps(run_program("joinfel", root.path()), SYS_WAIT);
}

// ---------------------------------------------------------------------------
// Symbols, read straight from the ELF32 files.

struct Symbol {
  std::string name;
  bool defined = false;
  bool global = false;  // global or weak binding
  bool function = false;
};

// Returns the named entries of each SHT_SYMTAB section, local ones included, and throws if a read
// would pass the end of the file or the file is not ELF32.
std::vector<Symbol> read_symbols(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  auto at = [&](uint32_t offset, uint32_t size) {
    // Subtracting after the first test avoids a sum that could wrap. In a 100-byte file, offset 96
    // with size 8 fails because 8 exceeds the 4 bytes left.
    if (offset > file.size() || size > file.size() - offset)
      throw std::runtime_error(path.string() + ": truncated");
    return file.data() + offset;
  };
  Elf32_Ehdr header;
  // Copying into a local struct avoids relying on the alignment of the byte buffer.
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32)
    throw std::runtime_error(path.string() + ": not ELF32");

  std::vector<Symbol> symbols;
  for (uint32_t i = 0; i < header.e_shnum; i++) {
    Elf32_Shdr section;
    std::memcpy(&section, at(header.e_shoff + i * header.e_shentsize, sizeof section),
                sizeof section);
    // A file without a full symbol table, such as a stripped one, yields an empty list, not an
    // error.
    if (section.sh_type != SHT_SYMTAB) continue;
    Elf32_Shdr strings;
    // For a symbol table, sh_link is the section index of the string table holding its names.
    std::memcpy(&strings, at(header.e_shoff + section.sh_link * header.e_shentsize, sizeof strings),
                sizeof strings);
    // Only whole entries are read. They are 16 bytes each, so a 40-byte table would give offsets 0
    // and 16 and stop at 32.
    for (uint32_t offset = 0; offset + sizeof(Elf32_Sym) <= section.sh_size;
         offset += sizeof(Elf32_Sym)) {
      Elf32_Sym sym;
      std::memcpy(&sym, at(section.sh_offset + offset, sizeof sym), sizeof sym);
      // Offset zero means no name, which also skips the reserved first entry.
      if (sym.st_name == 0) continue;
      const char *name = at(strings.sh_offset + sym.st_name, 1);
      const int binding = ELF32_ST_BIND(sym.st_info);
      symbols.push_back({name, sym.st_shndx != SHN_UNDEF,
                         binding == STB_GLOBAL || binding == STB_WEAK,
                         ELF32_ST_TYPE(sym.st_info) == STT_FUNC});
    }
  }
  return symbols;
}

// Everything a program can call, and nothing else, is global.
const std::set<std::string> kPublic = {
    // Entry and the system calls.
    "_start", "halt", "exit", "exec", "wait", "create", "remove", "open", "filesize", "read",
    "write", "seek", "tell", "close", "mmap", "munmap", "chdir", "mkdir", "readdir", "isdir",
    "inumber",
    // Memory and strings.
    "memcpy", "memmove", "memcmp", "memchr", "memset", "strlen", "strnlen", "strcmp", "strchr",
    "strrchr", "strspn", "strcspn", "strpbrk", "strstr", "strtok_r", "strlcpy", "strlcat",
    // Division.
    "__divdi3", "__moddi3", "__udivdi3", "__umoddi3", "__udivmoddi4", "__divmoddi4",
    // Diagnostics.
    "debug_panic", "debug_backtrace",
    // Formatting and the console.
    "__vprintf", "__printf", "vsnprintf", "snprintf", "printf", "vprintf", "hprintf", "vhprintf",
    "putchar", "puts", "hex_dump", "print_human_readable_size"};

// Splits the colon-separated list fixed at build time; an empty list gives no objects.
std::vector<fs::path> runtime_objects() {
  std::vector<fs::path> objects;
  std::istringstream list(VARDEK_RUNTIME_OBJECTS);
  for (std::string path; std::getline(list, path, ':');) objects.emplace_back(path);
  return objects;
}

// The runtime needs nothing from outside: every symbol one object leaves
// undefined another defines, except the program's own main.
TEST(RuntimeSymbols, ObjectsReferenceNothingOutsideTheRuntime) {
  // Both sets are filled before they are compared, because an object may use a symbol that a later
  // one defines.
  std::set<std::string> defined, undefined;
  for (const fs::path &object : runtime_objects()) {
    for (const Symbol &symbol : read_symbols(object)) {
      // A local symbol cannot satisfy a reference from another object, so it counts for neither
      // set.
      if (!symbol.global) continue;
      (symbol.defined ? defined : undefined).insert(symbol.name);
    }
  }
  // With no symbols at all, both loops below would pass without checking anything.
  ASSERT_FALSE(defined.empty());
  for (const std::string &name : undefined) {
    if (name != "main") {
      EXPECT_TRUE(defined.contains(name)) << name << " comes from outside";
    }
  }
  for (const std::string &name : defined) {
    EXPECT_TRUE(kPublic.contains(name)) << name << " should be file-local";
  }
}

// Checks one direction only: each kPublic name must be a defined global function in the linked
// program, even if that program never calls it. Further globals, such as main, are allowed.
TEST(RuntimeSymbols, EveryDeliverableCarriesTheWholeRuntime) {
  for (const char *program : {"mintfel", "dropfel", "joinfel"}) {
    SCOPED_TRACE(program);
    std::set<std::string> functions;
    for (const Symbol &symbol : read_symbols(fs::path(VARDEK_BIN_DIR) / program)) {
      if (symbol.defined && symbol.global && symbol.function) functions.insert(symbol.name);
    }
    for (const std::string &name : kPublic)
      EXPECT_TRUE(functions.contains(name)) << name << " is missing";
  }
}

}  // namespace
}  // namespace vardek::runtime_test
