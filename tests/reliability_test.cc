// SPDX-License-Identifier: GPL-2.0-or-later
// Nothing a guest wrote is lost, however the run of `vardek` ends: the guest
// (tests/programs/reliability/scribe.cc) changes a file through a mapping and
// write(), the run ends in one of the ways it can, and the file holds every
// byte while nothing else in the root changed. Then the updates a private
// copy of a mapping would lose, and what a refused console write does.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernel_test_support.h"

namespace vardek::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kDataSize = 3 * 4096 + 100;  // three whole pages and part of a fourth
constexpr uid_t kNobody = 65534;

std::string original_data() {
  std::string data(kDataSize, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

// What scribble() in the guest does to the file.
std::string scribbled_data() {
  std::string data = original_data();
  data.replace(0, 6, "MAPPED");
  data.replace(5000, 6, "MAPPED");
  data.back() = 'Z';
  data.replace(9000, 7, "WRITTEN");
  return data;
}

struct Ended {
  int status = -1;  // the exit status, or -1
  int signal = 0;   // the signal that ended vardek, or 0
  std::string out, err;
};

// How the test drives one run of `vardek run [OPTIONS] scribe MODE`.
struct Launch {
  std::vector<std::string> options;
  std::string mode;
  int signal = 0;                  // sent once the guest said "ready"
  bool close_early = false;        // read two lines of the console, then close it (| head -2)
  bool console_full = false;       // standard output is /dev/full
  bool input_never_comes = false;  // standard input a pipe nobody writes
  rlim_t address_space = 0;        // an RLIMIT_AS for vardek, 0 for none
  bool as_nobody = false;          // run vardek as an unprivileged user (when root)
  std::function<void()> on_ready;  // called once the guest said "ready"
};

Launch mode(std::string name) {
  Launch launch;
  launch.mode = std::move(name);
  return launch;
}

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_);
    fs::copy_file(program("scribe"), root_ / "scribe");
    write_file(root_ / "data", original_data());
    write_file(root_ / "other", "a bystander that nothing may touch\n");
  }

  // Every file of the root and its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::directory_iterator(root_)) {
      files[entry.path().filename()] = read_file(entry.path());
    }
    return files;
  }

  Ended run(const Launch &launch) {
    std::vector<std::string> words = {VARDEK_COMMAND, "run", "--root", root_.string()};
    words.insert(words.end(), launch.options.begin(), launch.options.end());
    words.push_back((root_ / "scribe").string());
    words.push_back(launch.mode);
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    int input[2] = {-1, -1};
    if (launch.input_never_comes) EXPECT_EQ(::pipe(input), 0);
    const fs::path err_path = dir_.path() / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = launch.input_never_comes ? input[0] : ::open("/dev/null", O_RDONLY);
      const int console = launch.console_full ? ::open("/dev/full", O_WRONLY) : out[1];
      ::dup2(in, STDIN_FILENO);
      ::dup2(console, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::close(out[0]);
      if (launch.address_space != 0) {
        const rlimit limit{launch.address_space, launch.address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(120);
      }
      if (launch.as_nobody && ::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(121);
      }
      ::execv(argv[0], argv.data());
      ::_exit(122);
    }
    ::close(out[1]);
    if (launch.input_never_comes) ::close(input[0]);  // the writing end stays open here
    Ended result;
    char chunk[4096];
    bool signalled = false;
    while (true) {
      if (launch.close_early && std::count(result.out.begin(), result.out.end(), '\n') >= 2) {
        break;
      }
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      result.out.append(chunk, static_cast<size_t>(n));
      if (!signalled && result.out.find("ready\n") != std::string::npos) {
        signalled = true;
        if (launch.on_ready) launch.on_ready();
        if (launch.signal != 0) ::kill(pid, launch.signal);
      }
    }
    ::close(out[0]);  // | head -2: the reader goes away
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
    if (launch.input_never_comes) ::close(input[1]);
    result.err = read_file(err_path);
    return result;
  }

  ScratchDir dir_;
  const fs::path root_ = dir_.path() / "root";
};

// Every end of a run: the mapped and written bytes are all in the file, and
// nothing else changed.
TEST_F(Reliability, EveryEndOfARunKeepsEveryByte) {
  struct Case {
    const char *what;
    std::vector<std::string> options;
    const char *mode;
    int signal;        // sent once the guest is ready
    bool close_early;  // | head -2
    int status;        // -1: killed by the signal
    std::string err;   // the start of standard error, one line or none
  };
  const std::vector<Case> cases = {
      {"exit", {}, "exit", 0, false, 0, ""},
      {"halt", {}, "halt", 0, false, 0, ""},
      {"fault",
       {},
       "fault",
       0,
       false,
       255,
       "vardek: process 1 (scribe): page fault writing 0x00000000"},
      {"budget",
       {"--budget", "10000000"},
       "spin",
       0,
       false,
       255,
       "vardek: process 1 (scribe): instruction budget exhausted"},
      // Where the deadline found it, then the end of the run.
      {"timeout",
       {"--timeout", "0.3"},
       "spin",
       0,
       false,
       124,
       "vardek: process 1 (scribe): Call stack: =0x"},
      {"SIGINT", {}, "ready", SIGINT, false, 128 + SIGINT, "vardek: interrupted by SIGINT\n"},
      {"SIGINT in a read of standard input",
       {},
       "ready-read",
       SIGINT,
       false,
       128 + SIGINT,
       "vardek: interrupted by SIGINT\n"},
      {"SIGTERM", {}, "ready", SIGTERM, false, 128 + SIGTERM, "vardek: interrupted by SIGTERM\n"},
      {"SIGHUP", {}, "ready", SIGHUP, false, 128 + SIGHUP, "vardek: interrupted by SIGHUP\n"},
      {"SIGPIPE sent",
       {},
       "ready",
       SIGPIPE,
       false,
       128 + SIGPIPE,
       "vardek: interrupted by SIGPIPE\n"},
      {"SIGPIPE from | head -2",
       {},
       "flood",
       0,
       true,
       128 + SIGPIPE,
       "vardek: interrupted by SIGPIPE\n"},
      {"SIGKILL", {}, "ready", SIGKILL, false, -1, ""},
  };
  const std::string expected = scribbled_data();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(root_ / "data", original_data());
    std::map<std::string, std::string> before = snapshot();
    Launch launch;
    launch.options = c.options;
    launch.mode = c.mode;
    launch.signal = c.signal;
    launch.close_early = c.close_early;
    launch.input_never_comes = std::string_view(c.mode) == "ready-read";
    const Ended r = run(launch);
    if (c.status < 0) {
      EXPECT_EQ(r.signal, c.signal);
    } else {
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
      // One message, and for a fault the call stack under it.
      const auto lines = std::count(r.err.begin(), r.err.end(), '\n');
      const auto stacks = r.err.find("): Call stack: ") == std::string::npos ? 0 : 1;
      EXPECT_EQ(lines - stacks, c.err.empty() ? 0 : 1) << r.err;
    }
    std::map<std::string, std::string> after = snapshot();
    EXPECT_EQ(after["data"], expected);  // byte for byte
    before.erase("data");
    after.erase("data");
    EXPECT_EQ(after, before);
  }
}

// An engine that cannot get its memory (here under an address-space limit)
// fails the exec that asked for it, with a message; the asking process goes
// on and its mapped bytes are in the file.
TEST_F(Reliability, AnAllocationFailureEndsNoRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  Launch launch = mode("exec-spin");
  launch.options = {"--budget", "1000000"};
  launch.address_space = rlim_t{1} << 30;
  const Ended r = run(launch);
  EXPECT_LT(r.status, 31) << "the limit never refused an engine: " << r.err;
  EXPECT_NE(r.err.find("vardek: process 1 (scribe): exec: uc_open: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("UC_ERR_NOMEM"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(root_ / "data"), scribbled_data());
}

// A file someone else truncates under a mapping: the host survives, the
// guest's access past the new end ends it with a message, the file is the
// one the other party left.
TEST_F(Reliability, AFileTruncatedUnderAMappingEndsOnlyTheGuest) {
  Launch launch = mode("truncated");
  launch.on_ready = [&] { fs::resize_file(root_ / "data", 100); };
  const Ended r = run(launch);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("vardek: process 1 (scribe): bus error: the file mapped at 0x20000000 "
                        "was truncated under the mapping at eip 0x",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(read_file(root_ / "data"), scribbled_data().substr(0, 100));
}

// The updates a private copy written back at the end would undo.
TEST_F(Reliability, NoLostUpdates) {
  std::string data = scribbled_data();
  Ended r = run(mode("write-under-map"));
  EXPECT_EQ(r.status, 0) << r.err;
  data.replace(5000, 4, "OVER");
  EXPECT_EQ(read_file(root_ / "data"), data);

  write_file(root_ / "data", original_data());
  r = run(mode("two-maps"));
  EXPECT_EQ(r.status, 0) << r.err;
  data = scribbled_data();
  data.replace(100, 6, "SECOND");
  data.replace(200, 5, "AFTER");
  EXPECT_EQ(read_file(root_ / "data"), data);

  write_file(root_ / "data", original_data());
  r = run(mode("child-write"));
  EXPECT_EQ(r.status, 0) << r.err;
  data = scribbled_data();
  data.replace(7000, 5, "CHILD");
  EXPECT_EQ(read_file(root_ / "data"), data);
}

// A 64 MiB sparse file, mapped whole and changed in one byte, stays sparse:
// only the touched page is ever read or written.
TEST_F(Reliability, ASparseFileStaysSparse) {
  constexpr uintmax_t kSparse = 64u << 20;
  {
    write_file(root_ / "sparse", "");
    fs::resize_file(root_ / "sparse", kSparse);
  }
  const Ended r = run(mode("sparse"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(root_ / "sparse"), kSparse);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "sparse").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the file was filled in";
  const std::string bytes = read_file(root_ / "sparse");
  EXPECT_EQ(bytes[32u << 20], 'S');
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\0'), kSparse - 1);
}

// A mode-444 file opens read-only for anyone but root; a shared mapping of it
// would write it, so mmap fails. As root the run drops to an unprivileged user.
TEST_F(Reliability, AReadOnlyFileIsNotMapped) {
  fs::permissions(root_ / "data",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir_.path(), fs::perms::all);  // an unprivileged run may enter
  fs::permissions(root_, fs::perms::all);
  Launch launch = mode("read-only");
  launch.as_nobody = true;
  const Ended r = run(launch);
  ASSERT_NE(r.status, 122) << "vardek could not be run as an unprivileged user";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ / "data"), original_data());
}

// The host refusing console bytes (here /dev/full): each write answers -1 and
// vardek says so once; the guest's status stays its own.
TEST_F(Reliability, ARefusedConsoleWriteFailsAndIsToldOnce) {
  Launch launch = mode("console-fails");
  launch.console_full = true;
  const Ended r = run(launch);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "vardek: cannot write to standard output: No space left on device\n");
  EXPECT_EQ(read_file(root_ / "data"), scribbled_data());
}

}  // namespace
}  // namespace vardek::testing
