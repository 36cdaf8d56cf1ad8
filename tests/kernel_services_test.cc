// SPDX-License-Identifier: GPL-2.0-or-later
// The services behind the twenty calls, driven through the probe's trapN
// helpers in a scratch root: main paths, failure answers, confinement,
// processes and mappings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "kernel_test_support.h"

namespace vardek::testing {
namespace {

using harness::End;
using harness::Guest;

// Each test boots one guest process on the kernel_probe program, confined to a scratch directory,
// and issues system calls one at a time through sys(). The answers are compared with literal
// values and, where files matter, with what the host sees under root_. State builds up inside a
// test: descriptors, working directory, console text, process and mapping numbers all carry over
// from one call to the next, so the order of the lines matters. The derived fixture adds a copy of
// the probe inside the root so that exec can find it.
class KernelServices : public ::testing::Test {
 protected:
  // The root is a subdirectory of the scratch directory, which leaves room beside it for files
  // that the guest must not reach.
  KernelServices() : root_(dir_.path() / "root") {
    std::filesystem::create_directories(root_);
    guest_ = std::make_unique<Guest>(program("kernel_probe"), harness::Options{.root = root_});
  }

  Guest &g() { return *guest_; }

  // The answer to a trap with NUMBER and ARGS; the call must come back.
  int32_t sys(uint32_t number, std::vector<uint32_t> args = {}) {
    // The number becomes the first word, so size() - 1 is the count of call arguments and picks
    // the helper: {SYS_READ, 2, buf, 16} has four words and goes to trap3. ARGS may hold three
    // words at most.
    args.insert(args.begin(), number);
    const char *helper[] = {"trap0", "trap1", "trap2", "trap3"};
    const harness::Outcome o = g().call(helper[args.size() - 1], args);
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(o.end, End::Returned) << o.kernel_message;
    return static_cast<int32_t>(o.eax);
  }
  uint32_t str(std::string_view s) { return g().put_string(s); }

  // Declaration order matters: root_ is built from dir_, and destruction in reverse order drops
  // the guest before its directory is deleted.
  ScratchDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<Guest> guest_;
};

TEST_F(KernelServices, FilesCreateOpenReadWriteSeekTellClose) {
  EXPECT_EQ(sys(SYS_CREATE, {str("f"), 10}), 1);
  EXPECT_EQ(sys(SYS_CREATE, {str("f"), 10}), 0);  // exists
  EXPECT_EQ(std::filesystem::file_size(root_ / "f"), 10u);
  const int32_t fd = sys(SYS_OPEN, {str("f")});
  EXPECT_EQ(fd, 2);
  EXPECT_EQ(sys(SYS_OPEN, {str("f")}), 3);  // lowest free descriptor
  EXPECT_EQ(sys(SYS_FILESIZE, {2}), 10);
  EXPECT_EQ(sys(SYS_WRITE, {2, str("abc"), 3}), 3);
  EXPECT_EQ(static_cast<uint32_t>(sys(SYS_TELL, {2})), 3u);
  sys(SYS_SEEK, {2, 1});
  const uint32_t buf = g().alloc(16);
  // The seek left the position at 1 of 10 bytes, so a request for 16 gets 9.
  EXPECT_EQ(sys(SYS_READ, {2, buf, 16}), 9);  // to the end of the file
  // "bc" is left from the write at offset 0; the third byte is untouched since create and reads as
  // zero.
  EXPECT_EQ(g().read(buf, 3), (std::vector<uint8_t>{'b', 'c', 0}));
  EXPECT_EQ(sys(SYS_READ, {2, buf, 16}), 0);
  sys(SYS_SEEK, {2, 20});  // past the end: a write there extends the file
  // One byte at offset 20 makes the length 21.
  EXPECT_EQ(sys(SYS_WRITE, {2, str("z"), 1}), 1);
  EXPECT_EQ(sys(SYS_FILESIZE, {2}), 21);
  sys(SYS_CLOSE, {2});
  EXPECT_EQ(sys(SYS_FILESIZE, {2}), -1);
  // Descriptor 3 is still open here, so 2 is the lowest free one.
  EXPECT_EQ(sys(SYS_OPEN, {str("f")}), 2);  // reused
  // Removal succeeds although 2 and 3 still have the file open; only the name goes, as the next
  // two calls show.
  EXPECT_EQ(sys(SYS_REMOVE, {str("f")}), 1);
  EXPECT_EQ(sys(SYS_REMOVE, {str("f")}), 0);
  EXPECT_EQ(sys(SYS_OPEN, {str("f")}), -1);
  EXPECT_EQ(sys(SYS_CREATE, {str(""), 0}), 0);
  EXPECT_EQ(sys(SYS_CREATE, {str(std::string(5000, 'a')), 0}), 0);  // longer than a path may be
}

TEST_F(KernelServices, BadDescriptorsGetFailureAnswers) {
  for (uint32_t fd : {0u, 1u, 7u, 200u, 0xffffffffu}) {
    SCOPED_TRACE(fd);
    const uint32_t buf = g().alloc(4);
    EXPECT_EQ(sys(SYS_FILESIZE, {fd}), -1);
    EXPECT_EQ(static_cast<uint32_t>(sys(SYS_TELL, {fd})), 0xffffffffu);
    EXPECT_EQ(sys(SYS_ISDIR, {fd}), 0);
    EXPECT_EQ(sys(SYS_INUMBER, {fd}), -1);
    EXPECT_EQ(sys(SYS_READDIR, {fd, buf}), 0);
    EXPECT_EQ(sys(SYS_MMAP, {fd, 0x50000000}), -1);
    // Seek and close have no answer to compare, but sys() still checks that they return instead of
    // ending the process.
    sys(SYS_SEEK, {fd, 0});
    sys(SYS_CLOSE, {fd});
    // Descriptor 0 is readable: with nothing typed it answers 0, the end of input, not -1.
    if (fd != 0) {
      EXPECT_EQ(sys(SYS_READ, {fd, buf, 4}), -1);
    }
    // Descriptor 1 is the console and accepts the write.
    if (fd != 1) {
      EXPECT_EQ(sys(SYS_WRITE, {fd, buf, 4}), -1);
    }
  }
}

TEST_F(KernelServices, ConsoleAndStandardInput) {
  EXPECT_EQ(sys(SYS_WRITE, {1, str("out\n"), 4}), 4);
  EXPECT_EQ(sys(SYS_WRITE, {1, str("x"), 0}), 0);
  sys(SYS_CLOSE, {1});  // the console cannot be closed
  EXPECT_EQ(sys(SYS_WRITE, {1, str("more"), 4}), 4);
  EXPECT_EQ(g().console(), "out\nmore");

  const uint32_t buf = g().alloc(8);
  EXPECT_EQ(sys(SYS_READ, {0, buf, 8}), 0);  // empty standard input
  g().set_stdin("typed");
  EXPECT_EQ(sys(SYS_READ, {0, buf, 3}), 3);
  // Three of the five bytes are gone, so two remain; they land right behind the first three. The
  // buffer starts zeroed, which ends the string for read_string.
  EXPECT_EQ(sys(SYS_READ, {0, buf + 3, 8}), 2);
  EXPECT_EQ(g().read_string(buf), "typed");
  EXPECT_EQ(sys(SYS_READ, {0, buf, 8}), 0);
}

TEST_F(KernelServices, Directories) {
  EXPECT_EQ(sys(SYS_MKDIR, {str("d")}), 1);
  EXPECT_EQ(sys(SYS_MKDIR, {str("d")}), 0);
  EXPECT_EQ(sys(SYS_CHDIR, {str("d")}), 1);
  EXPECT_EQ(sys(SYS_CREATE, {str("inner"), 0}), 1);
  EXPECT_TRUE(std::filesystem::exists(root_ / "d" / "inner"));
  EXPECT_EQ(sys(SYS_CHDIR, {str("missing")}), 0);
  EXPECT_EQ(sys(SYS_CHDIR, {str("/")}), 1);

  const int32_t dir = sys(SYS_OPEN, {str("d")});
  ASSERT_GE(dir, 2);
  EXPECT_EQ(sys(SYS_ISDIR, {static_cast<uint32_t>(dir)}), 1);
  const uint32_t name = g().alloc(256);
  // The first entry is "inner" and the next call reports the end, so "." and ".." are not listed.
  EXPECT_EQ(sys(SYS_READDIR, {static_cast<uint32_t>(dir), name}), 1);
  EXPECT_EQ(g().read_string(name), "inner");
  EXPECT_EQ(sys(SYS_READDIR, {static_cast<uint32_t>(dir), name}), 0);
  EXPECT_EQ(sys(SYS_WRITE, {static_cast<uint32_t>(dir), name, 1}), -1);
  EXPECT_EQ(sys(SYS_FILESIZE, {static_cast<uint32_t>(dir)}), -1);

  struct stat st {};
  ASSERT_EQ(::stat((root_ / "d").c_str(), &st), 0);
  // The answer is the host's inode number cut to 31 bits, which keeps it from being negative and
  // so from looking like the -1 of a failure. Inode 0x80000005 would answer 5.
  EXPECT_EQ(sys(SYS_INUMBER, {static_cast<uint32_t>(dir)}), int32_t(st.st_ino & 0x7fffffff));
  EXPECT_EQ(sys(SYS_REMOVE, {str("d")}), 0);  // not empty
  const int32_t file = sys(SYS_OPEN, {str("d/inner")});
  EXPECT_EQ(sys(SYS_ISDIR, {static_cast<uint32_t>(file)}), 0);
  EXPECT_EQ(sys(SYS_READDIR, {static_cast<uint32_t>(file), name}), 0);
}

TEST_F(KernelServices, PathsNeverLeaveTheRoot) {
  write_file(dir_.path() / "secret", "outside");
  std::filesystem::create_symlink(dir_.path() / "secret", root_ / "absolute-link");
  std::filesystem::create_symlink("../secret", root_ / "relative-link");
  std::filesystem::create_directory_symlink(dir_.path(), root_ / "dir-link");

  // The dotted and absolute paths are looked up inside the root, where no "secret" or "etc"
  // exists; the links do exist there but point outside. Both kinds must fail alike.
  for (const char *path : {"../secret", "/../secret", "absolute-link", "relative-link",
                           "dir-link/secret", "/etc/passwd", "../../../../etc/passwd"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sys(SYS_OPEN, {str(path)}), -1);
  }
  for (const char *path : {"../secret", "dir-link/secret", "/etc/passwd"}) {
    EXPECT_EQ(sys(SYS_REMOVE, {str(path)}), 0);
  }
  // Removing a link removes the link, never what it points at.
  EXPECT_EQ(sys(SYS_REMOVE, {str("absolute-link")}), 1);
  // ".." at the root is the root itself.
  EXPECT_EQ(sys(SYS_CREATE, {str("../made"), 1}), 1);
  EXPECT_TRUE(std::filesystem::exists(root_ / "made"));
  EXPECT_EQ(sys(SYS_CHDIR, {str("..")}), 1);
  // The working directory is still the root after the chdir, so both ".." steps stay there and
  // "up" is made inside it.
  EXPECT_EQ(sys(SYS_MKDIR, {str("../../up")}), 1);
  EXPECT_TRUE(std::filesystem::exists(root_ / "up"));
  // Outside the root nothing was made, removed or changed.
  std::vector<std::string> outside;
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
    outside.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order.
  std::sort(outside.begin(), outside.end());
  EXPECT_EQ(outside, (std::vector<std::string>{"root", "secret"}));
  EXPECT_EQ(read_file(dir_.path() / "secret"), "outside");
}

class KernelProcesses : public KernelServices {
 protected:
  // Exec resolves paths inside the root, and the built probe lies outside it, so a copy is needed.
  void SetUp() override {
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::copy_file(program("kernel_probe"), root_ / "bin" / "probe");
  }
};

TEST_F(KernelProcesses, ExecRunsAChildAndWaitCollectsItsStatusOnce) {
  // The run of two spaces separates arguments once and adds no empty one, giving three: the
  // program, "a" and "b".
  const int32_t child = sys(SYS_EXEC, {str("bin/probe a  b")});
  EXPECT_EQ(child, 2);
  EXPECT_EQ(sys(SYS_WAIT, {static_cast<uint32_t>(child)}), 3);  // argc of "bin/probe a b"
  EXPECT_EQ(sys(SYS_WAIT, {static_cast<uint32_t>(child)}), -1);
  EXPECT_EQ(g().console(), "hello\n");
  // The child's traps are in the log under its pid.
  ASSERT_GE(g().traps().size(), 4u);
  // Entry 0 is the parent's exec, so entry 1 is the child's first trap.
  EXPECT_EQ(g().traps()[1].pid, 2);
  EXPECT_EQ(g().traps()[1].number, uint32_t{SYS_WRITE});

  // Paths are the caller's: relative to its directory, inside the root.
  EXPECT_EQ(sys(SYS_CHDIR, {str("bin")}), 1);
  // A failed exec would pass -1 on to wait, which answers -1 as well, so the one comparison covers
  // both calls.
  EXPECT_EQ(sys(SYS_WAIT, {static_cast<uint32_t>(sys(SYS_EXEC, {str("probe")}))}), 1);
  EXPECT_EQ(sys(SYS_WAIT, {static_cast<uint32_t>(sys(SYS_EXEC, {str("/bin/probe x")}))}), 2);
}

TEST_F(KernelProcesses, ExecAndWaitFailures) {
  EXPECT_EQ(sys(SYS_EXEC, {str("")}), -1);
  EXPECT_EQ(sys(SYS_EXEC, {str("   ")}), -1);
  EXPECT_EQ(sys(SYS_EXEC, {str("bin/missing")}), -1);
  EXPECT_EQ(sys(SYS_EXEC, {str("bin")}), -1);                             // a directory
  EXPECT_EQ(sys(SYS_EXEC, {str(program("kernel_probe").string())}), -1);  // outside the root
  write_file(root_ / "bin" / "text", "#!/bin/sh\n");
  EXPECT_EQ(sys(SYS_EXEC, {str("bin/text")}), -1);
  // The whole log is compared, so the five failures before this one must have left no message.
  EXPECT_EQ(g().kernel_messages(),
            "vardek: process 1 (kernel_probe): exec: bin/text: not an ELF file (bad magic)\n");
  EXPECT_EQ(sys(SYS_WAIT, {1}), -1);  // itself
  EXPECT_EQ(sys(SYS_WAIT, {0}), -1);
  EXPECT_EQ(sys(SYS_WAIT, {99}), -1);
  EXPECT_EQ(sys(SYS_WAIT, {0xffffffff}), -1);
}

TEST_F(KernelProcesses, AFaultingChildEndsAloneAndItsParentSeesMinusOne) {
  // A copy of the probe whose entry point divides by zero.
  std::vector<uint8_t> bytes = file_bytes(program("kernel_probe"));
  const uint32_t entry = g().symbol("divide_by_zero");
  // Bytes 24 to 27 of a 32-bit ELF header hold the entry address, low byte first: 0x08049010 would
  // be stored as 10 90 04 08.
  for (int i = 0; i < 4; ++i) bytes[24 + i] = uint8_t(entry >> (8 * i));
  write_file(root_ / "bin" / "crash",
             std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
  const int32_t child = sys(SYS_EXEC, {str("bin/crash")});
  EXPECT_EQ(sys(SYS_WAIT, {static_cast<uint32_t>(child)}), -1);
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the address
  // open.
  EXPECT_EQ(g().kernel_messages().rfind("vardek: process 2 (crash): divide error at eip ", 0), 0u);
  EXPECT_FALSE(g().ended());
  EXPECT_EQ(sys(SYS_TELL, {1}), -1);  // the parent carries on
}

TEST_F(KernelProcesses, ExecAnswersMinusOneBeyondTheProcessLimit) {
  // The children do not run until the parent waits: all stay live.
  std::vector<int32_t> children;
  // Process 1 plus 31 children makes 32 live processes, with pids 2 to 32.
  for (int i = 0; i < 31; ++i) {
    children.push_back(sys(SYS_EXEC, {str("bin/probe")}));
    ASSERT_EQ(children.back(), i + 2);
  }
  EXPECT_EQ(sys(SYS_EXEC, {str("bin/probe")}), -1);
  for (int32_t child : children) EXPECT_EQ(sys(SYS_WAIT, {static_cast<uint32_t>(child)}), 1);
  // Pid 33 follows 32: finished children's pids are not handed out again, and the refused exec
  // used none up.
  EXPECT_EQ(sys(SYS_EXEC, {str("bin/probe")}), 33);  // room again
}

TEST_F(KernelProcesses, HaltEndsEveryProcess) {
  sys(SYS_EXEC, {str("bin/probe")});
  // Called directly because sys() expects the call to return, and halt does not.
  const harness::Outcome o = g().call("trap0", {SYS_HALT});
  EXPECT_EQ(o.end, End::Exited);
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(g().console(), "");  // the child never ran
  EXPECT_EQ(g().traps().back().number, uint32_t{SYS_HALT});
  EXPECT_FALSE(g().traps().back().answer);
}

TEST_F(KernelServices, MmapMapsAFile) {
  write_file(root_ / "m", "hello");
  const int32_t fd = sys(SYS_OPEN, {str("m")});
  const int32_t id = sys(SYS_MMAP, {static_cast<uint32_t>(fd), 0x50000000});
  EXPECT_EQ(id, 1);
  // The word is read low byte first, so 'h' (0x68) is its lowest byte.
  EXPECT_EQ(g().call("peek", {0x50000000}).eax, 0x6c6c6568u);   // "hell"
  EXPECT_EQ(g().call("peek", {0x50000ffc}).eax, 0u);            // zero-filled to the page
  // This must come last, since the fault ends the process.
  EXPECT_EQ(g().call("peek", {0x50001000}).end, End::Faulted);  // one page, no more
}

TEST_F(KernelServices, MappedStoresAreInTheFileAfterMunmapAndExit) {
  write_file(root_ / "m", "hello");
  write_file(root_ / "n", "world");
  const int32_t m = sys(SYS_OPEN, {str("m")}), n = sys(SYS_OPEN, {str("n")});
  const int32_t a = sys(SYS_MMAP, {static_cast<uint32_t>(m), 0x50000000});
  const int32_t b = sys(SYS_MMAP, {static_cast<uint32_t>(n), 0x50001000});
  EXPECT_EQ(b, a + 1);
  sys(SYS_CLOSE, {static_cast<uint32_t>(m)});  // the mapping outlives the descriptor
  g().call("poke", {0x50000000, 0x4c4c454a});  // "JELL"
  g().call("poke", {0x50001000, 0x4c524f57});  // "WORL"
  sys(SYS_MUNMAP, {static_cast<uint32_t>(a)});
  // Four of the five bytes were stored over; the "o" stays, and the page's zero padding is not
  // written to the file.
  EXPECT_EQ(read_file(root_ / "m"), "JELLo");                   // the file keeps its length
  EXPECT_EQ(g().call("peek", {0x50000000}).end, End::Faulted);  // unmapped, and the process ends
  // This file was never unmapped, so its store has to arrive without a munmap, even when a fault
  // ends the process.
  EXPECT_EQ(read_file(root_ / "n"), "WORLd");                   // in the file after the end
}

// After the host truncates a mapped file, what the kernel or the guest reads
// past its end is zeros put in place of a SIGBUS: a trap whose words lie
// there, or any trap after the guest touched such a page, ends the process
// with a bus error at the trap, never as the call those zeros would name
// (0 is halt, which would end the run with status 0).
TEST(KernelMappings, ATrapAfterTheMappedFileWasTruncatedIsABusError) {
  constexpr uint32_t kMapped = 0x50000000;
  struct Case {
    const char *what;
    std::vector<uint8_t> before_trap;
  };
  const std::vector<Case> cases = {
      {"the trap's words in the mapping", {0xbc, 0xf0, 0x0f, 0x00, 0x50}},  // mov $0x50000ff0,%esp
      {"exit(7) after a load from the mapping",
       {0xa1, 0x00, 0x00, 0x00, 0x50,  // mov 0x50000000,%eax
        0x6a, 0x07,                    // push $7
        0x6a, SYS_EXIT}},              // push $SYS_EXIT
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir.path() / "m", std::string(4096, 'm'));
    Guest g(program("kernel_probe"), harness::Options{.root = dir.path()});
    const uint32_t fd = g.call("trap1", {SYS_OPEN, g.put_string("m")}).eax;
    ASSERT_EQ(g.call("trap2", {SYS_MMAP, fd, kMapped}).eax, 1u);
    const uint32_t spin = g.symbol("spin");
    std::vector<uint8_t> code = c.before_trap;
    const uint32_t trap = spin + static_cast<uint32_t>(code.size());
    code.insert(code.end(), {0xcd, 0x30, 0xc3});  // int $0x30; ret
    g.write(spin, code);
    std::filesystem::resize_file(dir.path() / "m", 0);
    const harness::Outcome o = g.call("spin", {});
    EXPECT_EQ(o.end, End::Faulted);
    char expected[112];
    std::snprintf(expected, sizeof expected,
                  "bus error: the file mapped at 0x%08x was truncated under the mapping at eip "
                  "0x%08x",
                  kMapped, trap);
    EXPECT_NE(o.kernel_message.find(expected), std::string::npos) << o.kernel_message;
  }
}

TEST_F(KernelServices, MmapRefusesBadAddressesAndFiles) {
  write_file(root_ / "m", "hello");
  write_file(root_ / "empty", "");
  std::filesystem::create_directory(root_ / "d");
  const auto fd = static_cast<uint32_t>(sys(SYS_OPEN, {str("m")}));
  const auto empty = static_cast<uint32_t>(sys(SYS_OPEN, {str("empty")}));
  const auto dir = static_cast<uint32_t>(sys(SYS_OPEN, {str("d")}));
  // Rounded down to a page boundary, so that the refusal comes from the page being in use and not
  // from misalignment.
  const uint32_t code = g().symbol("_start") & ~0xfffu;
  for (uint32_t address : {0u, 0x50000001u, code, 0xbfff0000u, 0xc0000000u, 0xfffff000u}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(sys(SYS_MMAP, {fd, address}), -1);
  }
  EXPECT_EQ(sys(SYS_MMAP, {empty, 0x50000000}), -1);
  EXPECT_EQ(sys(SYS_MMAP, {dir, 0x50000000}), -1);
  // The mapping is the first to succeed and gets 1, so refused attempts use up no numbers.
  EXPECT_EQ(sys(SYS_MMAP, {fd, 0x50000000}), 1);
  EXPECT_EQ(sys(SYS_MMAP, {fd, 0x50000000}), -1);  // taken
  sys(SYS_MUNMAP, {99});                           // unknown mapping: ignored
  // The file fills one page only, so the next page is free, and the same descriptor can be mapped
  // a second time.
  EXPECT_EQ(sys(SYS_MMAP, {fd, 0x50001000}), 2);
}

}  // namespace
}  // namespace vardek::testing
