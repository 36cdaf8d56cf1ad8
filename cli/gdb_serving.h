// SPDX-License-Identifier: GPL-2.0-or-later
// gdb on a run, as `vardek run` and `vardek replay` both take it: the options
// --gdb PORT, --gdb-exec NAME and --gdb-history SIZE, and one gdb served on
// the first process or on each process that runs NAME.
#ifndef VARDEK_CLI_GDB_SERVING_H
#define VARDEK_CLI_GDB_SERVING_H

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/host_waits.h"
#include "debugger/history.h"
#include "kernel/kernel.h"

namespace vardek::cli {

class GdbServing {
 public:
  enum class Parsed { NotMine, Taken, Error };
  // Takes ARGS[I] when it is one of the gdb options (and its value, from
  // "--name=value" or ARGS[I + 1], advancing I). On Error, ERROR says why.
  Parsed parse(std::span<const std::string_view> args, size_t &i, std::string &error);
  // Once every option is read: why they do not go together, or nullopt.
  std::optional<std::string> conflict() const;

  bool wanted() const { return port_.has_value(); }
  // The program the kernel holds for gdb (--gdb-exec's file name); empty
  // when gdb is on the first process, or not wanted.
  std::string hold_program() const;

  // Runs KERNEL, whose first process is PID, to its stop, serving gdb as the
  // options say (KERNEL runs without gdb when it is not wanted). Every wait
  // ends as WAITS allows; TELL prints vardek's own lines. nullopt when a wait
  // for gdb ended the run (WAITS says why).
  std::optional<Kernel::Stop> run(Kernel &kernel, int32_t pid, const HostWaits &waits,
                                  const std::function<void(std::string_view)> &tell) const;
  // After the run: says so when --gdb-exec named a program no process ran.
  void report_unserved(const Kernel &kernel,
                       const std::function<void(std::string_view)> &tell) const;

 private:
  std::optional<uint16_t> port_;
  std::string exec_;
  uint64_t history_ = gdb::kDefaultHistoryBytes;
};

}  // namespace vardek::cli

#endif
