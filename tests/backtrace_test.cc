// SPDX-License-Identifier: GPL-2.0-or-later
// `vardek backtrace` and the symbolizer under it, against the real mintfel
// and the debug file its build splits off.
#include "debugger/backtrace.h"

#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "debugger/symbols.h"
#include "source_lines.h"

namespace {

namespace fs = std::filesystem;
using vardek::symbols::Symbolizer;

const fs::path bin_dir = VARDEK_BIN_DIR;
const fs::path mintfel = bin_dir / "mintfel";

// The zero defaults matter where a test indexes ElfView::functions with operator[]: a name that is
// absent yields address 0 and size 0 instead of an error, so tests that depend on a symbol check
// contains() first or fail in their later comparisons.
struct ElfSymbol {
  uint32_t address = 0, size = 0;
};

// What the tests need of an ELF file, read with libelf directly.
struct ElfView {
  size_t program_headers = 0;
  std::vector<std::string> sections;
  // Keyed by name alone: when two symbols share a name, the later one in the symbol table replaces
  // the earlier.
  std::map<std::string, ElfSymbol> functions;
  std::string debuglink;  // the file name in .gnu_debuglink
};

ElfView read_elf(const fs::path &path) {
  ElfView view;
  // libelf requires this version handshake before elf_begin, which otherwise refuses to work.
  elf_version(EV_CURRENT);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    // ADD_FAILURE records the failure and goes on, which a function returning a value needs: the
    // ASSERT macros return void. The caller gets an empty view.
    ADD_FAILURE() << "cannot open " << path;
    return view;
  }
  Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
  size_t shstrndx = 0;
  elf_getphdrnum(elf, &view.program_headers);
  elf_getshdrstrndx(elf, &shstrndx);
  // Passing null asks for the first section after the reserved section 0, so that empty entry
  // never enters the list.
  for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    gelf_getshdr(scn, &shdr);
    std::string name = elf_strptr(elf, shstrndx, shdr.sh_name);
    view.sections.push_back(name);
    Elf_Data *data = elf_getdata(scn, nullptr);
    // The section holds a NUL-terminated file name, then padding and a checksum; building the
    // string from a char pointer stops at the NUL and keeps the name alone.
    if (name == ".gnu_debuglink") view.debuglink = static_cast<const char *>(data->d_buf);
    if (shdr.sh_type != SHT_SYMTAB) continue;
    // The section's size over the size of one entry is the number of symbols: 160 bytes of 16-byte
    // entries make 10.
    for (size_t i = 0; i < shdr.sh_size / shdr.sh_entsize; ++i) {
      GElf_Sym sym;
      gelf_getsym(data, static_cast<int>(i), &sym);
      // Data, section and file symbols are passed over. For a symbol table, sh_link is the index
      // of the string table that holds its names.
      if (GELF_ST_TYPE(sym.st_info) == STT_FUNC)
        view.functions[elf_strptr(elf, shdr.sh_link, sym.st_name)] = {
            static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size)};
    }
  }
  // Every name was copied into a std::string above, so nothing in the view points into the data
  // freed here.
  elf_end(elf);
  ::close(fd);
  return view;
}

// The # flag of printf adds no prefix to zero, which would come out as a bare "0"; hence the case
// of its own. 255 gives "0xff".
std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", value);
  return value == 0 ? "0x0" : text;
}

// The form in which the command prints a frame's address: padded to eight digits, so 1 gives
// "0x00000001".
std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

using vardek::test::line_of;

struct Outcome {
  int status = 0;
  std::string out, err;
};

// Runs the command inside the test process, with string streams for its input and outputs. The
// words are views into ARGS, which outlives the call. INPUT is what the command finds on its
// standard input when it is given no addresses.
Outcome backtrace(const std::vector<std::string> &args, const std::string &input = "") {
  std::vector<std::string_view> words(args.begin(), args.end());
  std::istringstream in(input);
  std::ostringstream out, err;
  Outcome run;
  run.status = vardek::backtrace_main(words, in, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

std::string source_text(const std::optional<vardek::symbols::SourceLine> &source) {
  return source ? source->file + ":" + std::to_string(source->line) : "??";
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "backtrace-test-XXXXXX").string();
    // mkdtemp overwrites the X's of the pattern in place, so PATTERN holds the real name by the
    // time it is assigned. A throw here leaves the destructor uncalled, and no directory was made.
    path_ = ::mkdtemp(pattern.data()) ? pattern : throw std::runtime_error("mkdtemp");
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

TEST(DebugSplit, ProgramKeepsItsSymbolsAndLinksItsDebugFile) {
  ElfView program = read_elf(mintfel);
  EXPECT_EQ(program.program_headers, 3u);
  // The prefix is ".debug" with its dot first, so .gnu_debuglink, which has to stay in the
  // program, does not match.
  for (const std::string &section : program.sections)
    EXPECT_FALSE(section.starts_with(".debug")) << section << " left in the program";
  EXPECT_EQ(program.debuglink, "mintfel.debug");
  // The split takes out the line tables but must leave the symbol table: functions are named from
  // the program's own symbols even when the debug file is gone.
  EXPECT_TRUE(program.functions.contains("main"));
  EXPECT_TRUE(program.functions.contains("_start"));

  ElfView debug = read_elf(bin_dir / "mintfel.debug");
  EXPECT_NE(std::find(debug.sections.begin(), debug.sections.end(), ".debug_line"),
            debug.sections.end());

  Symbolizer symbolizer(mintfel);
  // The symbolizer is given only the program's path; it has to reach the debug file through the
  // link's bare name, in the program's directory.
  EXPECT_EQ(symbolizer.debug_file(), bin_dir / "mintfel.debug");
  EXPECT_TRUE(symbolizer.has_lines());
  EXPECT_TRUE(symbolizer.warnings().empty());
}

TEST(Symbolizer, NamesTheFunctionAndFileOfEveryAddressInIt) {
  struct Case {
    std::string function, file;
  };
  const Case cases[] = {
      {"main", "../examples/mintfel.cc"},      {"_start", "../lib/user/entry.cc"},
      {"memcpy", "../lib/string.cc"},          {"debug_backtrace", "../lib/debug.cc"},
      {"debug_panic", "../lib/user/debug.cc"},
  };
  ElfView program = read_elf(mintfel);
  Symbolizer symbolizer(mintfel);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.function);
    ASSERT_TRUE(program.functions.contains(c.function));
    ElfSymbol symbol = program.functions[c.function];
    // With size 0 the last address probed below would be the byte before the function.
    ASSERT_GT(symbol.size, 0u);
    // The first, middle and last byte: a function at 0x1000 of size 0x20 is probed at 0x1000,
    // 0x1010 and 0x101f, so an end taken one too short shows.
    for (uint32_t address :
         {symbol.address, symbol.address + symbol.size / 2, symbol.address + symbol.size - 1}) {
      std::optional<vardek::symbols::Frame> frame = symbolizer.lookup(address);
      ASSERT_TRUE(frame) << hex(address);
      EXPECT_EQ(frame->function, c.function);
      EXPECT_EQ(frame->start, symbol.address);
      ASSERT_TRUE(frame->source) << hex(address);
      EXPECT_EQ(frame->source->file, c.file);
    }
  }
}

// addr2line reads the same line tables with its own reader: both must give
// the same file and line for every byte of every function.
TEST(Symbolizer, SourceLinesAgreeWithAddr2line) {
  TempDir dir;
  std::vector<uint32_t> addresses;
  {
    // The stream lives in a block of its own so that it is flushed and closed before addr2line
    // opens the file.
    std::ofstream list(dir.path() / "addresses");
    for (const auto &[name, symbol] : read_elf(mintfel).functions)
      for (uint32_t offset = 0; offset < symbol.size; ++offset) {
        // The vector and the file are filled in step: addr2line answers in the order of its input,
        // so its nth line belongs to the nth address here.
        addresses.push_back(symbol.address + offset);
        list << hex(symbol.address + offset) << '\n';
      }
  }
  ASSERT_GT(addresses.size(), 100u);
  std::string command = std::string(VARDEK_ADDR2LINE) + " -e " +
                        (bin_dir / "mintfel.debug").string() + " < " +
                        (dir.path() / "addresses").string();
  // pclose waits for the child. The pipe is declared after DIR and so destroyed before it:
  // addr2line has ended by the time its input file is removed.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  ASSERT_TRUE(pipe);

  Symbolizer symbolizer(mintfel);
  char buffer[4096];
  for (uint32_t address : addresses) {
    ASSERT_TRUE(std::fgets(buffer, sizeof buffer, pipe.get())) << "addr2line ended early";
    std::string expected = buffer;
    expected = expected.substr(0, expected.find_first_of(" \n"));  // no " (discriminator 2)"
    // Split at the last colon, since only the line number is sure to follow it:
    // "../lib/string.cc:12" gives "../lib/string.cc" and "12".
    size_t colon = expected.rfind(':');
    std::string file = expected.substr(0, colon), line = expected.substr(colon + 1);
    // A line of 0 or "?" counts as no source at all, even when a file is named. Known paths are
    // normalized, so that "../build/../lib/string.cc" compares equal to "../lib/string.cc".
    expected = file == "??" || line == "0" || line == "?"
                   ? "??"
                   : fs::path(file).lexically_normal().generic_string() + ":" + line;
    std::optional<vardek::symbols::Frame> frame = symbolizer.lookup(address);
    ASSERT_TRUE(frame) << hex(address);
    EXPECT_EQ(source_text(frame->source), expected) << "at " << hex(address);
  }
}

// With inlined functions: addr2line -i gives, for each address, the chain of
// functions from the innermost inlined one out to the function that holds it,
// each with its line (the address's, then each call's). The symbolizer must
// give the same chain for every byte of every function of the runtime (at
// -O2, inlined throughout) and of a program that inlines into main.
TEST(Symbolizer, InlinedFramesAgreeWithAddr2line) {
  const fs::path inlined = bin_dir / "debugging_inlined";
  size_t chains = 0;
  for (const fs::path &program : {mintfel, inlined}) {
    SCOPED_TRACE(program.filename().string());
    TempDir dir;
    std::vector<uint32_t> addresses;
    {
      std::ofstream list(dir.path() / "addresses");
      for (const auto &[name, symbol] : read_elf(program).functions)
        for (uint32_t offset = 0; offset < symbol.size; ++offset) {
          addresses.push_back(symbol.address + offset);
          list << hex(symbol.address + offset) << '\n';
        }
    }
    // -a: each address's chain starts with the address, a line of its own.
    std::string command = std::string(VARDEK_ADDR2LINE) + " -a -i -f -C -e " + program.string() +
                          ".debug < " + (dir.path() / "addresses").string();
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    ASSERT_TRUE(pipe);
    std::vector<std::string> lines;
    char buffer[4096];
    // All of the output is read before comparing, because an address has as many lines as its
    // chain is deep, and its end shows only at the next address.
    while (std::fgets(buffer, sizeof buffer, pipe.get())) {
      std::string line = buffer;
      lines.push_back(line.substr(0, line.find('\n')));
    }
    auto place = [](std::string text) {
      text = text.substr(0, text.find(' '));  // no " (discriminator 2)"
      const size_t colon = text.rfind(':');
      const std::string file = text.substr(0, colon), line = text.substr(colon + 1);
      return file == "??" || line == "0" || line == "?"
                 ? std::string("??")
                 : fs::path(file).lexically_normal().generic_string() + ":" + line;
    };
    Symbolizer symbolizer(program);
    size_t at = 0;
    for (uint32_t address : addresses) {
      ASSERT_LT(at, lines.size()) << "addr2line ended early";
      // Consumes the address line and proves that the cursor is still in step; a chain read too
      // short or too long would fail here rather than shift every later comparison.
      ASSERT_EQ(std::stoul(lines[at++], nullptr, 16), address);
      // Function and place pairs up to the next address.
      std::vector<std::pair<std::string, std::string>> expected;
      while (at + 1 < lines.size() && !lines[at].starts_with("0x")) {
        expected.emplace_back(lines[at], place(lines[at + 1]));
        at += 2;
      }
      std::optional<vardek::symbols::Frame> frame = symbolizer.lookup(address);
      ASSERT_TRUE(frame) << hex(address);
      std::vector<std::pair<std::string, std::string>> got;
      std::optional<vardek::symbols::SourceLine> source = frame->source;
      for (const vardek::symbols::Inlined &level : frame->inlined) {
        got.emplace_back(level.function, source_text(source));
        source = level.call;
      }
      got.emplace_back(frame->function, source_text(source));
      // Fatal, because the loop below indexes both lists by the same number.
      ASSERT_EQ(got.size(), expected.size()) << "at " << hex(address);
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].second, expected[i].second) << "at " << hex(address) << ", level " << i;
      }
      // addr2line names every level after the function that holds the
      // address (the inlined ones too, where gdb names each), by its DWARF
      // name: the symbolizer's full name contains it.
      EXPECT_NE(got.back().first.find(expected.back().first), std::string::npos)
          << "at " << hex(address) << ": " << got.back().first << " for " << expected.back().first;
      if (got.size() > 1) ++chains;
    }
  }
  EXPECT_GT(chains, 100u);  // the comparison did meet inlined functions
}

TEST(Backtrace, ReturnAddressOfACallThatEndsAFunction) {
  // _start's call of exit, which never returns, is its last instruction: the
  // return address lies past _start, where the next function may begin.
  ElfSymbol start = read_elf(mintfel).functions["_start"];
  // One past the last byte of _start, which is where a call ending the function would return to.
  uint32_t end = start.address + start.size;
  Symbolizer symbolizer(mintfel);
  std::optional<vardek::symbols::Frame> beyond = symbolizer.lookup(end);
  EXPECT_TRUE(!beyond || beyond->function != "_start");

  Outcome run = backtrace({mintfel.string(), hex(end)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The frame is found by looking up the byte before the return address, yet the address and
  // offset printed are those given: for a _start at 0x1000 of size 0x20 the line reads "0x00001020
  // in _start+0x20".
  EXPECT_EQ(run.out, "#0 " + hex8(end) + " in _start+" + hex(start.size) +
                         " at ../lib/user/entry.cc:" +
                         std::to_string(line_of("lib/user/entry.cc", "exit(")) + "\n");
}

TEST(Backtrace, FramesInOrderWithUnknownAddresses) {
  ElfSymbol main = read_elf(mintfel).functions["main"];
  // 0x1 and 0x0 are looked up as 0x0 and 0xffffffff: below and above all code.
  Outcome run =
      backtrace({mintfel.string(), hex(main.address + 1), "12345678", "0x1", "0x0", "0XFFFFFFFF"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The command looks up main's address + 1 less one, which is main's first byte, and that byte
  // belongs to the line where the function opens.
  std::string main_line = std::to_string(line_of("examples/mintfel.cc", "int main("));
  // Addresses are hexadecimal with or without a prefix of either case, so "12345678" is
  // 0x12345678. An address in no function still takes its numbered frame and does not make the
  // command fail.
  EXPECT_EQ(run.out, "#0 " + hex8(main.address + 1) +
                         " in main+0x1 at ../examples/mintfel.cc:" + main_line +
                         "\n"
                         "#1 0x12345678 in ??\n"
                         "#2 0x00000001 in ??\n"
                         "#3 0x00000000 in ??\n"
                         "#4 0xffffffff in ??\n");
}

TEST(Backtrace, BadCommandLinesGiveOneLineAndAFailure) {
  TempDir dir;
  fs::path stripped = dir.path() / "stripped";
  ASSERT_EQ(std::system((std::string(VARDEK_OBJCOPY) + " --strip-all " + mintfel.string() + " " +
                         stripped.string())
                            .c_str()),
            0);
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the command reads it.
  std::ofstream(dir.path() / "text") << "not a program\n";
  // The test's own executable serves as an ELF file of the wrong kind. The link is resolved
  // because the message is expected to name the path passed in.
  const fs::path host_program = fs::read_symlink("/proc/self/exe");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // 125 stands for a bad command line, 127 for a file that is not there, 126 for one that is there
  // but cannot be used. "0x100000000" is one more than 32 bits hold. A good address before a bad
  // one must print nothing, so the whole command line is checked before the first frame.
  const Case cases[] = {
      {{}, 125, "backtrace: no program"},
      {{mintfel.string(), "0x8048000", "0xzz"}, 125, "backtrace: bad address '0xzz'"},
      {{mintfel.string(), "0x"}, 125, "backtrace: bad address '0x'"},
      {{mintfel.string(), "=0x"}, 125, "backtrace: bad address '=0x'"},
      {{mintfel.string(), "0x100000000"}, 125, "backtrace: bad address '0x100000000'"},
      {{mintfel.string(), ""}, 125, "backtrace: bad address ''"},
      {{(dir.path() / "absent").string()},
       127,
       (dir.path() / "absent").string() + ": No such file or directory"},
      {{(dir.path() / "text").string()},
       126,
       (dir.path() / "text").string() + " is not an ELF file"},
      {{dir.path().string()}, 126, dir.path().string() + " is not an ELF file"},
      {{host_program.string()}, 126, host_program.string() + " is not a 32-bit x86 program"},
      {{stripped.string(), "0x8048000"}, 126, stripped.string() + " has no symbols"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The input holds a call stack so that a command which wrongly went on to filter it would have
    // something to print, and the check for empty output would catch it.
    Outcome run = backtrace(c.args, "Call stack: 0x8048000.\n");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("vardek: " + c.err)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

TEST(Backtrace, DebugFileProblemsCostOnlyTheLines) {
  ElfSymbol main = read_elf(mintfel).functions["main"];
  struct Case {
    std::string name;
    fs::path debug_file;  // copied beside the program as mintfel.debug; empty for none
    std::string warning;
  };
  // In the second case a file of the right name is present, but its contents do not match the
  // checksum kept in the program's debug link, so its lines must not be used.
  const Case cases[] = {
      {"missing", {}, "no debug file mintfel.debug"},
      {"another program's", bin_dir / "dropfel.debug", "checksum mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Copied to a fresh directory, away from the debug file that the build leaves beside the
    // original.
    fs::copy_file(mintfel, dir.path() / "mintfel");
    if (!c.debug_file.empty()) fs::copy_file(c.debug_file, dir.path() / "mintfel.debug");
    Outcome run = backtrace({(dir.path() / "mintfel").string(), hex(main.address + 1)});
    EXPECT_EQ(run.status, 0);
    // Function and offset come from the program's own symbol table; only the " at file:line" part
    // is lost.
    EXPECT_EQ(run.out, "#0 " + hex8(main.address + 1) + " in main+0x1\n");
    EXPECT_TRUE(run.err.starts_with("vardek: warning: ")) << run.err;
    EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
  }
}

// The filter's frames are the ones the same addresses give on the command line.
TEST(Backtrace, FilterFollowsEachCallStackLineWithItsFrames) {
  std::map<std::string, ElfSymbol> functions = read_elf(mintfel).functions;
  const uint32_t inner = functions["memcpy"].address + 4, outer = functions["main"].address + 3;
  const uint32_t start_end = functions["_start"].address + functions["_start"].size;
  // ARGS is taken by value, so putting the program in front changes only the copy.
  auto frames = [](std::vector<std::string> args) {
    args.insert(args.begin(), mintfel.string());
    return backtrace(args).out;
  };
  const std::string report =
      "User process ABORT at ../lib/string:12 in memcpy(): assertion `dst != NULL' failed.\n";
  const std::string explanation =
      "The `backtrace' program can make call stacks useful.\n"
      "Read \"Backtraces\" in the \"Debugging Tools\" chapter\n"
      "of the Vardek documentation for more information.\n";
  const std::string stack =
      "Call stack: " + hex(inner) + " " + hex(outer) + " " + hex(start_end) + ".";
  // Besides the plain case, the input holds a line with a prefix, a malformed address, a call
  // stack with no addresses, leading blanks with a CRLF ending, and a last line without its
  // newline.
  const std::string input = "before\n" + report + "[mintfel] " + stack + "\n" + explanation +
                            "Call stack: 0xzz.\n"
                            "Call stack:\n" +
                            "\t  Call stack: " + hex(outer) + ".\r\n" + stack;
  // Every input line is echoed first, its own ending kept, and frames come straight after it. The
  // two lines without usable addresses get no frames and no complaint. The unterminated last line
  // gains a newline, without which its first frame would be glued to it.
  const std::string expected = "before\n" + report + "[mintfel] " + stack + "\n" +
                               frames({hex(inner), hex(outer), hex(start_end)}) + explanation +
                               "Call stack: 0xzz.\n"
                               "Call stack:\n" +
                               "\t  Call stack: " + hex(outer) + ".\r\n" + frames({hex(outer)}) +
                               stack + "\n" + frames({hex(inner), hex(outer), hex(start_end)});

  Outcome run = backtrace({mintfel.string()}, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected);
  // EXPECTED was itself made by the command, so this checks on its own that the third frame falls
  // to _start, though its address lies just past that function.
  EXPECT_NE(run.out.find("#2 " + hex8(start_end) + " in _start+"), std::string::npos);

  // Text without call stacks, last line end included or not, passes unchanged.
  for (const std::string text : {"", "one\n\ntwo\n", "one\ntwo"}) {
    SCOPED_TRACE(text);
    // A newline is added only ahead of frames: "one\ntwo" must come back without one.
    EXPECT_EQ(backtrace({mintfel.string()}, text).out, text);
  }
}

}  // namespace
