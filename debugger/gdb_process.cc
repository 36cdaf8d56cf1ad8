// SPDX-License-Identifier: GPL-2.0-or-later
// The stub's target over a kernel process.
#include "debugger/gdb_process.h"

#include <limits>

#include "engine/error.h"

namespace vardek::gdb {

namespace {

// How often a continue looks for gdb's interrupt: a few milliseconds of guest code.
constexpr uint64_t kPollInstructions = 1'000'000;

// The flags gdb may change: CF, PF, AF, ZF, SF, DF and OF. The rest (IF,
// IOPL, TF, ...) stay the kernel's.
constexpr uint32_t kWritableFlags = 0x0cd5;

constexpr int kEngineRegister[kRegisterCount] = {
    UC_X86_REG_EAX, UC_X86_REG_ECX,    UC_X86_REG_EDX, UC_X86_REG_EBX,
    UC_X86_REG_ESP, UC_X86_REG_EBP,    UC_X86_REG_ESI, UC_X86_REG_EDI,
    UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS,  UC_X86_REG_SS,
    UC_X86_REG_DS,  UC_X86_REG_ES,     UC_X86_REG_FS,  UC_X86_REG_GS,
};

int signal_of(FaultClass fault) {
  switch (fault) {
    case FaultClass::Segmentation:
      return kSigSegv;
    case FaultClass::IllegalInstruction:
      return kSigIll;
    case FaultClass::Arithmetic:
      return kSigFpe;
    case FaultClass::Breakpoint:
      return kSigTrap;
  }
  return kSigSegv;
}

StopReason watch_stop(const Engine::WatchHit &hit) {
  constexpr WatchKind kKind[] = {WatchKind::Write, WatchKind::Read, WatchKind::Access};
  return {StopReason::Kind::Watchpoint, kSigTrap, kKind[static_cast<int>(hit.kind)], hit.address};
}

}  // namespace

ProcessTarget::ProcessTarget(Kernel &kernel, int32_t pid, uint64_t history_bytes)
    : kernel_(kernel), pid_(pid) {
  Process &p = kernel_.process(pid_);
  if (p.state != Process::State::Runnable || !p.engine) {
    throw Error("internal: a debugger holds a started process only");
  }
  p.debug.emplace();
  p.state = Process::State::Stopped;
  // Before the first instruction, so that no translation misses the hook.
  p.engine->enable_debugging();
  history_ = std::make_unique<History>(*p.engine, *p.memory, history_bytes);
  history_->at_live_stop();
  hold_clock();
}

ProcessTarget::~ProcessTarget() {
  release_clock();
  if (!kernel_.has_process(pid_) || !kernel_.process(pid_).engine) {
    if (history_) history_->process_gone();
    history_.reset();
    return;
  }
  history_.reset();
  Process &p = kernel_.process(pid_);
  if (p.state == Process::State::Ended) p.debug.reset();
}

Process *ProcessTarget::live() {
  if (!kernel_.has_process(pid_)) return nullptr;
  Process &p = kernel_.process(pid_);
  if (p.state == Process::State::Ended || !p.engine || !p.debug) return nullptr;
  return &p;
}

RegisterFile ProcessTarget::registers() {
  RegisterFile file{};
  if (Process *p = live()) {
    for (int i = 0; i < kRegisterCount; ++i) file[i] = p->engine->reg(kEngineRegister[i]);
  }
  return file;
}

bool ProcessTarget::set_register(Reg reg, uint32_t value) {
  Process *p = live();
  if (p == nullptr) return false;
  Engine &e = *p->engine;
  const int id = kEngineRegister[static_cast<int>(reg)];
  if (reg >= Reg::Cs) return e.reg(id) == value;  // the kernel's selectors stay
  // The past is as it was; and a change here is one the record cannot replay.
  if (history_->in_past()) return false;
  history_->restart();
  if (reg == Reg::Eflags) value = (e.reg(id) & ~kWritableFlags) | (value & kWritableFlags);
  e.set_reg(id, value);
  if (reg == Reg::Eip) p->eip = value;
  return true;
}

bool ProcessTarget::read_memory(uint32_t address, std::span<uint8_t> into) {
  Process *p = live();
  return p != nullptr && p->memory->read_any(address, into);
}

bool ProcessTarget::write_memory(uint32_t address, std::span<const uint8_t> from) {
  Process *p = live();
  // gdb may write into code, which the guest itself may not; translations of
  // the old bytes must go. The history starts again after it (see History).
  if (p == nullptr || history_->in_past() || !p->memory->write_any(address, from)) return false;
  if (!from.empty()) p->engine->forget_code(address, address + static_cast<uint32_t>(from.size()));
  return true;
}

bool ProcessTarget::insert_breakpoint(uint32_t address) {
  Process *p = live();
  uint8_t byte;
  if (p == nullptr || !p->memory->read_any(address, {&byte, 1})) return false;
  p->engine->add_breakpoint(address);
  breakpoints_.insert(address);
  return true;
}

void ProcessTarget::remove_breakpoint(uint32_t address) {
  if (breakpoints_.erase(address) == 0) return;
  if (Process *p = live()) p->engine->remove_breakpoint(address);
}

bool ProcessTarget::insert_watchpoint(WatchKind kind, uint32_t address, uint32_t length) {
  Process *p = live();
  if (p == nullptr || uint64_t{address} + length > uint64_t{1} << 32) return false;
  constexpr Engine::Watch kEngineWatch[] = {Engine::Watch::Write, Engine::Watch::Read,
                                            Engine::Watch::Access};
  const uint64_t handle =
      p->engine->add_watchpoint(kEngineWatch[static_cast<int>(kind)], address, length);
  watchpoints_.emplace(std::tuple{kind, address, length}, handle);
  return true;
}

void ProcessTarget::remove_watchpoint(WatchKind kind, uint32_t address, uint32_t length) {
  auto it = watchpoints_.find(std::tuple{kind, address, length});
  if (it == watchpoints_.end()) return;
  if (Process *p = live()) p->engine->remove_watchpoint(it->second);
  watchpoints_.erase(it);
}

void ProcessTarget::hold_clock() {
  if (RunDeadline *deadline = kernel_.deadline()) deadline->hold();
}

void ProcessTarget::release_clock() {
  if (RunDeadline *deadline = kernel_.deadline()) deadline->release();
}

void ProcessTarget::run_held(Process &p, uint64_t instructions) {
  p.debug->why = DebugHold::Why::None;
  p.debug->stop_at = p.engine->instructions() + instructions;
  p.state = Process::State::Runnable;
  // The guest's time counts towards the deadline; the time at its stops,
  // where a user looks at it, does not.
  release_clock();
  kernel_.run(pid_);
  hold_clock();
}

StopReason ProcessTarget::ended() {
  if (kernel_.has_process(pid_)) {
    const Process &p = kernel_.process(pid_);
    if (p.ending == Ending::Exited || p.ending == Ending::Halted) {
      return {StopReason::Kind::Exited, p.exit_status};
    }
  }
  return {StopReason::Kind::Terminated, last_signal_};
}

bool ProcessTarget::at_breakpoint(const Engine &e) const {
  return breakpoints_.contains(e.reg(UC_X86_REG_EIP));
}

std::optional<StopReason> ProcessTarget::debug_stop(Engine &e, bool step, bool &stepping) {
  if (auto hit = e.take_watch_hit()) {
    e.set_stepping(false);
    return watch_stop(*hit);
  }
  if (!stepping) return StopReason{StopReason::Kind::Breakpoint, kSigTrap};
  e.set_stepping(false);
  if (step) return StopReason{StopReason::Kind::Step, kSigTrap};
  stepping = false;
  if (at_breakpoint(e)) return StopReason{StopReason::Kind::Breakpoint, kSigTrap};
  return std::nullopt;
}

std::optional<StopReason> ProcessTarget::resume_in_past(bool step,
                                                        const std::function<bool()> &interrupted) {
  Engine &e = *live()->engine;
  bool stepping = step || at_breakpoint(e);
  e.set_stepping(stepping);
  const uint64_t from = history_->now();
  for (;;) {
    switch (history_->replay(history_->live(), interrupted)) {
      case History::Replayed::Stopped:
        if (auto stop = debug_stop(e, step, stepping)) return stop;
        break;
      case History::Replayed::Interrupted:
        e.set_stepping(false);
        return StopReason{StopReason::Kind::Signal, kSigInt};
      case History::Replayed::Diverged:
        // Not expected of a deterministic record; the live point is still true.
        e.set_stepping(false);
        history_->return_to_live();
        return StopReason{StopReason::Kind::Signal, kSigTrap};
      case History::Replayed::ReachedEnd: {
        // The live point, by the same instructions and answers as the first time.
        std::optional<StopReason> stop;
        if (auto hit = e.take_watch_hit()) {
          stop = watch_stop(*hit);
        } else if (step) {
          stop = StopReason{StopReason::Kind::Step, kSigTrap};
        } else if (history_->now() > from && at_breakpoint(e)) {
          stop = StopReason{StopReason::Kind::Breakpoint, kSigTrap};
        }
        e.set_stepping(false);
        history_->return_to_live();
        return stop;
      }
    }
  }
}

StopReason ProcessTarget::resume(bool step, const std::function<bool()> &interrupted) {
  Process *p = live();
  if (p == nullptr) return ended();
  bool stepped_off = false;  // the past run already left a breakpoint here
  if (history_->in_past()) {
    if (auto stop = resume_in_past(step, interrupted)) return *stop;
    stepped_off = true;
  }
  if (p->debug->end_with) {
    // Stopped at a fault: going on ends the process with it.
    run_held(*p, 1);
    return ended();
  }
  // A continue from a breakpoint first steps off it, as gdb expects.
  bool stepping = step || (!stepped_off && at_breakpoint(*p->engine));
  p->engine->set_stepping(stepping);
  for (;;) {
    run_held(*p, kPollInstructions);
    p = live();
    if (p == nullptr) return ended();
    history_->at_live_stop();
    switch (p->debug->why) {
      case DebugHold::Why::Fault:
        p->engine->set_stepping(false);
        last_signal_ = signal_of(p->debug->fault);
        return {StopReason::Kind::Signal, last_signal_};
      case DebugHold::Why::Breakpoint:
        if (auto stop = debug_stop(*p->engine, step, stepping)) return *stop;
        break;
      case DebugHold::Why::Limit:
        break;
      case DebugHold::Why::None:
        // The scheduler returned without a stop: nothing else could run.
        p->engine->set_stepping(false);
        return {StopReason::Kind::Signal, kSigTrap};
    }
    if (interrupted()) {
      p->engine->set_stepping(false);
      return {StopReason::Kind::Signal, kSigInt};
    }
  }
}

StopReason ProcessTarget::resume_backward(bool step, const std::function<bool()> &interrupted) {
  if (live() == nullptr) return ended();
  // From the live point, with what gdb changed there taken in (see History).
  if (!history_->in_past()) history_->at_live_stop();
  // What is kept to come back here may leave less of the past reachable.
  history_->keep_live();
  const uint64_t now = history_->now();
  if (now <= history_->first()) {
    // Nothing to go back to: still at the live point, and no longer away from it.
    if (!history_->in_past()) history_->return_to_live();
    return {StopReason::Kind::HistoryEnd, kSigTrap};
  }
  if (step) {
    history_->seek(now - 1);
    return {StopReason::Kind::Step, kSigTrap};
  }
  const History::Search found = history_->last_stop_before(
      now, [this](uint32_t address) { return breakpoints_.contains(address); }, interrupted);
  if (found.interrupted) return {StopReason::Kind::Signal, kSigInt};
  if (!found.stop) {
    history_->seek(history_->first());
    return {StopReason::Kind::HistoryEnd, kSigTrap};
  }
  history_->seek(found.stop->at);
  if (!found.stop->watch) return {StopReason::Kind::Breakpoint, kSigTrap};
  return watch_stop(*found.stop->watch);
}

void ProcessTarget::kill() {
  Process *p = live();
  if (p == nullptr) return;
  history_->return_to_live();
  last_signal_ = kSigKill;
  if (!p->debug->end_with) p->debug->end_with = "killed by gdb";
  run_held(*p, 1);
}

void ProcessTarget::detach() {
  Process *p = live();
  if (p == nullptr) return;
  // Undebugged, the process goes on from where it really is.
  history_->return_to_live();
  for (uint32_t address : breakpoints_) p->engine->remove_breakpoint(address);
  breakpoints_.clear();
  for (const auto &[key, handle] : watchpoints_) p->engine->remove_watchpoint(handle);
  watchpoints_.clear();
  p->engine->set_stepping(false);
  if (p->debug->end_with) {
    // A fault gdb has seen still ends the process, when the kernel next runs it.
    p->debug->stop_at = std::numeric_limits<uint64_t>::max();
    p->state = Process::State::Runnable;
    return;
  }
  p->debug.reset();
  p->state = Process::State::Runnable;
}

}  // namespace vardek::gdb
