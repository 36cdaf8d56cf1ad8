// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's gdb, in batch mode, debugging a real program under
// `vardek run --gdb 0`. Every child process runs under a deadline and is
// killed and reaped by the test that started it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(30);
const std::string kProgram = VARDEK_BIN_DIR "/stepper";
const std::string kWatched = VARDEK_BIN_DIR "/watched";
const std::string kFiler = VARDEK_BIN_DIR "/filer";

// A child with its standard output and error on pipes; killed and reaped
// when it goes out of scope.
class Child {
 public:
  explicit Child(const std::vector<std::string> &argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      std::vector<char *> args;
      args.reserve(argv.size() + 1);
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // Reads standard error until it holds a line matching PATTERN; the first group.
  std::optional<std::string> wait_for_error_line(const std::regex &pattern,
                                                 Clock::time_point until) {
    while (pump(until)) {
      std::smatch m;
      if (std::regex_search(err_text, m, pattern)) return m[1].str();
    }
    return std::nullopt;
  }

  // Collects all output until the child exits; its exit status, or nullopt
  // when the deadline passed (the child is then killed).
  std::optional<int> finish(Clock::time_point until) {
    while (pump(until)) {
    }
    int status = 0;
    while (Clock::now() < until) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      ::usleep(10'000);
    }
    return std::nullopt;
  }

  void signal(int number) const { ::kill(pid_, number); }

  std::string out_text, err_text;

 private:
  // Reads whatever arrives; false once both pipes are closed or time is up.
  bool pump(Clock::time_point until) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = (out_ >= 0) + (err_ >= 0);
    if (open == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      int &fd = i == 0 ? out_ : err_;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? out_text : err_text).append(buffer, static_cast<size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::optional<int> status_;
};

// What runs under vardek and what gdb debugs.
struct Launch {
  std::string program = kProgram;    // what vardek runs
  std::vector<std::string> args;     // its arguments
  std::vector<std::string> options;  // vardek's, beside --gdb 0
  std::string debugged;              // the file gdb reads; empty: PROGRAM
  std::string replay;                // a recording vardek replays instead of PROGRAM
};

// `vardek run --gdb 0 OPTIONS PROGRAM ARGS`, started and listening.
struct Debuggee {
  explicit Debuggee(const Launch &launch = {})
      : child([&] {
          std::vector<std::string> argv = {VARDEK_COMMAND, launch.replay.empty() ? "run" : "replay",
                                           "--gdb", "0"};
          argv.insert(argv.end(), launch.options.begin(), launch.options.end());
          if (!launch.replay.empty()) {
            argv.push_back(launch.replay);
            return argv;
          }
          argv.push_back(launch.program);
          argv.insert(argv.end(), launch.args.begin(), launch.args.end());
          return argv;
        }()) {
    auto found = child.wait_for_error_line(
        std::regex("waiting for gdb on 127\\.0\\.0\\.1:([0-9]+)\n"), Clock::now() + kDeadline);
    if (found) port = std::stoi(*found);
  }
  Child child;
  int port = 0;
};

struct GdbRun {
  std::string gdb_output;  // gdb's standard output and error
  std::optional<int> gdb_status;
  std::string program_output;  // the program's console
  std::string vardek_messages;
  std::optional<int> vardek_status;
};

// Runs gdb in batch mode with COMMANDS against a fresh debuggee.
GdbRun debug_launch(const std::vector<std::string> &commands, const Launch &launch) {
  GdbRun run;
  Debuggee debuggee(launch);
  EXPECT_NE(debuggee.port, 0) << debuggee.child.err_text;
  if (debuggee.port == 0) return run;
  const std::string file = launch.debugged.empty() ? launch.program : launch.debugged;
  std::vector<std::string> argv = {
      VARDEK_GDB, "-nx", "-batch", "-ex", "set pagination off", "-ex", "set confirm off",
      // The debug files name sources relative to the build directory.
      "-ex", std::string("set substitute-path .. ") + VARDEK_SOURCE_DIR,
      // gdb stops a backtrace at main unless asked not to.
      "-ex", "set backtrace past-main on", "-ex", "file " + file, "-ex",
      "target remote 127.0.0.1:" + std::to_string(debuggee.port)};
  for (const std::string &c : commands) {
    argv.emplace_back("-ex");
    argv.push_back(c);
  }
  const auto until = Clock::now() + kDeadline;
  Child gdb(argv);
  run.gdb_status = gdb.finish(until);
  run.gdb_output = gdb.out_text + gdb.err_text;
  run.vardek_status = debuggee.child.finish(until);
  run.program_output = debuggee.child.out_text;
  run.vardek_messages = debuggee.child.err_text;
  return run;
}

GdbRun debug(const std::vector<std::string> &commands, const std::vector<std::string> &args = {}) {
  Launch launch;
  launch.args = args;
  return debug_launch(commands, launch);
}

// PROGRAM with ARGS, debugged itself.
Launch launch_of(const std::string &program, const std::vector<std::string> &args = {}) {
  Launch launch;
  launch.program = program;
  launch.args = args;
  return launch;
}

// The line of stepper.cc that holds TEXT, as gdb names lines.
std::string line_of(std::string_view text) {
  std::ifstream source(VARDEK_SOURCE_DIR "/tests/programs/gdb/stepper.cc");
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    if (line.find(text) != std::string::npos) return std::to_string(number);
  }
  ADD_FAILURE() << "no line holds " << text;
  return "?";
}

// Where the `int $0x30` of the `write` wrapper is, from the disassembly.
std::string trap_in_write() {
  const std::string command = std::string(VARDEK_OBJDUMP) + " -d --no-show-raw-insn " + kProgram;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  std::smatch m;
  std::regex pattern("<write>:\n(?:.*\n)*?\\s*([0-9a-f]+):\\s*int\\s+\\$0x30");
  if (!std::regex_search(text, m, pattern)) return "";
  return "0x" + m[1].str();
}

void expect_contains(const std::string &text, const std::string &part) {
  EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\n--- in ---\n" << text;
}

void expect_in_order(const std::string &text, const std::vector<std::string> &parts) {
  size_t at = 0;
  for (const std::string &part : parts) {
    size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << part << "\n--- in ---\n"
                                        << text;
    at = found + part.size();
  }
}

TEST(GdbSession, BreakNextPrintBacktraceAndExit) {
  const std::string loop = line_of("for (int i = 1;");
  const std::string body = line_of("total += square(i);");
  GdbRun run = debug({
      "break main",
      "continue",
      "next",
      "next",
      "next",  // over the call of square
      "print total",
      "break square",
      "continue",
      "bt",
      "delete",
      "break write",  // in the runtime
      "continue",
      "delete",
      "continue",
  });
  EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
  expect_in_order(
      run.gdb_output,
      {"Breakpoint 1, main (", "stepper.cc:" + line_of("int total = 0;"), loop + "\t", body + "\t",
       loop + "\t", "$1 = 1\n", "Breakpoint 2, ", "square (n=2) at", "#0  ", "square (n=2)", "#1  ",
       "in main (", "#2  ", "in _start (", "Breakpoint 3, write (fd=1",
       "[Inferior 1 (Remote target) exited with code 016]"});
  EXPECT_EQ(run.gdb_output.find("warning"), std::string::npos) << run.gdb_output;
  EXPECT_EQ(run.program_output, "stepped\n");
  EXPECT_EQ(run.vardek_status, 14) << run.vardek_messages;
}

// Hardware watchpoints of each kind: gdb shows the value before and after a
// write, and the value read; the program's result is as without them.
TEST(GdbSession, WatchpointsStopAfterTheAccess) {
  GdbRun run = debug_launch(
      {
          "watch counter",
          "continue",
          "continue",
          "rwatch steps[2]",
          "continue",
          "delete",
          "awatch counter",
          "continue",
          "continue",
          "delete",
          "continue",
      },
      launch_of(kWatched));
  EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
  expect_in_order(
      run.gdb_output,
      {"Hardware watchpoint 1: counter", "Old value = 0\nNew value = 3\n",
       "Old value = 3\nNew value = 4\n", "Hardware read watchpoint 2: steps[2]", "Value = 4\n",
       "Hardware access (read/write) watchpoint 3: counter", "Value = 4\n",
       "Old value = 4\nNew value = 8\n", "[Inferior 1 (Remote target) exited with code 014]"});
  EXPECT_EQ(run.gdb_output.find("Software watchpoint"), std::string::npos) << run.gdb_output;
  EXPECT_EQ(run.program_output, "counted\n");
  EXPECT_EQ(run.vardek_status, 12) << run.vardek_messages;
}

// --gdb-exec: gdb gets the first child running the program, before its first
// instruction; the parent and the second child run undebugged, and the
// run's status is as without gdb.
TEST(GdbSession, GdbExecDebugsTheFirstProcessOfAProgram) {
  Launch launch = launch_of(VARDEK_BIN_DIR "/spawner", {"watched"});
  launch.options = {"--root", VARDEK_BIN_DIR, "--gdb-exec", "watched"};
  launch.debugged = kWatched;
  GdbRun run = debug_launch({"break main", "continue", "print counter", "watch counter", "continue",
                             "delete", "continue"},
                            launch);
  EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
  expect_in_order(run.gdb_output, {"Breakpoint 1, main (", "$1 = 0\n", "New value = 3\n",
                                   "[Inferior 1 (Remote target) exited with code 014]"});
  EXPECT_EQ(run.program_output, "counted\ncounted\n");
  EXPECT_EQ(run.vardek_status, 24) << run.vardek_messages;
}

// Back over watched writes (gdb shows the values the other way round) to
// the start of the history; then forward through the recorded past and on
// into the live run, and back again over a trap and forward over it once
// more: the trap's answer comes from the record, so the console sees the
// write once.
TEST(GdbSession, GoingBackInTime) {
  GdbRun run = debug_launch(
      {
          "break main",       "continue",
          "watch counter",    "continue",
          "continue",         "reverse-continue",
          "print counter",    "reverse-stepi",
          "print counter",    "reverse-continue",
          "reverse-continue",  // main's breakpoint
          "reverse-continue", "print $pc == _start",
          "continue",  // main's breakpoint again, then the writes as the first time
          "continue",         "continue",
          "delete",           "break write",
          "continue",         "delete",
          "finish",           "reverse-step",
          "reverse-finish",   "step",
          "finish",           "continue",
      },
      launch_of(kWatched));
  EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
  expect_in_order(
      run.gdb_output,
      {"Old value = 0\nNew value = 3\n", "Old value = 3\nNew value = 4\n",
       "Old value = 4\nNew value = 3\n", "$1 = 3\n", "$2 = 3\n", "Old value = 3\nNew value = 0\n",
       "Breakpoint 1, main (", "No more reverse-execution history.", "$3 = true\n",
       "Breakpoint 1, main (", "Old value = 0\nNew value = 3\n", "Old value = 3\nNew value = 4\n",
       "Breakpoint 3, write (fd=1", "Value returned is $4 = 8\n", "write (", "main (", "write (",
       "Value returned is $5 = 8\n", "[Inferior 1 (Remote target) exited with code 014]"});
  EXPECT_EQ(run.program_output, "counted\n");
  EXPECT_EQ(run.vardek_status, 12) << run.vardek_messages;
}

// gdb over a replay: the recorded run, breakpoints, watchpoints and going
// back as over the run itself; the console shows the write once.
TEST(GdbSession, GoingBackInAReplay) {
  const std::string recording = (std::filesystem::temp_directory_path() /
                                 ("vardek-gdb-" + std::to_string(::getpid()) + ".rec"))
                                    .string();
  const std::string record =
      std::string(VARDEK_COMMAND) + " run --record " + recording + " " + kWatched + " >/dev/null";
  ASSERT_EQ(std::system(record.c_str()), 12 << 8);
  Launch launch = launch_of(kWatched);
  launch.replay = recording;
  GdbRun run = debug_launch(
      {"break main", "continue", "watch counter", "continue", "continue", "reverse-continue",
       "print counter", "reverse-stepi", "print counter", "reverse-continue", "reverse-continue",
       "delete", "break write", "continue", "finish", "reverse-finish", "continue"},
      launch);
  std::filesystem::remove(recording);
  EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
  expect_in_order(
      run.gdb_output,
      {"Breakpoint 1, main (", "Old value = 0\nNew value = 3\n", "Old value = 3\nNew value = 4\n",
       "Old value = 4\nNew value = 3\n", "$1 = 3\n", "$2 = 3\n", "Old value = 3\nNew value = 0\n",
       "Breakpoint 1, main (", "Breakpoint 3, write (fd=1", "in main (",
       "Value returned is $3 = 8\n", "Breakpoint 3, write (fd=1",
       "[Inferior 1 (Remote target) exited with code 014]"});
  EXPECT_EQ(run.program_output, "counted\n");
  EXPECT_EQ(run.vardek_status, 12) << run.vardek_messages;
}

// Going back 10^7 instructions to the last write of a watched variable, and
// a history bounded below one snapshot's size, which keeps only the newest:
// the writes are then out of reach.
TEST(GdbSession, GoingFarBackAndTheBoundOfTheHistory) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {"Old value = 12\nNew value = 9\n", "$1 = 9\n"}},
      {{"--gdb-history", "1K"}, {"No more reverse-execution history.", "$1 = 12\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[1]);
    Launch launch = launch_of(kWatched, {"long"});
    launch.options = c.options;
    GdbRun run = debug_launch({"break write", "continue", "watch counter", "reverse-continue",
                               "print counter", "delete", "continue"},
                              launch);
    EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
    std::vector<std::string> expected = c.expected;
    expected.emplace_back("[Inferior 1 (Remote target) exited with code 014]");
    expect_in_order(run.gdb_output, expected);
    EXPECT_EQ(run.program_output, "counted\n");
    EXPECT_EQ(run.vardek_status, 12) << run.vardek_messages;
  }
}

TEST(GdbSession, StepiAcrossATrapCompletesIt) {
  const std::string trap = trap_in_write();
  ASSERT_FALSE(trap.empty());
  GdbRun run = debug({
      "break *" + trap,
      "continue",
      "print $pc == " + trap,
      "print $eax",
      "stepi",
      "print $pc == " + trap + " + 2",
      "print $eax",  // the bytes the kernel wrote
      "continue",
  });
  EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
  expect_in_order(run.gdb_output, {"Breakpoint 1, ", "$1 = true\n", "$2 = ", "$3 = true\n",
                                   "$4 = 8\n", "exited with code 016]"});
  EXPECT_EQ(run.program_output, "stepped\n");
  EXPECT_EQ(run.vardek_status, 14);
}

TEST(GdbSession, FaultIsASignalBeforeTheProcessEnds) {
  GdbRun run = debug({"continue", "print nowhere", "continue"}, {"fault"});
  EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
  expect_in_order(run.gdb_output,
                  {"Program received signal SIGSEGV", "stepper.cc:" + line_of("*nowhere = total;"),
                   "$1 = (volatile int *) 0x0", "Program terminated with signal SIGSEGV"});
  expect_contains(run.vardek_messages, "page fault writing 0x00000000");
  EXPECT_EQ(run.program_output, "");
  EXPECT_EQ(run.vardek_status, 255);
}

TEST(GdbSession, QuitKillsAndDetachLetsItFinish) {
  struct Case {
    std::string last_command;
    int status;
    std::string console, message;
  };
  const Case cases[] = {
      {"print n", 255, "", "killed by gdb"},  // the end of the batch quits gdb
      {"detach", 14, "stepped\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.last_command);
    GdbRun run = debug({"break square", "continue", c.last_command});
    EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
    EXPECT_EQ(run.vardek_status, c.status) << run.vardek_messages;
    EXPECT_EQ(run.program_output, c.console);
    if (!c.message.empty()) expect_contains(run.vardek_messages, c.message);
  }
}

// A root of its own holding filer and spawner, removed at the end.
class FilerRoot {
 public:
  FilerRoot() {
    char name[] = "/tmp/vardek-gdb-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    path = name;
    for (const char *program : {"filer", "spawner"}) {
      std::filesystem::copy_file(std::string(VARDEK_BIN_DIR "/") + program, path + "/" + program);
    }
  }
  ~FilerRoot() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  FilerRoot(const FilerRoot &) = delete;
  FilerRoot &operator=(const FilerRoot &) = delete;

  // The bytes `filer write` puts in its file (tests/programs/gdb/filer.cc).
  static std::string written() {
    constexpr unsigned kFileBytes = 300000, kPiece = 4096;
    std::string bytes(kFileBytes, '\0');
    for (unsigned at = 0; at < kFileBytes; ++at) {
      bytes[at] = static_cast<char>('a' + at % 23 + at / kPiece % 3);
    }
    return bytes;
  }
  std::string file(const std::string &name) const {
    std::ifstream in(path + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // `vardek run --root ROOT OPTIONS PROGRAM ARGS` to its end, without gdb.
  Child run(const std::vector<std::string> &options, const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {VARDEK_COMMAND, "run", "--root", path};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv);
  }

  std::string path;
};

// filer writing its file under gdb, in a root of its own, with OPTIONS.
Launch filer_launch(const FilerRoot &root, const std::vector<std::string> &options) {
  Launch launch = launch_of(root.path + "/filer", {"write", "out"});
  launch.options = {"--root", root.path};
  launch.options.insert(launch.options.end(), options.begin(), options.end());
  launch.debugged = kFiler;
  return launch;
}

// Under --timeout, gdb's stops do not count: a continue runs the program to
// its end with its file whole, also after going back, and a user may look
// at a stop for longer than the timeout. A guest that runs away after a
// continue is still ended at the deadline.
TEST(GdbSession, TheDeadlineCountsTheGuestNotTheStops) {
  struct Case {
    std::string name;
    std::vector<std::string> commands, expected;
  };
  const Case cases[] = {
      {"continue", {"continue"}, {"exited with code 07]"}},
      {"back and on",
       {"break write", "continue", "continue", "reverse-continue", "delete", "continue"},
       {"Breakpoint 1, ", "Breakpoint 1, ", "exited with code 07]"}},
      {"a long look",
       {"break write", "continue", "shell sleep 2.3", "delete", "continue"},
       {"Breakpoint 1, ", "exited with code 07]"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FilerRoot root;
    ASSERT_FALSE(root.path.empty());
    GdbRun run = debug_launch(c.commands, filer_launch(root, {"--timeout", "2"}));
    EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
    expect_in_order(run.gdb_output, c.expected);
    EXPECT_EQ(run.vardek_status, 7) << run.vardek_messages;
    EXPECT_EQ(run.program_output, "wrote out\n");
    EXPECT_EQ(root.file("out"), FilerRoot::written());
  }
  Launch runaway = launch_of(kProgram, {"spin"});
  runaway.options = {"--timeout", "0.3"};
  GdbRun run = debug_launch({"continue"}, runaway);
  EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
  expect_contains(run.gdb_output, "Program terminated with signal SIGKILL");
  EXPECT_EQ(run.vardek_status, 124) << run.vardek_messages;
  expect_contains(run.vardek_messages, "vardek: stopped after ");
}

// A history smaller than what going back needs: a step back works within
// what is kept, or gdb hears that there is no more history; either way the
// run goes on to its end. A step back at the very start, with nothing to go
// back to, leaves the process where it was.
TEST(GdbSession, ASmallHistoryGoesBackWithinWhatItKeeps) {
  struct Case {
    std::string size;
    bool reaches_back;  // the step back finds a snapshot before it
  };
  const Case cases[] = {{"1", false},   {"100", false}, {"4K", false},
                        {"64K", false}, {"1M", false},  {"16M", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    FilerRoot root;
    ASSERT_FALSE(root.path.empty());
    GdbRun run = debug_launch({"reverse-stepi", "break write", "continue", "continue", "continue",
                               "print $pc", "reverse-stepi", "print $pc", "delete", "continue"},
                              filer_launch(root, {"--gdb-history", c.size}));
    EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
    const std::regex no_more("No more reverse-execution history\\.");
    const auto ends =
        std::distance(std::sregex_iterator(run.gdb_output.begin(), run.gdb_output.end(), no_more),
                      std::sregex_iterator());
    EXPECT_EQ(ends, c.reaches_back ? 1 : 2) << run.gdb_output;
    // One instruction back from the breakpoint, or still at it.
    std::smatch pcs;
    ASSERT_TRUE(std::regex_search(run.gdb_output, pcs,
                                  std::regex("\\$1 = .*0x([0-9a-f]+)[^]*\\$2 = .*0x([0-9a-f]+)")))
        << run.gdb_output;
    EXPECT_EQ(pcs[1] == pcs[2], !c.reaches_back) << run.gdb_output;
    expect_contains(run.gdb_output, "exited with code 07]");
    EXPECT_EQ(run.vardek_status, 7) << run.vardek_messages;
    EXPECT_EQ(run.vardek_messages.find("internal"), std::string::npos) << run.vardek_messages;
    EXPECT_EQ(root.file("out"), FilerRoot::written());
  }
}

// vardek's messages but its lines about gdb.
std::string without_gdb_lines(const std::string &messages) {
  std::istringstream in(messages);
  std::string kept, line;
  while (std::getline(in, line)) {
    if (!line.starts_with("vardek: waiting for gdb") &&
        !line.starts_with("vardek: gdb connected")) {
      kept += line + "\n";
    }
  }
  return kept;
}

// --gdb-exec of a child that faults, or that gdb kills: gdb is told how it
// ended, the parent runs on (its second child faults undebugged), and the
// run ends as it does without gdb: a faulted child with the same lines.
TEST(GdbSession, GdbExecChildThatFaultsOrIsKilled) {
  struct Case {
    std::vector<std::string> commands;
    std::vector<std::string> expected;
    std::string killed;  // vardek's line for the child gdb killed; empty: as without gdb
  };
  const Case cases[] = {
      {{"continue", "continue"},
       {"Program received signal SIGFPE", "Program terminated with signal SIGFPE"},
       ""},
      {{"continue", "kill"},
       {"Program received signal SIGFPE", "[Inferior 1 (Remote target) killed]"},
       ""},
      {{"break main", "continue", "kill"},
       {"Breakpoint 1, ", "[Inferior 1 (Remote target) killed]"},
       "vardek: process 2 (filer): killed by gdb\n"},
  };
  FilerRoot root;
  ASSERT_FALSE(root.path.empty());
  const std::vector<std::string> program = {root.path + "/spawner", "filer divide"};
  Child undebugged = root.run({}, program);
  const std::optional<int> expected_status = undebugged.finish(Clock::now() + kDeadline);
  ASSERT_TRUE(expected_status);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commands.back());
    Launch launch = launch_of(program[0], {program[1]});
    launch.options = {"--root", root.path, "--gdb-exec", "filer"};
    launch.debugged = kFiler;
    GdbRun run = debug_launch(c.commands, launch);
    EXPECT_EQ(run.gdb_status, 0) << run.gdb_output;
    expect_in_order(run.gdb_output, c.expected);
    EXPECT_EQ(run.vardek_status, expected_status) << run.vardek_messages;
    if (c.killed.empty()) {
      EXPECT_EQ(without_gdb_lines(run.vardek_messages), undebugged.err_text);
    } else {
      expect_in_order(run.vardek_messages, {c.killed, "process 3 (filer): divide error"});
    }
  }
}

// --gdb-exec NAME of a program no process runs: the run is as without gdb,
// and says at its end that gdb was never served.
TEST(GdbSession, GdbExecOfAProgramThatNeverRuns) {
  FilerRoot root;
  ASSERT_FALSE(root.path.empty());
  Child vardek =
      root.run({"--gdb", "0", "--gdb-exec", "absent"}, {root.path + "/spawner", "filer write out"});
  EXPECT_EQ(vardek.finish(Clock::now() + kDeadline), 14) << vardek.err_text;
  EXPECT_EQ(vardek.out_text, "wrote out\nwrote out\n");
  EXPECT_EQ(vardek.err_text, "vardek: no process ran absent, so gdb was never served\n");
}

std::string packet(std::string_view payload) {
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<uint8_t>(c);
  char check[3];
  snprintf(check, sizeof check, "%02x", sum & 0xff);
  return "$" + std::string(payload) + "#" + check;
}

// A raw protocol client on loopback.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { hang_up(); }
  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything received until it ends with END, or the deadline.
  std::string receive_until(std::string_view end, Clock::time_point until) {
    std::string text;
    while (!text.ends_with(end) && Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[1024];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Garbage, bad checksums, bad arguments and addresses outside the process get
// answers; the client's going away lets the program run to its end.
TEST(GdbSession, BadClientNeverHurtsVardek) {
  Debuggee debuggee;
  ASSERT_NE(debuggee.port, 0) << debuggee.child.err_text;
  RawClient client(debuggee.port);
  ASSERT_TRUE(client.connected());
  const std::string request =
      "junk\x01\xff"
      "$g#00" +
      packet("m0,4") + packet("mbfffffff,8") + packet("Mc0000000,1:00") + packet("Z0,0,1") +
      packet("pzz") + packet("?");
  client.send(request);
  const auto until = Clock::now() + kDeadline;
  const std::string replies = client.receive_until(packet("T05thread:1;"), until);
  client.hang_up();
  std::string expected = "-";
  for (std::string_view reply : {"E0e", "00", "E0e", "E0e", "E01", "T05thread:1;"}) {
    expected += "+" + packet(reply);
  }
  EXPECT_EQ(replies, expected);
  auto status = debuggee.child.finish(until);
  EXPECT_EQ(status, 14) << debuggee.child.err_text;
  EXPECT_EQ(debuggee.child.out_text, "stepped\n");
}

// A continue is interrupted by gdb's Ctrl-C byte, also in a guest that never
// traps; a kill then ends it.
TEST(GdbSession, InterruptStopsASpinningProgram) {
  Debuggee debuggee(launch_of(kProgram, {"spin"}));
  ASSERT_NE(debuggee.port, 0) << debuggee.child.err_text;
  RawClient client(debuggee.port);
  ASSERT_TRUE(client.connected());
  const auto until = Clock::now() + kDeadline;
  client.send(packet("c"));
  EXPECT_EQ(client.receive_until("+", until), "+");
  ::usleep(100'000);
  client.send("\x03");
  EXPECT_EQ(client.receive_until(packet("T02thread:1;"), until), packet("T02thread:1;"));
  client.send("+" + packet("k"));
  EXPECT_EQ(client.receive_until("+", until), "+");
  EXPECT_EQ(debuggee.child.finish(until), 255);
  expect_contains(debuggee.child.err_text, "killed by gdb");
}

// A signal to vardek while gdb looks at a stop ends the run as without gdb,
// though the deadline does not (the stop holds its clock).
TEST(GdbSession, ASignalAtAStopEndsTheRun) {
  Debuggee debuggee(launch_of(kProgram, {"spin"}));
  ASSERT_NE(debuggee.port, 0) << debuggee.child.err_text;
  RawClient client(debuggee.port);
  ASSERT_TRUE(client.connected());
  const auto until = Clock::now() + kDeadline;
  client.send(packet("?"));
  EXPECT_EQ(client.receive_until(packet("T05thread:1;"), until), "+" + packet("T05thread:1;"));
  debuggee.child.signal(SIGTERM);
  EXPECT_EQ(debuggee.child.finish(until), 128 + SIGTERM);
  expect_contains(debuggee.child.err_text, "vardek: interrupted by SIGTERM");
}

}  // namespace
