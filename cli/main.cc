// SPDX-License-Identifier: GPL-2.0-or-later
// The `vardek` command: runs Vardek programs on the user-mode kernel. The
// first word picks the subcommand.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/flame.h"
#include "cli/gdb_serving.h"
#include "cli/host_waits.h"
#include "cli/observing.h"
#include "cli/replay.h"
#include "debugger/backtrace.h"
#include "engine/error.h"
#include "kernel/kernel.h"
#include "kernel/messages.h"
#include "kernel/unique_fd.h"
#include "record/writer.h"

namespace {

using vardek::cli::HostWaits;
using vardek::cli::kUsageError;
using vardek::cli::parse_size;
using vardek::cli::usage_error;

// The span only points into TEXT, so the characters must stay alive until the write is done.
// tell() in run_command keeps its line in a local string for that reason.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

// Exit statuses of the command itself, as env(1) and timeout(1) have them.
constexpr int kTimedOut = 124;
// Also the answer for a file that opens but is not a regular file, for one too large to record,
// and for one the kernel refuses to load.
constexpr int kCannotLoad = 126;
// open_program picks this for ENOENT and ENOTDIR; other failures to open give 126.
constexpr int kNotFound = 127;
// SIGINT is 2, so a run ended by it exits with 130; SIGTERM is 15 and gives 143.
constexpr int kSignalled = 128;  // plus the signal's number, as a shell reports it

// Printed by `vardek --help` and `vardek run --help`, each time followed by
// Observing::calls_help(), which is the list that "listed below" points to. The defaults are typed
// out here by hand, while the code takes them from constants such as kDefaultBudget and
// kDefaultMaxProcesses, so a changed constant needs its line here changed too.
constexpr std::string_view kUsage =
    "Usage: vardek run [--root DIR] [--trace[=CALLS]] [--trace-file FILE]\n"
    "                  [--trace-times[=clock]] [--trace-durations] [--trace-fds]\n"
    "                  [--trace-strings N] [--summary]\n"
    "                  [--stats] [--symbolize] [--profile FILE] [--timeline FILE]\n"
    "                  [--timeout S] [--budget N] [--memory SIZE] [--max-processes N]\n"
    "                  [--gdb PORT] [--gdb-exec NAME] [--gdb-history SIZE]\n"
    "                  [--record FILE] PROGRAM [ARG...]\n"
    "       vardek replay [--trace...] [--summary] [--stats] [--symbolize]\n"
    "                  [--profile FILE] [--timeline FILE] [--gdb PORT\n"
    "                  [--gdb-exec NAME] [--gdb-history SIZE]] FILE\n"
    "       vardek backtrace PROGRAM [[=]ADDRESS...]   (also installed as `backtrace')\n"
    "       vardek flame PROFILE... [-o FILE.svg]\n"
    "       vardek --help | --version\n"
    "\n"
    "Runs the Vardek program PROGRAM (a host path) on the user-mode kernel, with\n"
    "ARGs as its arguments. Its exit status is the program's (low 8 bits).\n"
    "\n"
    "  --root DIR    directory the file system calls work in (default: .)\n"
    "  --trace       print every system call to standard error\n"
    "  --trace=CALLS only the calls and classes named, comma-separated\n"
    "                (--trace=open,read, --trace=%file,write); all but them\n"
    "                after `!' (--trace=!write); the names are listed below\n"
    "  --trace-file FILE  the trace goes to FILE instead (implies --trace, unless\n"
    "                --summary alone asks only for the table)\n"
    "  --trace-times each trace line starts with the seconds since the start\n"
    "                (+0.000123); a read of standard input and a wait that\n"
    "                block also print a line ending in `...' when they start\n"
    "  --trace-times=clock  ... with the time of day instead (14:02:07.123456)\n"
    "  --trace-durations  each finished call ends with its time, ` <0.000012>'\n"
    "  --trace-fds   descriptors with their paths: read(3</notes.txt>, ...)\n"
    "  --trace-strings N  strings and buffers shown up to N bytes (default 32)\n"
    "  --summary     at the end, a table of the calls made: time, calls, errors\n"
    "                (to standard error or the trace file)\n"
    "  --stats       at each process's end: instructions, wall time, peak mapped\n"
    "                memory, traps by call (one line on standard error)\n"
    "  --symbolize   follow each \"Call stack:\" line of any process's output, and\n"
    "                of a fault, with its frames (functions and source lines)\n"
    "  --profile FILE  count every instruction; write FILE.PID for each process in\n"
    "                the callgrind format (callgrind_annotate, KCachegrind), with\n"
    "                the call paths `vardek flame' draws\n"
    "  --timeline FILE  at the end, draw the run in FILE (one HTML page): a lane\n"
    "                per process over instructions or wall time, each trap with\n"
    "                its call and answer, exec, wait and how each process ended\n"
    "  --timeout S   stop after S seconds of wall time, however they are spent\n"
    "                (guest code, system calls, reading input, output nobody\n"
    "                reads, waiting for gdb); status 124. The time a process\n"
    "                is stopped under gdb does not count\n"
    "  --budget N    instructions each process may run (default 10000000000)\n"
    "  --memory SIZE guest memory of all processes together (segments, stacks,\n"
    "                mappings); K, M or G suffix; default a quarter of the host's\n"
    "                RAM, at most 4G\n"
    "  --max-processes N\n"
    "                processes the run may create, the first included (default\n"
    "                4096); exec beyond it fails\n"
    "  --gdb PORT    before the first instruction, wait for gdb on 127.0.0.1:PORT\n"
    "                (0: any free port, printed) and let it debug the program;\n"
    "                one client, later ones are refused\n"
    "  --gdb-exec NAME  with --gdb: wait for gdb when the first process running\n"
    "                the program NAME (its file name) starts, not before the\n"
    "                first process; the others run on meanwhile\n"
    "  --gdb-history SIZE  memory for going back in time under gdb (snapshots\n"
    "                and the record of the calls), oldest dropped first; K, M or\n"
    "                G suffix; default 256M\n"
    "  --record FILE write a recording of the run to FILE as it goes: its\n"
    "                programs, the answers of its calls on files and console\n"
    "                input, and how each process ended (not with --gdb)\n"
    "\n"
    "vardek replay runs the recording FILE again, anywhere, with nothing of the\n"
    "root: the same console output, status, trace and messages. It takes the\n"
    "observing options and --gdb, --gdb-exec and --gdb-history of run; status\n"
    "126 when FILE is damaged, cut short or not a recording, or the replay goes\n"
    "a different way than the run (the message says where), 127 when FILE is\n"
    "not there.\n"
    "\n"
    "Statuses of vardek itself: 124 stopped by --timeout, 125 bad usage,\n"
    "126 PROGRAM cannot be loaded (also a FIFO or device), 127 PROGRAM not found,\n"
    "128+N ended by signal N (SIGINT, SIGTERM, SIGHUP, SIGPIPE: every process is\n"
    "ended first). Every message of vardek is one line on standard error starting\n"
    "with `vardek: '.\n"
    "\n"
    "vardek backtrace names the function and source line of each return ADDRESS\n"
    "of PROGRAM (looked up less one byte), or of the instruction at =ADDRESS (as\n"
    "a fault's call stack marks its eip); without ADDRESSes it copies standard\n"
    "input and follows each \"Call stack:\" line with its frames. Statuses as\n"
    "above: 125 bad usage, 126 PROGRAM unreadable or without symbols, 127 not found.\n"
    "\n"
    "vardek flame draws the profiles of --profile (a run's FILE.PID files\n"
    "together) as one interactive flame graph, a self-contained SVG, to FILE.svg\n"
    "or standard output: a tower per process, each frame as wide as the\n"
    "instructions run in it and below it; a click zooms. Statuses: 1 a PROFILE\n"
    "that cannot be read or is no profile of --profile, 125 bad usage.\n";

// PROGRAM open for the loader, which reads its headers and segments from it
// (never the whole file: it may be huge and sparse); or the status and
// message for a program that cannot be read.
struct ProgramFile {
  // Can be valid even when the program is refused, as for a directory or a device; test status,
  // not this, to learn whether the file can be used.
  vardek::UniqueFd fd;
  uint64_t size = 0;
  // 0 means the file is open, regular and has its size set. Otherwise it is the exit status for
  // the command, and message says why.
  int status = 0;
  std::string message;
};

// Reports failure in the returned struct instead of throwing, so the caller can print the message
// through a wait that obeys the deadline and return the status as it is.
ProgramFile open_program(const std::string &path) {
  ProgramFile file;
  // Non-blocking, so that a FIFO with no writer or a device is refused, not waited on.
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Filled from the open descriptor rather than from the path, so the file that is checked is the
  // same one that is loaded, even if the name is given to another file in between.
  struct stat st {};
  if (!file.fd.valid()) {
    // ENOTDIR counts as not found too: with a plain file notes.txt, the path notes.txt/prog names
    // nothing that could exist.
    file.status = errno == ENOENT || errno == ENOTDIR ? kNotFound : kCannotLoad;
    file.message = vardek::escaped(path) + ": " + std::strerror(errno);
  } else if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    file.status = kCannotLoad;
    file.message = vardek::escaped(path) + ": not a regular file";
  } else {
    // Set only after the S_ISREG test, since st_size tells the length of the contents just for
    // files of that kind.
    file.size = static_cast<uint64_t>(st.st_size);
  }
  return file;
}

// Each process may hold 128 descriptors and 64 mappings, each a host
// descriptor; a soft limit of 1,024 would let a few processes starve the
// rest, so the run takes all the host allows.
void raise_descriptor_limit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges: soft 1024 with hard
  // 4096 becomes 4096. Nothing is changed when the two are equal, and a failure is ignored,
  // because the run can still go on with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Goes through fixed stages: read the options up to PROGRAM, check them together, set up the
// deadline and the waits, open the root and the program, start the recording if one is asked for,
// build and load the kernel, run it, and turn the way it stopped into an exit status. Early
// failures return a status directly; once a recorder may exist, the load failure and the ends of
// the run pass through finished() so that the recording gets its last words.
int run_command(std::span<const std::string_view> args) {
  // Taken before anything else because --timeout counts from here: reading the options, opening
  // files and loading all use up part of it.
  const auto started = std::chrono::steady_clock::now();
  std::string root = ".";
  vardek::cli::Observing observing;
  std::optional<double> timeout;
  uint64_t budget = vardek::kDefaultBudget;
  vardek::cli::GdbServing gdb;
  uint64_t memory = vardek::default_memory_limit();
  int32_t max_processes = vardek::kDefaultMaxProcesses;
  std::optional<std::string> record_file;
  // One index shared by this loop, the value lambdas and the parse() calls of observing and gdb.
  // Whoever takes a value from the next word leaves it on that word, and the loop's own increment
  // then steps past it.
  size_t i = 0;
  // An option's value, from "--name=value" or the next word.
  auto value = [&](std::string_view name, std::string &out) -> bool {
    const std::string_view word = args[i];
    // An empty value after the equals sign still counts as given: "--root=" yields true with OUT
    // empty. Options that cannot use an empty value have to test for it themselves.
    if (word.size() > name.size() && word[name.size()] == '=') {
      out = std::string(word.substr(name.size() + 1));
      return true;
    }
    // Without this test an option that is the last word would read past the end of ARGS.
    if (i + 1 >= args.size()) return false;
    out = std::string(args[++i]);
    return true;
  };
  // Holds the value being read and, after a failure, the error message in its place. It is cleared
  // for each word, so nothing from an earlier option is left in it.
  std::string text;
  // A size option's value into OUT; false, with TEXT saying why, when it is
  // missing or not a size.
  auto size_value = [&](std::string_view name, uint64_t &out) {
    if (!value(name, text)) {
      text = std::string(name) + " needs a size";
      return false;
    }
    const std::optional<uint64_t> size = parse_size(text);
    if (!size) {
      // The right side is built in full before the assignment, so the old TEXT, the bad value, can
      // be quoted inside the message that replaces it.
      text = "invalid " + std::string(name) + " '" + text + "'";
      return false;
    }
    out = *size;
    return true;
  };
  // Stops at the first word that is not an option and leaves i on it. Words after PROGRAM are
  // never looked at here, so in `vardek run prog --trace` the --trace goes to the guest.
  for (; i < args.size(); ++i) {
    const std::string_view word = args[i];
    // Matches the whole name, alone or before an equals sign: "--root=/tmp" is --root, while
    // "--rootdir" is not and ends up as an unknown option.
    auto is = [&](std::string_view name) {
      return word == name ||
             (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=');
    };
    text.clear();
    // The word after "--" is PROGRAM even when it starts with a dash; i has to step over the "--"
    // itself before the loop is left.
    if (word == "--") {
      ++i;
      break;
    } else if (word == "--help" || word == "-h") {
      std::cout << kUsage << "\n" << vardek::cli::Observing::calls_help();
      return 0;
    } else if (const auto taken = observing.parse(args, i, text);
               taken != vardek::cli::Observing::Parsed::NotMine) {
      if (taken == vardek::cli::Observing::Parsed::Error) return usage_error(text);
    } else if (const auto gdb_taken = gdb.parse(args, i, text);
               gdb_taken != vardek::cli::GdbServing::Parsed::NotMine) {
      if (gdb_taken == vardek::cli::GdbServing::Parsed::Error) return usage_error(text);
    } else if (is("--root")) {
      if (!value("--root", text)) return usage_error("--root needs a directory");
      root = text;
    } else if (is("--timeout")) {
      if (!value("--timeout", text)) return usage_error("--timeout needs a number of seconds");
      char *stop = nullptr;
      const double seconds = std::strtod(text.c_str(), &stop);
      // strtod also reads "inf" and "nan", and a NaN would pass both comparisons, hence isfinite.
      // The upper bound keeps the later conversion to clock ticks in range: 1e9 seconds are 1e18
      // nanoseconds, and a signed 64-bit count holds about 9.2e18.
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
      // strtoull takes "-1" without an error and returns 18446744073709551615, so the minus sign
      // is looked for in the text. errno, cleared before the call, reveals a number too large for
      // the type, and *stop reveals trailing characters as in "10x".
      if (text.empty() || text[0] == '-' || *stop != '\0' || errno != 0 || n == 0) {
        return usage_error("invalid --budget '" + text + "'");
      }
      budget = n;
    } else if (is("--memory")) {
      if (!size_value("--memory", memory)) return usage_error(text);
    } else if (is("--max-processes")) {
      if (!value("--max-processes", text)) return usage_error("--max-processes needs a number");
      char *stop = nullptr;
      errno = 0;
      const unsigned long n = std::strtoul(text.c_str(), &stop, 10);
      if (text.empty() || text[0] == '-' || *stop != '\0' || errno != 0 || n == 0 ||
          n > 1'000'000) {
        return usage_error("invalid --max-processes '" + text + "'");
      }
      // The bound of 1,000,000 checked above makes this narrowing lossless.
      max_processes = static_cast<int32_t>(n);
    } else if (is("--record")) {
      if (!value("--record", text) || text.empty()) return usage_error("--record needs a file");
      record_file = text;
    } else if (word.starts_with("-") && word.size() > 1) {
      return usage_error("unknown option '" + std::string(word) + "'");
    } else {
      break;
    }
  }
  // Checked only after the loop because options may come in either order: --gdb-exec before --gdb
  // is fine.
  if (const auto conflict = gdb.conflict()) return usage_error(*conflict);
  if (record_file && gdb.wanted()) return usage_error("--record does not go with --gdb");
  if (i >= args.size()) return usage_error("no program to run");
  const std::string program(args[i]);
  std::vector<std::string> argv;
  // The guest's argv[0] is PROGRAM just as it was typed, followed by its arguments.
  for (; i < args.size(); ++i) argv.emplace_back(args[i]);

  // Stays null without --timeout. HostWaits and the kernel share this one object, so time during
  // which its clock is held counts for neither.
  std::shared_ptr<vardek::RunDeadline> deadline;
  if (timeout) {
    deadline = std::make_shared<vardek::RunDeadline>(
        started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(*timeout)));
  }
  // Every wait on the host ends at the deadline or an ending signal, the
  // lines of vardek itself included: standard error may be a pipe nobody
  // reads.
  const HostWaits waits(deadline);
  auto tell = [&waits](std::string_view line) {
    std::string text(line);
    text += '\n';
    waits.write_all(STDERR_FILENO, bytes_of(text));
  };
  std::string last_line;  // the line that says how the run ended, for a recording
  auto timed_out = [&] {
    // Elapsed is all the wall time, stops under gdb included. With --timeout 10 and 30 seconds
    // spent at stops, the line reports about 40 seconds and names the 30 as not counted.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    const std::chrono::duration<double> held = deadline->held_for();
    char text[128];
    if (held.count() > 0) {
      std::snprintf(
          text, sizeof text,
          "vardek: stopped after %.3f s (--timeout %g; %.3f s at gdb's stops not counted)",
          elapsed.count(), *timeout, held.count());
    } else {
      std::snprintf(text, sizeof text, "vardek: stopped after %.3f s (--timeout %g)",
                    elapsed.count(), *timeout);
    }
    last_line = text;
    tell(text);
    return kTimedOut;
  };
  // Says which signal ended the run; the status a shell expects for it.
  // SIGPIPE ends it without a word, as it ends any Unix tool: the reader
  // went away on purpose (`vardek run prog | head -1`).
  auto interrupted = [&] {
    // Call this only once a signal has arrived: with number 0 the status would be a bare 128 and
    // the line would name no signal.
    const int number = vardek::cli::ending_signal();
    if (number != SIGPIPE) {
      last_line = "vardek: interrupted by " + std::string(vardek::cli::ending_signal_name(number));
      tell(last_line);
    }
    return kSignalled + number;
  };
  // The status and last line of a run that a signal or the deadline ended.
  auto ended = [&] { return vardek::cli::ending_signal() != 0 ? interrupted() : timed_out(); };
  // The handler has been in place since before main, so a signal may already have come; the run
  // then ends before it opens or creates anything.
  if (vardek::cli::ending_signal() != 0) return interrupted();

  std::shared_ptr<const vardek::Root> shared_root;
  try {
    shared_root = std::make_shared<const vardek::Root>(root);
  } catch (const vardek::Error &e) {
    return usage_error(std::string("--root: ") + e.what());
  }
  // The path is opened on the host from the current directory; --root has no part in it.
  ProgramFile file = open_program(program);
  if (file.status != 0) {
    tell("vardek: " + file.message);
    return file.status;
  }

  // A recording keeps the program's bytes, so the file is read whole once.
  std::shared_ptr<vardek::record::Writer> recorder;
  // Filled only when recording; otherwise the loader reads from the descriptor and this stays
  // empty.
  std::vector<uint8_t> program_bytes;
  if (record_file) {
    // Comes before the resize, so a huge sparse file is refused without memory being set aside for
    // it.
    if (file.size > vardek::record::kMaxProgramBytes) {
      tell("vardek: " + vardek::escaped(program) + ": larger than a recording holds");
      return kCannotLoad;
    }
    program_bytes.resize(file.size);
    if (::pread(file.fd.get(), program_bytes.data(), program_bytes.size(), 0) !=
        static_cast<ssize_t>(program_bytes.size())) {
      tell("vardek: " + vardek::escaped(program) + ": " + std::strerror(errno));
      return kCannotLoad;
    }
    // With an error_code the two path calls below report failure through it instead of throwing.
    // It is not looked at: a path that cannot be resolved is recorded as empty, and the run goes
    // on.
    std::error_code error;
    const vardek::record::Start start{
        .budget = budget,
        .memory = memory,
        .max_processes = max_processes,
        .argv = argv,
        .root = std::filesystem::canonical(root, error).string(),
        .program_path = std::filesystem::weakly_canonical(program, error).string()};
    try {
      recorder = std::make_shared<vardek::record::Writer>(*record_file, start, program_bytes);
    } catch (const vardek::Error &e) {
      return usage_error(std::string("--record: ") + e.what());
    }
  }
  // The recording's last words: how the command ended.
  auto finished = [&](int status) {
    // STATUS is returned unchanged even when the recording could not be completed: the failure is
    // told, but the exit status remains that of the run.
    if (recorder && !recorder->finish(status, last_line)) {
      tell("vardek: --record " + vardek::escaped(*record_file) + ": " + recorder->failure() +
           "; the recording ends there");
    }
    return status;
  };

  // Has to happen before the kernel starts opening descriptors for its processes.
  raise_descriptor_limit();
  vardek::KernelOptions options;
  options.root = shared_root;
  options.instruction_budget = budget;
  options.deadline = deadline;
  options.memory_limit = memory;
  options.max_processes = max_processes;
  // Only the file name is kept: --gdb-exec /bin/prog holds on "prog".
  options.hold_program = gdb.hold_program();
  options.interrupted = [] { return vardek::cli::ending_signal() != 0; };
  options.recorder = recorder;
  // These callbacks refer to waits, directly or through tell. It is declared before the kernel
  // that receives them and so is destroyed after it; keep that order.
  vardek::KernelIo io{
      // A refused write fails the guest's call; the first one is also told,
      // unless the reader went away (the SIGPIPE line says so).
      .console_out =
          [&waits, tell, told = false](std::span<const uint8_t> bytes) mutable {
            const HostWaits::Written written = waits.write_all(STDOUT_FILENO, bytes);
            if (written == HostWaits::Written::All) return true;
            // GaveUp is tested before errno because write_all sets errno only for Refused; after
            // giving up, errno may be left from some other call.
            if (!told && written == HostWaits::Written::GaveUp) {
              tell("vardek: standard output is not being read");
            } else if (!told && errno != EPIPE) {
              tell(std::string("vardek: cannot write to standard output: ") + std::strerror(errno));
            }
            // Set even when EPIPE kept the message back, so later failures stay silent as well.
            // The guest's call still fails each time.
            told = true;
            return false;
          },
      // A read that would outlast the deadline answers -1 when it comes, and
      // the scheduler ends the run; once a signal has asked the run to end,
      // no read waits again.
      .console_in =
          [&waits](std::span<uint8_t> into) { return waits.read_some(STDIN_FILENO, into); },
      .message = tell,
      .console_waits =
          [] {
            pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
            // A zero timeout only looks. The answer is true when a read would have to wait; input,
            // end of file or an error on the descriptor makes it false.
            return ::poll(&input, 1, 0) == 0;
          },
  };
  std::string command_line;
  for (const std::string &word : argv) command_line += (command_line.empty() ? "" : " ") + word;
  // Must come before options and io are moved into the kernel. It can fail for two reasons, and
  // waits.ending() tells them apart: Ready means that the request itself was bad, anything else
  // that a signal or the deadline cut a wait short, which gets the status of an ended run.
  if (std::string error; !observing.wire(options, io, command_line, waits, error)) {
    if (waits.ending() == HostWaits::Outcome::Ready) return usage_error(error);
    tell("vardek: " + error);
    return ended();
  }
  vardek::Kernel kernel(std::move(options), std::move(io));
  observing.set_kernel(kernel);
  int32_t pid = 0;
  try {
    // When recording, the guest is loaded from the very bytes the recording holds, so a change to
    // the file on disk after the read cannot make the two differ.
    pid = recorder ? kernel.load(program, program_bytes, 0)
                   : kernel.load(program, vardek::ExecutableFile(file.fd.get(), file.size), 0);
    // The file is needed for the load alone; closing it here frees a descriptor for the run.
    file.fd.reset();
    kernel.start(pid, argv);
  } catch (const vardek::Error &e) {
    last_line = std::string("vardek: ") + e.what();
    tell(last_line);
    return finished(kCannotLoad);
  }
  const std::optional<vardek::Kernel::Stop> ran = gdb.run(kernel, pid, waits, tell);
  // Only a wait for gdb ends this way, and --gdb excludes --record, so there is no recording to
  // finish.
  if (!ran) return ended();
  const vardek::Kernel::Stop stop = *ran;
  observing.finish();
  gdb.report_unserved(kernel, tell);
  // timed_out() runs before finished() is entered and sets last_line, which finished() then writes
  // to the recording. Stating the status without that call would leave the recording without its
  // last line.
  if (stop == vardek::Kernel::Stop::Timeout) return finished(timed_out());
  if (stop == vardek::Kernel::Stop::Interrupted) return finished(interrupted());
  // Keeps the low 8 bits, as a host exit status can carry no more: -1 becomes 255 and 256 becomes
  // 0.
  return finished(kernel.process(pid).exit_status & 0xff);
}

// The version line, "TOOL VERSION", as help2man and users read it.
int print_version(std::string_view tool) {
  // VARDEK_VERSION has to be a string literal, since it is joined to its neighbours at compile
  // time.
  std::cout << tool << " " VARDEK_VERSION "\n";
  return 0;
}

// `vardek backtrace`, also started as `backtrace`: the version is the
// command's, everything else the debugger's tool.
int backtrace_command(std::span<const std::string_view> args) {
  if (!args.empty() && args.front() == "--version") return print_version("backtrace (vardek)");
  return vardek::backtrace_main(args, std::cin, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything else, so that a signal in the first milliseconds ends a
  // run in order too; a command that runs no guest gives them back.
  vardek::cli::catch_ending_signals();
  // The program's own name is part of the test because, started as `backtrace`, a first word of
  // "run" is that tool's argument and not a subcommand.
  const bool runs_guests =
      argc > 1 && (std::string_view(argv[1]) == "run" || std::string_view(argv[1]) == "replay") &&
      std::filesystem::path(argv[0]).filename() != "backtrace";
  // Otherwise Ctrl-C would only be noted by the handler, and a command such as backtrace, which
  // never asks for the noted signal, would carry on copying its input.
  if (!runs_guests) vardek::cli::release_ending_signals();
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  // Installed beside vardek as `backtrace`, the command the panic report names.
  if (argc > 0 && std::filesystem::path(argv[0]).filename() == "backtrace") {
    // Gets all the words, not the rest after the first, because no subcommand stands in front.
    return backtrace_command(words);
  }
  // Keeps words[0] below from reading an empty vector.
  if (words.empty()) return usage_error("no command");
  const std::string_view command = words[0];
  const std::span<const std::string_view> rest = std::span(words).subspan(1);
  // Expected failures come back as statuses from the commands; an exception that escapes them
  // becomes one line on standard error and kUsageError instead of ending the process through
  // terminate.
  try {
    if (command == "run") return run_command(rest);
    if (command == "replay") return vardek::cli::replay_command(rest);
    // Further subcommands are dispatched here (see kernel/CMakeLists.txt).
    if (command == "backtrace") return backtrace_command(rest);
    if (command == "flame") return vardek::cli::flame_main(rest, std::cout, std::cerr);
    if (command == "--help" || command == "-h" || command == "help") {
      std::cout << kUsage << "\n" << vardek::cli::Observing::calls_help();
      return 0;
    }
    if (command == "--version") return print_version("vardek");
  } catch (const vardek::Error &e) {
    std::cerr << "vardek: " << e.what() << "\n";
    return kUsageError;
  } catch (const std::exception &e) {
    // Out of host memory or the like: the command itself failed.
    std::cerr << "vardek: internal error: " << e.what() << "\n";
    return kUsageError;
  }
  // A program named where the command goes: say how to run it.
  std::error_code no_file;
  // A slash, or a regular file of that name in the current directory, suggests that the subcommand
  // was left out, as in `vardek ./prog`. This runs outside the try block, so is_regular_file is
  // given an error_code and answers false rather than throwing.
  if (command.find('/') != std::string_view::npos ||
      std::filesystem::is_regular_file(std::filesystem::path(command), no_file)) {
    return usage_error("unknown command '" + std::string(command) +
                       "'; to run the program: vardek run " + std::string(command));
  }
  return usage_error("unknown command '" + std::string(command) + "'");
}
