// SPDX-License-Identifier: GPL-2.0-or-later
// A Vardek process as the gdb stub's target: registers through its engine,
// memory through its address space, breakpoints as emulator hooks, and runs
// through the kernel's own scheduler, so traps and faults behave as without
// a debugger.
#ifndef VARDEK_DEBUGGER_GDB_PROCESS_H
#define VARDEK_DEBUGGER_GDB_PROCESS_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "debugger/gdb_stub.h"
#include "debugger/history.h"
#include "kernel/kernel.h"

namespace vardek::gdb {

class ProcessTarget : public DebugTarget {
 public:
  // Holds PID, which must have been started and not yet run, before its first
  // instruction, and records its history in at most HISTORY_BYTES.
  ProcessTarget(Kernel &kernel, int32_t pid, uint64_t history_bytes = kDefaultHistoryBytes);
  // Lets the kernel forget the process, if it has ended.
  ~ProcessTarget() override;
  ProcessTarget(const ProcessTarget &) = delete;
  ProcessTarget &operator=(const ProcessTarget &) = delete;

  RegisterFile registers() override;
  bool set_register(Reg reg, uint32_t value) override;
  bool read_memory(uint32_t address, std::span<uint8_t> into) override;
  bool write_memory(uint32_t address, std::span<const uint8_t> from) override;
  bool insert_breakpoint(uint32_t address) override;
  void remove_breakpoint(uint32_t address) override;
  bool insert_watchpoint(WatchKind kind, uint32_t address, uint32_t length) override;
  void remove_watchpoint(WatchKind kind, uint32_t address, uint32_t length) override;
  StopReason resume(bool step, const std::function<bool()> &interrupted) override;
  bool can_go_back() const override { return true; }
  StopReason resume_backward(bool step, const std::function<bool()> &interrupted) override;
  void kill() override;
  void detach() override;

  // What the process's history holds (for its benchmark).
  const History &history() const { return *history_; }

 private:
  // The process while it can still be debugged, else nullptr.
  Process *live();
  // Lets the held process run; the kernel's scheduler returns when it stops.
  void run_held(Process &p, uint64_t instructions);
  // The run's deadline does not count the time the process is held.
  void hold_clock();
  void release_clock();
  StopReason ended();
  bool at_breakpoint(const Engine &e) const;
  // What a debug stop means after a run that began stepping if STEPPING,
  // and for a step if STEP; nullopt: the run goes on, no longer stepping.
  std::optional<StopReason> debug_stop(Engine &e, bool step, bool &stepping);
  // A resume while the process is in its recorded past: nullopt when it
  // reached the live point with nothing to report, to go on live.
  std::optional<StopReason> resume_in_past(bool step, const std::function<bool()> &interrupted);

  Kernel &kernel_;
  int32_t pid_;
  std::set<uint32_t> breakpoints_;
  // (kind, address, length) -> the engine's handles, one per insertion.
  std::multimap<std::tuple<WatchKind, uint32_t, uint32_t>, uint64_t> watchpoints_;
  int last_signal_ = kSigKill;  // what the process is ended with, as far as gdb knows
  std::unique_ptr<History> history_;
};

}  // namespace vardek::gdb

#endif
