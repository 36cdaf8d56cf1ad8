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
constexpr double kTrapGoalMicroseconds = 0.2;
constexpr double kRunGoalMilliseconds = 5;
// Guest code at least as fast as qemu-i386's on the same work.
constexpr double kSpeedGoal = 1;
// A whole run at most this fraction of qemu-i386's time for the same program.
constexpr double kStartGoalTimeRatio = 0.3;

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

  // Every ratio column is a speed: the peer's time for the same work over
  // ours, so above 1 vardek is the faster.
  auto speed_versus = [](double ours, std::optional<double> peer) -> std::optional<double> {
    if (!peer || ours <= 0) return std::nullopt;
    return *peer / ours;
  };
  auto shown = [](std::optional<double> speed) {
    return speed ? fixed(*speed, 2) + "x" : std::string("—");
  };
  auto versus_goal = [](std::optional<double> speed, double goal) {
    if (!speed) return Verdict{"—", "—"};
    Verdict verdict = at_least(*speed, goal, 2);
    verdict.goal += "x";
    return verdict;
  };

  Table table("The kernel: wall time (median of runs)",
              {"measure", "vardek", "qemu-i386", "speed vs qemu", "goal", "met"});
  auto trap_row = [&](const std::string &label, double seconds, std::optional<double> peer) {
    Verdict verdict = at_most(seconds / kTraps * 1e6, kTrapGoalMicroseconds, 1);
    verdict.goal += " µs";
    table.add({label, microseconds(seconds / kTraps), peer ? microseconds(*peer / kTraps) : "—",
               shown(speed_versus(seconds, peer)), verdict.goal, verdict.met});
  };
  auto speed_row = [&](const std::string &label, double instructions, double seconds,
                       std::optional<double> peer, bool judged) {
    const std::optional<double> speed = speed_versus(seconds, peer);
    const Verdict verdict = judged ? versus_goal(speed, kSpeedGoal) : no_goal();
    table.add({label, per_second(instructions, seconds),
               peer ? per_second(instructions, *peer) : "—", shown(speed), verdict.goal,
               verdict.met});
  };
  trap_row("trap round trip, harness run", h_traps.seconds - h_empty.seconds, std::nullopt);
  trap_row("trap round trip, `vardek run` (*)", v_traps, q_traps);
  speed_row("register loop, harness run", static_cast<double>(h_spin.instructions),
            h_spin.seconds - h_empty.seconds, std::nullopt, false);
  speed_row("register loop, `vardek run`", static_cast<double>(h_spin.instructions), v_spin, q_spin,
            true);
  speed_row("register loop, `vardek run --profile`", static_cast<double>(h_spin.instructions),
            v_spin_profiled, q_spin, false);
  speed_row("store loop, harness run", static_cast<double>(h_stores.instructions),
            h_stores.seconds - h_empty.seconds, std::nullopt, false);
  speed_row("store loop, `vardek run`", static_cast<double>(h_stores.instructions), v_stores,
            q_stores, true);
  const std::optional<double> start_speed = speed_versus(v_empty, q_empty);
  const Verdict start_verdict = versus_goal(start_speed, 1 / kStartGoalTimeRatio);
  table.add({"start to exit, empty program (*)", milliseconds(v_empty),
             q_empty ? milliseconds(*q_empty) : "—", shown(start_speed), start_verdict.goal,
             start_verdict.met});
  Verdict run_verdict = at_most(v_mintfel * 1e3, kRunGoalMilliseconds, 1);
  table.add({"`vardek run mintfel`, start to exit", milliseconds(v_mintfel), "—", "—",
             run_verdict.goal + " ms", run_verdict.met});

  table.note(
      "speed vs qemu: qemu-i386's time for the same work over vardek's, on every row (above "
      "1, vardek is faster). The loop goals are >= 1x; start to exit's is at most " +
      fixed(kStartGoalTimeRatio, 1) + " of qemu-i386's time.");
  table.note(
      "(*) Different work on the two sides: vardek's trap is answered inside its own kernel, "
      "qemu-i386's is a real host system call (lseek); an empty program's start is vardek's "
      "engine and loader against qemu-i386's whole process start.");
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
                  {"workload", "instructions", "vardek", "qemu-i386", "native", "speed vs qemu",
                   "speed vs native", "goal", "met"});
  struct Workload {
    const char *name;  // bin/bench-NAME and its twin bench/linux/NAME
    const char *label;
  };
  static constexpr Workload kWorkloads[] = {
      {"sieve", "sieve of primes below 4,000,000"},
      {"sort", "heapsort of 500,000 ints"},
      {"divide", "10^6 64-bit divisions and remainders"},
      {"copy", "1 MiB file copy, 4 KiB pieces"},
      {"recursion", "recursion: fib(30), 200 calls 20,000 deep"},
      {"interpreter", "bytecode interpreter, 14 M operations"},
      {"comparator_sort", "quicksort of 300,000 ints, comparator pointer"},
      {"crc32", "CRC-32 by table of 8 MiB"},
      {"hash", "FNV-1a byte hash of 16 MiB"},
      {"matrix", "256 x 256 int matrix product"},
      {"blocks_1m", "byte loops, two 1 MiB blocks 1 MiB apart"},
      {"blocks_4m", "byte loops, two 4 MiB blocks 4 MiB apart"},
      {"arithmetic64", "64-bit arithmetic, 4 M steps"},
      {"byte_traps", "a trap per byte: 200,000 1-byte writes (*)"},
  };
  for (const Workload &w : kWorkloads) {
    const std::string program = std::string("bench-") + w.name;
    const uint64_t instructions = harness_run(settings.bin / program, root.path(), 1).instructions;
    const double ours = vardek_run(program, long_runs) - v_empty;
    const std::string twin = (settings.linux_bin / w.name).string();
    std::optional<double> qemu, native;
    if (q_empty) {
      qemu = median_process({settings.qemu.string(), twin}, long_runs, {}, root.path()) - *q_empty;
    }
    if (have_native) native = median_process({twin}, long_runs, {}, root.path()) - n_empty;
    const std::optional<double> versus_qemu = speed_versus(ours, qemu);
    const Verdict verdict = versus_goal(versus_qemu, kSpeedGoal);
    workloads.add({w.label, grouped(instructions), milliseconds(ours),
                   qemu ? milliseconds(*qemu) : "—", native ? milliseconds(*native) : "—",
                   shown(versus_qemu), shown(speed_versus(ours, native)), verdict.goal,
                   verdict.met});
  }
  workloads.note(
      "bin/bench-*: C++ programs of the runtime; their Linux i386 twins are built from the same "
      "sources (bench/workloads/workload.h) with the runtime's own 64-bit division helpers, and "
      "run under qemu-i386 and natively. Times are from spawn to exit less the same system's "
      "empty program; speeds are the other's time over ours. Instructions: the harness's count "
      "of the Vardek program.");
  workloads.note(
      "(*) Different work on the two sides: each of vardek's writes is answered inside its "
      "kernel (a host write per byte), the twin's is a real host system call.");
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
