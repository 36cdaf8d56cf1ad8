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

}  // namespace

ProcessTarget::ProcessTarget(Kernel &kernel, int32_t pid) : kernel_(kernel), pid_(pid) {
  Process &p = kernel_.process(pid_);
  if (p.state != Process::State::Runnable || !p.engine) {
    throw Error("internal: a debugger holds a started process only");
  }
  p.debug.emplace();
  p.state = Process::State::Stopped;
  // Before the first instruction, so that no translation misses the hook.
  p.engine->enable_debugging();
}

ProcessTarget::~ProcessTarget() {
  if (!kernel_.has_process(pid_)) return;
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
  // the old bytes must go.
  if (p == nullptr || !p->memory->write_any(address, from)) return false;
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

void ProcessTarget::run_held(Process &p, uint64_t instructions) {
  p.debug->why = DebugHold::Why::None;
  p.debug->stop_at = p.engine->instructions() + instructions;
  p.state = Process::State::Runnable;
  kernel_.run(pid_);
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

StopReason ProcessTarget::resume(bool step, const std::function<bool()> &interrupted) {
  Process *p = live();
  if (p == nullptr) return ended();
  if (p->debug->end_with) {
    // Stopped at a fault: going on ends the process with it.
    run_held(*p, 1);
    return ended();
  }
  // A continue from a breakpoint first steps off it, as gdb expects.
  bool stepping = step || breakpoints_.contains(p->engine->reg(UC_X86_REG_EIP));
  p->engine->set_stepping(stepping);
  for (;;) {
    run_held(*p, kPollInstructions);
    p = live();
    if (p == nullptr) return ended();
    switch (p->debug->why) {
      case DebugHold::Why::Fault:
        p->engine->set_stepping(false);
        last_signal_ = signal_of(p->debug->fault);
        return {StopReason::Kind::Signal, last_signal_};
      case DebugHold::Why::Breakpoint:
        if (auto hit = p->engine->take_watch_hit()) {
          p->engine->set_stepping(false);
          constexpr WatchKind kKind[] = {WatchKind::Write, WatchKind::Read, WatchKind::Access};
          return {StopReason::Kind::Watchpoint, kSigTrap, kKind[static_cast<int>(hit->kind)],
                  hit->address};
        }
        if (!stepping) return {StopReason::Kind::Breakpoint, kSigTrap};
        p->engine->set_stepping(false);
        if (step) return {StopReason::Kind::Step, kSigTrap};
        stepping = false;
        if (breakpoints_.contains(p->engine->reg(UC_X86_REG_EIP))) {
          return {StopReason::Kind::Breakpoint, kSigTrap};
        }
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

void ProcessTarget::kill() {
  Process *p = live();
  if (p == nullptr) return;
  last_signal_ = kSigKill;
  if (!p->debug->end_with) p->debug->end_with = "killed by gdb";
  run_held(*p, 1);
}

void ProcessTarget::detach() {
  Process *p = live();
  if (p == nullptr) return;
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
