// SPDX-License-Identifier: GPL-2.0-or-later
// vardek-bench: measures the runtime and the kernel and prints one table per
// group. Figures only: it fails only when it cannot measure (a program
// missing, a call giving a wrong result), never because of a figure.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench.h"
#include "engine/error.h"

namespace {

using vardek::bench::Settings;

// NAME is what the command line must match exactly; BY_DEFAULT matters only when no group is named
// there.
struct Group {
  std::string_view name;
  void (*run)(const Settings &, std::ostream &);
  bool by_default;
};

// The order here is the order of the output: main walks this table, not the arguments, so `kernel
// division` prints division first, and a group named twice runs once.
constexpr Group kGroups[] = {
    {"division", vardek::bench::division_costs, true},
    {"formatting", vardek::bench::formatting_costs, true},
    {"memory", vardek::bench::memory_costs, true},
    {"sizes", vardek::bench::executable_sizes, true},
    {"kernel", vardek::bench::kernel_costs, true},
    {"reverse", vardek::bench::reverse_costs, true},
    {"python", vardek::bench::python_costs, true},
    {"recording", vardek::bench::recording_costs, true},
    {"suite", vardek::bench::suite_time, false},
};

// Returns the exit status 2, apart from the 1 of a failed measurement, so that main can end with
// `return usage()`.
int usage() {
  std::cerr << "usage: vardek-bench [--repeat N] [--cpu N] [--suite] [GROUP...]\n"
               "groups: division formatting memory sizes kernel reverse python recording (the\n"
               "default), and suite: the wall time of this build's whole test suite, which takes\n"
               "minutes\n"
               "(--suite adds it to the default groups); --cpu N runs the kernel's timings on\n"
               "CPU N (by default, on the CPU the group starts on)\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Settings settings{.bin = VARDEK_BIN_DIR,
                    .linux_bin = VARDEK_BENCH_LINUX_DIR,
                    .build = VARDEK_BUILD_DIR,
                    .qemu = VARDEK_QEMU_I386};
  std::vector<std::string_view> chosen;
  bool with_suite = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--suite") {
      with_suite = true;
    } else if (arg == "--repeat" && i + 1 < argc) {
      // atoi gives 0 for a word that does not start with a number, which the check below turns
      // away.
      settings.repeat = std::atoi(argv[++i]);
      if (settings.repeat < 1) return usage();
    } else if (arg == "--cpu" && i + 1 < argc) {
      char *end = nullptr;
      const long cpu = std::strtol(argv[++i], &end, 10);
      // The range is checked while the value is still a long, so the cast to int below loses
      // nothing; END rejects trailing text such as `3x`.
      if (*end != '\0' || cpu < 0 || cpu >= 4096) return usage();
      settings.cpu = static_cast<int>(cpu);
    } else if (!arg.empty() && arg[0] == '-') {
      // Also reached by `--repeat` or `--cpu` as the last word, with no value after it.
      return usage();
    } else {
      bool known = false;
      for (const Group &group : kGroups) known = known || group.name == arg;
      // Checked while parsing, so a mistyped name ends the program before anything is measured.
      if (!known) return usage();
      chosen.push_back(arg);
    }
  }

  try {
    for (const Group &group : kGroups) {
      bool named = std::find(chosen.begin(), chosen.end(), group.name) != chosen.end();
      // --suite adds to either choice: alone it runs the defaults and suite, while `--suite
      // kernel` runs just kernel and suite.
      bool wanted = chosen.empty() ? group.by_default || (with_suite && group.name == "suite")
                                   : named || (with_suite && group.name == "suite");
      if (wanted) group.run(settings, std::cout);
      // Shows each group's output before the next one starts, and ahead of an error message from a
      // later group.
      std::cout.flush();
    }
  } catch (const vardek::Error &error) {
    // The first error ends the run: later groups are not tried.
    std::cerr << "vardek-bench: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
