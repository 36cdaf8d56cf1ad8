// SPDX-License-Identifier: GPL-2.0-or-later
// Wall-clock costs of the kernel: traps, guest instructions per second, the
// start-to-exit time of a run, each beside qemu-i386 running the Linux twin
// of the same loop program, and the wall time of the test suite.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/guest_calls.h"
#include "bench/table.h"
#include "engine/error.h"
#include "harness/harness.h"
#include "record/reader.h"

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
// A profiled run at most this many times the run without a profile.
constexpr double kProfileGoalRatio = 2;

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

// One timed process: its command line, where it runs, and what has to happen
// before each run.
struct Command {
  std::vector<std::string> argv;
  std::filesystem::path cwd = {};
  std::function<void()> before = {};
};

// Runs the commands in turn, once each per round, for RUNS rounds, and
// returns each one's median time. Taking turns spreads the host's slow spells
// over every command instead of over whichever ran during them.
std::vector<double> medians_in_turn(const std::vector<Command> &commands, int runs) {
  std::vector<std::vector<double>> times(commands.size());
  for (int round = 0; round < runs; ++round) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].before) commands[i].before();
      times[i].push_back(time_process(commands[i].argv, commands[i].cwd));
    }
  }
  std::vector<double> medians;
  medians.reserve(times.size());
  for (std::vector<double> &command_times : times) medians.push_back(median(command_times));
  return medians;
}

double median_process(const Command &command, int runs) {
  return medians_in_turn({command}, runs).front();
}

// Keeps this thread, and the processes it starts, on one CPU while it
// lives. This VM's CPUs run the same code at speeds up to 1.5 times apart
// (a busy neighbour on a core's other thread makes stores dearer), so a
// comparison whose two sides ran on different CPUs would measure the CPUs.
class PinnedToOneCpu {
 public:
  explicit PinnedToOneCpu(std::optional<int> wanted) {
    if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    const int cpu = wanted ? *wanted : ::sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed_)) {
      if (wanted) throw Error("cannot run on CPU " + std::to_string(cpu));
      return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) cpu_ = cpu;
  }
  ~PinnedToOneCpu() {
    if (cpu_) ::sched_setaffinity(0, sizeof allowed_, &allowed_);
  }
  PinnedToOneCpu(const PinnedToOneCpu &) = delete;
  PinnedToOneCpu &operator=(const PinnedToOneCpu &) = delete;
  std::optional<int> cpu() const { return cpu_; }

 private:
  cpu_set_t allowed_{};
  std::optional<int> cpu_;
};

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

// How many rounds bench/CMakeLists.txt gives the workload NAME (NAME:ROUNDS,...).
int workload_rounds(std::string_view name) {
  std::string_view list = VARDEK_BENCH_ROUNDS;
  while (!list.empty()) {
    const std::string_view entry = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), entry.size() + 1));
    const std::size_t colon = entry.find(':');
    if (entry.substr(0, colon) == name)
      return std::atoi(std::string(entry.substr(colon + 1)).c_str());
  }
  return 1;
}

std::string microseconds(double seconds) { return fixed(seconds * 1e6, 3) + " µs"; }
std::string milliseconds(double seconds) { return fixed(seconds * 1e3, 2) + " ms"; }
std::string per_second(double instructions, double seconds) {
  return fixed(instructions / seconds / 1e6, 0) + " M/s";
}

// Chromium on this host's PATH, or empty.
std::filesystem::path find_chromium() {
  const char *path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::string_view dir = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    std::filesystem::path candidate = std::filesystem::path(dir) / "chromium";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The timeline of a run of 4096 processes and about 10^6 traps: how long
// the run takes with and without --timeline, how large the page is, and how
// long headless Chromium takes to load and draw it and write a screenshot,
// from its spawn to its exit.
void picture_costs(const Settings &settings, const std::filesystem::path &root, std::ostream &out) {
  constexpr double kDrawGoalSeconds = 5;
  const std::string vardek = (settings.bin / "vardek").string();
  const std::string program = (settings.bin / "bench-processes").string();
  const std::string page = (root / "timeline.html").string();
  const int runs = std::max(1, settings.repeat / 2);
  const std::vector<double> plain_and_drawn = medians_in_turn(
      {{{vardek, "run", "--root", settings.bin.string(), program}},
       {{vardek, "run", "--root", settings.bin.string(), "--timeline", page, program}}},
      runs);
  Table table("Pictures: the timeline of 4096 processes and 10^6 traps (median of runs)",
              {"measure", "result", "goal", "met"});
  table.add({"`vardek run`", milliseconds(plain_and_drawn[0]), "—", "—"});
  table.add({"`vardek run --timeline`", milliseconds(plain_and_drawn[1]), "—", "—"});
  table.add({"the page",
             fixed(static_cast<double>(std::filesystem::file_size(page)) / 1e6, 1) + " MB", "—",
             "—"});
  const std::filesystem::path chromium = find_chromium();
  if (chromium.empty()) {
    table.note("chromium was not found: the page was not drawn.");
    table.print(out);
    return;
  }
  std::vector<std::string> draw = {chromium.string(),
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + (root / "chromium").string(),
                                   "--window-size=1200,800",
                                   "--screenshot=" + (root / "timeline.png").string()};
  if (::geteuid() == 0) draw.emplace_back("--no-sandbox");  // its sandbox refuses root
  draw.emplace_back("file://" + page);
  const double drawn = median_process({draw}, runs);
  const Verdict verdict = at_most(drawn, kDrawGoalSeconds, 2);
  table.add({"Chromium: load, draw, screenshot", fixed(drawn, 2) + " s", verdict.goal + " s",
             verdict.met});
  table.note("bin/bench-processes: 4095 children one after another, 242 tell(0) each; " +
             std::to_string(runs) +
             " runs. Chromium headless, from spawn to exit (its own start "
             "included), with the flags of the pictures' tests and a profile of its own.");
  table.print(out);
}

}  // namespace

void kernel_costs(const Settings &settings, std::ostream &out) {
  ScratchRoot root;
  const std::string vardek = (settings.bin / "vardek").string();
  const bool have_qemu = !settings.qemu.empty() && std::filesystem::exists(settings.qemu);
  auto vardek_command = [&](const std::string &program) {
    return Command{
        {vardek, "run", "--root", root.path().string(), (settings.bin / program).string()}};
  };
  auto qemu_command = [&](const std::string &program) {
    return Command{{settings.qemu.string(), (settings.linux_bin / program).string()}};
  };
  // Each row's commands, vardek's and its twin's under qemu-i386, run in
  // turn: [0] is vardek's median, [1] qemu-i386's when it is there.
  auto in_turn = [&](const std::string &program, const std::string &twin, int runs) {
    std::vector<Command> commands{vardek_command(program)};
    if (have_qemu) commands.push_back(qemu_command(twin));
    return medians_in_turn(commands, runs);
  };
  auto qemu_median = [&](const std::vector<double> &medians) -> std::optional<double> {
    if (medians.size() < 2) return std::nullopt;
    return medians[1];
  };
  const int long_runs = settings.repeat;
  const int short_runs = std::max(settings.repeat, kShortRuns);
  const PinnedToOneCpu pinned(settings.cpu);

  // In-process, through the harness: the run only, the load excluded.
  HarnessRun h_empty = harness_run(settings.bin / "bench-empty", root.path(), short_runs);
  HarnessRun h_traps = harness_run(settings.bin / "bench-traps", root.path(), long_runs);
  HarnessRun h_spin = harness_run(settings.bin / "bench-spin", root.path(), long_runs);
  HarnessRun h_stores = harness_run(settings.bin / "bench-stores", root.path(), long_runs);

  // Whole processes: `vardek run` and qemu-i386, each less its empty program.
  const std::vector<double> empty = in_turn("bench-empty", "empty", short_runs);
  const std::vector<double> traps = in_turn("bench-traps", "traps", long_runs);
  const std::vector<double> spin = in_turn("bench-spin", "spin", long_runs);
  const std::vector<double> stores = in_turn("bench-stores", "stores", long_runs);
  const double v_empty = empty[0];
  const double v_traps = traps[0] - v_empty;
  const double v_spin = spin[0] - v_empty;
  const double v_stores = stores[0] - v_empty;
  // The register loop again under --profile: what counting it block by
  // block costs (the profile is written to the scratch root).
  const double v_spin_profiled =
      median_process({{vardek, "run", "--root", root.path().string(), "--profile",
                       (root.path() / "profile").string(), (settings.bin / "bench-spin").string()}},
                     long_runs) -
      v_empty;
  const std::optional<double> q_empty = qemu_median(empty);
  std::optional<double> q_traps, q_spin, q_stores;
  if (q_empty) {
    q_traps = *qemu_median(traps) - *q_empty;
    q_spin = *qemu_median(spin) - *q_empty;
    q_stores = *qemu_median(stores) - *q_empty;
  }
  const std::filesystem::path created = root.path() / "myfile.txt";
  const double v_mintfel = median_process(
      {{vardek, "run", "--root", root.path().string(), (settings.bin / "mintfel").string()},
       {},
       [&] { std::filesystem::remove(created); }},
      short_runs);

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
  trap_row("trap round trip, harness run (every trap logged)", h_traps.seconds - h_empty.seconds,
           std::nullopt);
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
      "less the same for the empty program, taking turns run by run; harness rows time "
      "Guest::run, less an empty program's run, and the harness keeps a record of every trap "
      "for Guest::traps().");
  table.note(pinned.cpu() ? "Every timing here and in the workloads ran on CPU " +
                                std::to_string(*pinned.cpu()) + " (--cpu chooses another)."
                          : std::string("The timings could not be kept on one CPU."));
  table.note("Instructions per run (harness count): traps " + grouped(h_traps.instructions) +
             ", register loop " + grouped(h_spin.instructions) + ", store loop " +
             grouped(h_stores.instructions) +
             "; speeds divide these by the time. Runs: " + std::to_string(long_runs) +
             " per loop, " + std::to_string(short_runs) + " per short run.");
  table.note("--profile counts by translated block, through a hook at each: " +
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
  const double n_empty = have_native ? median_process({{native_empty}}, short_runs) : 0;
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
  // What --profile costs on each workload: its run once more with a profile
  // (once: a profile's run is long enough that its noise is small beside it).
  Table profiles("Profiles: `vardek run --profile` beside `vardek run` (wall time)",
                 {"workload", "vardek run", "--profile", "time ratio", "goal", "met"});
  auto profile_row = [&](const std::string &label, const std::string &program, double plain) {
    const double profiled =
        median_process({{vardek, "run", "--root", root.path().string(), "--profile",
                         (root.path() / "profile").string(), (settings.bin / program).string()}},
                       1) -
        v_empty;
    const double ratio = profiled / plain;
    Verdict verdict = at_most(ratio, kProfileGoalRatio, 2);
    verdict.goal += "x";
    profiles.add({label, milliseconds(plain), milliseconds(profiled), fixed(ratio, 2) + "x",
                  verdict.goal, verdict.met});
  };
  profile_row("register loop", "bench-spin", v_spin);
  profile_row("store loop", "bench-stores", v_stores);
  for (const Workload &w : kWorkloads) {
    const std::string program = std::string("bench-") + w.name;
    const int rounds = workload_rounds(w.name);
    const std::string label =
        rounds > 1 ? std::string(w.label) + ", " + std::to_string(rounds) + " rounds" : w.label;
    const uint64_t instructions = harness_run(settings.bin / program, root.path(), 1).instructions;
    const std::string twin = (settings.linux_bin / w.name).string();
    // vardek, qemu-i386 and native in turn; the twins in the scratch root.
    std::vector<Command> commands{vardek_command(program)};
    if (q_empty) commands.push_back({{settings.qemu.string(), twin}, root.path()});
    if (have_native) commands.push_back({{twin}, root.path()});
    const std::vector<double> medians = medians_in_turn(commands, long_runs);
    const double ours = medians[0] - v_empty;
    std::optional<double> qemu, native;
    if (q_empty) qemu = medians[1] - *q_empty;
    if (have_native) native = medians.back() - n_empty;
    const std::optional<double> versus_qemu = speed_versus(ours, qemu);
    const Verdict verdict = versus_goal(versus_qemu, kSpeedGoal);
    workloads.add({label, grouped(instructions), milliseconds(ours),
                   qemu ? milliseconds(*qemu) : "—", native ? milliseconds(*native) : "—",
                   shown(versus_qemu), shown(speed_versus(ours, native)), verdict.goal,
                   verdict.met});
    profile_row(label, program, ours);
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

  profiles.note(
      "Each program's `vardek run` (the median above) and one run of `vardek run --profile`, "
      "from spawn to exit less the empty program's; the profiles go to the scratch root. "
      "--profile counts by translated block, through a hook the emulator calls as each "
      "starts (which also keeps it from repeating a loop's passes inside one block).");
  profiles.print(out);

  picture_costs(settings, root.path(), out);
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

namespace {

// Runs ARGV in CWD with its standard output and error into the files OUT
// and ERR; its exit status (-1 when a signal ended it).
int run_captured(const std::vector<std::string> &argv, const std::filesystem::path &cwd,
                 const std::filesystem::path &out, const std::filesystem::path &err) {
  std::vector<char *> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string &arg : argv) pointers.push_back(const_cast<char *>(arg.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid;
  const int failed = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) throw Error("cannot start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string file_text(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a recording may hold at most: the bytes the run read (the kernel's
// writes into its processes) and its programs, plus 64 KiB.
uint64_t recording_allowance(const std::filesystem::path &recording) {
  constexpr uint64_t kBeyond = uint64_t{64} << 10;
  uint64_t read = 0;
  record::Reader reader(recording.string());
  while (std::optional<record::Event> event = reader.next()) {
    if (const auto *piece = std::get_if<record::ProgramPiece>(&*event)) {
      read += piece->bytes.size();
    } else if (const auto *run = std::get_if<RunEvent>(&*event)) {
      if (const auto *write = std::get_if<run_event::Write>(run)) read += write->bytes.size();
    }
  }
  return read + kBeyond;
}

}  // namespace

void recording_costs(const Settings &settings, std::ostream &out) {
  constexpr double kTimeGoal = 1.5;
  ScratchRoot root, files, elsewhere;
  const std::string vardek = (settings.bin / "vardek").string();
  const std::filesystem::path recording = files.path() / "run.rec";
  const PinnedToOneCpu pinned(settings.cpu);
  std::vector<std::string> programs = {"bench-empty", "bench-traps", "bench-spin", "bench-stores"};
  for (const char *workload :
       {"sieve", "sort", "divide", "copy", "recursion", "interpreter", "comparator_sort", "crc32",
        "hash", "matrix", "blocks_1m", "blocks_4m", "arithmetic64", "byte_traps"}) {
    programs.push_back(std::string("bench-") + workload);
  }
  for (const char *example : {"mintfel", "dropfel", "joinfel"}) programs.emplace_back(example);

  Table table("Recordings: `vardek run`, `run --record` and `replay` (median of runs), and size",
              {"program", "run", "record", "x run", "replay", "x run", "size",
               "read + programs + 64 KiB", "same", "goal", "met"});
  bool every_same = true;
  for (const std::string &name : programs) {
    const std::string program = (settings.bin / name).string();
    // Once traced, for the comparison: the run's output, status and trace
    // beside the replay's, the replay in another directory.
    const int ran = run_captured({vardek, "run", "--root", root.path().string(), "--record",
                                  recording.string(), "--trace", program},
                                 root.path(), files.path() / "run.out", files.path() / "run.err");
    const int replayed =
        run_captured({vardek, "replay", "--trace", recording.string()}, elsewhere.path(),
                     files.path() / "replay.out", files.path() / "replay.err");
    const bool same =
        ran == replayed &&
        file_text(files.path() / "run.out") == file_text(files.path() / "replay.out") &&
        file_text(files.path() / "run.err") == file_text(files.path() / "replay.err");
    every_same = every_same && same;
    const uint64_t size = std::filesystem::file_size(recording);
    const uint64_t allowance = recording_allowance(recording);
    // Then timed, the three in turn (the replay replays the recording just made).
    const std::filesystem::path created = root.path() / "myfile.txt";
    auto fresh = [&] {
      if (name == "dropfel") {
        std::ofstream(created).put('x');
      } else {
        std::filesystem::remove(created);
      }
    };
    const std::vector<double> medians = medians_in_turn(
        {{{vardek, "run", "--root", root.path().string(), program}, {}, fresh},
         {{vardek, "run", "--root", root.path().string(), "--record", recording.string(), program},
          {},
          fresh},
         {{vardek, "replay", recording.string()}, elsewhere.path()}},
        settings.repeat);
    const double record_ratio = medians[1] / medians[0];
    const double replay_ratio = medians[2] / medians[0];
    const bool met =
        same && record_ratio <= kTimeGoal && replay_ratio <= kTimeGoal && size <= allowance;
    table.add({name, milliseconds(medians[0]), milliseconds(medians[1]),
               fixed(record_ratio, 2) + "x", milliseconds(medians[2]), fixed(replay_ratio, 2) + "x",
               grouped(size), grouped(allowance), same ? "yes" : "NO",
               "<= " + fixed(kTimeGoal, 1) + "x, <= allowance, same", met ? "yes" : "NO"});
  }
  table.note(
      "Whole processes from spawn to exit, taking turns run by run: `vardek run PROGRAM`, "
      "`vardek run --record FILE PROGRAM`, and `vardek replay FILE` in an empty directory; "
      "x run: over the plain run's time. size: FILE's bytes; its allowance: the bytes the "
      "run read (the kernel's writes into its processes), its programs, and 64 KiB.");
  table.note(
      "same: the run under --trace and its replay under --trace print the same standard output "
      "and standard error, byte for byte, and end with the same status" +
      std::string(every_same ? " (on every program here)." : "."));
  table.note(pinned.cpu() ? "Every timing ran on CPU " + std::to_string(*pinned.cpu()) + "."
                          : std::string("The timings could not be kept on one CPU."));
  table.print(out);
}

}  // namespace vardek::bench
