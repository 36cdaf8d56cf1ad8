// SPDX-License-Identifier: GPL-2.0-or-later
// What every benchmark group needs: where the programs are, how often to
// repeat a timing, and the groups themselves. Each group prints its tables
// to the given stream.
#ifndef VARDEK_BENCH_BENCH_H
#define VARDEK_BENCH_BENCH_H

#include <filesystem>
#include <optional>
#include <ostream>

namespace vardek::bench {

struct Settings {
  std::filesystem::path bin;        // Vardek programs and `vardek`
  std::filesystem::path linux_bin;  // the Linux i386 twins of the loop programs
  std::filesystem::path build;      // the build whose test suite is timed
  std::filesystem::path qemu;       // qemu-i386, empty when absent
  int repeat = 5;                   // runs per timing; the median is reported
  std::optional<int> cpu = {};      // the CPU the kernel's timings run on; unset: where it starts
};

// Instruction counts of runtime calls: the 64-bit division helpers beside
// libgcc's, snprintf and printf, the memory and string routines.
void division_costs(const Settings &settings, std::ostream &out);
void formatting_costs(const Settings &settings, std::ostream &out);
void memory_costs(const Settings &settings, std::ostream &out);

// File and segment sizes of the three deliverables.
void executable_sizes(const Settings &settings, std::ostream &out);

// Wall-clock costs of the kernel, beside qemu-i386 where it runs the same loop.
void kernel_costs(const Settings &settings, std::ostream &out);
// `vardek run --record` and `vardek replay` beside the plain run, on the
// kernel's loops and workloads and the examples: times, sizes, and whether
// the replay's output, status and trace are the run's.
void recording_costs(const Settings &settings, std::ostream &out);
// Answers of the gdb stub going back in time, with the snapshot memory used.
void reverse_costs(const Settings &settings, std::ostream &out);
// A harness call from Python (vardek.harness) beside the same call from C++.
void python_costs(const Settings &settings, std::ostream &out);
// Wall time of the whole test suite of the build.
void suite_time(const Settings &settings, std::ostream &out);

}  // namespace vardek::bench

#endif
