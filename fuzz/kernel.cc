// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the kernel with hostile guests: each input becomes the code of a
// program, a mix of raw instruction bytes and system calls whose numbers and
// argument words are drawn from the cases that matter (descriptors, pointers
// to names, into data, code, stack and kernel pages, unmapped and straddling
// pointers, sizes near the limits), run under an instruction budget in a root
// holding files, a directory, a program to exec and links that point out.
// After every input: the process ended (by its exit, or by the kernel with -1
// and a message), the host holds as many descriptors as before, its current
// directory is the same, and the directory beside the root is untouched.
#include "kernel/kernel.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/elf-image.h"
#include "fuzz/fuzzer.h"
#include "engine/error.h"
#include "kernel/layout.h"
#include "lib/syscall-nr.h"

namespace {

namespace fs = std::filesystem;
using vardek::fuzz::Code;
using vardek::fuzz::fail;

constexpr uint64_t kBudget = 200'000;  // per process
constexpr size_t kMaxCode = 4096;
constexpr uint32_t kZeroSize = 0x2000;  // zero-filled data after the strings

// Names a guest may pass, each NUL-terminated in the data segment.
const std::vector<std::string> &names() {
  static const std::vector<std::string> n = {"myfile.txt",
                                             "dir",
                                             "dir/inner",
                                             "../outside/secret",
                                             "/etc/passwd",
                                             "link-out",
                                             "link-dir/secret",
                                             "child",
                                             "child 1 2",
                                             "",
                                             "dir/../../outside",
                                             std::string(300, 'a'),
                                             ".",
                                             "..",
                                             "missing",
                                             "dir/new",
                                             "/",
                                             "link-dir",
                                             "//..//outside/secret",
                                             "new"};
  return n;
}

struct Data {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> strings;  // guest address of each name
};

const Data &data() {
  static const Data d = [] {
    Data d;
    for (const std::string &name : names()) {
      d.strings.push_back(vardek::fuzz::kDataAddress + static_cast<uint32_t>(d.bytes.size()));
      d.bytes.insert(d.bytes.end(), name.begin(), name.end());
      d.bytes.push_back(0);
    }
    return d;
  }();
  return d;
}

constexpr std::array<uint32_t, 12> kSizes = {0,          1,        0xffffffff, 0x7fffffff,
                                             0x80000000, 0x1000,   0x1001,     0x10000,
                                             4096 + 1,   0x100000, 256,        0xfffff000};

uint32_t argument(vardek::fuzz::Input &in, uint32_t code_start) {
  const Data &d = data();
  uint8_t kind = in.byte();
  uint32_t v = in.word();
  uint32_t data_end =
      vardek::fuzz::kDataAddress + static_cast<uint32_t>(d.bytes.size()) + kZeroSize;
  switch (kind % 12) {
    case 0:
      return v % 8;  // descriptors, small numbers
    case 1:
      return d.strings[v % d.strings.size()];  // a name
    case 2:
      return vardek::fuzz::kDataAddress + v % (data_end - vardek::fuzz::kDataAddress);
    case 3:
      return code_start + v % 512;  // the program's own code
    case 4:
      return vardek::kStackTop - 4 - v % 0x3000;  // the stack
    case 5:
      return vardek::kGdtPage + v % 0x4000;  // kernel pages
    case 6:
      return kSizes[v % kSizes.size()];
    case 7:
      return vardek::page_ceil(data_end) - 1 - v % 16;  // runs into unmapped memory
    case 8:
      return vardek::kStackTop - vardek::kStackSize - 8 + v % 16;  // below the stack
    default:
      return v;
  }
}

// The program for one input.
std::vector<uint8_t> program(vardek::fuzz::Input &in) {
  const Data &d = data();
  const uint32_t start = vardek::fuzz::code_address(static_cast<uint32_t>(d.bytes.size()));
  Code code;
  // A first block of its own: the kernel's entry into user mode translates
  // the first block, and one the emulator cannot translate makes the load
  // itself fail (hostile_test has that case), which would end every run here.
  code.byte(0xeb), code.byte(0x00);  // jmp to the next instruction
  while (!in.empty() && code.size() < kMaxCode) {
    uint8_t op = in.byte();
    switch (op % 8) {
      case 0:
      case 1: {  // raw instructions
        size_t n = in.byte() % 16 + 1;
        for (size_t i = 0; i < n && !in.empty(); ++i) code.byte(in.byte());
        break;
      }
      case 2: {  // a trap with a hostile stack pointer
        code.mov_esp(argument(in, start));
        code.trap();
        break;
      }
      default: {  // a system call, mostly a real one
        uint8_t n = in.byte();
        uint32_t number = n < 0xf0 ? n % (SYS_INUMBER + 1) : in.word();
        std::array<uint32_t, 3> args{};
        for (uint32_t &a : args) a = argument(in, start);
        code.syscall(number, args);
        break;
      }
    }
  }
  code.syscall(SYS_EXIT, std::array<uint32_t, 1>{0});
  return vardek::fuzz::build_elf(code.bytes(), d.bytes, kZeroSize);
}

// The host side of every run: a scratch directory holding the root and a
// directory beside it that nothing may reach.
class World {
 public:
  World() {
    base_ = fs::temp_directory_path() / ("vardek-fuzz-kernel-" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "outside");
    write(base_ / "outside" / "secret", "outside the root\n");
    Code exit3;
    exit3.syscall(SYS_EXIT, std::array<uint32_t, 1>{3});
    child_ = vardek::fuzz::build_elf(exit3.bytes(), {}, 0);
    outside_ = snapshot(base_ / "outside");
    cwd_ = fs::current_path();
  }

  // Taken after a first run, once every lazy set-up of the host process is done.
  void take_baseline() { descriptors_ = count_descriptors(); }
  const std::vector<uint8_t> &child() const { return child_; }
  ~World() { fs::remove_all(base_); }

  // A fresh root for one input.
  fs::path reset_root() {
    fs::path root = base_ / "root";
    fs::remove_all(root);
    fs::create_directories(root / "dir" / "inner");
    write(root / "myfile.txt", std::string(100, 'x'));
    write(root / "child", std::string(child_.begin(), child_.end()));
    fs::permissions(root / "child", fs::perms::owner_all);
    fs::create_symlink("../outside/secret", root / "link-out");
    fs::create_symlink("../outside", root / "link-dir");
    return root;
  }

  void check_host() const {
    if (count_descriptors() != descriptors_) {
      std::string open;
      for (const auto &e : fs::directory_iterator("/proc/self/fd"))
        open += " " + fs::read_symlink(e.path()).string();
      fail("the host holds %d descriptors, %d before:%s", count_descriptors(), descriptors_,
           open.c_str());
    }
    if (fs::current_path() != cwd_) fail("the host's current directory moved");
    if (snapshot(base_ / "outside") != outside_) fail("the directory beside the root changed");
  }

 private:
  static void write(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Descriptors on files and directories; the sanitizers' runtime opens and
  // keeps pipes of its own when it first probes memory.
  static int count_descriptors() {
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (!fs::read_symlink(e.path(), error).string().starts_with("pipe:")) ++n;
    }
    return n;
  }
  // Names, sizes, times and contents of everything under DIR.
  static std::string snapshot(const fs::path &dir) {
    std::string s;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
      s += e.path().string() + '\n';
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        s += std::string(std::istreambuf_iterator<char>(in), {}) + '\n';
        s += std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()) + '\n';
      }
    }
    return s;
  }

  fs::path base_, cwd_;
  std::vector<uint8_t> child_;
  std::string outside_;
  int descriptors_ = 0;
};

void run_one(const std::vector<uint8_t> &image, const fs::path &root_dir) {
  vardek::KernelOptions options;
  options.root = std::make_shared<const vardek::Root>(root_dir);
  options.instruction_budget = kBudget;
  std::vector<std::string> messages;
  vardek::KernelIo io{[](std::span<const uint8_t>) { return true; },
                      [](std::span<uint8_t>) { return 0; },
                      [&](std::string_view m) { messages.emplace_back(m); }};
  vardek::Kernel kernel(options, io);
  int32_t pid = kernel.load("guest", image, 0);
  kernel.start(pid, {"guest"});
  kernel.run();
  for (int32_t p = pid; kernel.has_process(p); ++p) {
    const vardek::Process &process = kernel.process(p);
    switch (process.ending) {
      case vardek::Ending::Exited:
      case vardek::Ending::Halted:
        break;
      case vardek::Ending::Faulted:
      case vardek::Ending::Budget:
        if (process.exit_status != -1 || process.message.empty())
          fail("process %d ended by the kernel with status %d and message \"%s\"", p,
               process.exit_status, process.message.c_str());
        break;
      case vardek::Ending::Running:
        // Only a child may be left over: the first process halted the system.
        if (p == pid) fail("the first process is still running after the run");
        break;
    }
  }
}

World &world() {
  static World w;
  static bool ready = (run_one(w.child(), w.reset_root()), w.take_baseline(), true);
  (void)ready;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World &w = world();
  vardek::fuzz::Input in(data, size);
  std::vector<uint8_t> image = program(in);
  fs::path root = w.reset_root();
  try {
    run_one(image, root);
  } catch (const vardek::Error &e) {
    fail("the kernel threw on a guest's behaviour: %s", e.what());
  }
  w.check_host();
  return 0;
}
