// SPDX-License-Identifier: GPL-2.0-or-later
// Going back in time under gdb: the stub's answers to reverse-continue and
// reverse-stepi in a run of about 10^8 instructions, with the snapshot
// memory the history held. The packets go straight to the session, as gdb
// sends them, so the times are the stub's and the target's, not a socket's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/table.h"
#include "debugger/gdb_process.h"
#include "debugger/gdb_stub.h"
#include "engine/error.h"
#include "kernel/kernel.h"

namespace vardek::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Steps back timed from each end of the run, one after the other.
constexpr int kStepsBack = 20;
// Times back to the watchpoint and forward again, at most (the median is shown).
constexpr int kRounds = 3;
// Watchpoint stops on the way forward again, at most, before the end.
constexpr int kMostContinues = 8;
constexpr double kContinueGoalSeconds = 1.0;
constexpr double kStepGoalSeconds = 0.05;
constexpr double kMebibyte = 1024.0 * 1024.0;

// gdb waits for every answer; nothing ever arrives while the target runs.
class SilentChannel : public gdb::Channel {
 public:
  std::optional<std::size_t> receive(std::span<uint8_t>, int) override { return 0; }
  bool send(std::string_view) override { return true; }
};

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string milliseconds(double seconds) { return fixed(seconds * 1e3, 2) + " ms"; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

void reverse_costs(const Settings &settings, std::ostream &out) {
  const std::filesystem::path program = settings.bin / "bench-history";
  std::ifstream file(program, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  if (bytes.empty()) throw Error("cannot read " + program.string());

  KernelOptions options;
  options.root = std::make_shared<const Root>(settings.build);
  KernelIo io{.console_out = [](std::span<const uint8_t>) { return true; },
              .console_in = [](std::span<uint8_t>) { return 0; },
              .message = [](std::string_view) {},
              .console_waits = {}};
  Kernel kernel(std::move(options), std::move(io));
  const int32_t pid = kernel.load(program.string(), bytes, 0);
  kernel.start(pid, {program.string()});
  const auto &symbols = kernel.process(pid).image.symbols;
  const auto counter = symbols.find("counter");
  const auto write = symbols.find("write");
  if (counter == symbols.end() || write == symbols.end()) {
    throw Error(program.string() + " lacks the symbols counter and write");
  }

  gdb::ProcessTarget target(kernel, pid);
  SilentChannel channel;
  gdb::Session session(channel, target);
  auto ask = [&](const std::string &packet, std::string_view expected) {
    const std::string reply = session.handle(packet).value_or("");
    if (!reply.starts_with(expected)) {
      throw Error("reverse bench: " + packet + " answered " + reply + ", not " +
                  std::string(expected) + "...");
    }
  };

  ask("Z0," + hex(write->second) + ",1", "OK");
  Clock::time_point start = Clock::now();
  ask("c", "T05swbreak");
  const double forward = seconds_since(start);
  const uint64_t end = target.history().live();

  std::vector<double> steps;
  for (int i = 0; i < kStepsBack; ++i) {
    start = Clock::now();
    ask("bs", "T05");
    steps.push_back(seconds_since(start));
  }
  ask("Z2," + hex(counter->second) + ",4", "OK");
  // Back to the watchpoint and forward again through the recorded past (the
  // write once more, then the breakpoint at the end), a few times.
  std::vector<double> backs, forwards;
  uint64_t landed = 0;
  for (int round = 0; round < std::min(settings.repeat, kRounds); ++round) {
    start = Clock::now();
    ask("bc", "T05watch:");
    backs.push_back(seconds_since(start));
    landed = target.history().now();
    for (int i = 0; i < kStepsBack; ++i) {
      start = Clock::now();
      ask("bs", "T05");
      steps.push_back(seconds_since(start));
    }
    // The steps back went over a few writes: continue past them to the end.
    start = Clock::now();
    int continues = 0;
    while (!session.handle("c").value_or("").starts_with("T05swbreak")) {
      if (++continues > kMostContinues) throw Error("reverse bench: no way back to the end");
    }
    forwards.push_back(seconds_since(start));
  }
  const double back = median(backs);
  const double worst_step = *std::max_element(steps.begin(), steps.end());
  const std::string memory = fixed(static_cast<double>(target.history().bytes()) / kMebibyte, 1) +
                             " MiB in " + std::to_string(target.history().snapshots()) +
                             " snapshots";

  Table table("Going back under gdb (one run of bench-history)",
              {"answer", "time", "goal", "met", "snapshot memory"});
  table.add({"continue to the end, recording (" + grouped(end) + " instructions)",
             milliseconds(forward), "", "", ""});
  table.add({"continue through the recorded past to the end", milliseconds(median(forwards)), "",
             "", ""});
  const Verdict continue_goal = at_most(back * 1e3, kContinueGoalSeconds * 1e3);
  table.add({"reverse-continue to the watchpoint " + grouped(end - landed) + " instructions back",
             milliseconds(back), "<= " + milliseconds(kContinueGoalSeconds), continue_goal.met,
             memory});
  const Verdict step_goal = at_most(worst_step * 1e3, kStepGoalSeconds * 1e3);
  table.add(
      {"reverse-stepi, the slowest of " + std::to_string(steps.size()) + " at both ends of the run",
       milliseconds(worst_step), "<= " + milliseconds(kStepGoalSeconds), step_goal.met, memory});
  table.note(
      "Going back to the watchpoint and forward again through the past (with the "
      "watchpoint set): the median of " +
      std::to_string(backs.size()) + " rounds.");
  table.note("Snapshot memory: the default bound, " +
             std::to_string(gdb::kDefaultHistoryBytes >> 20) +
             " MiB; held is what the history used at the end.");
  table.print(out);
  target.kill();
}

}  // namespace vardek::bench
