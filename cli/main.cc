// The `vardek` command: runs Vardek programs on the user-mode kernel. The
// first word picks the subcommand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "debugger/backtrace.h"
#include "debugger/gdb_process.h"
#include "debugger/gdb_socket.h"
#include "engine/error.h"
#include "kernel/kernel.h"

namespace {

// Exit statuses of the command itself, as env(1) and timeout(1) have them.
constexpr int kTimedOut = 124;
constexpr int kUsageError = 125;
constexpr int kCannotLoad = 126;
constexpr int kNotFound = 127;
constexpr int kSignalled = 128;  // plus the signal's number, as a shell reports it

constexpr std::string_view kUsage =
    "Usage: vardek run [--root DIR] [--trace] [--timeout S] [--budget N] [--gdb PORT]\n"
    "                  PROGRAM [ARG...]\n"
    "       vardek backtrace PROGRAM [ADDRESS...]\n"
    "       vardek --help | --version\n"
    "\n"
    "Runs the Vardek program PROGRAM (a host path) on the user-mode kernel, with\n"
    "ARGs as its arguments. Its exit status is the program's (low 8 bits).\n"
    "\n"
    "  --root DIR    directory the file system calls work in (default: .)\n"
    "  --trace       print every system call to standard error\n"
    "  --timeout S   stop after S seconds of wall time (status 124)\n"
    "  --budget N    instructions each process may run (default 10000000000)\n"
    "  --gdb PORT    before the first instruction, wait for gdb on 127.0.0.1:PORT\n"
    "                (0: any free port, printed) and let it debug the program\n"
    "\n"
    "Statuses of vardek itself: 124 stopped by --timeout, 125 bad usage,\n"
    "126 PROGRAM cannot be loaded, 127 PROGRAM not found, 128+N ended by\n"
    "signal N (SIGINT, SIGTERM, SIGHUP, SIGPIPE: every process is ended first).\n"
    "\n"
    "vardek backtrace names the function and source line of each return ADDRESS\n"
    "of PROGRAM; without ADDRESSes it copies standard input and follows each\n"
    "\"Call stack:\" line of a panic report with its frames.\n";

int usage_error(const std::string &message) {
  std::cerr << "vardek: " << message << " (try 'vardek --help')\n";
  return kUsageError;
}

// False, with errno set, when the host refuses the bytes.
bool write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// The signals that end a run in order, and their names for the last line.
constexpr std::array<std::pair<int, std::string_view>, 4> kEndingSignals = {
    {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGPIPE, "SIGPIPE"}}};

// The first ending signal that arrived, 0 before. The handler only stores it
// (all a handler may safely do); the kernel asks after every slice. Like the
// engine's SIGABRT catcher, this is process-wide state because a signal
// handler can reach nothing else.
volatile std::sig_atomic_t ending_signal = 0;

void on_ending_signal(int signal_number) {
  if (ending_signal == 0) ending_signal = signal_number;
}

// Without SA_RESTART, so that a blocking read of standard input returns.
// SIGPIPE is caught rather than left fatal: a reader that went away ends the
// run in order, and the console write that found it gone fails with EPIPE.
void catch_ending_signals() {
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  for (const auto &[number, name] : kEndingSignals) sigaction(number, &action, nullptr);
}

// PROGRAM's bytes, or the status and message for a program that cannot be read.
struct ProgramFile {
  std::vector<uint8_t> bytes;
  int status = 0;
  std::string message;
};

ProgramFile read_program(const std::string &path) {
  ProgramFile file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    file.status = errno == ENOENT || errno == ENOTDIR ? kNotFound : kCannotLoad;
    file.message = path + ": " + std::strerror(errno);
    return file;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    file.status = kCannotLoad;
    file.message = path + ": not a regular file";
    return file;
  }
  uint8_t chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.status = kCannotLoad;
      file.message = path + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    file.bytes.insert(file.bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return file;
}

int run_command(std::span<const std::string_view> args) {
  std::string root = ".";
  bool trace = false;
  std::optional<double> timeout;
  uint64_t budget = vardek::kDefaultBudget;
  std::optional<uint16_t> gdb_port;
  size_t i = 0;
  // An option's value, from "--name=value" or the next word.
  auto value = [&](std::string_view name, std::string &out) -> bool {
    const std::string_view word = args[i];
    if (word.size() > name.size() && word[name.size()] == '=') {
      out = std::string(word.substr(name.size() + 1));
      return true;
    }
    if (i + 1 >= args.size()) return false;
    out = std::string(args[++i]);
    return true;
  };
  for (; i < args.size(); ++i) {
    const std::string_view word = args[i];
    auto is = [&](std::string_view name) {
      return word == name ||
             (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=');
    };
    std::string text;
    if (word == "--") {
      ++i;
      break;
    } else if (word == "--help" || word == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (word == "--trace") {
      trace = true;
    } else if (is("--root")) {
      if (!value("--root", text)) return usage_error("--root needs a directory");
      root = text;
    } else if (is("--timeout")) {
      if (!value("--timeout", text)) return usage_error("--timeout needs a number of seconds");
      char *stop = nullptr;
      const double seconds = std::strtod(text.c_str(), &stop);
      if (text.empty() || *stop != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
          seconds > 1e9) {
        return usage_error("invalid --timeout '" + text + "'");
      }
      timeout = seconds;
    } else if (is("--budget")) {
      if (!value("--budget", text)) return usage_error("--budget needs a number of instructions");
      char *stop = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(text.c_str(), &stop, 10);
      if (text.empty() || text[0] == '-' || *stop != '\0' || errno != 0 || n == 0) {
        return usage_error("invalid --budget '" + text + "'");
      }
      budget = n;
    } else if (is("--gdb")) {
      if (!value("--gdb", text)) return usage_error("--gdb needs a port");
      char *stop = nullptr;
      errno = 0;
      const unsigned long port = std::strtoul(text.c_str(), &stop, 10);
      if (text.empty() || text[0] == '-' || *stop != '\0' || errno != 0 || port > 65535) {
        return usage_error("invalid --gdb port '" + text + "'");
      }
      gdb_port = static_cast<uint16_t>(port);
    } else if (word.starts_with("-") && word.size() > 1) {
      return usage_error("unknown option '" + std::string(word) + "'");
    } else {
      break;
    }
  }
  if (i >= args.size()) return usage_error("no program to run");
  const std::string program(args[i]);
  std::vector<std::string> argv;
  for (; i < args.size(); ++i) argv.emplace_back(args[i]);

  std::shared_ptr<const vardek::Root> shared_root;
  try {
    shared_root = std::make_shared<const vardek::Root>(root);
  } catch (const vardek::Error &e) {
    return usage_error(std::string("--root: ") + e.what());
  }
  ProgramFile file = read_program(program);
  if (file.status != 0) {
    std::cerr << "vardek: " << file.message << "\n";
    return file.status;
  }

  vardek::KernelOptions options;
  options.root = shared_root;
  options.instruction_budget = budget;
  options.trace = trace;
  if (timeout) {
    options.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*timeout));
  }
  options.interrupted = [] { return ending_signal != 0; };
  vardek::KernelIo io{
      // A refused write fails the guest's call; the first one is also told,
      // unless the reader went away (the SIGPIPE line says so).
      .console_out =
          [told = false](std::span<const uint8_t> bytes) mutable {
            if (write_all(STDOUT_FILENO, bytes)) return true;
            if (!told && errno != EPIPE) {
              told = true;
              std::cerr << "vardek: cannot write to standard output: " << std::strerror(errno)
                        << std::endl;
            }
            return false;
          },
      .console_in =
          [](std::span<uint8_t> into) {
            while (true) {
              const ssize_t n = ::read(STDIN_FILENO, into.data(), into.size());
              if (n < 0 && errno == EINTR && ending_signal == 0) continue;
              return n < 0 ? -1 : static_cast<int>(n);
            }
          },
      .message =
          [](std::string_view line) {
            std::string text(line);
            text += '\n';
            write_all(STDERR_FILENO,
                      std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
          },
  };
  catch_ending_signals();
  vardek::Kernel kernel(std::move(options), std::move(io));
  int32_t pid = 0;
  try {
    pid = kernel.load(program, file.bytes, 0);
    kernel.start(pid, argv);
  } catch (const vardek::Error &e) {
    std::cerr << "vardek: " << e.what() << "\n";
    return kCannotLoad;
  }
  if (gdb_port) {
    vardek::gdb::Listener listener(*gdb_port);
    std::cerr << "vardek: waiting for gdb on 127.0.0.1:" << listener.port() << std::endl;
    vardek::gdb::Socket connection = listener.accept();
    vardek::gdb::ProcessTarget target(kernel, pid);
    vardek::gdb::Session(connection, target).serve();
  }
  const vardek::Kernel::Stop stop = kernel.run();
  if (stop == vardek::Kernel::Stop::Timeout) {
    std::cerr << "vardek: stopped after " << *timeout << " s (--timeout)\n";
    return kTimedOut;
  }
  if (stop == vardek::Kernel::Stop::Interrupted) {
    const int number = ending_signal;
    for (const auto &[n, name] : kEndingSignals) {
      if (n == number) std::cerr << "vardek: interrupted by " << name << "\n";
    }
    return kSignalled + number;
  }
  return kernel.process(pid).exit_status & 0xff;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  if (words.empty()) return usage_error("no command");
  const std::string_view command = words[0];
  const std::span<const std::string_view> rest = std::span(words).subspan(1);
  try {
    if (command == "run") return run_command(rest);
    // Further subcommands are dispatched here (see kernel/CMakeLists.txt).
    if (command == "backtrace") return vardek::backtrace_main(rest, std::cin, std::cout, std::cerr);
    if (command == "--help" || command == "-h" || command == "help") {
      std::cout << kUsage;
      return 0;
    }
    if (command == "--version") {
      std::cout << "vardek " VARDEK_VERSION "\n";
      return 0;
    }
  } catch (const vardek::Error &e) {
    std::cerr << "vardek: " << e.what() << "\n";
    return kUsageError;
  } catch (const std::exception &e) {
    // Out of host memory or the like: the command itself failed.
    std::cerr << "vardek: internal error: " << e.what() << "\n";
    return kUsageError;
  }
  return usage_error("unknown command '" + std::string(command) + "'");
}
