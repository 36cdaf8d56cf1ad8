// SPDX-License-Identifier: GPL-2.0-or-later
// `vardek replay [OPTIONS] FILE`: checks the recording whole, then runs its
// first program again on a kernel whose host is the recording, with the
// observing options and gdb as `vardek run` has them.
#include "cli/replay.h"

#include <unistd.h>

#include <string>

#include "cli/command_line.h"
#include "cli/gdb_serving.h"
#include "cli/host_waits.h"
#include "cli/observing.h"
#include "engine/error.h"
#include "kernel/kernel.h"
#include "record/recording.h"

namespace vardek::cli {

namespace {

// Takes the command line apart, loads the recording, and only then builds a kernel from the limits
// stored in it, so that bad arguments or an unreadable file end the command before the program
// starts. The recording is shared with the kernel through the options and is asked again
// afterwards, when its stored end is held against the one the replay reached. A replay that agrees
// returns the run's own status; one found to differ ends with kCannotReplay.
constexpr int kSignalled = 128;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

}  // namespace

int replay_command(std::span<const std::string_view> args) {
  Observing observing;
  GdbServing gdb;
  size_t i = 0;
  std::string text;
  for (; i < args.size(); ++i) {
    const std::string_view word = args[i];
    text.clear();
    // Lets a file whose name starts with a dash be given, as in "-- -x": stepping past the word
    // leaves i on the file, where the last break below leaves it for a plain name.
    if (word == "--") {
      ++i;
      break;
    }
    if (const auto taken = observing.parse(args, i, text); taken != Observing::Parsed::NotMine) {
      if (taken == Observing::Parsed::Error) return usage_error(text);
    } else if (const auto gdb_taken = gdb.parse(args, i, text);
               gdb_taken != GdbServing::Parsed::NotMine) {
      if (gdb_taken == GdbServing::Parsed::Error) return usage_error(text);
    } else if (word.starts_with("-") && word.size() > 1) {
      return usage_error("unknown option '" + std::string(word) + "' of replay");
    } else {
      break;
    }
  }
  if (const auto conflict = gdb.conflict()) return usage_error(*conflict);
  if (i >= args.size()) return usage_error("no recording to replay");
  if (i + 1 < args.size()) return usage_error("replay takes one recording");
  const std::string file(args[i]);

  // A replay has no deadline of its own: the run's is in the recording.
  const HostWaits waits(nullptr);
  // Holds waits by reference, as console_out does; waits is declared before the kernel and so
  // outlives the callbacks handed to it.
  auto tell = [&waits](std::string_view line) {
    std::string out(line);
    out += '\n';
    waits.write_all(STDERR_FILENO, bytes_of(out));
  };
  auto interrupted = [&] {
    const int number = ending_signal();
    tell("vardek: interrupted by " + std::string(ending_signal_name(number)));
    // SIGINT, which is 2, gives 130, as a shell reports it.
    return kSignalled + number;
  };
  if (ending_signal() != 0) return interrupted();

  std::shared_ptr<record::Recording> recording;
  try {
    recording = std::make_shared<record::Recording>(file);
  } catch (const Error &e) {
    tell(std::string("vardek: ") + e.what());
    // Looked up only after the recording failed to load, to tell a file that is not there (127)
    // from one that is there but cannot be used (126).
    return ::access(file.c_str(), F_OK) != 0 ? kNoRecording : kCannotReplay;
  }
  const record::Start &start = recording->start();
  KernelOptions options;
  options.instruction_budget = start.budget;
  options.memory_limit = start.memory;
  options.max_processes = start.max_processes;
  options.replay = recording;
  options.hold_program = gdb.hold_program();
  options.interrupted = [] { return ending_signal() != 0; };
  KernelIo io{
      .console_out =
          [&waits](std::span<const uint8_t> bytes) {
            return waits.write_all(STDOUT_FILENO, bytes) == HostWaits::Written::All;
          },
      // Every read of standard input is answered by the recording.
      .console_in = [](std::span<uint8_t>) { return -1; },
      .message = tell,
      .console_waits = {},
  };
  std::string command_line;
  for (const std::string &word : start.argv)
    command_line += (command_line.empty() ? "" : " ") + word;
  // Has to come before the kernel is built, since options and io are moved into it and changes
  // made to them later would not reach it; set_kernel follows once there is a kernel to point at.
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
    // A run that failed to load its program recorded that failure as its end, so the same line
    // here is a faithful replay and returns the recorded status.
    if (finish && finish->line == line) return finish->status;
    return cannot_go_on("its first program does not load as it did in the run");
  }
  const std::optional<Kernel::Stop> ran = gdb.run(kernel, pid, waits, tell);
  if (!ran) return interrupted();
  const Kernel::Stop stop = *ran;
  observing.finish();
  gdb.report_unserved(kernel, tell);
  // Interrupted has two sources. With a signal pending, it is this replay that was stopped;
  // without one, the stop belongs to the recorded run and is answered from finish below.
  if (stop == Kernel::Stop::Interrupted && ending_signal() != 0) return interrupted();
  if (stop == Kernel::Stop::Diverged) return cannot_go_on(kernel.replay_failure());
  const auto &finish = recording->finish();
  if (!finish) return cannot_go_on("the run's end is not in it");
  if (stop == Kernel::Stop::Timeout || stop == Kernel::Stop::Interrupted) {
    // The line the run's deadline or signal gave, as it was.
    if (!finish->line.empty()) tell(finish->line);
    return finish->status;
  }
  // Only the low byte is compared and returned, as a parent process would see it: 259 becomes 3
  // and -1 becomes 255.
  const int ended = kernel.process(pid).exit_status & 0xff;
  if (ended != finish->status) {
    return cannot_go_on("the replay ended with status " + std::to_string(ended) +
                        ", the run with " + std::to_string(finish->status));
  }
  if (!recording->cut().empty()) return cannot_go_on("it is not whole");
  return ended;
}

}  // namespace vardek::cli
