// SPDX-License-Identifier: GPL-2.0-or-later
// Guests that try to get out: through names, links swapped under them and
// directories moved away, through exec and mmap, by making the kernel write
// into code or kernel pages, by exhausting descriptors, stack, processes and
// budget, and with instructions the emulator cannot translate. Each test runs
// in a fresh scratch directory holding the root and, beside it, a directory
// the guest must never reach; TearDown checks that it is byte for byte as it
// was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "kernel/filesystem.h"
#include "kernel/kernel.h"
#include "kernel/layout.h"

namespace {

namespace fs = std::filesystem;
using vardek::harness::End;
using vardek::harness::Guest;
using vardek::harness::Options;
using vardek::harness::Outcome;

fs::path bin(const char *name) { return fs::path(VARDEK_BIN_DIR) / name; }

void put(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string contents(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names, link targets, sizes, times and contents of everything under DIR.
std::string snapshot(const fs::path &dir) {
  std::string s;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    s += e.path().string();
    if (e.is_symlink()) {
      s += " -> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      s += " " + std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()) + " " +
           contents(e.path());
    }
    s += '\n';
  }
  return s;
}

// This host process's descriptors on files and directories (the sanitizers'
// runtime keeps pipes of its own).
int host_descriptors() {
  int n = 0;
  for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (!fs::read_symlink(e.path(), error).string().starts_with("pipe:")) ++n;
  }
  return n;
}

constexpr const char *kSecret = "outside secret\n";
constexpr const char *kInside = "inside file\n";

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string scratch = (fs::temp_directory_path() / "vardek-hostile-XXXXXX").string();
    ASSERT_NE(mkdtemp(scratch.data()), nullptr);
    base_ = scratch;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "dir");
    fs::create_directories(outside_);
    put(outside_ / "secret", kSecret);
    fs::copy_file(bin("hostile"), outside_ / "hostile");
    fs::copy_file(bin("hostile"), root_ / "hostile");
    put(root_ / "inside.txt", kInside);
    put(root_ / "dir" / "entry", "x");
    before_ = snapshot(outside_);
  }

  void TearDown() override {
    EXPECT_EQ(snapshot(outside_), before_) << "the directory beside the root changed";
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(base_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"outside", "root"}));
    fs::remove_all(base_);
  }

  Guest guest(const char *program = "mintfel", uint64_t budget = 20'000'000) {
    Options options;
    options.root = root_;
    options.instruction_budget = budget;
    return Guest(bin(program), options);
  }

  // A wrapper's answer, the call having returned.
  static int32_t sys(Guest &g, std::string_view wrapper, std::initializer_list<uint32_t> words) {
    Outcome o = g.call(wrapper, words);
    EXPECT_EQ(o.end, End::Returned) << wrapper << ": " << o.kernel_message;
    return static_cast<int32_t>(o.eax);
  }
  // The same for the wrappers whose result is a bool (one byte).
  static bool sys_bool(Guest &g, std::string_view wrapper, std::initializer_list<uint32_t> words) {
    return (sys(g, wrapper, words) & 0xff) != 0;
  }

  // Runs `vardek run` on PROGRAM (a name in the bin directory and its
  // arguments) in the root; its exit status (-1 when vardek itself was
  // killed), its standard error in command_stderr_.
  int run_command(const std::string &program, const std::string &options = "") {
    const fs::path err = base_ / "stderr";
    const std::string command = "exec " + bin("vardek").string() + " run --root " + root_.string() +
                                " " + options + " " + bin("").string() + program + " 2>" +
                                err.string();
    const int status = std::system(command.c_str());
    command_stderr_ = contents(err);
    fs::remove(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path base_, root_, outside_;
  std::string before_, command_stderr_;
};

// A symbolic link that another party keeps pointing in and out of the root
// while the guest opens, reads, writes, maps and removes through it.
TEST_F(Hostile, ALinkSwappedBetweenCheckAndUseNeverLeadsOut) {
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    const fs::path link = root_ / "flip", fresh = root_ / "flip.new";
    const fs::path targets[] = {"inside.txt", outside_ / "secret", "../outside/secret",
                                "dir/../../outside/secret"};
    for (size_t i = 0; !stop; ++i) {
      std::error_code ignored;
      fs::remove(fresh, ignored);
      fs::create_symlink(targets[i % std::size(targets)], fresh, ignored);
      fs::rename(fresh, link, ignored);
    }
  });

  Guest g = guest();
  const uint32_t name = g.put_string("flip");
  const uint32_t buffer = g.alloc(64);
  const uint32_t text = g.put_string("overwritten\n");
  const uint32_t map_at = 0x20000000;
  // Until the guest has got in often enough that the race was really run;
  // on a loaded machine the swapper may get few turns, hence the high cap.
  int inside = 0;
  for (int i = 0; i < 200'000 && (i < 400 || inside < 20); ++i) {
    const int32_t fd = sys(g, "open", {name});
    if (fd < 0) continue;
    const int32_t n = sys(g, "read", {uint32_t(fd), buffer, 64});
    ASSERT_GE(n, 0);
    const std::vector<uint8_t> bytes = g.read(buffer, uint32_t(n));
    const std::string read(bytes.begin(), bytes.end());
    ASSERT_EQ(read.find(kSecret), std::string::npos);
    inside += read.starts_with(kInside);
    if (i % 4 == 1) sys(g, "write", {uint32_t(fd), text, 12});
    if (i % 4 == 2) {
      const int32_t id = sys(g, "mmap", {uint32_t(fd), map_at});
      if (id > 0) {
        ASSERT_EQ(g.read_string(map_at, 64).find(kSecret), std::string::npos);
        sys(g, "munmap", {uint32_t(id)});
      }
    }
    if (i % 4 == 3) sys_bool(g, "remove", {name});
    sys(g, "close", {uint32_t(fd)});
  }
  stop = true;
  swapper.join();
  EXPECT_GE(inside, 20) << "the race hardly ever let the guest in";
}

// The classic way out of a confined directory: stand in a directory and have
// it moved out of the root. The guest's current directory is a name inside
// the root, never a handle on the directory itself.
TEST_F(Hostile, ADirectoryMovedOutOfTheRootTakesNoGuestWithIt) {
  Guest g = guest();
  ASSERT_TRUE(sys_bool(g, "chdir", {g.put_string("dir")}));
  fs::rename(root_ / "dir", outside_ / "moved");
  EXPECT_FALSE(sys_bool(g, "create", {g.put_string("made"), 4}));
  EXPECT_FALSE(sys_bool(g, "mkdir", {g.put_string("made-dir")}));
  EXPECT_EQ(sys(g, "open", {g.put_string("entry")}), -1);
  EXPECT_FALSE(sys_bool(g, "remove", {g.put_string("entry")}));
  EXPECT_TRUE(sys_bool(g, "chdir", {g.put_string("/")}));
  EXPECT_TRUE(sys_bool(g, "create", {g.put_string("made"), 4}));
  EXPECT_TRUE(fs::exists(root_ / "made"));

  std::vector<std::string> moved;
  for (const auto &e : fs::directory_iterator(outside_ / "moved"))
    moved.push_back(e.path().filename());
  EXPECT_EQ(moved, std::vector<std::string>{"entry"});
  fs::rename(outside_ / "moved", root_ / "dir");
}

// exec and mmap take names too; none that points out may load or map a file
// from outside, and a file replaced by a link after it was opened stays the
// file that was opened.
TEST_F(Hostile, ExecAndMmapOfPathsOutsideFail) {
  fs::create_symlink(outside_ / "hostile", root_ / "prog-abs");
  fs::create_symlink("../outside/hostile", root_ / "prog-rel");
  fs::create_directory_symlink(outside_, root_ / "dir-abs");
  Guest g = guest();
  const std::string outside_path = (outside_ / "hostile").string();
  for (const std::string &path :
       {std::string("../outside/hostile spin"), std::string("prog-abs spin"),
        std::string("prog-rel spin"), std::string("dir-abs/hostile spin"), outside_path,
        std::string("/proc/self/exe"), "/proc/self/root" + outside_path,
        "/proc/self/cwd/" + outside_path}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sys(g, "exec", {g.put_string(path)}), -1);
  }

  const int32_t directory = sys(g, "open", {g.put_string("dir")});
  ASSERT_GE(directory, 2);
  EXPECT_EQ(sys(g, "mmap", {uint32_t(directory), 0x20000000}), -1);
  EXPECT_EQ(sys(g, "open", {g.put_string("dir-abs/secret")}), -1);

  const int32_t fd = sys(g, "open", {g.put_string("inside.txt")});
  ASSERT_GE(fd, 2);
  fs::create_symlink(outside_ / "secret", root_ / "swap");
  fs::rename(root_ / "swap", root_ / "inside.txt");
  const int32_t id = sys(g, "mmap", {uint32_t(fd), 0x20000000});
  ASSERT_GT(id, 0);
  EXPECT_EQ(g.read_string(0x20000000, 64), kInside);
  g.write(0x20000000, std::vector<uint8_t>(4, 'X'));
  sys(g, "munmap", {uint32_t(id)});
  EXPECT_EQ(sys(g, "write", {uint32_t(fd), g.put_string("more"), 4}), 4);
}

// read and readdir store into guest memory only where the guest itself may
// store: into code, read-only data, kernel pages or a buffer that runs off its
// mapping they fail or end the process, and nothing changes there.
TEST_F(Hostile, TheKernelNeverWritesWhereTheGuestMayNot) {
  struct Target {
    const char *what;
    uint32_t address;  // 0: a 4-byte scratch buffer right before an unmapped page
    bool readable;     // by the harness, to compare before and after
  };
  const Target targets[] = {
      {"code", 0, true},  // replaced by the address of memcpy
      {"the executable's headers (read-only)", 0x08048000, true},
      {"the kernel's descriptor table", vardek::kGdtPage, false},
      {"a buffer running into an unmapped page", 1, true},
  };
  for (const Target &t : targets) {
    for (const char *call : {"read", "readdir"}) {
      SCOPED_TRACE(std::string(call) + " into " + t.what);
      Guest g = guest();
      uint32_t address = t.address;
      if (address == 0) address = g.symbol("memcpy");
      if (address == 1) address = g.alloc_guarded(4);
      const std::vector<uint8_t> before = t.readable ? g.read(address, 4) : std::vector<uint8_t>{};
      const bool directory = std::string_view(call) == "readdir";
      const int32_t fd = sys(g, "open", {g.put_string(directory ? "dir" : "inside.txt")});
      ASSERT_GE(fd, 2);
      const Outcome o = directory ? g.call(call, {uint32_t(fd), address})
                                  : g.call(call, {uint32_t(fd), address, 12});
      if (o.end == End::Returned) {
        EXPECT_EQ(int32_t(o.eax) & (directory ? 0xff : -1), directory ? 0 : -1);
      } else {
        EXPECT_EQ(o.end, End::Faulted);
        EXPECT_EQ(o.exit_status, -1);
        EXPECT_NE(o.kernel_message.find("is not writable by the process"), std::string::npos)
            << o.kernel_message;
      }
      if (t.readable) {
        EXPECT_EQ(g.read(address, 4), before);
      }
    }
  }
}

TEST_F(Hostile, AStoreIntoTheDescriptorTableFaults) {
  Guest g = guest("hostile");
  const Outcome o = g.run({"gdt"});
  EXPECT_EQ(o.end, End::Faulted);
  EXPECT_EQ(o.exit_status, -1);
  EXPECT_NE(o.kernel_message.find("fault writing 0xc0000008"), std::string::npos)
      << o.kernel_message;
}

// Opening until the table is full: -1, no host descriptor beyond the guest's
// own table, and every one of them closed with the process.
TEST_F(Hostile, DescriptorExhaustionAnswersMinusOneAndLeaksNothing) {
  const int baseline = host_descriptors();
  {
    Guest g = guest();
    const uint32_t name = g.put_string("inside.txt");
    int opened = 0;
    while (sys(g, "open", {name}) != -1) ASSERT_LE(++opened, vardek::kMaxOpenFiles);
    EXPECT_EQ(opened, vardek::kMaxOpenFiles);
    EXPECT_EQ(sys(g, "open", {g.put_string("dir")}), -1);
    EXPECT_EQ(sys(g, "exec", {g.put_string("hostile")}), 2)
        << "exec needs no descriptor of its own";
    EXPECT_LE(host_descriptors() - baseline, vardek::kMaxOpenFiles + 2);
    sys(g, "close", {7});
    EXPECT_EQ(sys(g, "open", {name}), 7);
  }
  EXPECT_EQ(host_descriptors(), baseline);
}

// Mappings are limited per process; a guest must not be
// able to pile them up without bound.
TEST_F(Hostile, MappingsCannotExhaustTheHostsDescriptors) {
  const int baseline = host_descriptors();
  Guest g = guest();
  const int32_t fd = sys(g, "open", {g.put_string("inside.txt")});
  ASSERT_GE(fd, 2);
  int mapped = 0, refused = 0;
  for (uint32_t i = 0; i < 1000; ++i) {
    (sys(g, "mmap", {uint32_t(fd), 0x20000000 + i * vardek::kPageSize}) > 0 ? mapped : refused)++;
  }
  EXPECT_GT(refused, 0) << mapped << " mappings of one file were all granted";
  EXPECT_LE(host_descriptors() - baseline, 2 * vardek::kMaxOpenFiles);
}

TEST_F(Hostile, RecursionPastTheStackEndsTheProcess) {
  Guest g = guest("hostile");
  const Outcome o = g.run({"recurse"});
  EXPECT_EQ(o.end, End::Faulted);
  EXPECT_EQ(o.exit_status, -1);
  // The first store below the stack's lowest page.
  const uint32_t bottom = vardek::kStackTop - vardek::kStackSize;
  char expected[64];
  std::snprintf(expected, sizeof expected, "page fault writing 0x%05x", (bottom - 1) >> 12);
  EXPECT_NE(o.kernel_message.find(expected), std::string::npos) << o.kernel_message;
}

// A chain of processes each running the next, and one process running
// spinners until refused: both meet the process limit and end.
TEST_F(Hostile, ExecLoopsMeetTheProcessLimit) {
  Guest chain = guest("hostile", 1'000'000);
  Outcome o = chain.run({"chain"});
  EXPECT_EQ(o.end, End::Exited) << o.kernel_message;
  EXPECT_EQ(o.exit_status, vardek::kMaxLiveProcesses);

  Guest bomb = guest("hostile", 200'000);
  o = bomb.run({"bomb"});
  EXPECT_EQ(o.end, End::Exited) << o.kernel_message;
  EXPECT_EQ(o.exit_status, vardek::kMaxLiveProcesses - 1);
}

// Sizes far beyond the buffers: refused or the process ends; nothing is
// copied from or into memory the guest does not own, a name beyond the longest
// the kernel takes fails, and the largest file takes no disk space.
TEST_F(Hostile, HugeSizesAreRefusedOrBounded) {
  struct Case {
    const char *what;
    const char *call;
    bool file;  // fd is inside.txt opened, else FD below
    int32_t fd;
    uint32_t size;
  };
  const Case cases[] = {
      {"console write of 2^32 - 1", "write", false, 1, 0xffffffff},
      {"file write of 2^31 - 1", "write", true, 0, 0x7fffffff},
      {"file read of 2^32 - 1", "read", true, 0, 0xffffffff},
      {"console read of 2^31", "read", false, 0, 0x80000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Guest g = guest();
    const uint32_t buffer = g.alloc_guarded(16);
    g.write(buffer, std::vector<uint8_t>(16, 0x5a));
    g.set_stdin(std::string(64, 'i'));
    const int32_t fd = c.file ? sys(g, "open", {g.put_string("inside.txt")}) : c.fd;
    const Outcome o = g.call(c.call, {uint32_t(fd), buffer, c.size});
    if (o.end == End::Returned) {
      EXPECT_EQ(int32_t(o.eax), -1);
    } else {
      EXPECT_EQ(o.end, End::Faulted);
      EXPECT_NE(o.kernel_message.find("bytes is not"), std::string::npos) << o.kernel_message;
    }
    EXPECT_EQ(g.read(buffer, 16), std::vector<uint8_t>(16, 0x5a));
    EXPECT_EQ(g.console(), "");
    EXPECT_EQ(contents(root_ / "inside.txt"), kInside);
  }

  Guest g = guest();
  const uint32_t long_name = g.put_string(std::string(vardek::kMaxPathLength + 1, 'a'));
  EXPECT_EQ(sys(g, "open", {long_name}), -1);
  EXPECT_EQ(sys(g, "exec", {long_name}), -1);
  EXPECT_FALSE(sys_bool(g, "create", {long_name, 1}));
  EXPECT_FALSE(sys_bool(g, "create", {g.put_string("huge"), 0xffffffff}));
  EXPECT_FALSE(fs::exists(root_ / "huge"));
  ASSERT_TRUE(sys_bool(g, "create", {g.put_string("big"), vardek::kMaxFileSize}));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{vardek::kMaxFileSize});
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

// A child that never traps is ended by the budget; its parent's wait answers
// -1 and the parent goes on to exit normally.
TEST_F(Hostile, AGuestThatNeverTrapsIsStoppedAndItsParentGoesOn) {
  Guest g = guest("hostile", 2'000'000);
  const Outcome o = g.run({"spin-child"});
  EXPECT_EQ(o.end, End::Exited) << o.kernel_message;
  EXPECT_EQ(o.exit_status, 7);
  EXPECT_NE(g.kernel_messages().find("(hostile): instruction budget exhausted"), std::string::npos)
      << g.kernel_messages();
}

// Two-byte sequences that once made the emulator abort the process hosting
// it, the kernel's: a far jump through a register and a locked cmp are
// invalid opcodes. A guest may end only itself, as many times as it likes,
// and everything else goes on.
TEST_F(Hostile, InvalidFarJumpsAndLockPrefixesEndOnlyTheGuest) {
  for (int round = 0; round < 2; ++round) {
    for (const char *mode : {"far-jump", "lock-cmp"}) {
      SCOPED_TRACE(mode);
      Guest g = guest("hostile");
      const Outcome o = g.run({mode});
      EXPECT_EQ(o.end, End::Faulted);
      EXPECT_EQ(o.exit_status, -1);
      EXPECT_NE(o.kernel_message.find("(hostile): invalid opcode at eip 0x"), std::string::npos)
          << o.kernel_message;
    }
  }
  Guest g = guest("hostile", 1'000'000);
  EXPECT_EQ(g.run({"chain"}).exit_status, vardek::kMaxLiveProcesses);

  // And through the command.
  EXPECT_EQ(run_command("hostile far-jump"), 255);
  EXPECT_NE(command_stderr_.find("(hostile): invalid opcode at eip 0x"), std::string::npos)
      << command_stderr_;
}

// The same for the very first instruction: the program loads, runs, and ends
// with -1, rather than failing to load.
TEST_F(Hostile, AnInvalidFirstInstructionEndsTheProcess) {
  EXPECT_EQ(run_command("hostile_entry"), 255);
  EXPECT_NE(command_stderr_.find("(hostile_entry): invalid opcode at eip 0x"), std::string::npos)
      << command_stderr_;
}

}  // namespace

namespace {

// An executable of SEGMENTS one-page PT_LOAD segments: the first holds code
// that exits 0, the others are read-only pages two pages apart, so that no
// two can share a mapping.
std::string many_segment_elf(uint32_t segments) {
  std::string f;
  auto u16 = [&](uint32_t v) { f += char(v & 0xff), f += char(v >> 8 & 0xff); };
  auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  const uint32_t code_offset = 0x1000 * ((52 + 32 * segments) / 0x1000 + 1);
  const uint32_t base = 0x08048000;
  f += "\x7f"
       "ELF\x01\x01\x01";
  f.resize(16, '\0');
  u16(2), u16(3), u32(1), u32(base), u32(52), u32(0), u32(0);
  u16(52), u16(32), u16(segments), u16(40), u16(0), u16(0);
  for (uint32_t i = 0; i < segments; ++i) {
    const bool code = i == 0;
    u32(1), u32(code ? code_offset : 0), u32(base + 0x2000 * i), u32(base + 0x2000 * i);
    u32(code ? 8 : 0), u32(0x1000), u32(code ? 5 : 4), u32(0x1000);
  }
  f.resize(code_offset, '\0');
  f += std::string("\x6a\x00\x6a\x01\xcd\x30\xeb\xfe", 8);  // push 0; push SYS_EXIT; int 0x30
  return f;
}

}  // namespace

// A loader input that costs time per segment: the number is capped, and up
// to the cap it loads, also through exec.
TEST_F(Hostile, ManySegmentsAreCappedAndLoadWithinIt) {
  put(root_ / "many", many_segment_elf(vardek::kMaxLoadSegments));
  put(root_ / "too-many", many_segment_elf(vardek::kMaxLoadSegments + 1));
  Guest g = guest();
  const int32_t pid = sys(g, "exec", {g.put_string("many")});
  ASSERT_GT(pid, 1) << g.kernel_messages();
  EXPECT_EQ(sys(g, "wait", {uint32_t(pid)}), 0);
  EXPECT_EQ(sys(g, "exec", {g.put_string("too-many")}), -1);
  EXPECT_NE(g.kernel_messages().find("exec: too-many: more than 256 loadable segments"),
            std::string::npos)
      << g.kernel_messages();
}

// The run's guest memory is one account: mappings past it answer -1 with a
// message, a program that does not fit is not loaded, and a guest entering
// fresh code at every byte runs to its end.
TEST_F(Hostile, MemoryAmplifiersMeetTheirLimits) {
  fs::resize_file((put(root_ / "big", ""), root_ / "big"), 1 << 20);
  EXPECT_EQ(run_command("hostile map-many", "--memory 6M"), 4) << command_stderr_;
  EXPECT_NE(command_stderr_.find("(hostile): mmap: 1048576 bytes would pass the run's memory "
                                 "limit (--memory) of 6291456"),
            std::string::npos)
      << command_stderr_;
  EXPECT_EQ(run_command("hostile", "--memory 1M"), 126);
  EXPECT_NE(command_stderr_.find("bytes of memory; the run's limit (--memory) leaves 1048576"),
            std::string::npos)
      << command_stderr_;
  // Exec of the second process is refused the same way.
  EXPECT_EQ(run_command("hostile chain", "--memory 2M"), 1) << command_stderr_;
  EXPECT_NE(command_stderr_.find("exec: hostile: needs"), std::string::npos) << command_stderr_;

  Guest sled = guest("hostile", 100'000'000);
  const Outcome o = sled.run({"sled"});
  EXPECT_EQ(o.end, End::Exited) << o.kernel_message;
  EXPECT_EQ(o.exit_status, 0);
}

// Processes created over a run are counted, ended ones forgotten.
TEST_F(Hostile, ProcessesCreatedPerRunAreLimited) {
  EXPECT_EQ(run_command("hostile chain", "--max-processes 10"), 10) << command_stderr_;
  EXPECT_NE(command_stderr_.find("(hostile): exec: the run has created 10 processes, its limit "
                                 "(--max-processes)"),
            std::string::npos)
      << command_stderr_;
}

// A mapping may not come within the guard gap below the stack, and a name's
// limit is the guest's string, wherever the current directory is.
TEST_F(Hostile, GuardGapAndPathLimit) {
  Guest g = guest();
  const int32_t fd = sys(g, "open", {g.put_string("inside.txt")});
  ASSERT_GE(fd, 2);
  for (uint32_t gap : {0u, vardek::kPageSize, vardek::kStackGuard - vardek::kPageSize}) {
    SCOPED_TRACE(gap);
    const uint32_t address = vardek::kStackTop - vardek::kStackSize - vardek::kPageSize - gap;
    EXPECT_EQ(sys(g, "mmap", {uint32_t(fd), address}), -1);
  }
  const int32_t id = sys(g, "mmap", {uint32_t(fd), vardek::kStackGuardLow - vardek::kPageSize});
  EXPECT_GT(id, 0);

  fs::create_directories(root_ / "dir" / std::string(200, 'd'));
  ASSERT_TRUE(sys_bool(g, "chdir", {g.put_string("dir/" + std::string(200, 'd'))}));
  const std::string target = "../../inside.txt";
  for (uint32_t length : {vardek::kMaxPathLength - 1, vardek::kMaxPathLength}) {
    SCOPED_TRACE(length);
    std::string name;
    while (name.size() + 2 + target.size() <= length) name += "./";
    name += std::string(length - name.size() - target.size(), '/') + target;
    ASSERT_EQ(name.size(), length);
    EXPECT_GE(sys(g, "open", {g.put_string(name)}), 2);
  }
  EXPECT_EQ(sys(g, "open", {g.put_string(std::string(vardek::kMaxPathLength + 1, '/'))}), -1);
}

// A name the guest chose reaches the kernel's messages escaped, on one line.
TEST_F(Hostile, GuestChosenNamesCannotForgeMessages) {
  const std::string evil = "evil\nvardek:forged\x1b[31m";  // exec splits at spaces
  put(root_ / evil, "not a program");
  Guest g = guest();
  EXPECT_EQ(sys(g, "exec", {g.put_string(evil)}), -1);
  EXPECT_EQ(g.kernel_messages(),
            "vardek: process 1 (mintfel): exec: evil\\nvardek:forged\\x1b[31m: not an ELF file "
            "(bad magic)\n");
}
