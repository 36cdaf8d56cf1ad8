// SPDX-License-Identifier: GPL-2.0-or-later
// Watching a run from outside the guest: trace lines (filtered, timed), the
// statistics line at a process's end, and the profile's block hook.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "kernel/kernel.h"
#include "kernel/messages.h"
#include "lib/syscall-nr.h"

namespace vardek {

namespace {

// "+0.000123 ": seconds since SINCE, as a trace line starts with --trace-times.
std::string elapsed(std::chrono::steady_clock::time_point since) {
  // Converting to a double count of seconds keeps the fraction, which the format then rounds to
  // microseconds.
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - since;
  char text[32];
  std::snprintf(text, sizeof text, "+%.6f ", seconds.count());
  return text;
}

// "14:02:07.123456 ": the time of day, as a trace line starts with
// --trace-times=clock.
std::string time_of_day() {
  const auto now = std::chrono::system_clock::now();
  // The time is split in two: the whole seconds become hours, minutes and seconds through
  // localtime_r, and what is left beyond them becomes the six-digit fraction.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          now - std::chrono::system_clock::from_time_t(seconds))
                          .count();
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06lld ", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long long>(micros));
  return text;
}

double seconds_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Zero once release() has dropped the process's memory, so a caller need not check for that
// itself.
uint64_t peak_memory(const Process &p) { return p.memory ? p.memory->peak_bytes() : 0; }

// Whether ANSWER counts as an error for a call with this failure convention: -1 fails under
// Negative but not under Zero, 0 the other way round, and a Never call cannot fail.
bool failed(Failure failure, int32_t answer) {
  switch (failure) {
    case Failure::Never:
      return false;
    case Failure::Negative:
      return answer < 0;
    case Failure::Zero:
      return answer == 0;
  }
  return false;
}

}  // namespace

// Ended processes are listed too, as long as they are still in the table; nothing here looks at
// their state.
std::vector<int32_t> Kernel::pids() const {
  std::vector<int32_t> all;
  all.reserve(processes_.size());
  for (const auto &[pid, p] : processes_) all.push_back(pid);
  return all;
}

// An empty trace_only means no filter, so every call is traced once tracing is on.
bool Kernel::traced(uint32_t number) const {
  return options_.trace && (options_.trace_only.empty() || options_.trace_only.contains(number));
}

// Decides for both begin_call and finish_call whether the clock is read. The summary needs times
// even when tracing is off, so it applies the filter itself instead of going through traced().
bool Kernel::timed(uint32_t number) const {
  const bool selected = options_.trace_only.empty() || options_.trace_only.contains(number);
  return (options_.trace_durations && traced(number)) || (options_.summary && selected);
}

// Stores the start time and descriptor paths in the process, where finish_call and trace_style
// pick them up later. Both steps are skipped when no option needs them, so an unobserved call
// costs only the checks.
void Kernel::begin_call(Process &p, const Syscall &call, const std::array<uint32_t, 3> &args) {
  if (timed(call.number)) p.trap_started = std::chrono::steady_clock::now();
  if (!options_.trace_fds || !traced(call.number)) return;
  // A replay has no files: the paths are those the run opened them by.
  auto path_of = [&p](int32_t fd) -> std::string {
    if (p.files) return p.files->path_of(fd);
    const auto it = p.replayed_paths.find(fd);
    return it == p.replayed_paths.end() ? std::string() : it->second;
  };
  for (uint32_t i = 0; i < 3; ++i) {
    // Slots that hold no descriptor are cleared, or a path from an earlier call would show up
    // beside this call's arguments.
    p.trap_paths[i] = i < call.arity && call.kinds[i] == ArgKind::Fd
                          ? path_of(static_cast<int32_t>(args[i]))
                          : std::string();
  }
}

TraceStyle Kernel::trace_style(const Process &p) const {
  TraceStyle style{.string_limit = options_.trace_strings, .paths = {}};
  // begin_call refreshes these paths only for a traced call, so the style fits the current call
  // only if that call is traced.
  if (options_.trace_fds) style.paths = p.trap_paths;
  return style;
}

// Adds the call to the summary's tally and returns its duration for the trace line, or nothing
// when durations are not traced. Relies on begin_call having set trap_started, which holds because
// both ask timed() about the same number.
std::optional<std::chrono::steady_clock::duration> Kernel::finish_call(
    const Process &p, uint32_t number, std::optional<int32_t> answer) {
  if (!timed(number)) return std::nullopt;
  const std::chrono::steady_clock::duration took =
      std::chrono::steady_clock::now() - p.trap_started;
  if (options_.summary) {
    CallTally &tally = tallies_[number];
    ++tally.calls;
    // A call that ends without an answer still counts as a call, but never as an error.
    if (answer && failed(syscall_table()[number].failure, *answer)) ++tally.errors;
    tally.time += took;
  }
  if (!options_.trace_durations) return std::nullopt;
  return took;
}

// Builds the table in two passes: the first picks the calls that were made and adds up the totals,
// which the percentages of the second need. With no calls made, only the headings, the rules and a
// total row of zeros remain.
std::vector<std::string> Kernel::summary_lines() const {
  std::vector<const Syscall *> made;
  std::chrono::steady_clock::duration total{};
  uint64_t calls = 0, errors = 0;
  for (const Syscall &call : syscall_table()) {
    const CallTally &tally = tallies_[call.number];
    if (tally.calls == 0) continue;
    made.push_back(&call);
    total += tally.time;
    calls += tally.calls;
    errors += tally.errors;
  }
  // Most time first; calls, then the name, break ties.
  std::sort(made.begin(), made.end(), [&](const Syscall *a, const Syscall *b) {
    const CallTally &x = tallies_[a->number], &y = tallies_[b->number];
    if (x.time != y.time) return x.time > y.time;
    if (x.calls != y.calls) return x.calls > y.calls;
    return a->name < b->name;
  });
  auto row = [](double percent, std::chrono::steady_clock::duration time, uint64_t count,
                uint64_t failures, std::string_view name) {
    // The average is in whole microseconds, rounded down: 10 microseconds over 4 calls print as 2.
    // A count of zero, possible in the total row, must not reach the division.
    const uint64_t usecs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(time).count());
    // No errors leaves the column blank; the %9s below still pads it, so the names stay aligned.
    const std::string errors_text = failures != 0 ? std::to_string(failures) : "";
    char text[128];
    std::snprintf(text, sizeof text, "%6.2f %11.6f %11" PRIu64 " %9" PRIu64 " %9s %s", percent,
                  seconds_of(time), count != 0 ? usecs / count : 0, count, errors_text.c_str(),
                  std::string(name).c_str());
    return std::string(text);
  };
  const std::string rule = "------ ----------- ----------- --------- --------- ----------------";
  std::vector<std::string> lines = {"% time     seconds  usecs/call     calls    errors syscall",
                                    rule};
  for (const Syscall *call : made) {
    const CallTally &tally = tallies_[call->number];
    // Share of the summed call time, not of the run's: 1.5 s out of 6 s gives 25.00. The check
    // avoids dividing by zero when no time was measured.
    const double percent =
        total.count() > 0 ? 100.0 * seconds_of(tally.time) / seconds_of(total) : 0.0;
    lines.push_back(row(percent, tally.time, tally.calls, tally.errors, call->name));
  }
  lines.push_back(rule);
  lines.push_back(row(total.count() > 0 ? 100.0 : 0.0, total, calls, errors, "total"));
  return lines;
}

void Kernel::trace(const Process &p, const std::string &line,
                   std::optional<std::chrono::steady_clock::duration> duration) {
  // The time of day wins if both kinds of time stamp are asked for.
  std::string text = options_.trace_clock   ? time_of_day()
                     : options_.trace_times ? elapsed(started_)
                                            : std::string();
  // Once a second process exists every line says whose it is; before that
  // they can only be the first process's.
  if (p.pid != 1 || next_pid_ > 2) text += "[pid " + std::to_string(p.pid) + "] ";
  text += line;
  if (duration) {
    char took[32];
    std::snprintf(took, sizeof took, " <%.6f>", seconds_of(*duration));
    text += took;
  }
  // A trace_to sink replaces the message output, so a line goes to one of them, not both.
  if (options_.trace_to) {
    options_.trace_to(text);
  } else {
    io_.message(text);
  }
}

// end() must have set the ending, status and message before this runs, since the text is made from
// them.
void Kernel::trace_end(const Process &p) {
  // The exit or halt call that ended it has its own line when it is traced.
  const bool by_traced_call =
      serving_ == p.pid && ((p.ending == Ending::Exited && traced(SYS_EXIT)) ||
                            (p.ending == Ending::Halted && traced(SYS_HALT)));
  if (by_traced_call) return;
  std::string how;
  switch (p.ending) {
    case Ending::Exited:
      how = "exited with " + std::to_string(p.exit_status);
      break;
    case Ending::Halted:
      how = "halted";
      break;
    case Ending::Faulted:
    case Ending::Budget:
    case Ending::Running:
      // end() put process_label() in front of the message, so cutting off that many characters
      // leaves the bare reason. For pid 2 named "cat" the label is 25 characters long.
      how = p.message.empty() ? "ended with the run"
                              : "killed: " + p.message.substr(process_label(p.pid, p.name).size());
      break;
  }
  // Whatever the trace's filter, as strace ends each process's trace.
  trace(p, "+++ " + how + " +++", std::nullopt);
}

// load() calls this after enter_user_mode(), so the entry stub's iret is not part of the profile.
void Kernel::observe(Process &p) {
  if (!options_.profile) return;
  p.profile = std::make_unique<Profile>(
      [memory = p.memory.get()](uint32_t address, std::span<uint8_t> into) {
        // An instruction near the end of the code: fewer bytes are enough.
        for (size_t n = into.size(); n > 0; --n) {
          // Tries ever shorter prefixes until one is readable: with 16 bytes asked for and 5 left
          // before unmapped memory, n falls from 16 to 5.
          if (memory->read_any(address, into.first(n))) return true;
        }
        return false;
      });
  // The callbacks keep this plain pointer, so the profile must stay alive for as long as the
  // engine can call them.
  Profile *profile = p.profile.get();
  p.engine->observe_blocks(
      [profile](uint32_t address, uint32_t size, std::span<const uint64_t> insns) {
        profile->translated(address, size, insns);
      },
      [profile](uint32_t address, uint32_t size, uint64_t executed) {
        profile->started(address, size, executed);
      });
}

Timeline::When Kernel::clock_now() const {
  // Adds what the engine being counted has executed since engine_at_start_ to clock_: with clock_
  // at 1000, a start of 200 and the engine now at 250, the time is 1050.
  uint64_t at = clock_;
  if (counting_ != nullptr && counting_->engine) {
    at += counting_->engine->instructions() - engine_at_start_;
  }
  return {at, seconds_of(std::chrono::steady_clock::now() - started_)};
}

void Kernel::chronicle(const Process &p, const Syscall &call, const TrapRecord &record,
                       std::optional<int32_t> answer, bool blocked) {
  // The memory is needed because trace_line is given it along with the arguments; a released
  // process has none.
  if (!timeline_ || !p.memory) return;
  std::string line = trace_line(call, record.args, answer, *p.memory);
  if (blocked) line += " ...";
  timeline_->trap(p.pid, clock_now(), line, blocked);
}

// end() calls this before release(), while the engine and memory are still there for the
// instruction count, the peak and the profile's reader.
void Kernel::report_end(Process &p) {
  if (p.profile) p.profile->finish();
  report_stats(p);
  if (options_.ended) options_.ended(p);
}

void Kernel::report_stats(const Process &p) {
  if (!options_.stats) return;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - p.started;
  char head[160];
  // Falls back to 0 instructions without an engine; the peak is rounded down to whole KiB.
  std::snprintf(head, sizeof head,
                "%" PRIu64 " instructions, %.6f s, peak memory %" PRIu64 " KiB, traps:",
                p.engine ? p.engine->instructions() : 0, wall.count(), peak_memory(p) / 1024);
  std::string line = process_label(p.pid, p.name) + head;
  // By name, the order a reader looks them up in.
  std::vector<std::pair<std::string_view, uint64_t>> counts;
  for (const Syscall &call : syscall_table()) {
    if (p.traps[call.number] != 0) counts.emplace_back(call.name, p.traps[call.number]);
  }
  // Pairs compare by their first member, so this sorts by call name.
  std::sort(counts.begin(), counts.end());
  if (counts.empty()) line += " none";
  for (const auto &[name, count] : counts)
    line += " " + std::string(name) + " " + std::to_string(count);
  io_.message(line);
}

}  // namespace vardek
