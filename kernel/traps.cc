// SPDX-License-Identifier: GPL-2.0-or-later
// Traps and faults: `int 0x30` read off the guest's stack and dispatched
// through the system-call table, answers written back, and every other way
// the engine stops turned into a verdict on the process.
#include <bit>
#include <cstdio>
#include <cstring>

#include "engine/error.h"
#include "kernel/call_stack.h"
#include "kernel/kernel.h"
#include "kernel/layout.h"
#include "kernel/messages.h"
#include "lib/syscall-nr.h"

namespace vardek {

namespace {

constexpr uint32_t kSysCallVector = 0x30;
constexpr uint32_t kLinuxCallVector = 0x80;
// The status flags a trap may change: CF, PF, AF, ZF, SF, OF.
constexpr uint32_t kStatusFlags = 0x8d5;

FaultClass fault_class(uint32_t vector) {
  switch (vector) {
    case 0:
      return FaultClass::Arithmetic;
    case 1:
    case 3:
      return FaultClass::Breakpoint;
    case 6:
    case 7:
      return FaultClass::IllegalInstruction;
    default:
      return FaultClass::Segmentation;
  }
}

std::string describe_memory_fault(const StopEvent &ev) {
  switch (ev.access) {
    case UC_MEM_READ_UNMAPPED:
      return "page fault reading " + hex(ev.address);
    case UC_MEM_WRITE_UNMAPPED:
      return "page fault writing " + hex(ev.address);
    case UC_MEM_FETCH_UNMAPPED:
      return "page fault executing " + hex(ev.address);
    case UC_MEM_READ_PROT:
      return "protection fault reading " + hex(ev.address);
    case UC_MEM_WRITE_PROT:
      return "protection fault writing " + hex(ev.address);
    case UC_MEM_FETCH_PROT:
      return "protection fault executing " + hex(ev.address);
    default:
      return "memory fault at " + hex(ev.address);
  }
}

std::string exception_name(uint32_t vector) {
  switch (vector) {
    case 0:
      return "divide error";
    case 1:
      return "debug exception";
    case 3:
      return "breakpoint (int3)";
    case 4:
      return "overflow (into)";
    case 5:
      return "bound range exceeded";
    // The guest CPU has no floating point, as a processor with CR0.EM set:
    // the emulator hands the interrupt hook the #UD of an MMX or SSE
    // instruction (every other #UD stops the run as an invalid
    // instruction) and the #NM of an x87 one.
    case 6:
      return "floating point is not available to Vardek programs (an MMX or SSE instruction: "
             "invalid opcode)";
    case 7:
      return "floating point is not available to Vardek programs (an x87 instruction: device "
             "not available)";
    case 12:
      return "stack fault";
    case 13:
      return "general protection fault";
    case 14:
      return "page fault";
    case 17:
      return "alignment check";
    default:
      return "exception " + std::to_string(vector);
  }
}

// The port-I/O instruction at EIP ("in" or "out", with `ins' and `outs'
// under their direction's name), or nothing: the emulator raises #GP at
// them, and the message names them as it names the other instructions a
// process may not run. Only prefixes come before the opcode.
std::string_view port_io_at(const AddressSpace &memory, uint32_t eip) {
  constexpr size_t kLongestInstruction = 15;
  std::array<uint8_t, kLongestInstruction> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!memory.read_any(eip + static_cast<uint32_t>(i), std::span(bytes).subspan(i, 1))) return {};
    switch (bytes[i]) {
      case 0x26:
      case 0x2e:
      case 0x36:
      case 0x3e:
      case 0x64:
      case 0x65:  // segments
      case 0x66:
      case 0x67:
      case 0xf2:
      case 0xf3:  // sizes, rep
        continue;
      case 0x6c:
      case 0x6d:
      case 0xe4:
      case 0xe5:
      case 0xec:
      case 0xed:
        return "in";
      case 0x6e:
      case 0x6f:
      case 0xe6:
      case 0xe7:
      case 0xee:
      case 0xef:
        return "out";
      default:
        return {};
    }
  }
  return {};
}

}  // namespace

// Whatever stopped the engine other than the end of its count: a trap to
// service, a breakpoint, or a fault that ends the process.
void Kernel::handle_stop(Process &p, const StopEvent &ev, uc_err err, uint32_t eip) {
  switch (ev.kind) {
    case StopEvent::Kind::Handled:
      // Handled: the trap hook serviced a call and the process ended or stopped.
      if (p.state != Process::State::Ended) p.eip = eip;
      break;
    case StopEvent::Kind::None:
      if (err == UC_ERR_INSN_INVALID) {
        fault_at(p, "invalid opcode", eip, FaultClass::IllegalInstruction);
      } else {
        fault_at(p, std::string("emulator error (") + uc_strerror(err) + ")", eip);
      }
      break;
    case StopEvent::Kind::Interrupt:
      if (ev.interrupt == kSysCallVector) {
        p.eip = eip;
        service_trap(p);
      } else {
        // Software interrupts report EIP after the instruction; name the instruction.
        std::array<uint8_t, 2> before{};
        if (ev.interrupt == 3 && p.memory->read_any(eip - 1, std::span(before).first(1)) &&
            before[0] == 0xcc) {
          fault_at(p, "breakpoint (int3)", eip - 1, FaultClass::Breakpoint);
        } else if (p.memory->read_any(eip - 2, before) && before[0] == 0xcd &&
                   before[1] == ev.interrupt) {
          char text[48];
          std::snprintf(text, sizeof text, "unexpected interrupt 0x%02x", ev.interrupt);
          // Linux's i386 system-call vector: the likeliest way to get here.
          fault_at(p,
                   ev.interrupt == kLinuxCallVector
                       ? text + std::string(" (a Linux program? Vardek's calls are int 0x30; ") +
                             std::string(kBuildHint) + ")"
                       : text,
                   eip - 2);
        } else if (const std::string_view io =
                       ev.interrupt == 13 ? port_io_at(*p.memory, eip) : std::string_view();
                   !io.empty()) {
          fault_at(p, "privileged instruction `" + std::string(io) + "'", eip);
        } else {
          fault_at(p, exception_name(ev.interrupt), eip, fault_class(ev.interrupt));
        }
      }
      break;
    case StopEvent::Kind::MemoryFault:
      fault_at(p, describe_memory_fault(ev), eip);
      break;
    case StopEvent::Kind::InvalidOpcode:
      fault_at(p, "invalid opcode", ev.eip, FaultClass::IllegalInstruction);
      break;
    case StopEvent::Kind::Untranslatable:
      fault(p, "code the emulator cannot translate near eip " + hex(ev.eip),
            FaultClass::IllegalInstruction);
      break;
    case StopEvent::Kind::Instruction:
      fault_at(p, "privileged instruction `" + std::string(ev.instruction) + "'", ev.eip);
      break;
    case StopEvent::Kind::Breakpoint:
      p.eip = ev.eip;
      if (p.debug) {
        p.debug->why = DebugHold::Why::Breakpoint;
        p.state = Process::State::Stopped;
      }
      break;
  }
}

Registers Kernel::registers(const Process &p) const {
  constexpr std::array<int, 10> kIds = {
      UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
      UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EIP, UC_X86_REG_EFLAGS};
  std::array<uint32_t, kIds.size()> v{};
  p.engine->read_regs(kIds, v);
  return {.eax = v[0],
          .ebx = v[1],
          .ecx = v[2],
          .edx = v[3],
          .esi = v[4],
          .edi = v[5],
          .ebp = v[6],
          .esp = v[7],
          .eip = v[8],
          .eflags = v[9]};
}

void Kernel::clobber(Process &p) {
  if (!options_.strict) return;
  Engine &e = *p.engine;
  ++strict_salt_;
  e.set_reg(UC_X86_REG_ECX, 0xc1c1c1c1u ^ strict_salt_);
  e.set_reg(UC_X86_REG_EDX, 0xd1d1d1d1u ^ (strict_salt_ << 8));
  e.set_reg(UC_X86_REG_EFLAGS, e.reg(UC_X86_REG_EFLAGS) ^ kStatusFlags);
}

// The number at ESP and the three words above it, in one read when they are
// all readable (the common case), else word by word.
Kernel::TrapWords Kernel::trap_words(const Process &p, uint32_t esp) const {
  TrapWords t;
  t.esp = esp;
  std::array<uint8_t, 16> raw;
  if (p.memory->read({esp}, raw)) {
    // The guest's words are little-endian, as the host's (x86-64 only).
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(t.words.data(), raw.data(), raw.size());
    t.readable.fill(true);
    return t;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    const std::optional<uint32_t> w = p.memory->read_word(GuestAddress{esp} + 4 * i);
    t.words[i] = w.value_or(0);
    t.readable[i] = w.has_value();
  }
  return t;
}

Engine::Trap Kernel::fast_trap(Process &p) {
  Engine &e = *p.engine;
  // Both at once: a register read costs a call into the emulator.
  constexpr std::array<int, 2> kIds = {UC_X86_REG_EIP, UC_X86_REG_ESP};
  std::array<uint32_t, 2> values{};
  e.read_regs(kIds, values);
  const uint32_t eip = values[0];
  if (p.in_call && p.return_stub && eip == kReturnStubPage + kReturnStubCode.size()) {
    return Engine::Trap::Defer;
  }
  const TrapWords t = trap_words(p, values[1]);
  const uint32_t number = t.words[0];
  // Calls that start, block or end processes go through the scheduler.
  if (!t.readable[0] || number == SYS_HALT || number == SYS_EXIT || number == SYS_EXEC ||
      number == SYS_WAIT || number >= syscall_table().size()) {
    return Engine::Trap::Defer;
  }
  p.eip = eip;
  service_trap(p, t);
  // A run asked to end stops at the next trap rather than at the end of the
  // slice: a guest that keeps calling (into output that is given up on) would
  // otherwise hold the end for a whole slice of traps.
  // A replay stops here too when its recorded end falls in this slice, so
  // that the scheduler can run to that end's exact instruction.
  const bool ending = (options_.interrupted && options_.interrupted()) || replay_stop(p) != nullptr;
  return p.state == Process::State::Runnable && !ending ? Engine::Trap::Continue
                                                        : Engine::Trap::Stop;
}

void Kernel::service_trap(Process &p) {
  Engine &e = *p.engine;
  if (p.in_call && p.return_stub && p.eip == kReturnStubPage + kReturnStubCode.size()) {
    // The called function returned into the stub; its own trap is not part of the call.
    e.set_instructions(e.instructions() - 1);
    p.in_call = false;
    p.state = Process::State::Idle;
    return;
  }
  service_trap(p, trap_words(p, e.reg(UC_X86_REG_ESP)));
}

std::optional<std::string> Kernel::bus_error(const Process &p) const {
  for (const Mapping &m : p.mappings) {
    if (m.host.truncated()) {
      return "bus error: the file mapped at " + hex(m.address) + " was truncated under the mapping";
    }
  }
  return std::nullopt;
}

void Kernel::service_trap(Process &p, const TrapWords &t) {
  const uint32_t esp = t.esp;
  const std::array<uint32_t, 4> &words = t.words;
  // What was read past a truncated file's end (these words, if they lie
  // there) is zeros the kernel put in place of the host's SIGBUS, no
  // guest's data: the process ends here, not with a call of number 0.
  if (const std::optional<std::string> bus = bus_error(p)) {
    fault_at(p, *bus, p.eip - 2);
    return;
  }
  if (!t.readable[0]) {
    fault_at(p, "system call with a bad stack pointer " + hex(esp), p.eip - 2);
    return;
  }
  TrapRecord record;
  record.number = words[0];
  record.args = {words[1], words[2], words[3]};
  record.esp = esp;
  record.pid = p.pid;
  if (options_.record || options_.script) record.regs = registers(p);
  const auto table = syscall_table();
  if (record.number >= table.size()) {
    fault_at(p, "unknown system call " + std::to_string(int32_t(record.number)), p.eip - 2);
    return;
  }
  const Syscall &call = table[record.number];
  for (uint32_t i = 0; i < call.arity; ++i) {
    if (!t.readable[i + 1]) {
      fault_at(p,
               std::string(call.name) + ": argument " + std::to_string(i + 1) + " at " +
                   hex(esp + 4 + 4 * i) + " is not readable",
               p.eip - 2);
      return;
    }
  }
  ++p.traps[record.number];
  if (options_.trace_durations || options_.summary || options_.trace_fds) {
    begin_call(p, call, record.args);
  }
  // A call that blocks shows when it starts too, so a hang names its call: a
  // read of standard input here when the host's read is going to wait, a wait
  // when it does block (answer_trap). Any other call is one line, as strace
  // writes it.
  if (record.number == SYS_READ && words[1] == 0 && traced(record.number) && io_.console_waits &&
      io_.console_waits()) {
    trace(p, trace_line(call, record.args, std::nullopt, *p.memory, trace_style(p)) + " ...");
  }
  serving_ = p.pid;
  struct Served {
    int32_t &pid;
    ~Served() { pid = 0; }
  } served{serving_};
  if (options_.script) {
    if (std::optional<int32_t> scripted = options_.script(record)) {
      answer_trap(p, record, call, Reply::answer(*scripted));
      return;
    }
  }
  const Reply reply = serve(p, call, record);
  // A replay that went another way answers nothing more.
  if (!replay_failure_.empty()) return;
  answer_trap(p, record, call, reply);
}

void Kernel::answer_trap(Process &p, TrapRecord record, const Syscall &call, const Reply &reply) {
  // ENDS: the call ends its process, so it never finishes (no duration).
  auto trace = [&](std::optional<int32_t> answer, bool ends = false) {
    const auto duration = options_.trace_durations || options_.summary
                              ? finish_call(p, record.number, answer)
                              : std::nullopt;
    chronicle(p, call, record, answer, false);
    if (!traced(record.number)) return;
    this->trace(p, trace_line(call, record.args, answer, *p.memory, trace_style(p)),
                ends ? std::nullopt : duration);
  };
  auto log = [&] {
    if (options_.record) options_.record(record);
  };
  switch (reply.kind) {
    case Reply::Kind::Answer:
      p.engine->set_reg(UC_X86_REG_EAX, static_cast<uint32_t>(reply.value));
      clobber(p);
      record.answer = reply.value;
      trace(reply.value);
      log();
      return;
    case Reply::Kind::NoAnswer:
      clobber(p);
      trace(std::nullopt);
      log();
      return;
    case Reply::Kind::Block:
      chronicle(p, call, record, std::nullopt, true);
      if (traced(record.number)) {
        this->trace(
            p, trace_line(call, record.args, std::nullopt, *p.memory, trace_style(p)) + " ...");
      }
      p.state = Process::State::Blocked;
      p.pending = record;
      return;
    case Reply::Kind::Exit:
      trace(std::nullopt, true);
      log();
      end(p, Ending::Exited, reply.value);
      return;
    case Reply::Kind::Halt:
      trace(std::nullopt, true);
      log();
      for (auto &[pid, other] : processes_) end(*other, Ending::Halted, 0);
      return;
    case Reply::Kind::Fault:
      fault_at(p, std::string(call.name) + ": " + reply.message, p.eip - 2);
      return;
  }
}

void Kernel::fault(Process &p, const std::string &what, FaultClass kind,
                   std::optional<uint32_t> eip) {
  if (p.debug && !p.debug->end_with) {
    // A debugger sees the fault first; the process ends when it runs again.
    p.debug->why = DebugHold::Why::Fault;
    p.debug->fault = kind;
    p.debug->end_with = what;
    p.debug->fault_eip = eip;
    p.state = Process::State::Stopped;
    return;
  }
  end_showing_stack(p, Ending::Faulted, what, eip);
}

void Kernel::end_showing_stack(Process &p, Ending how, const std::string &what,
                               std::optional<uint32_t> eip) {
  // Walked before the end frees the engine; printed right after the end's
  // own line.
  std::string stack;
  if (eip && p.memory && p.engine) {
    stack = call_stack_text(*eip, guest_call_stack(*p.memory, registers(p), *eip, p.path));
  }
  end(p, how, -1, what, stack);
}

void Kernel::fault_at(Process &p, const std::string &what, uint32_t eip, FaultClass kind) {
  fault(p, what + at_eip(eip), kind, eip);
}

}  // namespace vardek
