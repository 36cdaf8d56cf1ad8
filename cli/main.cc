// The `vardek` command: runs Vardek programs on the user-mode kernel. The
// first word picks the subcommand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/observing.h"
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

constexpr std::string_view kUsage =
    "Usage: vardek run [--root DIR] [--trace[=CALLS]] [--trace-file FILE] [--trace-times]\n"
    "                  [--stats] [--symbolize] [--profile FILE] [--timeout S]\n"
    "                  [--budget N] [--gdb PORT] PROGRAM [ARG...]\n"
    "       vardek backtrace PROGRAM [[=]ADDRESS...]   (also installed as `backtrace')\n"
    "       vardek --help | --version\n"
    "\n"
    "Runs the Vardek program PROGRAM (a host path) on the user-mode kernel, with\n"
    "ARGs as its arguments. Its exit status is the program's (low 8 bits).\n"
    "\n"
    "  --root DIR    directory the file system calls work in (default: .)\n"
    "  --trace       print every system call to standard error\n"
    "  --trace=CALLS only the calls named, comma-separated (--trace=open,read)\n"
    "  --trace-file FILE  the trace goes to FILE instead (implies --trace)\n"
    "  --trace-times each trace line starts with the seconds since the start\n"
    "                (+0.000123); a read of standard input and wait also print\n"
    "                a line ending in `...' when they start\n"
    "  --stats       at each process's end: instructions, wall time, peak mapped\n"
    "                memory, traps by call (one line on standard error)\n"
    "  --symbolize   follow each \"Call stack:\" line of any process's output, and\n"
    "                of a fault, with its frames (functions and source lines)\n"
    "  --profile FILE  count every instruction; write FILE.PID for each process in\n"
    "                the callgrind format (callgrind_annotate, KCachegrind)\n"
    "  --timeout S   stop after S seconds of wall time (status 124)\n"
    "  --budget N    instructions each process may run (default 10000000000)\n"
    "  --gdb PORT    before the first instruction, wait for gdb on 127.0.0.1:PORT\n"
    "                (0: any free port, printed) and let it debug the program\n"
    "\n"
    "Statuses of vardek itself: 124 stopped by --timeout, 125 bad usage,\n"
    "126 PROGRAM cannot be loaded, 127 PROGRAM not found. Every message of vardek\n"
    "is one line on standard error starting with `vardek: '.\n"
    "\n"
    "vardek backtrace names the function and source line of each return ADDRESS\n"
    "of PROGRAM (looked up less one byte), or of the instruction at =ADDRESS (as\n"
    "a fault's call stack marks its eip); without ADDRESSes it copies standard\n"
    "input and follows each \"Call stack:\" line with its frames. Statuses as\n"
    "above: 125 bad usage, 126 PROGRAM unreadable or without symbols, 127 not found.\n";

int usage_error(const std::string &message) {
  std::cerr << "vardek: " << message << " (try 'vardek --help')\n";
  return kUsageError;
}

void write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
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
  vardek::cli::Observing observing;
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
    } else if (const auto taken = observing.parse(args, i, text);
               taken != vardek::cli::Observing::Parsed::NotMine) {
      if (taken == vardek::cli::Observing::Parsed::Error) return usage_error(text);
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
  if (timeout) {
    options.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*timeout));
  }
  vardek::KernelIo io{
      .console_out = [](std::span<const uint8_t> bytes) { write_all(STDOUT_FILENO, bytes); },
      .console_in =
          [](std::span<uint8_t> into) {
            while (true) {
              const ssize_t n = ::read(STDIN_FILENO, into.data(), into.size());
              if (n < 0 && errno == EINTR) continue;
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
  if (std::string error; !observing.wire(options, io, error)) return usage_error(error);
  vardek::Kernel kernel(std::move(options), std::move(io));
  observing.set_kernel(kernel);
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
  std::string command_line;
  for (const std::string &word : argv) command_line += (command_line.empty() ? "" : " ") + word;
  if (std::string error; !observing.finish(command_line, error)) {
    std::cerr << "vardek: " << error << "\n";
    return kUsageError;
  }
  if (stop == vardek::Kernel::Stop::Timeout) {
    std::cerr << "vardek: stopped after " << *timeout << " s (--timeout)\n";
    return kTimedOut;
  }
  return kernel.process(pid).exit_status & 0xff;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  // Installed beside vardek as `backtrace`, the command the panic report names.
  if (argc > 0 && std::filesystem::path(argv[0]).filename() == "backtrace") {
    return vardek::backtrace_main(words, std::cin, std::cout, std::cerr);
  }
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
