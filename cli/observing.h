// SPDX-License-Identifier: GPL-2.0-or-later
// The options of `vardek run` that watch a run rather than shape it: --trace
// and its filter, file, times, durations, descriptors and string length,
// --summary, --stats, --symbolize, --profile and --timeline.
#ifndef VARDEK_CLI_OBSERVING_H
#define VARDEK_CLI_OBSERVING_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/host_waits.h"
#include "debugger/symbols.h"
#include "kernel/kernel.h"
#include "kernel/unique_fd.h"

namespace vardek::cli {

class Observing {
 public:
  enum class Parsed { NotMine, Taken, Error };
  // Takes ARGS[I] when it is one of these options (and its value, from
  // "--name=value" or ARGS[I + 1], advancing I). On Error, ERROR says why.
  Parsed parse(std::span<const std::string_view> args, size_t &i, std::string &error);

  // Sets the kernel's options and wraps its console and messages. KERNEL is
  // where processes are looked up once it exists (set_kernel); COMMAND_LINE
  // names the first process in its profile. The trace file's open and
  // writes wait as WAITS allows (a FIFO waits for a reader). False with
  // ERROR, before anything runs, when the trace file cannot be opened or the
  // profile or timeline cannot be written, or when the wait for the trace file's reader
  // ended (WAITS says why).
  bool wire(KernelOptions &options, KernelIo &io, const std::string &command_line,
            const HostWaits &waits, std::string &error);
  void set_kernel(const Kernel &kernel) { kernel_ = &kernel; }

  // After the run: the timeline's page (--timeline), and the summary table
  // (--summary), where the trace goes.
  void finish();

  // The call names and classes --trace= takes, for --help.
  static std::string calls_help();

 private:
  const symbols::Symbolizer *symbols_of(const std::string &path);
  void symbolize(int32_t pid, std::string_view line,
                 const std::function<void(std::string_view)> &put);
  void write_profile(const Process &p);

  bool trace_ = false, trace_times_ = false, trace_clock_ = false, trace_durations_ = false;
  bool trace_fds_ = false, summary_ = false, stats_ = false, symbolize_ = false;
  uint32_t trace_strings_ = 32;
  std::set<uint32_t> trace_only_;
  std::optional<std::string> trace_file_, profile_file_, timeline_file_;
  std::string command_line_;
  std::function<void(std::string_view)> message_;         // the host's, for the profiles' errors
  std::function<void(std::string_view)> trace_out_line_;  // where the summary goes
  std::shared_ptr<UniqueFd> trace_out_;
  const Kernel *kernel_ = nullptr;
  std::map<std::string, std::optional<symbols::Symbolizer>> symbolizers_;  // by host path
  std::map<int32_t, std::string> console_lines_;  // each process's unfinished console line
};

}  // namespace vardek::cli

#endif
