// SPDX-License-Identifier: GPL-2.0-or-later
// The file layer on its own: the answers of every file service, confinement
// to the root, and host descriptors that never leak.
#include "kernel/filesystem.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/error.h"

namespace vardek {
namespace {

namespace fs = std::filesystem;

// Counts this process's open descriptors for leak checks. The iterator's own descriptor on the
// directory is counted too, so a result is useful only when compared with another call's.
size_t open_host_fds() {
  size_t count = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// This is a view, not a copy, so the text must outlive the span. The string literals passed here
// do.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// Each test gets BASE with ROOT (the guest's root) and OUTSIDE beside it, so
// an escape would land somewhere the test can see.
class FilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the name has to be a string of our own that can be
    // written to.
    std::string name = (fs::temp_directory_path() / "vardek-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    base_ = name;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directory(root_);
    fs::create_directory(outside_);
    put(outside_ / "secret", "outside secret");
    // The root directory must exist before Root is built, since Root throws on a missing one.
    root_handle_ = std::make_shared<const Root>(root_);
    files_.emplace(root_handle_);
  }

  // The handles go before the tree, so their descriptors are closed by the time the directories
  // are deleted. remove_all deletes symbolic links without following them, so links the tests
  // point elsewhere do no harm.
  void TearDown() override {
    files_.reset();
    root_handle_.reset();
    fs::remove_all(base_);
  }

  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file when put returns.
  static void put(const fs::path &path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // A file that cannot be opened reads as an empty string. Where the difference matters, check
  // that the file exists as well.
  static std::string host_contents(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The whole file as the guest reads it through open/read/close.
  std::optional<std::string> guest_contents(std::string_view path) {
    int fd = files().open(path);
    if (fd < 0) {
      return std::nullopt;
    }
    // A single read of at most 4096 bytes is made, which is enough for the short texts used here
    // but would cut a longer file.
    std::string text(4096, '\0');
    int n = files().read(fd, {reinterpret_cast<uint8_t *>(text.data()), text.size()});
    // The descriptor is closed before the result is looked at, so a failed read does not leave it
    // open and shift the numbers later opens receive.
    files().close(fd);
    if (n < 0) {
      return std::nullopt;
    }
    text.resize(static_cast<size_t>(n));
    return text;
  }

  // Lists names only. A changed file under an old name has to be caught by comparing its contents.
  std::set<std::string> outside_entries() const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(outside_)) {
      names.insert(entry.path().filename());
    }
    return names;
  }

  ProcessFiles &files() { return *files_; }

  fs::path base_, root_, outside_;
  std::shared_ptr<const Root> root_handle_;
  // Optional so that SetUp can build it after the root exists and TearDown can destroy it before
  // the tree is removed.
  std::optional<ProcessFiles> files_;
};

TEST_F(FilesystemTest, RootMustBeAnAccessibleDirectory) {
  EXPECT_THROW(Root(base_ / "missing"), Error);
  // A plain file exists and can be opened, so this checks that Root insists on a directory.
  put(base_ / "plain", "x");
  EXPECT_THROW(Root(base_ / "plain"), Error);
}

TEST_F(FilesystemTest, CreateAnswers) {
  put(root_ / "existing", "keep");
  fs::create_directory(root_ / "sub");
  fs::create_symlink("nowhere", root_ / "dangling");
  struct Case {
    const char *path;
    uint32_t size;
    bool answer;
    const char *host_path;  // where a successful create lands, relative to the root
  };
  const Case cases[] = {
      {"new.txt", 1024, true, "new.txt"},
      {"empty", 0, true, "empty"},
      {"sub/inner", 7, true, "sub/inner"},
      {"/sub/absolute", 3, true, "sub/absolute"},
      {"existing", 10, false, nullptr},
      {"sub", 10, false, nullptr},
      {"dangling", 10, false, nullptr},  // must not create the link's target
      {"missing/x", 10, false, nullptr},
      {"toolarge", kMaxFileSize + 1u, false, nullptr},
      {"", 0, false, nullptr},
      {".", 0, false, nullptr},
      {"..", 0, false, nullptr},
      {"sub/..", 0, false, nullptr},
      {"trailing/", 0, false, nullptr},
      {"/", 0, false, nullptr},
  };
  // The rows share one root and run in order, so what one row creates is there for the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("create(\"") + c.path + "\")");
    EXPECT_EQ(files().create(c.path, c.size), c.answer);
    if (c.host_path) {
      fs::path made = root_ / c.host_path;
      ASSERT_TRUE(fs::is_regular_file(made));
      // A new file must have its full size and read as zeros: "sub/inner" is seven zero bytes.
      EXPECT_EQ(host_contents(made), std::string(c.size, '\0'));
    }
  }
  // The refused rows must also have had no effect: the existing text is kept, the link's target
  // was not made, and no partial file remains.
  EXPECT_EQ(host_contents(root_ / "existing"), "keep");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_FALSE(fs::exists(root_ / "toolarge"));
  EXPECT_FALSE(fs::exists(root_ / "trailing"));
  // The explicit length keeps the zero byte in the name. Code that stopped at it would create
  // "nul", which the next check looks for.
  EXPECT_FALSE(files().create(std::string_view("nul\0name", 8), 0));
  EXPECT_FALSE(fs::exists(root_ / "nul"));
}

// A create whose sizing fails must not leave the empty file behind.
TEST_F(FilesystemTest, CreateLeavesNoFileWhenSizingFails) {
  // The old limit is saved first because it applies to the whole test process, later tests
  // included.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
  small.rlim_cur = 4096;
  // Exceeding the limit raises SIGXFSZ, which by default would kill the test. When it is ignored,
  // the sizing call fails with an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The size asked for, 1048576 bytes, is far above the 4096 allowed. The answer is kept and
  // checked after the limit and handler are back, so a failing check is reported under normal
  // conditions.
  bool answer = files().create("big", 1 << 20);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(answer);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "big")));
}

TEST_F(FilesystemTest, RemoveAnswers) {
  put(root_ / "file", "x");
  fs::create_directory(root_ / "empty");
  fs::create_directories(root_ / "full/inner");
  fs::create_symlink(outside_ / "secret", root_ / "link_out");
  fs::create_symlink(outside_, root_ / "dirlink_out");
  struct Case {
    const char *path;
    bool answer;
  };
  // One call removes both files and directories, but a directory only when it is empty: "full"
  // still holds "inner" and must survive. A link counts as a name of its own, whatever it points
  // to.
  const Case cases[] = {
      {"file", true},
      {"empty", true},
      {"full", false},
      {"missing", false},
      {"link_out", true},
      {"dirlink_out", true},
      {"", false},
      {".", false},
      {"..", false},
      {"full/..", false},
      {"/", false},
      {"dirlink_out/secret", false},
      {"../outside/secret", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("remove(\"") + c.path + "\")");
    EXPECT_EQ(files().remove(c.path), c.answer);
  }
  EXPECT_FALSE(fs::exists(root_ / "file"));
  EXPECT_FALSE(fs::exists(root_ / "empty"));
  EXPECT_TRUE(fs::is_directory(root_ / "full/inner"));
  // Links go, their targets stay.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link_out")));
  // Had remove followed either link, the outside file or its directory would be changed or gone.
  EXPECT_EQ(host_contents(outside_ / "secret"), "outside secret");
  EXPECT_EQ(outside_entries(), std::set<std::string>{"secret"});
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(FilesystemTest, ReadWriteSeekTell) {
  ASSERT_TRUE(files().create("f", 0));
  int fd = files().open("f");
  // The later checks use this number as a base, so the test stops if the first open did not get
  // the lowest descriptor.
  ASSERT_EQ(fd, kFirstFileDescriptor);
  EXPECT_EQ(files().write(fd, bytes_of("hello")), 5);
  EXPECT_EQ(files().tell(fd), 5u);
  EXPECT_EQ(files().filesize(fd), 5);

  // The filler is none of the characters expected below, so bytes a read did not store cannot pass
  // for data.
  std::vector<uint8_t> buffer(16, 0xee);
  EXPECT_EQ(files().read(fd, buffer), 0);  // at the end
  // Position 1 plus three bytes gives "ell" from "hello" and leaves the position at 4.
  files().seek(fd, 1);
  EXPECT_EQ(files().read(fd, std::span(buffer).first(3)), 3);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "ell");
  EXPECT_EQ(files().tell(fd), 4u);

  // Past the end: reads find nothing, a write extends with a zero gap.
  files().seek(fd, 100);
  EXPECT_EQ(files().tell(fd), 100u);
  EXPECT_EQ(files().read(fd, buffer), 0);
  files().seek(fd, 8);
  EXPECT_EQ(files().write(fd, bytes_of("!")), 1);
  // The size is 9, which is the write at 8 plus one byte. The earlier seek to 100 moved the
  // position but did not grow the file.
  EXPECT_EQ(files().filesize(fd), 9);
  EXPECT_EQ(host_contents(root_ / "f"), std::string("hello\0\0\0!", 9));
  // An empty write succeeds with 0, unlike a failed one with -1, and leaves the position alone.
  EXPECT_EQ(files().write(fd, {}), 0);
  EXPECT_EQ(files().tell(fd), 9u);

  // A second descriptor of the same file has its own position.
  int other = files().open("/f");
  // "/f" and "f" name the same file here because the current directory is still the root.
  ASSERT_EQ(other, fd + 1);
  EXPECT_EQ(files().tell(other), 0u);
  EXPECT_EQ(files().read(other, std::span(buffer).first(5)), 5);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "hello");
}

// Sizes stay within what the guest's 32-bit answers can say.
TEST_F(FilesystemTest, PositionAndSizeLimits) {
  ASSERT_TRUE(files().create("sparse", kMaxFileSize - 2));
  int fd = files().open("sparse");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(files().filesize(fd), static_cast<int>(kMaxFileSize - 2));
  files().seek(fd, kMaxFileSize - 2);
  // Two bytes of room remain, so two of the five are written and the count says so.
  EXPECT_EQ(files().write(fd, bytes_of("abcde")), 2);  // short at the limit
  EXPECT_EQ(files().filesize(fd), static_cast<int>(kMaxFileSize));
  // With no room left at all the answer is -1 and not 0, and the position stays at the limit.
  EXPECT_EQ(files().write(fd, bytes_of("x")), -1);
  EXPECT_EQ(files().tell(fd), kMaxFileSize);

  std::vector<uint8_t> buffer(8);
  // A seek may go beyond the largest file size, and a read there finds the end as usual. tell then
  // gives 0xffffffff, which is also its answer for a descriptor that is not an open file, so that
  // word alone does not prove a failure.
  files().seek(fd, 0xffffffff);
  EXPECT_EQ(files().read(fd, buffer), 0);
  EXPECT_EQ(files().tell(fd), 0xffffffffu);
}

// Every call on a descriptor that is not an open regular file, in one table.
TEST_F(FilesystemTest, AnswersForDescriptorsThatAreNotOpenFiles) {
  fs::create_directory(root_ / "dir");
  int dir = files().open("dir");
  ASSERT_GE(dir, kFirstFileDescriptor);
  ASSERT_TRUE(files().create("closed", 4));
  // Opened after the directory and then closed, so its number is free but once named a real file.
  // Nothing else is opened during the test that could take it again.
  int closed = files().open("closed");
  ASSERT_GE(closed, kFirstFileDescriptor);
  files().close(closed);

  struct Case {
    const char *what;
    int fd;
    bool is_dir;
  };
  // The first number past the table is the first descriptor plus the table size, which checks the
  // upper bound exactly. The huge and negative numbers check that the range is tested before the
  // number is used as an index.
  const Case cases[] = {
      {"stdin", 0, false},
      {"console", 1, false},
      {"negative", -1, false},
      {"never opened", 50, false},
      {"past the table", kFirstFileDescriptor + kMaxOpenFiles, false},
      {"huge", 0x7fffffff, false},
      {"closed", closed, false},
      {"directory", dir, true},
  };
  std::vector<uint8_t> buffer(4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(files().read(c.fd, buffer), -1);
    EXPECT_EQ(files().write(c.fd, bytes_of("abc")), -1);
    EXPECT_EQ(files().filesize(c.fd), -1);
    // seek reports nothing itself, so the tell that follows shows that no position was stored.
    files().seek(c.fd, 3);
    EXPECT_EQ(files().tell(c.fd), 0xffffffffu);
    EXPECT_EQ(files().mappable_fd(c.fd), -1);
    // A directory is a valid open descriptor for isdir, is_open and inumber, while reading,
    // writing, sizing and positioning refuse it. One flag therefore decides three expectations.
    EXPECT_EQ(files().isdir(c.fd), c.is_dir);
    EXPECT_EQ(files().is_open(c.fd), c.is_dir);
    EXPECT_EQ(files().inumber(c.fd) >= 0, c.is_dir);
    // The directory is left out because closing it would defeat the check after the loop that it
    // is still open.
    if (!c.is_dir) {
      EXPECT_FALSE(files().readdir(c.fd));
      files().close(c.fd);  // ignored
    }
  }
  EXPECT_TRUE(files().is_open(dir));
  // The writes through the closed number must not have reached the file, which still holds its
  // four zero bytes.
  EXPECT_EQ(host_contents(root_ / "closed"), std::string(4, '\0'));
}

TEST_F(FilesystemTest, OpenTakesLowestFreeDescriptorAndOnlyFilesAndDirectories) {
  put(root_ / "a", "a");
  fs::create_directory(root_ / "d");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(files().open("a"), 2);
  EXPECT_EQ(files().open("d"), 3);
  EXPECT_EQ(files().open("a"), 4);
  files().close(3);
  // Descriptor 3 was just freed, so it is reused before 5 is handed out.
  EXPECT_EQ(files().open("/"), 3);
  EXPECT_EQ(files().open("missing"), -1);
  EXPECT_EQ(files().open(""), -1);
  EXPECT_EQ(files().open("fifo"), -1);  // and it must not block waiting for a writer
  EXPECT_EQ(files().open("a/"), -1);
  // "a" exists, so a name cut at the zero byte would open it. The explicit length keeps all three
  // bytes.
  EXPECT_EQ(files().open(std::string_view("a\0b", 3)), -1);
  // The five failed opens above must not have used up a number, so the next one is still 5.
  EXPECT_EQ(files().open("a"), 5);
}

TEST_F(FilesystemTest, DescriptorExhaustionLeaksNothing) {
  put(root_ / "f", "data");
  // The baseline is taken before the second table is built, so anything that table costs is
  // included in the comparison.
  const size_t before = open_host_fds();
  {
    ProcessFiles process(root_handle_);
    std::set<int> seen;
    for (int i = 0; i < kMaxOpenFiles; ++i) {
      // Even steps open the root directory and odd steps the file, so both kinds fill the table.
      // Descriptor 3 is therefore a file, as the mappable_fd check below needs.
      int fd = process.open(i % 2 ? "f" : "/");
      ASSERT_EQ(fd, kFirstFileDescriptor + i);
      seen.insert(fd);
    }
    EXPECT_EQ(process.open("f"), -1);
    EXPECT_EQ(process.open("/"), -1);
    // Each guest descriptor costs exactly one host descriptor, and the two refused opens cost
    // none.
    EXPECT_EQ(open_host_fds(), before + kMaxOpenFiles);
    // A hole in the middle of a full table must be found and filled again: the next open can only
    // get 7.
    process.close(7);
    EXPECT_EQ(process.open("f"), 7);
    EXPECT_GE(process.mappable_fd(3), 0);  // lent, not a new descriptor
    EXPECT_EQ(open_host_fds(), before + kMaxOpenFiles);
    // Half are closed by hand, so the destructor meets both free and used entries and must close
    // only those still open.
    for (int i = 0; i < kMaxOpenFiles / 2; ++i) {
      process.close(kFirstFileDescriptor + i);
    }
    // The rest are closed by the destructor.
  }
  EXPECT_EQ(open_host_fds(), before);
}

// Paths that try to leave the root find only what is inside it.
TEST_F(FilesystemTest, PathsStayInsideTheRoot) {
  // The same name exists inside and outside with different text, so the contents show which file a
  // path reached.
  put(base_ / "x", "outside x");
  put(root_ / "x", "inside x");
  fs::create_directories(root_ / "etc");
  fs::create_directories(root_ / "sub/deeper");
  put(root_ / "etc/passwd", "inside passwd");
  fs::create_symlink(outside_ / "secret", root_ / "abs_file");
  fs::create_symlink(outside_, root_ / "abs_dir");
  fs::create_symlink("../outside/secret", root_ / "rel_file");
  fs::create_symlink("../outside", root_ / "rel_dir");
  // The link sits two levels down but climbs four, so it runs into the root twice over and then
  // goes on to etc/passwd.
  fs::create_symlink("../../../../etc/passwd", root_ / "sub/deeper/climb");
  fs::create_symlink("/etc/passwd", root_ / "sub/abs_passwd");

  struct Case {
    const char *path;
    std::optional<std::string> contents;
  };
  // At the root ".." stays at the root, so "../x" is simply "x". Links to the outside directory
  // find nothing, because their targets are looked up inside the root, where they do not exist
  // yet.
  const Case cases[] = {
      {"../x", "inside x"},
      {"../../etc/passwd", "inside passwd"},
      {"/etc/passwd", "inside passwd"},
      {"/../../etc/passwd", "inside passwd"},
      {"sub/../../x", "inside x"},
      {"sub/deeper/climb", "inside passwd"},  // a link's ".." stops at the root too
      {"sub/abs_passwd", "inside passwd"},    // an absolute link means the root
      {"abs_file", std::nullopt},
      {"abs_dir/secret", std::nullopt},
      {"rel_file", std::nullopt},
      {"rel_dir/secret", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(guest_contents(c.path), c.contents);
    // read_file takes a path by itself, so it is held to the same answers as open, read and close.
    auto whole = files().read_file(c.path);
    EXPECT_EQ(whole ? std::optional<std::string>(std::string(whole->begin(), whole->end()))
                    : std::nullopt,
              c.contents);
  }

  // Now give the links' targets an in-root meaning: they resolve there.
  fs::create_directories(root_ / outside_.relative_path());
  put(root_ / outside_.relative_path() / "secret", "inside copy");
  // The relative links say "../outside". From the root that ".." goes nowhere, which leaves
  // "outside" within the root.
  fs::create_directory(root_ / "outside");
  put(root_ / "outside/secret", "inside rel");
  EXPECT_EQ(guest_contents("abs_file"), "inside copy");
  EXPECT_EQ(guest_contents("abs_dir/secret"), "inside copy");
  EXPECT_EQ(guest_contents("rel_file"), "inside rel");
  EXPECT_EQ(guest_contents("rel_dir/secret"), "inside rel");
}

// With the host's /proc inside the root, its links that jump to any open
// file (/proc/self/fd/N, /proc/self/root) must still not be followed.
TEST_F(FilesystemTest, ProcLinksAreNotFollowed) {
  // Only a root at "/" brings the host's /proc into reach of guest paths.
  ProcessFiles whole_host(std::make_shared<const Root>("/"));
  EXPECT_EQ(whole_host.open("/proc/self/cwd"), -1);
  EXPECT_EQ(whole_host.open("/proc/self/root"), -1);
  // The root's own descriptor is certain to be open, so the refusal cannot come from a number that
  // does not exist.
  EXPECT_EQ(whole_host.open("/proc/self/fd/" + std::to_string(root_handle_->fd())), -1);
  // This keeps the test from passing merely because everything under /proc is refused.
  EXPECT_GE(whole_host.open("/proc/self"), kFirstFileDescriptor);  // an ordinary link
}

// Making or removing names through links that point out acts inside the root
// or not at all.
TEST_F(FilesystemTest, ChangesThroughLinksNeverReachOutside) {
  fs::create_symlink(outside_, root_ / "abs_dir");
  fs::create_symlink("../outside", root_ / "rel_dir");
  fs::create_symlink(outside_ / "made_by_link", root_ / "dangling_out");
  // An absolute link to "/" means the guest's root, so a create through it lands beside the link.
  fs::create_symlink("/", root_ / "to_root");

  // The link's target is a host path that has no counterpart inside the root, so there is no
  // directory to create in.
  EXPECT_FALSE(files().create("abs_dir/new", 4));
  EXPECT_FALSE(files().mkdir("abs_dir/newdir"));
  // The link itself already holds the name, so create and mkdir refuse it and do not make its
  // target.
  EXPECT_FALSE(files().create("dangling_out", 4));
  EXPECT_FALSE(files().mkdir("dangling_out"));
  EXPECT_FALSE(files().remove("abs_dir/secret"));
  EXPECT_FALSE(files().remove("rel_dir/secret"));
  EXPECT_FALSE(files().create("../outside/new", 4));
  // "../outside" from the root is <root>/outside, which does not exist yet.
  EXPECT_FALSE(files().create("rel_dir/new", 4));
  // The same path that failed a moment ago now succeeds, which shows that the link was resolved
  // inside the root and only the directory was missing.
  fs::create_directory(root_ / "outside");
  EXPECT_TRUE(files().create("rel_dir/new", 4));
  EXPECT_TRUE(fs::exists(root_ / "outside/new"));
  EXPECT_TRUE(files().create("to_root/top", 1));
  EXPECT_TRUE(fs::exists(root_ / "top"));

  // The set of names catches anything made or removed outside, and the contents check catches a
  // file that was overwritten.
  EXPECT_EQ(outside_entries(), std::set<std::string>{"secret"});
  EXPECT_EQ(host_contents(outside_ / "secret"), "outside secret");
}

TEST_F(FilesystemTest, ChdirMovesTheCurrentDirectoryWithinTheRoot) {
  fs::create_directories(root_ / "a/b");
  put(root_ / "a/b/f", "in b");
  put(root_ / "a/g", "in a");
  put(root_ / "top", "at root");
  fs::create_symlink("a/b", root_ / "to_b");
  fs::create_symlink(outside_, root_ / "out");

  ASSERT_TRUE(files().chdir("a/b"));
  EXPECT_EQ(guest_contents("f"), "in b");
  // A leading slash starts from the root whatever the current directory is.
  EXPECT_EQ(guest_contents("/top"), "at root");
  EXPECT_TRUE(files().create("made", 0));
  EXPECT_TRUE(fs::exists(root_ / "a/b/made"));
  EXPECT_TRUE(files().mkdir("newdir"));
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/newdir"));
  EXPECT_TRUE(files().remove("made"));

  ASSERT_TRUE(files().chdir(".."));
  EXPECT_EQ(guest_contents("g"), "in a");
  // The current directory is "a", one level down, so three of the four steps have nowhere to go.
  ASSERT_TRUE(files().chdir("../../../.."));  // stops at the root
  EXPECT_EQ(guest_contents("top"), "at root");
  ASSERT_TRUE(files().chdir(".."));
  EXPECT_EQ(guest_contents("top"), "at root");

  // Through a link, ".." is the real parent of where the link led.
  ASSERT_TRUE(files().chdir("to_b"));
  EXPECT_EQ(guest_contents("f"), "in b");
  // The link leads to a/b, whose parent is "a", where "g" is. Cancelling ".." against "to_b" in
  // the text would give the root, which has no "g".
  ASSERT_TRUE(files().chdir(".."));
  EXPECT_EQ(guest_contents("g"), "in a");

  EXPECT_FALSE(files().chdir("/top"));
  EXPECT_FALSE(files().chdir("missing"));
  EXPECT_FALSE(files().chdir(""));
  // The link exists, but its target has no directory inside the root, so it fails like a missing
  // name.
  EXPECT_FALSE(files().chdir("/out"));
  EXPECT_EQ(guest_contents("g"), "in a");  // failures leave the directory as it was
}

TEST_F(FilesystemTest, ReaddirListsExactlyTheEntries) {
  fs::create_directory(root_ / "d");
  int fd = files().open("d");
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(files().readdir(fd));  // empty: no "." or ".."

  ASSERT_TRUE(files().create("d/one", 0));
  ASSERT_TRUE(files().create("d/two", 0));
  ASSERT_TRUE(files().mkdir("d/three"));
  // A dangling link is still an entry and must be listed by its own name, not looked up.
  fs::create_symlink("nowhere", root_ / "d/four");
  // A name of the greatest length has to come back whole, which would show a buffer one byte too
  // short.
  const std::string longest(kMaxNameLength, 'n');
  ASSERT_TRUE(files().create("d/" + longest, 0));
  // The directory is opened anew so that the listing starts at the beginning. The first descriptor
  // has already been read to its end.
  int listing = files().open("d");
  ASSERT_GE(listing, 0);
  EXPECT_TRUE(files().isdir(listing));
  // The order of entries is not fixed, so they are compared as a collection. A multiset also
  // reveals a name listed twice, which a set would hide.
  std::multiset<std::string> names;
  while (auto name = files().readdir(listing)) {
    names.insert(*name);
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"one", "two", "three", "four", longest}));
  EXPECT_FALSE(files().readdir(listing));  // stays at the end

  int file = files().open("d/one");
  EXPECT_FALSE(files().isdir(file));
  EXPECT_FALSE(files().readdir(file));
}

TEST_F(FilesystemTest, InumberIdentifiesTheFile) {
  put(root_ / "a", "a");
  put(root_ / "b", "b");
  // A hard link is a second name for one file, so the number must follow the file and not the
  // path.
  fs::create_hard_link(root_ / "a", root_ / "a_again");
  int a = files().open("a");
  int a2 = files().open("/a");
  int a3 = files().open("a_again");
  int b = files().open("b");
  int root = files().open("/");
  for (int fd : {a, a2, a3, b, root}) {
    ASSERT_GE(files().inumber(fd), 0);
  }
  EXPECT_EQ(files().inumber(a), files().inumber(a2));
  EXPECT_EQ(files().inumber(a), files().inumber(a3));
  EXPECT_NE(files().inumber(a), files().inumber(b));
  EXPECT_NE(files().inumber(a), files().inumber(root));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "b").c_str(), &st), 0);
  // The inode number is cut to 31 bits so that the answer is never negative and cannot be confused
  // with the -1 of a failure. An inode of 0x180000005, for example, would give 5.
  EXPECT_EQ(files().inumber(b), static_cast<int>(st.st_ino & 0x7fffffff));
}

TEST_F(FilesystemTest, ChildSharesTheDirectoryButNoDescriptors) {
  fs::create_directory(root_ / "a");
  put(root_ / "a/f", "child sees this");
  ASSERT_TRUE(files().chdir("a"));
  int fd = files().open("f");
  ASSERT_EQ(fd, kFirstFileDescriptor);

  // The child starts with the parent's current directory and an empty table, so its first open
  // gets the first number again although the parent is using it.
  ProcessFiles child = files().for_child();
  EXPECT_FALSE(child.is_open(fd));
  EXPECT_EQ(child.filesize(fd), -1);
  // The relative name finds a/f only if the child took over the parent's directory.
  int child_fd = child.open("f");
  EXPECT_EQ(child_fd, kFirstFileDescriptor);
  child.close(child_fd);
  EXPECT_TRUE(files().is_open(fd));  // the child's close is its own

  // Moving the child must not move the parent, so the two positions in the tree are separate after
  // the start.
  ASSERT_TRUE(child.chdir("/"));
  EXPECT_EQ(guest_contents("f"), "child sees this");  // the parent stays in a
}

TEST_F(FilesystemTest, MovedFromAnswersAsFailedAndTheTargetKeepsTheFiles) {
  put(root_ / "f", "x");
  int fd = files().open("f");
  // The fixture's object stays in place after the move, so the checks below can still call it.
  ProcessFiles moved = std::move(files());
  EXPECT_TRUE(moved.is_open(fd));
  EXPECT_EQ(moved.filesize(fd), 1);
  EXPECT_FALSE(files().is_open(fd));
  EXPECT_EQ(files().open("f"), -1);
  EXPECT_FALSE(files().create("g", 0));
  EXPECT_EQ(files().tell(fd), 0xffffffffu);
  files().close(fd);
  // The other calls have a failing value to answer with, but for_child returns an object, so it
  // reports the failure by throwing.
  EXPECT_THROW(files().for_child(), Error);
}

// A shared mapping writes the file, so only a descriptor open read-write may
// be mapped. A running executable opens read-only (ETXTBSY) even for root,
// who could write a mode-444 file.
TEST_F(FilesystemTest, OnlyFilesOpenReadWriteAreMappable) {
  put(root_ / "m", "abcdef");
  const int fd = files().open("m");
  EXPECT_GE(files().mappable_fd(fd), 0);
  // This write is the counterpart of mappable_fd: a descriptor that can be mapped must also accept
  // writes.
  EXPECT_EQ(files().write(fd, bytes_of("x")), 1);

  fs::copy_file("/bin/sleep", root_ / "busy");
  // The owner may write the copy, so a read-only opening below comes from its being executed and
  // not from its mode.
  fs::permissions(root_ / "busy", fs::perms::owner_all);
  // The child only tries to exec and leaves through _exit, so it never runs the parent's test code
  // or cleanup.
  const pid_t running = ::fork();
  if (running == 0) {
    // The loop below holds the file open for writing while it waits, and an
    // exec meanwhile fails with ETXTBSY: try again until one gets through.
    for (int tries = 0; tries < 1000; ++tries) {
      ::execl((root_ / "busy").c_str(), "busy", "30", static_cast<char *>(nullptr));
      // Any other error would not go away by waiting, so the child gives up at once.
      if (errno != ETXTBSY) break;
      ::usleep(1'000);
    }
    ::_exit(127);
  }
  ASSERT_GT(running, 0);
  int busy = -1;
  for (int tries = 0; tries < 500 && busy < 0; ++tries) {
    // Until the exec has happened, the file is still writable.
    const int opened = files().open("busy");
    // An opening that cannot be mapped is the read-only one being waited for, and it stays open
    // for the checks after the loop.
    if (opened >= 0 && files().mappable_fd(opened) < 0) {
      busy = opened;
    } else if (opened >= 0) {
      // This opening came before the exec and is read-write. It must be closed, or it would keep
      // the exec failing and fill the table over up to 500 tries.
      files().close(opened);
      ::usleep(10'000);
    }
  }
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  // Checked only after the child has been killed and reaped, so a failure here leaves no process
  // behind.
  ASSERT_GE(busy, 0) << "a running executable never opened read-only";
  // The program is no longer running by now, yet the descriptor still refuses: the access was
  // settled when it was opened.
  EXPECT_EQ(files().write(busy, bytes_of("x")), -1);  // it really is read-only
}

TEST_F(FilesystemTest, ReadFileTakesWholeRegularFiles) {
  // The literal is split because the hex escape would otherwise take the E as another digit. The
  // length is given since the text contains a zero byte.
  put(root_ / "prog", std::string("\x7f"
                                  "ELF\0rest",
                                  8));
  fs::create_directory(root_ / "dir");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // One byte over the limit must be refused outright, not cut short, while exactly the limit must
  // be read in full.
  ASSERT_TRUE(files().create("huge", kMaxWholeFileSize + 1));
  ASSERT_TRUE(files().create("largest", kMaxWholeFileSize));
  // Counted after the files are set up, so the final check covers the read_file calls alone.
  const size_t before = open_host_fds();

  auto prog = files().read_file("prog");
  ASSERT_TRUE(prog);
  EXPECT_EQ(std::string(prog->begin(), prog->end()), std::string("\x7f"
                                                                 "ELF\0rest",
                                                                 8));
  EXPECT_FALSE(files().read_file("dir"));
  EXPECT_FALSE(files().read_file("fifo"));  // without blocking
  EXPECT_FALSE(files().read_file("missing"));
  EXPECT_FALSE(files().read_file(""));
  EXPECT_FALSE(files().read_file("huge"));
  auto largest = files().read_file("largest");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), kMaxWholeFileSize);
  // Successful and refused reads alike must have closed what they opened.
  EXPECT_EQ(open_host_fds(), before);
}

}  // namespace
}  // namespace vardek
