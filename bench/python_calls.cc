// SPDX-License-Identifier: GPL-2.0-or-later
// The cost of a harness call from Python (vardek.harness) beside the same
// call from C++: one program, one function of 100 instructions, the same
// options, the sides taking turns on one CPU.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "bench/guest_calls.h"
#include "bench/table.h"
#include "engine/error.h"
#include "harness/harness.h"

namespace vardek::bench {
namespace {

constexpr std::string_view kSymbol = "hundred";
constexpr uint64_t kInstructions = 100;
// Enough calls for a run of tens of milliseconds on either side.
constexpr int kCalls = 20'000;
constexpr double kGoalRatio = 2;
constexpr double kMicroseconds = 1e6;

// This thread, and the python3 it starts, on the CPU it is on (or CPU),
// for as long as it lives: both sides of the ratio then meet the same CPU.
class OnOneCpu {
 public:
  explicit OnOneCpu(std::optional<int> cpu) {
    if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    const int chosen = cpu ? *cpu : ::sched_getcpu();
    if (chosen < 0 || chosen >= CPU_SETSIZE || !CPU_ISSET(chosen, &allowed_)) {
      if (cpu) throw Error("cannot run on CPU " + std::to_string(chosen));
      return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen, &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCpu() {
    if (pinned_) ::sched_setaffinity(0, sizeof allowed_, &allowed_);
  }
  OnOneCpu(const OnOneCpu &) = delete;
  OnOneCpu &operator=(const OnOneCpu &) = delete;

 private:
  cpu_set_t allowed_{};
  bool pinned_ = false;
};

// Seconds of kCalls calls from C++, after as many to warm up, as the Python
// side times them.
double cxx_run(const std::filesystem::path &program) {
  harness::Guest guest(program);
  for (int i = 0; i < kCalls; ++i) guest.call(kSymbol, {});
  const harness::Outcome outcome = call_returning(guest, kSymbol, {});
  if (outcome.instructions != kInstructions)
    throw Error(std::string(kSymbol) + " ran " + std::to_string(outcome.instructions) +
                " instructions, not " + std::to_string(kInstructions));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) guest.call(kSymbol, {});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string quoted(const std::string &word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The same from python3, with this build's vardek package (python_calls.py).
double python_run(const std::filesystem::path &program) {
  const std::string command = "PYTHONPATH=" + quoted(VARDEK_PYTHON_PATH) + " " +
                              quoted(VARDEK_PYTHON) + " " + quoted(VARDEK_BENCH_PYTHON_SCRIPT) +
                              " " + quoted(program.string()) + " " + std::string(kSymbol) + " " +
                              std::to_string(kCalls);
  const std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw Error("cannot start " + command);
  std::string output;
  std::array<char, 256> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) output += chunk.data();
  std::istringstream fields(output);
  double seconds = 0;
  uint64_t instructions = 0;
  if (!(fields >> seconds >> instructions) || instructions != kInstructions)
    throw Error("`" + command + "` did not time " + std::to_string(kCalls) + " calls: " + output);
  return seconds;
}

}  // namespace

void python_costs(const Settings &settings, std::ostream &out) {
  const std::filesystem::path program = settings.bin / "bench-hundred";
  std::vector<double> cxx, python;
  {
    const OnOneCpu pinned(settings.cpu);
    for (int run = 0; run < settings.repeat; ++run) {
      cxx.push_back(cxx_run(program));
      python.push_back(python_run(program));
    }
  }
  const double from_cxx = median(cxx) / kCalls;
  const double from_python = median(python) / kCalls;
  const Verdict verdict = at_most(from_python / from_cxx, kGoalRatio, 1);
  Table table("The harness from Python: wall time of a call (median of runs)",
              {"call", "from C++ (µs)", "from Python (µs)", "Python / C++", "goal", "met"});
  table.add({"`hundred`, a function of " + std::to_string(kInstructions) + " instructions",
             fixed(from_cxx * kMicroseconds, 3), fixed(from_python * kMicroseconds, 3),
             ratio(from_python, from_cxx), verdict.goal + "x", verdict.met});
  table.note(
      "Each run makes " + grouped(kCalls) + " calls of `hundred` on one Guest, after as " +
      "many to warm up: in this process through the C++ harness, and in python3 through " +
      "vardek.harness (`Guest.call`, the loop in Python), the two taking turns on one CPU; " +
      std::to_string(settings.repeat) + " runs each.");
  table.print(out);
}

}  // namespace vardek::bench
