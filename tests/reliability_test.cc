// SPDX-License-Identifier: GPL-2.0-or-later
// Nothing a guest wrote is lost, however the run of `vardek` ends: the guest
// (tests/programs/reliability/scribe.cc) changes a file through a mapping and
// write(), the run ends in one of the ways it can, and the file holds every
// byte while nothing else in the root changed. Then the updates a private
// copy of a mapping would lose, and what a refused console write does.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kernel/elf.h"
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
  bool slow_reader = false;        // the console is read only once its pipe is full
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

void wait_until_full(int fd);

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
    if (launch.input_never_comes) {
      EXPECT_EQ(::pipe(input), 0);
    }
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
    if (launch.slow_reader) wait_until_full(out[0]);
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

// A run that has not ended by then has hung: far beyond any end it should
// have (milliseconds after a signal, a second for --timeout 1).
constexpr auto kHangBound = std::chrono::seconds(20);

// Waits for PID within kHangBound, then kills it: -1 and a failure for a hang.
int wait_unless_hung(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + kHangBound;
  int raw = 0;
  while (::waitpid(pid, &raw, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      ADD_FAILURE() << "vardek hung";
      return -1;
    }
    ::usleep(1000);
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw) + 1000;  // +1000: killed
}

// Until the pipe or FIFO read at FD holds all it takes (nearly its capacity:
// small writes fill its buffers to a few bytes short of a page each) and
// holds still: its writer now waits.
void wait_until_full(int fd) {
  constexpr int kSlack = 8192;
  constexpr auto kStill = std::chrono::milliseconds(50);
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  const auto give_up = std::chrono::steady_clock::now() + kHangBound;
  int held = 0, before = -1;
  while (std::chrono::steady_clock::now() < give_up) {
    ::ioctl(fd, FIONREAD, &held);
    if (held >= capacity - kSlack && held == before) return;
    before = held;
    std::this_thread::sleep_for(kStill);
  }
  ADD_FAILURE() << "the output never filled: " << held << " of " << capacity << " bytes";
}

// Starts `vardek WORDS...` with IN, OUT and ERR as its standard streams and
// SIGTERM blocked when asked (as a parent that must not lose it would).
pid_t spawn(std::vector<std::string> words, int in, int out, int err, bool block_sigterm = false) {
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t blocked;
  sigemptyset(&blocked);
  if (block_sigterm) sigaddset(&blocked, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &blocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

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
      // SIGPIPE ends the run silently, as it ends any Unix tool.
      {"SIGPIPE sent", {}, "ready", SIGPIPE, false, 128 + SIGPIPE, ""},
      {"SIGPIPE from | head -2", {}, "flood", 0, true, 128 + SIGPIPE, ""},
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

// Output nobody reads holds no run: standard output a pipe nobody reads, the
// trace into such a standard error, a trace FIFO nobody opens (its open
// waits) or one opened and never read. Each way to end the run ends it with
// its status and a line saying what was blocked; the guest's bytes are in
// the file.
TEST_F(Reliability, OutputNobodyReadsHoldsNoEndOfTheRun) {
  enum class Unread { Output, ErrorTrace, FifoNeverOpened, FifoNeverRead };
  struct Case {
    const char *what;
    Unread unread;
    std::vector<std::string> options;
    std::string blocked;  // the line that says so, or "" where it cannot be seen
  };
  const fs::path fifo = dir_.path() / "trace-fifo";
  const std::string fifo_line = "vardek: the trace file " + fifo.string() + " is not being read\n";
  const std::vector<Case> outputs = {
      {"standard output", Unread::Output, {}, "vardek: standard output is not being read\n"},
      {"--trace into standard error", Unread::ErrorTrace, {"--trace"}, ""},
      {"--trace-file, a FIFO nobody opens",
       Unread::FifoNeverOpened,
       {"--trace-file", fifo.string()},
       fifo_line},
      {"--trace-file, a FIFO nobody reads",
       Unread::FifoNeverRead,
       {"--trace-file", fifo.string()},
       fifo_line},
  };
  struct End {
    const char *what;
    int signal;  // 0: --timeout 1
    int status;
    std::string line;
  };
  const std::vector<End> ends = {
      {"--timeout", 0, 124, "vardek: stopped after "},
      {"SIGINT", SIGINT, 128 + SIGINT, "vardek: interrupted by SIGINT\n"},
      {"SIGTERM", SIGTERM, 128 + SIGTERM, "vardek: interrupted by SIGTERM\n"},
      {"SIGHUP", SIGHUP, 128 + SIGHUP, "vardek: interrupted by SIGHUP\n"},
  };
  for (const Case &c : outputs) {
    for (const End &end : ends) {
      SCOPED_TRACE(std::string(c.what) + ", ended by " + end.what);
      write_file(root_ / "data", original_data());
      fs::remove(fifo);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      std::vector<std::string> words = {VARDEK_COMMAND, "run", "--root", root_.string()};
      words.insert(words.end(), c.options.begin(), c.options.end());
      if (end.signal == 0) words.insert(words.end(), {"--timeout", "1"});
      words.insert(words.end(), {(root_ / "scribe").string(), "flood"});
      int unread[2];
      ASSERT_EQ(::pipe(unread), 0);
      const int null = ::open("/dev/null", O_RDWR);
      const fs::path err_path = dir_.path() / "err";
      const int err_file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int fifo_reader =
          c.unread == Unread::FifoNeverRead ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      const pid_t pid = spawn(words, null, c.unread == Unread::Output ? unread[1] : null,
                              c.unread == Unread::ErrorTrace ? unread[1] : err_file);
      ::close(unread[1]);
      if (c.unread == Unread::FifoNeverOpened) {
        ::usleep(200'000);  // into the open, which waits for a reader
      } else {
        wait_until_full(c.unread == Unread::FifoNeverRead ? fifo_reader : unread[0]);
      }
      if (end.signal != 0) ::kill(pid, end.signal);
      EXPECT_EQ(wait_unless_hung(pid), end.status);
      for (const int fd : {unread[0], null, err_file, fifo_reader}) ::close(fd);
      if (c.unread != Unread::ErrorTrace) {
        const std::string err = read_file(err_path);
        EXPECT_EQ(err.substr(0, c.blocked.size()), c.blocked) << err;
        std::string rest = err.substr(std::min(c.blocked.size(), err.size()));
        // A deadline also shows where the running guest was.
        if (end.signal == 0 && c.unread != Unread::FifoNeverOpened) {
          const std::string stack = "vardek: process 1 (scribe): Call stack: ";
          EXPECT_EQ(rest.substr(0, stack.size()), stack) << err;
          rest.erase(0, rest.find('\n') + 1);
        }
        EXPECT_EQ(rest.substr(0, end.line.size()), end.line) << err;
        EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << err;
      }
      // The guest never ran while the trace file's open waited.
      EXPECT_EQ(read_file(root_ / "data"),
                c.unread == Unread::FifoNeverOpened ? original_data() : scribbled_data());
    }
  }
}

// Until PID catches SIGNAL: its first act. (Before that, in the exec of
// vardek itself, a signal has its default action, unless the parent blocked
// it.)
void wait_until_caught(pid_t pid, int signal) {
  const auto give_up = std::chrono::steady_clock::now() + kHangBound;
  const fs::path status = "/proc/" + std::to_string(pid) + "/status";
  while (std::chrono::steady_clock::now() < give_up) {
    const std::string text = read_file(status);
    const size_t at = text.find("SigCgt:\t");
    if (at != std::string::npos &&
        (std::stoull(text.substr(at + 8, 16), nullptr, 16) >> (signal - 1) & 1) != 0) {
      return;
    }
    ::usleep(50);
  }
  ADD_FAILURE() << "vardek never caught signal " << signal;
}

// A signal in the first milliseconds of vardek ends the run in order: the
// status and line of that signal, never vardek killed by it. Half the runs
// start with SIGTERM blocked, as a parent may have it, so that one sent
// before vardek's first instruction waits for its handler; the others send
// it from the moment vardek catches it on.
TEST_F(Reliability, ASignalInTheFirstMillisecondsEndsTheRunInOrder) {
  constexpr int kRuns = 30;
  constexpr int kLatestMicroseconds = 6000;
  const fs::path err_path = dir_.path() / "err";
  for (int run = 0; run < kRuns; ++run) {
    const int delay = run * kLatestMicroseconds / (kRuns - 1);
    SCOPED_TRACE("SIGTERM after " + std::to_string(delay) + " us");
    write_file(root_ / "data", original_data());
    const int null = ::open("/dev/null", O_RDWR);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = spawn(
        {VARDEK_COMMAND, "run", "--root", root_.string(), (root_ / "scribe").string(), "ready"},
        null, null, err, run % 2 == 0);
    if (run % 2 != 0) wait_until_caught(pid, SIGTERM);
    ::usleep(static_cast<useconds_t>(delay));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_unless_hung(pid), 128 + SIGTERM);
    ::close(null);
    ::close(err);
    EXPECT_EQ(read_file(err_path), "vardek: interrupted by SIGTERM\n");
    // The guest may have been ended part of the way through its changes
    // (the run ends at its next trap): each byte is the old one or the new.
    const std::string data = read_file(root_ / "data"), before = original_data(),
                      after = scribbled_data();
    ASSERT_EQ(data.size(), before.size());
    size_t foreign = 0;
    for (size_t i = 0; i < data.size(); ++i) foreign += data[i] != before[i] && data[i] != after[i];
    EXPECT_EQ(foreign, 0u) << "bytes the guest never wrote";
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

// A store from the last two bytes of a file mapping across into a page the
// guest may not write (unmapped; the program's code) faults at its
// instruction and writes none of its bytes: the file keeps "xy".
TEST_F(Reliability, AStoreThatFaultsHalfWayLeavesTheMappedFileAsItWas) {
  const std::string edge = std::string(8190, 'e') + "xy";
  const uint32_t insn =
      parse_executable(file_bytes(program("scribe")), "scribe").symbols.at("split_store_insn");
  char eip[16];
  std::snprintf(eip, sizeof eip, "0x%08x", insn);
  struct Case {
    const char *mode;
    std::string fault;
  };
  for (const Case &c : {Case{"split-into-unmapped", "page fault writing 0x20002000"},
                        Case{"split-into-code", "protection fault writing 0x08048000"}}) {
    SCOPED_TRACE(c.mode);
    write_file(root_ / "edge", edge);
    const Ended r = run(mode(c.mode));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("vardek: process 1 (scribe): " + c.fault + " at eip " + eip + "\n", 0),
              0u)
        << r.err;
    // The last bytes shown, the whole compared.
    const std::string after = read_file(root_ / "edge");
    EXPECT_EQ(after.substr(after.size() - 8), edge.substr(edge.size() - 8));
    EXPECT_EQ(after.size(), edge.size());
    EXPECT_EQ(after.compare(edge), 0);
  }
}

// A PROGRAM of 2 GiB, a small program padded with a hole, loads and runs:
// the loader reads its headers and segments, never the whole file.
TEST_F(Reliability, AHugeSparseProgramLoadsFromItsHeadersAndSegments) {
  constexpr uintmax_t kHuge = uintmax_t{2} << 30;
  const fs::path huge = root_ / "huge";
  fs::copy_file(root_ / "scribe", huge);
  fs::resize_file(huge, kHuge);
  const std::string command =
      std::string(VARDEK_COMMAND) + " run --root " + root_.string() + " " + huge.string() + " exit";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(root_ / "data"), scribbled_data());
  fs::remove(huge);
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

// Console output into a pipe that its reader leaves full: each write waits
// for room, as long as it takes, and every byte arrives, in order.
TEST_F(Reliability, ConsoleOutputWaitsForASlowReaderAndArrivesWhole) {
  Launch launch = mode("burst");
  launch.slow_reader = true;
  const Ended r = run(launch);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  constexpr size_t kBurstBytes = 300000;  // as in scribe.cc
  std::string expected(kBurstBytes, '\0');
  for (size_t at = 0; at < kBurstBytes; ++at) {
    expected[at] = static_cast<char>('a' + at % 23 + at / 4096 % 3);
  }
  EXPECT_EQ(r.out.size(), expected.size());
  EXPECT_TRUE(r.out == expected) << "the console's bytes differ from what the guest wrote";
}

}  // namespace
}  // namespace vardek::testing
