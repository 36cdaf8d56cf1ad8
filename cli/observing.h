// SPDX-License-Identifier: GPL-2.0-or-later
// The options of `vardek run` that watch a run rather than shape it: --trace
// and its filter, file and times, --stats, --symbolize and --profile.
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
  // where processes are looked up once it exists (set_kernel). The trace
  // file's open and writes wait as WAITS allows (a FIFO waits for a reader).
  // False with ERROR when the trace file cannot be opened, or when the wait
  // for its reader ended (WAITS says why).
  bool wire(KernelOptions &options, KernelIo &io, const HostWaits &waits, std::string &error);
  void set_kernel(const Kernel &kernel) { kernel_ = &kernel; }

  // After the run: writes PROFILE.PID for every process; false with ERROR
  // (and the files written so far) when one cannot be written.
  bool finish(const std::string &command_line, std::string &error);

 private:
  const symbols::Symbolizer *symbols_of(int32_t pid);
  void symbolize(int32_t pid, std::string_view line,
                 const std::function<void(std::string_view)> &put);

  bool trace_ = false, trace_times_ = false, stats_ = false, symbolize_ = false;
  std::set<uint32_t> trace_only_;
  std::optional<std::string> trace_file_, profile_file_;
  std::shared_ptr<UniqueFd> trace_out_;
  const Kernel *kernel_ = nullptr;
  std::map<std::string, std::optional<symbols::Symbolizer>> symbolizers_;  // by host path
  std::map<int32_t, std::string> console_lines_;  // each process's unfinished console line
};

}  // namespace vardek::cli

#endif
