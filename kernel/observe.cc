// SPDX-License-Identifier: GPL-2.0-or-later
// Watching a run from outside the guest: trace lines (filtered, timed), the
// statistics line at a process's end, and the profile's instruction hook.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "kernel/kernel.h"
#include "kernel/messages.h"

namespace vardek {

namespace {

// "+0.000123 ": seconds since SINCE, as a trace line starts with --trace-times.
std::string elapsed(std::chrono::steady_clock::time_point since) {
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - since;
  char text[32];
  std::snprintf(text, sizeof text, "+%.6f ", seconds.count());
  return text;
}

uint64_t peak_memory(const Process &p) { return p.memory ? p.memory->peak_bytes() : 0; }

}  // namespace

std::vector<int32_t> Kernel::pids() const {
  std::vector<int32_t> all;
  all.reserve(processes_.size());
  for (const auto &[pid, p] : processes_) all.push_back(pid);
  return all;
}

bool Kernel::traced(uint32_t number) const {
  return options_.trace && (options_.trace_only.empty() || options_.trace_only.contains(number));
}

void Kernel::trace(const Process &p, const std::string &line) {
  std::string text = options_.trace_times ? elapsed(started_) : std::string();
  if (p.pid != 1) text += "[pid " + std::to_string(p.pid) + "] ";
  text += line;
  if (options_.trace_to) {
    options_.trace_to(text);
  } else {
    io_.message(text);
  }
}

void Kernel::observe(Process &p) {
  if (!options_.profile) return;
  p.profile = std::make_unique<Profile>(
      [memory = p.memory.get()](uint32_t address, std::span<uint8_t> into) {
        // An instruction near the end of the code: fewer bytes are enough.
        for (size_t n = into.size(); n > 0; --n) {
          if (memory->read_any(address, into.first(n))) return true;
        }
        return false;
      });
  p.engine->observe_instructions([profile = p.profile.get()](uint32_t address, uint32_t size) {
    profile->step(address, size);
  });
}

void Kernel::report_end(Process &p) {
  if (p.profile) p.profile->finish();
  if (!options_.stats) return;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - p.started;
  char head[160];
  std::snprintf(head, sizeof head,
                "%" PRIu64 " instructions, %.6f s, peak memory %" PRIu64 " KiB, traps:",
                p.engine ? p.engine->instructions() : 0, wall.count(), peak_memory(p) / 1024);
  std::string line = process_label(p.pid, p.name) + head;
  // By name, the order a reader looks them up in.
  std::vector<std::pair<std::string_view, uint64_t>> counts;
  for (const Syscall &call : syscall_table()) {
    if (p.traps[call.number] != 0) counts.emplace_back(call.name, p.traps[call.number]);
  }
  std::sort(counts.begin(), counts.end());
  if (counts.empty()) line += " none";
  for (const auto &[name, count] : counts)
    line += " " + std::string(name) + " " + std::to_string(count);
  io_.message(line);
}

}  // namespace vardek
