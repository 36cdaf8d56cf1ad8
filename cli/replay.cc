// SPDX-License-Identifier: GPL-2.0-or-later
// `vardek replay [OPTIONS] FILE`: checks the recording whole, then runs its
// first program again on a kernel whose host is the recording, with the
// observing options and gdb as `vardek run` has them.
#include "cli/replay.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "cli/host_waits.h"
#include "cli/observing.h"
#include "debugger/gdb_process.h"
#include "debugger/gdb_socket.h"
#include "engine/error.h"
#include "kernel/kernel.h"
#include "record/recording.h"

namespace vardek::cli {

namespace {

constexpr int kUsageError = 125;
constexpr int kSignalled = 128;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

int usage_error(const std::string &message) {
  std::cerr << "vardek: " << message << " (try 'vardek --help')\n";
  return kUsageError;
}

std::optional<uint64_t> parse_size(const std::string &text) {
  char *stop = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &stop, 10);
  if (text.empty() || text[0] < '0' || text[0] > '9' || errno != 0 || n == 0) return std::nullopt;
  const std::string_view suffix(stop);
  const unsigned shift = suffix == "K"    ? 10
                         : suffix == "M"  ? 20
                         : suffix == "G"  ? 30
                         : suffix.empty() ? 0
                                          : 64;
  if (shift == 64 || n > (~uint64_t{0} >> shift)) return std::nullopt;
  return uint64_t{n} << shift;
}

}  // namespace

int replay_command(std::span<const std::string_view> args) {
  Observing observing;
  std::optional<uint16_t> gdb_port;
  std::string gdb_exec;
  uint64_t gdb_history = gdb::kDefaultHistoryBytes;
  size_t i = 0;
  std::string text;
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
    text.clear();
    if (word == "--") {
      ++i;
      break;
    }
    if (const auto taken = observing.parse(args, i, text); taken != Observing::Parsed::NotMine) {
      if (taken == Observing::Parsed::Error) return usage_error(text);
    } else if (is("--gdb-history")) {
      std::optional<uint64_t> size;
      if (!value("--gdb-history", text) || !(size = parse_size(text))) {
        return usage_error("invalid --gdb-history '" + text + "'");
      }
      gdb_history = *size;
    } else if (is("--gdb-exec")) {
      if (!value("--gdb-exec", text) || text.empty()) {
        return usage_error("--gdb-exec needs a program name");
      }
      gdb_exec = text;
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
      return usage_error("unknown option '" + std::string(word) + "' of replay");
    } else {
      break;
    }
  }
  if (!gdb_exec.empty() && !gdb_port) return usage_error("--gdb-exec needs --gdb PORT");
  if (i >= args.size()) return usage_error("no recording to replay");
  if (i + 1 < args.size()) return usage_error("replay takes one recording");
  const std::string file(args[i]);

  // A replay has no deadline of its own: the run's is in the recording.
  const HostWaits waits(nullptr);
  auto tell = [&waits](std::string_view line) {
    std::string out(line);
    out += '\n';
    waits.write_all(STDERR_FILENO, bytes_of(out));
  };
  auto interrupted = [&] {
    const int number = ending_signal();
    tell("vardek: interrupted by " + std::string(ending_signal_name(number)));
    return kSignalled + number;
  };
  if (ending_signal() != 0) return interrupted();

  std::shared_ptr<record::Recording> recording;
  try {
    recording = std::make_shared<record::Recording>(file);
  } catch (const Error &e) {
    tell(std::string("vardek: ") + e.what());
    return ::access(file.c_str(), F_OK) != 0 ? kNoRecording : kCannotReplay;
  }
  const record::Start &start = recording->start();
  KernelOptions options;
  options.instruction_budget = start.budget;
  options.memory_limit = start.memory;
  options.max_processes = start.max_processes;
  options.replay = recording;
  options.hold_program = std::filesystem::path(gdb_exec).filename().string();
  options.interrupted = [] { return ending_signal() != 0; };
  KernelIo io{
      .console_out =
          [&waits](std::span<const uint8_t> bytes) {
            return waits.write_all(STDOUT_FILENO, bytes) == HostWaits::Written::All;
          },
      // Every read of standard input is answered by the recording.
      .console_in = [](std::span<uint8_t>) { return -1; },
      .message = tell,
  };
  std::string command_line;
  for (const std::string &word : start.argv)
    command_line += (command_line.empty() ? "" : " ") + word;
  if (std::string error; !observing.wire(options, io, command_line, waits, error)) {
    return usage_error(error);
  }
  Kernel kernel(std::move(options), std::move(io));
  observing.set_kernel(kernel);
  // What a replay that cannot go on says, and its status.
  auto cannot_go_on = [&](const std::string &why) {
    std::string line = "vardek: recording " + file + ": " + why;
    if (!recording->failure().empty()) line += " (" + recording->failure() + ")";
    if (!recording->cut().empty()) line += " (" + recording->cut() + ")";
    tell(line);
    return kCannotReplay;
  };
  int32_t pid = 0;
  try {
    pid = kernel.load(start.argv[0], recording->program(0), 0);
    kernel.process(pid).path = recording->program_path(0);
    kernel.process(pid).named = start.argv[0];
    kernel.start(pid, start.argv);
  } catch (const Error &e) {
    // The run could not load it either: the same line and status.
    const std::string line = std::string("vardek: ") + e.what();
    tell(line);
    const auto &finish = recording->finish();
    if (finish && finish->line == line) return finish->status;
    return cannot_go_on("its first program does not load as it did in the run");
  }
  int status = 0;
  auto serve_gdb = [&](int32_t debugged) {
    gdb::Listener listener(*gdb_port);
    tell("vardek: waiting for gdb on 127.0.0.1:" + std::to_string(listener.port()));
    if (waits.wait(listener.fd(), POLLIN) != HostWaits::Outcome::Ready) {
      status = interrupted();
      return false;
    }
    std::optional<gdb::Socket> connection = listener.accept(0);
    if (!connection) {
      status = interrupted();
      return false;
    }
    listener.close();
    tell("vardek: gdb connected; further clients are refused");
    gdb::ProcessTarget target(kernel, debugged, gdb_history);
    gdb::Session(*connection, target).serve();
    return true;
  };
  if (gdb_port && gdb_exec.empty() && !serve_gdb(pid)) return status;
  Kernel::Stop stop = kernel.run();
  while (stop == Kernel::Stop::Held) {
    if (!serve_gdb(kernel.take_held())) return status;
    stop = kernel.run();
  }
  observing.finish();
  if (stop == Kernel::Stop::Interrupted && ending_signal() != 0) return interrupted();
  if (stop == Kernel::Stop::Diverged) return cannot_go_on(kernel.replay_failure());
  const auto &finish = recording->finish();
  if (!finish) return cannot_go_on("the run's end is not in it");
  if (stop == Kernel::Stop::Timeout || stop == Kernel::Stop::Interrupted) {
    // The line the run's deadline or signal gave, as it was.
    if (!finish->line.empty()) tell(finish->line);
    return finish->status;
  }
  const int ended = kernel.process(pid).exit_status & 0xff;
  if (ended != finish->status) {
    return cannot_go_on("the replay ended with status " + std::to_string(ended) +
                        ", the run with " + std::to_string(finish->status));
  }
  if (!recording->cut().empty()) return cannot_go_on("it is not whole");
  return ended;
}

}  // namespace vardek::cli
