// SPDX-License-Identifier: GPL-2.0-or-later
// Wall-clock costs of the kernel: traps, guest instructions per second, the
// start-to-exit time of a run, each beside qemu-i386 running the Linux twin
// of the same loop program, and the wall time of the test suite.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/guest_calls.h"
#include "bench/table.h"
#include "engine/error.h"
#include "harness/harness.h"

extern char **environ;

namespace vardek::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The loop programs' counts (see the .S sources).
constexpr double kTraps = 1e6;
// Short runs are cheap and noisy: they get this many runs at least.
constexpr int kShortRuns = 21;
// No loop program comes near this; it only has to be above the harness's
// default.
constexpr uint64_t kBudget = 2'000'000'000;
constexpr double kTrapGoalMicroseconds = 1;
constexpr double kRunGoalMilliseconds = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scratch root for the runs, removed afterwards.
class ScratchRoot {
 public:
  ScratchRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vardek-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw Error("cannot make a scratch directory");
    path_ = pattern;
  }
  ~ScratchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchRoot(const ScratchRoot &) = delete;
  ScratchRoot &operator=(const ScratchRoot &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs ARGV as a process with its output discarded; returns the wall time
// from spawn to exit. Throws unless it exits with status 0.
double time_process(const std::vector<std::string> &argv, const std::filesystem::path &cwd = {}) {
  std::vector<char *> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string &arg : argv) pointers.push_back(const_cast<char *>(arg.c_str()));
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  Clock::time_point start = Clock::now();
  pid_t pid;
  int failed = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) throw Error("cannot start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double elapsed = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const std::string &arg : argv) command += (command.empty() ? "" : " ") + arg;
    throw Error("`" + command + "` failed (status " + std::to_string(status) + ")");
  }
  return elapsed;
}

double median_process(const std::vector<std::string> &argv, int runs,
                      const std::function<void()> &before = {},
                      const std::filesystem::path &cwd = {}) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    times.push_back(time_process(argv, cwd));
  }
  return median(times);
}

struct HarnessRun {
  double seconds;  // median, from the start of run() to its end
  uint64_t instructions;
};

// Runs PROGRAM from _start under the harness, each time in a fresh process;
// the load is not timed.
HarnessRun harness_run(const std::filesystem::path &program, const std::filesystem::path &root,
                       int runs) {
  std::vector<double> times;
  uint64_t instructions = 0;
  for (int i = 0; i < runs; ++i) {
    harness::Guest guest(program, {.root = root, .instruction_budget = kBudget});
    Clock::time_point start = Clock::now();
    harness::Outcome outcome;
    try {
      outcome = guest.run();
    } catch (const Error &error) {
      throw Error(program.string() + ": " + error.what());
    }
    times.push_back(seconds_since(start));
    if (outcome.end != harness::End::Exited || outcome.exit_status != 0)
      throw Error(program.string() + " did not exit with status 0: " + outcome.kernel_message);
    instructions = outcome.instructions;
  }
  return {median(times), instructions};
}

std::string microseconds(double seconds) { return fixed(seconds * 1e6, 3) + " µs"; }
std::string milliseconds(double seconds) { return fixed(seconds * 1e3, 2) + " ms"; }
std::string per_second(double instructions, double seconds) {
  return fixed(instructions / seconds / 1e6, 0) + " M/s";
}

}  // namespace

void kernel_costs(const Settings &settings, std::ostream &out) {
  ScratchRoot root;
  const std::string vardek = (settings.bin / "vardek").string();
  const bool have_qemu = !settings.qemu.empty() && std::filesystem::exists(settings.qemu);
  auto vardek_run = [&](const std::string &program, int runs) {
    return median_process(
        {vardek, "run", "--root", root.path().string(), (settings.bin / program).string()}, runs);
  };
  auto qemu_run = [&](const std::string &program, int runs) -> std::optional<double> {
    if (!have_qemu) return std::nullopt;
    return median_process({settings.qemu.string(), (settings.linux_bin / program).string()}, runs);
  };
  const int long_runs = settings.repeat;
  const int short_runs = std::max(settings.repeat, kShortRuns);

  // In-process, through the harness: the run only, the load excluded.
  HarnessRun h_empty = harness_run(settings.bin / "bench-empty", root.path(), short_runs);
  HarnessRun h_traps = harness_run(settings.bin / "bench-traps", root.path(), long_runs);
  HarnessRun h_spin = harness_run(settings.bin / "bench-spin", root.path(), long_runs);
  HarnessRun h_stores = harness_run(settings.bin / "bench-stores", root.path(), long_runs);

  // Whole processes: `vardek run` and qemu-i386, each less its empty program.
  double v_empty = vardek_run("bench-empty", short_runs);
  double v_traps = vardek_run("bench-traps", long_runs) - v_empty;
  double v_spin = vardek_run("bench-spin", long_runs) - v_empty;
  double v_stores = vardek_run("bench-stores", long_runs) - v_empty;
  // The register loop again under --profile: what counting every instruction
  // by address costs (the profile is written to the scratch root).
  const double v_spin_profiled =
      median_process({vardek, "run", "--root", root.path().string(), "--profile",
                      (root.path() / "profile").string(), (settings.bin / "bench-spin").string()},
                     long_runs) -
      v_empty;
  std::optional<double> q_empty = qemu_run("empty", short_runs);
  std::optional<double> q_traps, q_spin, q_stores;
  if (q_empty) {
    q_traps = *qemu_run("traps", long_runs) - *q_empty;
    q_spin = *qemu_run("spin", long_runs) - *q_empty;
    q_stores = *qemu_run("stores", long_runs) - *q_empty;
  }
  const std::filesystem::path created = root.path() / "myfile.txt";
  double v_mintfel = median_process(
      {vardek, "run", "--root", root.path().string(), (settings.bin / "mintfel").string()},
      short_runs, [&] { std::filesystem::remove(created); });

  Table table("The kernel: wall time (median of runs)",
              {"measure", "vardek", "qemu-i386", "vardek/qemu", "goal", "met"});
  auto trap_row = [&](const std::string &label, double seconds, std::optional<double> peer) {
    Verdict verdict = at_most(seconds / kTraps * 1e6, kTrapGoalMicroseconds, 1);
    verdict.goal += " µs";
    table.add({label, microseconds(seconds / kTraps), peer ? microseconds(*peer / kTraps) : "—",
               ratio(seconds, peer), verdict.goal, verdict.met});
  };
  auto speed_row = [&](const std::string &label, double instructions, double seconds,
                       std::optional<double> peer) {
    std::optional<double> ours_speed = instructions / seconds;
    std::optional<double> peer_speed;
    if (peer) peer_speed = instructions / *peer;
    table.add({label, per_second(instructions, seconds),
               peer ? per_second(instructions, *peer) : "—", ratio(ours_speed, peer_speed), "—",
               "—"});
  };
  trap_row("trap round trip, harness run", h_traps.seconds - h_empty.seconds, std::nullopt);
  trap_row("trap round trip, `vardek run`", v_traps, q_traps);
  speed_row("register loop, harness run", static_cast<double>(h_spin.instructions),
            h_spin.seconds - h_empty.seconds, std::nullopt);
  speed_row("register loop, `vardek run`", static_cast<double>(h_spin.instructions), v_spin,
            q_spin);
  speed_row("register loop, `vardek run --profile`", static_cast<double>(h_spin.instructions),
            v_spin_profiled, q_spin);
  speed_row("store loop, harness run", static_cast<double>(h_stores.instructions),
            h_stores.seconds - h_empty.seconds, std::nullopt);
  speed_row("store loop, `vardek run`", static_cast<double>(h_stores.instructions), v_stores,
            q_stores);
  table.add({"start to exit, empty program", milliseconds(v_empty),
             q_empty ? milliseconds(*q_empty) : "—", ratio(v_empty, q_empty), "—", "—"});
  Verdict run_verdict = at_most(v_mintfel * 1e3, kRunGoalMilliseconds, 1);
  table.add({"`vardek run mintfel`, start to exit", milliseconds(v_mintfel), "—", "—",
             run_verdict.goal + " ms", run_verdict.met});

  table.note(
      "Loops: bin/bench-{traps,spin,stores}, and their Linux i386 twins (the same loop, "
      "int 0x80, lseek(0, 0, SEEK_CUR) for tell(0)) under qemu-i386.");
  table.note(
      "Process rows are `vardek run PROGRAM` and `qemu-i386 PROGRAM` from spawn to exit, "
      "less the same for the empty program; harness rows time Guest::run, less an empty "
      "program's run.");
  table.note("Instructions per run (harness count): traps " + grouped(h_traps.instructions) +
             ", register loop " + grouped(h_spin.instructions) + ", store loop " +
             grouped(h_stores.instructions) +
             "; speeds divide these by the time. Runs: " + std::to_string(long_runs) +
             " per loop, " + std::to_string(short_runs) + " per short run.");
  table.note("--profile counts every instruction by address: " +
             fixed((v_spin_profiled - v_spin) / static_cast<double>(h_spin.instructions) * 1e9, 1) +
             " ns more per instruction of the register loop; without it no hook is installed.");
  if (!have_qemu) table.note("qemu-i386 was not found: its column is empty.");
  table.print(out);

  // Workloads: whole processes again, each less its system's empty program.
  // The host runs the i386 twins natively when its kernel can.
  const std::string native_empty = (settings.linux_bin / "empty").string();
  const bool have_native = [&] {
    try {
      time_process({native_empty});
      return true;
    } catch (const Error &) {
      return false;
    }
  }();
  const double n_empty = have_native ? median_process({native_empty}, short_runs) : 0;
  Table workloads("Workloads: wall time (median of runs), and speed beside qemu-i386 and native",
                  {"workload", "instructions", "vardek", "qemu-i386", "native", "vardek/qemu",
                   "vardek/native", "goal", "met"});
  struct Workload {
    const char *name;
    const char *label;
  };
  for (const Workload w : {Workload{"sieve", "sieve of primes below 4,000,000"},
                           Workload{"sort", "heapsort of 500,000 ints"},
                           Workload{"divide", "10^6 64-bit divisions and remainders"},
                           Workload{"copy", "1 MiB file copy, 4 KiB pieces"}}) {
    const std::string program = std::string("bench-") + w.name;
    const uint64_t instructions = harness_run(settings.bin / program, root.path(), 1).instructions;
    const double ours = vardek_run(program, long_runs) - v_empty;
    const std::string twin = (settings.linux_bin / w.name).string();
    std::optional<double> qemu, native;
    if (q_empty) {
      qemu = median_process({settings.qemu.string(), twin}, long_runs, {}, root.path()) - *q_empty;
    }
    if (have_native) native = median_process({twin}, long_runs, {}, root.path()) - n_empty;
    // Speed ratios: the other system's time over ours.
    std::optional<double> versus_qemu, versus_native;
    if (qemu) versus_qemu = *qemu / ours;
    if (native) versus_native = *native / ours;
    Verdict verdict{"—", "—"};
    if (versus_qemu) {
      verdict.goal = ">= 0.2x";
      verdict.met = *versus_qemu >= 0.2 ? "yes" : "no";
    }
    workloads.add(
        {w.label, grouped(instructions), milliseconds(ours), qemu ? milliseconds(*qemu) : "—",
         native ? milliseconds(*native) : "—", versus_qemu ? fixed(*versus_qemu, 2) + "x" : "—",
         versus_native ? fixed(*versus_native, 2) + "x" : "—", verdict.goal, verdict.met});
  }
  workloads.note(
      "bin/bench-{sieve,sort,divide,copy}: C++ programs of the runtime; their Linux i386 twins "
      "are built from the same sources (bench/workloads/workload.h) and run under qemu-i386 and "
      "natively. Times are from spawn to exit less the same system's empty program; ratios are "
      "speeds (the other's time over ours). Instructions: the harness's count of the Vardek "
      "program.");
  if (!have_native) workloads.note("This host does not run i386 programs: no native column.");
  workloads.print(out);
}

void suite_time(const Settings &settings, std::ostream &out) {
  const unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  Table table("The test suite: wall time", {"measure", "result", "seconds"}, 2);
  std::string result = "passed";
  Clock::time_point start = Clock::now();
  try {
    time_process({"ctest", "--test-dir", settings.build.string(), "--no-tests=error", "--parallel",
                  std::to_string(jobs)});
  } catch (const Error &) {
    result = "FAILED (run the tests for details)";
  }
  table.add({"ctest, whole suite, " + std::to_string(jobs) + " jobs", result,
             fixed(seconds_since(start), 1)});
  table.note("Build: " + settings.build.string() + ".");
  table.print(out);
}

}  // namespace vardek::bench
