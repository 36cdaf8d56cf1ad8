// Processes, the scheduler, traps and faults.
#include "kernel/kernel.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "kernel/error.h"
#include "kernel/layout.h"
#include "lib/syscall-nr.h"

namespace vardek {

namespace {

// A flat descriptor table: null, ring-0 code and data, ring-3 code and data.
// The accessed bits are preset so that loading a selector never writes the
// (read-only) table.
constexpr std::array<uint64_t, 5> kGdt = {0, 0x00cf9b000000ffff, 0x00cf93000000ffff,
                                          0x00cffb000000ffff, 0x00cff3000000ffff};
// Each selector is the table index times 8 plus the privilege level in the low two bits. User code
// is entry 3, so 3 * 8 + 3 = 0x1b, and user data is entry 4, so 4 * 8 + 3 = 0x23.
constexpr uint32_t kKernelCode = 0x08, kKernelData = 0x10, kUserCode = 0x1b, kUserData = 0x23;
constexpr uint32_t kUserFlags = 0x202;  // IF set, DF clear
constexpr uint8_t kIret = 0xcf;
// The encoding is two bytes long, which is why the trap code below finds the instruction itself at
// EIP - 2.
constexpr std::array<uint8_t, 2> kTrapInstruction = {0xcd, 0x30};  // int $0x30
constexpr uint32_t kSysCallVector = 0x30;
// The status flags a trap may change: CF, PF, AF, ZF, SF, OF.
constexpr uint32_t kStatusFlags = 0x8d5;
constexpr size_t kCopyChunk = size_t{64} * 1024;

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Guest words as the bytes the guest sees.
std::vector<uint8_t> little_endian(std::span<const uint32_t> words) {
  std::vector<uint8_t> bytes;
  bytes.reserve(4 * words.size());
  // Low byte first: 0x12345678 becomes 78 56 34 12.
  for (uint32_t w : words) {
    for (int b = 0; b < 4; ++b) bytes.push_back(uint8_t(w >> (8 * b)));
  }
  return bytes;
}

std::string at_eip(uint32_t eip) { return " at eip " + hex(eip); }

// A path that ends in a slash has an empty filename, so the whole path is returned instead:
// "bin/ls" gives "ls", but "bin/" stays "bin/".
std::string base_name(std::string_view path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? std::string(path) : name;
}

// Puts a fresh engine at CPL 3 with ESP at the stack top. The only way in is
// an `iret` from ring 0, run once from a stub page that is removed afterwards.
void enter_user_mode(Engine &e, uint32_t eip) {
  std::array<uint8_t, sizeof kGdt> gdt{};
  for (size_t i = 0; i < kGdt.size(); ++i) {
    for (size_t b = 0; b < 8; ++b) gdt[i * 8 + b] = uint8_t(kGdt[i] >> (8 * b));
  }
  e.map(kGdtPage, kPageSize, UC_PROT_READ);
  e.write(kGdtPage, gdt);
  e.map(kEntryStubPage, kPageSize, UC_PROT_READ | UC_PROT_EXEC);
  e.write(kEntryStubPage, std::span(&kIret, 1));
  e.map(kEntryStackPage, kPageSize, UC_PROT_READ | UC_PROT_WRITE);
  // The GDTR limit is the offset of the table's last byte, so the 40-byte table has limit 39.
  e.set_gdtr(kGdtPage, sizeof kGdt - 1);
  e.set_reg(UC_X86_REG_SS, kKernelData);
  e.set_reg(UC_X86_REG_CS, kKernelCode);
  // These already hold the ring-3 data selector because an iret to an outer ring clears data
  // segment registers whose descriptors are more privileged than the new level. With kUserData
  // they survive the switch.
  for (int reg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS}) {
    e.set_reg(reg, kUserData);
  }
  // The order in which iret pops: EIP, CS, EFLAGS, then ESP and SS. The last two are popped
  // because the new CS asks for ring 3, less privileged than the current ring 0.
  const std::array<uint32_t, 5> frame = {eip, kUserCode, kUserFlags, kStackTop, kUserData};
  const uint32_t frame_at = kEntryStackPage + kPageSize - sizeof frame;
  e.write(frame_at, little_endian(frame));
  e.set_reg(UC_X86_REG_ESP, frame_at);
  // A count of one executes the iret alone. The program's first instruction has not run when CS
  // and EIP are compared below.
  const uc_err entered = e.start(kEntryStubPage, 1);
  if (entered != UC_ERR_OK && e.take_event().kind == StopEvent::Kind::Untranslatable) {
    // The emulator gave up on the program's first block while stepping the
    // iret. The engine never runs again: the process's first slice ends it
    // with the usual message, like any other code it cannot translate.
    return;
  }
  check(entered, "uc_emu_start(iret)");
  if (e.reg(UC_X86_REG_CS) != kUserCode || e.reg(UC_X86_REG_EIP) != eip) {
    throw Error("internal: the entry iret did not reach CPL 3");
  }
  // Drops any event left by the iret, so the first slice does not take it for something the
  // program did.
  e.take_event();
  // Nothing above the user range stays reachable: the segment caches hold
  // what CPL 3 needs, and a guest reloading a selector faults on the table.
  e.unmap(kGdtPage, kPageSize);
  e.unmap(kEntryStubPage, kPageSize);
  e.unmap(kEntryStackPage, kPageSize);
  // The iret is not charged to the program: instruction counts and budgets start from zero at its
  // entry point.
  e.set_instructions(0);
}

// Sorts an x86 exception vector into the class handed to the debugger. Vectors without a case,
// such as 4, 5, 13 and 14, count as segmentation faults.
FaultClass fault_class(uint32_t vector) {
  switch (vector) {
    case 0:
      return FaultClass::Arithmetic;
    case 1:
    case 3:
      return FaultClass::Breakpoint;
    case 6:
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
    case 6:
      return "invalid opcode";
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

}  // namespace

Kernel::Kernel(KernelOptions options, KernelIo io)
    : options_(std::move(options)), io_(std::move(io)) {
  if (!options_.root) throw Error("internal: a kernel needs a root");
  // Missing callbacks become ones that do nothing, so the rest of the kernel can call them without
  // testing. The default console input reports 0 bytes read.
  if (!io_.console_out) io_.console_out = [](std::span<const uint8_t>) {};
  if (!io_.console_in) io_.console_in = [](std::span<uint8_t>) { return 0; };
  if (!io_.message) io_.message = [](std::string_view) {};
}

Kernel::~Kernel() = default;

// An unknown pid here is an internal error and throws. Guest-supplied pids must be looked up
// directly, as wait does, so that a bad one gives the guest -1.
Process &Kernel::process(int32_t pid) {
  auto it = processes_.find(pid);
  if (it == processes_.end()) throw Error("internal: no process " + std::to_string(pid));
  return *it->second;
}

const Process &Kernel::process(int32_t pid) const {
  return const_cast<Kernel *>(this)->process(pid);
}

bool Kernel::has_process(int32_t pid) const { return processes_.count(pid) != 0; }

// Counts idle, blocked and stopped processes as well as runnable ones. Ended processes stay in
// processes_ so that a parent can still collect their status, and must be left out here.
int Kernel::live_processes() const {
  return static_cast<int>(std::count_if(processes_.begin(), processes_.end(), [](const auto &e) {
    return e.second->state != Process::State::Ended;
  }));
}

// Builds the process completely before giving it a pid and a place in processes_, so an image that
// is rejected with an exception leaves no half-made entry behind. The process has its code, stack
// and files afterwards, but start or prepare_call must still set up its registers and make it
// runnable.
int32_t Kernel::load(std::string_view name, std::span<const uint8_t> image_bytes, int32_t parent,
                     std::optional<ProcessFiles> files) {
  auto p = std::make_unique<Process>();
  p->image = parse_executable(image_bytes, name);
  p->name = base_name(name);
  p->parent = parent;
  p->engine = std::make_unique<Engine>();
  // The raw pointer stays valid when p is moved into processes_, since moving a unique_ptr does
  // not move the Process it owns.
  p->engine->set_trap_handler([this, raw = p.get()] { return fast_trap(*raw); });
  p->memory = std::make_unique<AddressSpace>(*p->engine);
  for (const Segment &s : p->image.segments) {
    const uint32_t start = page_floor(s.address);
    // The segment is widened to whole pages at both ends. With 4 KiB pages, address 0x08048100 and
    // size 0x1000 give start 0x08048000 and end 0x0804a000, so 0x2000 bytes. The sum is taken in
    // 64 bits so that a segment near the top of the address space does not wrap.
    const auto size = static_cast<uint32_t>(page_ceil(uint64_t{s.address} + s.memory_size) - start);
    if (!p->memory->is_free(start, size)) {
      throw Error(std::string(name) + ": a segment overlaps the user stack");
    }
    p->memory->map(start, size, s.perms);
    // Copies file_size bytes only; the remainder up to memory_size keeps the contents of the new
    // mapping.
    p->engine->write(s.address, image_bytes.subspan(s.offset, s.file_size));
  }
  if (!p->memory->is_free(kStackTop - kStackSize, kStackSize)) {
    throw Error(std::string(name) + ": a segment overlaps the user stack");
  }
  p->memory->map(kStackTop - kStackSize, kStackSize, UC_PROT_READ | UC_PROT_WRITE);
  // Needs the segments and the stack in place, because the emulator may already look at the code
  // at the entry point while it steps the iret.
  enter_user_mode(*p->engine, p->image.entry);
  p->eip = p->image.entry;
  // A process made by exec brings its parent's current directory in FILES; without it the process
  // starts at the root.
  p->files.emplace(files ? std::move(*files) : ProcessFiles(options_.root));
  // budget_end is an absolute reading of the engine's instruction counter, which enter_user_mode
  // has just set to zero.
  p->budget_end = options_.instruction_budget;
  p->pid = next_pid_++;
  const int32_t pid = p->pid;
  processes_.emplace(pid, std::move(p));
  return pid;
}

// Lays out the arguments on the stack, resets the registers and makes the process runnable at its
// entry point. Nothing executes until run picks it.
void Kernel::start(int32_t pid, const std::vector<std::string> &argv) {
  Process &p = process(pid);
  if (p.state == Process::State::Ended) throw Error("the process has ended");
  // Strings at the top, then the null-terminated pointer array, then argv,
  // argc and the return-address word at ESP, as for a call of _start.
  uint64_t bytes = 0;
  for (const std::string &arg : argv) bytes += arg.size() + 1;
  // Four bytes per pointer including the null one, up to 16 for alignment, and 12 for the three
  // words below the array. The total is kept in 64 bits and checked before anything is written, so
  // the addresses computed below cannot wrap.
  bytes += 4 * (argv.size() + 1) + 16 + 12;
  if (bytes > kMaxArgumentBytes) throw Error("argument list too long");
  std::vector<uint32_t> pointers;
  uint32_t at = kStackTop;
  // Walks backwards so the last argument lies highest, and inserts each address at the front so
  // that pointers ends up in argv order.
  for (auto it = argv.rbegin(); it != argv.rend(); ++it) {
    at -= static_cast<uint32_t>(it->size() + 1);
    p.memory->write_any(at,
                        std::span(reinterpret_cast<const uint8_t *>(it->c_str()), it->size() + 1));
    pointers.insert(pointers.begin(), at);
  }
  pointers.push_back(0);
  const auto array_size = static_cast<uint32_t>(4 * pointers.size());
  // (ESP + 4) is 16-aligned, as at the entry of any function.
  const uint32_t array_at = ((at - array_size - 8) & ~uint32_t{15}) + 8;
  const uint32_t esp = array_at - 12;
  std::vector<uint32_t> words = {0, static_cast<uint32_t>(argv.size()), array_at};
  words.insert(words.end(), pointers.begin(), pointers.end());
  p.memory->write_any(esp, little_endian(words));

  Engine &e = *p.engine;
  for (int reg : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                  UC_X86_REG_EDI, UC_X86_REG_EBP}) {
    e.set_reg(reg, 0);
  }
  e.set_reg(UC_X86_REG_ESP, esp);
  e.set_reg(UC_X86_REG_EFLAGS, kUserFlags);
  p.eip = p.image.entry;
  p.in_call = false;
  p.state = Process::State::Runnable;
}

// Prepares a call of one guest function, to be carried out by run. The function returns into a
// stub page holding a trap; service_trap recognises that trap and sets the process Idle, which
// makes run return for this target. An ended process is refused because its engine may be freed, a
// blocked one because its pending wait would still write EAX.
void Kernel::prepare_call(int32_t pid, uint32_t function, std::span<const uint32_t> words,
                          const harness::CallRegisters &regs) {
  Process &p = process(pid);
  if (p.state == Process::State::Ended) throw Error("call into a process that has ended");
  if (p.state == Process::State::Blocked) throw Error("call into a process that is waiting");
  if (words.size() > (kStackSize / 2) / 4) throw Error("too many argument words for a call");
  Engine &e = *p.engine;
  // The stub is mapped on the first call into the process and reused by later ones.
  if (!p.return_stub) {
    e.map(kReturnStubPage, kPageSize, UC_PROT_READ | UC_PROT_EXEC);
    e.write(kReturnStubPage, kTrapInstruction);
    p.return_stub = true;
  }
  // A return address, then the words; (ESP + 4) 16-aligned.
  const uint32_t args_at =
      (kStackTop - 256 - 4 * static_cast<uint32_t>(words.size())) & ~uint32_t{15};
  const uint32_t esp = args_at - 4;
  std::vector<uint32_t> frame = {kReturnStubPage};
  frame.insert(frame.end(), words.begin(), words.end());
  p.memory->write_any(esp, little_endian(frame));
  for (int reg : {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX}) e.set_reg(reg, 0);
  e.set_reg(UC_X86_REG_EBX, regs.ebx.value_or(0));
  e.set_reg(UC_X86_REG_ESI, regs.esi.value_or(0));
  e.set_reg(UC_X86_REG_EDI, regs.edi.value_or(0));
  e.set_reg(UC_X86_REG_EBP, regs.ebp.value_or(0));
  e.set_reg(UC_X86_REG_ESP, esp);
  e.set_reg(UC_X86_REG_EFLAGS, kUserFlags);
  p.eip = function;
  p.in_call = true;
  p.state = Process::State::Runnable;
}

// Grants INSTRUCTIONS more from the present count, replacing what was left of the old budget. A
// process whose engine has been released is left alone.
void Kernel::set_budget(int32_t pid, uint64_t instructions) {
  Process &p = process(pid);
  if (p.engine) p.budget_end = p.engine->instructions() + instructions;
}

// Runs slices until the target is ended, idle or stopped (Target), nothing can run any more
// (Done), or the time is up (Timeout). The deadline is fixed by the first call and shared by later
// ones, so the timeout covers all of them together.
Kernel::Stop Kernel::run(std::optional<int32_t> target) {
  if (options_.timeout && !deadline_)
    deadline_ = std::chrono::steady_clock::now() + *options_.timeout;
  // The process being driven goes first; the others run when it blocks or
  // its slice ends.
  if (target) last_run_ = *target - 1;
  while (true) {
    if (target) {
      const Process &t = process(*target);
      if (t.state == Process::State::Ended || t.state == Process::State::Idle ||
          t.state == Process::State::Stopped) {
        return Stop::Target;
      }
    }
    // Round robin: the next runnable pid after the last one run.
    Process *next = nullptr;
    auto it = processes_.upper_bound(last_run_);
    // Tries each process once, wrapping at the end of the map. With pids 1, 2 and 4 and last_run_
    // 2 the order is 4, 1, 2, so the process that ran last is chosen again only when no other is
    // runnable.
    for (size_t n = 0; n < processes_.size() && next == nullptr; ++n, ++it) {
      if (it == processes_.end()) it = processes_.begin();
      if (it->second->state == Process::State::Runnable) next = it->second.get();
    }
    if (next == nullptr) {
      bool deadlock = false;
      for (auto &[pid, p] : processes_) {
        if (p->state == Process::State::Blocked) {
          deadlock = true;
          end(*p, Ending::Faulted, -1, "deadlock: every process is waiting");
        }
      }
      // Goes round again so that a target ended just now is reported as Target and not as Done.
      if (deadlock) continue;
      return Stop::Done;
    }
    last_run_ = next->pid;
    run_slice(*next);
    // The clock is read between slices, so a timeout takes effect when the current slice ends. The
    // processes are ended without a message.
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      for (auto &[pid, p] : processes_) {
        if (p->state != Process::State::Ended) end(*p, Ending::Faulted, -1);
      }
      return Stop::Timeout;
    }
  }
}

// Runs one process until its slice or budget is used up or it stops being runnable. The loop is
// needed because traps and breakpoints can stop the emulator long before the instruction count is
// reached.
void Kernel::run_slice(Process &p) {
  Engine &e = *p.engine;
  const uint64_t slice_end = e.instructions() + kSlice;
  while (p.state == Process::State::Runnable) {
    const uint64_t used = e.instructions();
    // Tested before the slice limit, so a process that reaches both at once is ended now and does
    // not wait for another turn.
    if (used >= p.budget_end) {
      end(p, Ending::Budget, -1, "instruction budget exhausted" + at_eip(p.eip));
      return;
    }
    if (used >= slice_end) return;
    // Both limits lie above used here, so count is at least 1. That matters because Unicorn takes
    // a count of 0 as no limit. Example: used 3000, slice end 5000 and budget end 3200 give 200.
    uint64_t count = std::min(slice_end, p.budget_end) - used;
    if (p.debug) {
      // A fault was held for the debugger and the process has been resumed, so it ends now. The
      // text is copied first because resetting debug destroys it; with debug gone, end is final.
      if (p.debug->end_with) {
        const std::string why = *p.debug->end_with;
        p.debug.reset();
        end(p, Ending::Faulted, -1, why);
        return;
      }
      if (used >= p.debug->stop_at) {
        p.debug->why = DebugHold::Why::Limit;
        p.state = Process::State::Stopped;
        return;
      }
      count = std::min(count, p.debug->stop_at - used);
    }
    uc_err err = UC_ERR_OK;
    // Marks the process whose engine is inside the emulator, so that end does not free that engine
    // under it. The mark must be cleared on an exception too, or a later end would skip the
    // release.
    running_ = &p;
    try {
      err = e.start(p.eip, count);
    } catch (...) {
      running_ = nullptr;
      throw;
    }
    running_ = nullptr;
    const StopEvent ev = e.take_event();
    const uint32_t eip = e.reg(UC_X86_REG_EIP);
    switch (ev.kind) {
      case StopEvent::Kind::Handled:
        // Handled: the trap hook serviced a call and the process ended or stopped.
        if (p.state != Process::State::Ended) p.eip = eip;
        break;
      case StopEvent::Kind::None:
        if (err == UC_ERR_OK) {
          // The count ran out: it stops exactly, so this is the true figure.
          e.set_instructions(used + count);
          p.eip = eip;
        } else if (err == UC_ERR_INSN_INVALID) {
          fault(p, "invalid opcode" + at_eip(eip), FaultClass::IllegalInstruction);
        } else {
          fault(p, std::string("emulator error (") + uc_strerror(err) + ")" + at_eip(eip));
        }
        break;
      case StopEvent::Kind::Interrupt:
        // System calls that fast_trap deferred arrive here, after the emulator has returned.
        if (ev.interrupt == kSysCallVector) {
          p.eip = eip;
          service_trap(p);
        } else {
          // Software interrupts report EIP after the instruction; name the instruction.
          std::array<uint8_t, 2> before{};
          // int3 is the single byte 0xcc, so the instruction is one byte back. The other form,
          // 0xcd and a vector, is two bytes: `int $0x21` at 0x1000 leaves EIP at 0x1002 and is
          // reported at 0x1000. If neither encoding precedes EIP, the interrupt is a processor
          // exception and EIP is reported as it is.
          if (ev.interrupt == 3 && p.memory->read_any(eip - 1, std::span(before).first(1)) &&
              before[0] == 0xcc) {
            fault(p, "breakpoint (int3)" + at_eip(eip - 1), FaultClass::Breakpoint);
          } else if (p.memory->read_any(eip - 2, before) && before[0] == 0xcd &&
                     before[1] == ev.interrupt) {
            char text[48];
            std::snprintf(text, sizeof text, "unexpected interrupt 0x%02x", ev.interrupt);
            fault(p, text + at_eip(eip - 2));
          } else {
            fault(p, exception_name(ev.interrupt) + at_eip(eip), fault_class(ev.interrupt));
          }
        }
        break;
      case StopEvent::Kind::MemoryFault:
        fault(p, describe_memory_fault(ev) + at_eip(eip));
        break;
      case StopEvent::Kind::InvalidOpcode:
        fault(p, "invalid opcode" + at_eip(ev.eip), FaultClass::IllegalInstruction);
        break;
      case StopEvent::Kind::Untranslatable:
        fault(p, "code the emulator cannot translate near eip " + hex(ev.eip),
              FaultClass::IllegalInstruction);
        break;
      case StopEvent::Kind::Instruction:
        fault(p, "privileged instruction `" + std::string(ev.instruction) + "'" + at_eip(ev.eip));
        break;
      case StopEvent::Kind::Breakpoint:
        p.eip = ev.eip;
        // Without a debugger the process stays runnable, and the loop resumes at the breakpoint's
        // address.
        if (p.debug) {
          p.debug->why = DebugHold::Why::Breakpoint;
          p.state = Process::State::Stopped;
        }
        break;
    }
    // Frees the engine when end had to leave it alone, and does no harm when it is already gone.
    // The loop must be left at once, as e may no longer refer to a live engine.
    if (p.state == Process::State::Ended) {
      release(p);
      return;
    }
  }
}

// Reads the live engine, so the process must not have been released.
Registers Kernel::registers(const Process &p) const {
  const Engine &e = *p.engine;
  return {.eax = e.reg(UC_X86_REG_EAX),
          .ebx = e.reg(UC_X86_REG_EBX),
          .ecx = e.reg(UC_X86_REG_ECX),
          .edx = e.reg(UC_X86_REG_EDX),
          .esi = e.reg(UC_X86_REG_ESI),
          .edi = e.reg(UC_X86_REG_EDI),
          .ebp = e.reg(UC_X86_REG_EBP),
          .esp = e.reg(UC_X86_REG_ESP),
          .eip = e.reg(UC_X86_REG_EIP),
          .eflags = e.reg(UC_X86_REG_EFLAGS)};
}

// In strict mode, spoils what a system call need not preserve: ECX, EDX and the status flags. EAX
// is left alone, since it may already hold the answer. The salt changes the values from one trap
// to the next: a salt of 1 gives ECX 0xc1c1c1c0 and EDX 0xd1d1d0d1.
void Kernel::clobber(Process &p) {
  if (!options_.strict) return;
  Engine &e = *p.engine;
  ++strict_salt_;
  e.set_reg(UC_X86_REG_ECX, 0xc1c1c1c1u ^ strict_salt_);
  e.set_reg(UC_X86_REG_EDX, 0xd1d1d1d1u ^ (strict_salt_ << 8));
  // The exclusive or inverts all six status flags, so each one differs from its value before the
  // trap, while IF and DF keep theirs.
  e.set_reg(UC_X86_REG_EFLAGS, e.reg(UC_X86_REG_EFLAGS) ^ kStatusFlags);
}

// The trap hook that load installs, called while the emulator is still running. It services
// ordinary system calls on the spot and defers the rest to run_slice, which handles them once the
// emulator has returned.
Engine::Trap Kernel::fast_trap(Process &p) {
  Engine &e = *p.engine;
  const uint32_t eip = e.reg(UC_X86_REG_EIP);
  // The return from a prepared call is not a system call, and the word at ESP is then no call
  // number. service_trap makes the same test.
  if (p.in_call && p.return_stub && eip == kReturnStubPage + kTrapInstruction.size()) {
    return Engine::Trap::Defer;
  }
  const std::optional<uint32_t> number = p.memory->read_word({e.reg(UC_X86_REG_ESP)});
  // Calls that start, block or end processes go through the scheduler.
  if (!number || *number == SYS_HALT || *number == SYS_EXIT || *number == SYS_EXEC ||
      *number == SYS_WAIT || *number >= syscall_table().size()) {
    return Engine::Trap::Defer;
  }
  p.eip = eip;
  service_trap(p);
  return p.state == Process::State::Runnable ? Engine::Trap::Continue : Engine::Trap::Stop;
}

// Carries out the trap at p.eip, which the caller must have set to the address after the
// instruction. The number, then the arguments the call takes, are validated before a script or
// handler sees them, and answer_trap applies the outcome.
void Kernel::service_trap(Process &p) {
  Engine &e = *p.engine;
  if (p.in_call && p.return_stub && p.eip == kReturnStubPage + kTrapInstruction.size()) {
    // The called function returned into the stub; its own trap is not part of the call.
    e.set_instructions(e.instructions() - 1);
    p.in_call = false;
    p.state = Process::State::Idle;
    return;
  }
  const uint32_t esp = e.reg(UC_X86_REG_ESP);
  // The number and the three words above it, in one read when they are all readable.
  std::array<uint32_t, 4> words{};
  std::array<bool, 4> readable{};
  std::array<uint8_t, 16> raw{};
  if (p.memory->read({esp}, raw)) {
    for (size_t i = 0; i < 4; ++i) {
      words[i] = uint32_t(raw[4 * i]) | uint32_t(raw[4 * i + 1]) << 8 |
                 uint32_t(raw[4 * i + 2]) << 16 | uint32_t(raw[4 * i + 3]) << 24;
      readable[i] = true;
    }
  } else {
    // Near the top of a mapping the 16 bytes may be only partly readable. Reading word by word
    // still lets a call through when the words it needs are there: one without arguments needs
    // just the number.
    for (uint32_t i = 0; i < 4; ++i) {
      const std::optional<uint32_t> w = p.memory->read_word(GuestAddress{esp} + 4 * i);
      words[i] = w.value_or(0);
      readable[i] = w.has_value();
    }
  }
  if (!readable[0]) {
    fault(p, "system call with a bad stack pointer " + hex(esp) + at_eip(p.eip - 2));
    return;
  }
  TrapRecord record;
  record.number = words[0];
  record.args = {words[1], words[2], words[3]};
  record.esp = esp;
  record.pid = p.pid;
  // Taken before the call is answered, so EAX here is still the guest's own value.
  if (options_.record || options_.script) record.regs = registers(p);
  const auto table = syscall_table();
  if (record.number >= table.size()) {
    fault(p, "unknown system call " + std::to_string(int32_t(record.number)) + at_eip(p.eip - 2));
    return;
  }
  const Syscall &call = table[record.number];
  for (uint32_t i = 0; i < call.arity; ++i) {
    // Argument i + 1 is word i + 1 above ESP, so the second argument is reported at ESP + 8.
    if (!readable[i + 1]) {
      fault(p, std::string(call.name) + ": argument " + std::to_string(i + 1) + " at " +
                   hex(esp + 4 + 4 * i) + " is not readable" + at_eip(p.eip - 2));
      return;
    }
  }
  if (options_.script) {
    // A script that returns a value replaces the handler altogether; nullopt lets the real call go
    // ahead.
    if (std::optional<int32_t> scripted = options_.script(record)) {
      answer_trap(p, record, call, Reply::answer(*scripted));
      return;
    }
  }
  answer_trap(p, record, call, call.handler(*this, p, record.args));
}

// Applies a reply to the process: sets EAX, changes its state or ends it. RECORD is passed by
// value so that the answer can be filled in, or the copy kept while the process waits.
void Kernel::answer_trap(Process &p, TrapRecord record, const Syscall &call, const Reply &reply) {
  auto trace = [&](std::optional<int32_t> answer) {
    if (!options_.trace) return;
    std::string line = p.pid == 1 ? "" : "[pid " + std::to_string(p.pid) + "] ";
    io_.message(line + trace_line(call, record.args, answer, *p.memory));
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
      p.state = Process::State::Blocked;
      // Nothing is traced or recorded yet. When the awaited child ends, end passes this record
      // back through here with an answer, so the call is reported once, with its result.
      p.pending = record;
      return;
    case Reply::Kind::Exit:
      // Tracing reads the arguments from guest memory, which end may free, so it has to come
      // first.
      trace(std::nullopt);
      log();
      end(p, Ending::Exited, reply.value);
      return;
    case Reply::Kind::Halt:
      trace(std::nullopt);
      log();
      for (auto &[pid, other] : processes_) end(*other, Ending::Halted, 0);
      return;
    case Reply::Kind::Fault:
      fault(p, std::string(call.name) + ": " + reply.message + at_eip(p.eip - 2));
      return;
  }
}

// Frees the large parts of an ended process, unless keep_memory holds on to them. The Process
// itself remains, since wait still needs its exit status. Calling this twice is harmless.
void Kernel::release(Process &p) {
  if (p.state != Process::State::Ended || p.keep_memory) return;
  p.memory.reset();
  p.engine.reset();
  p.image.symbols.clear();
}

void Kernel::fault(Process &p, const std::string &what, FaultClass kind) {
  if (p.debug && !p.debug->end_with) {
    // A debugger sees the fault first; the process ends when it runs again.
    p.debug->why = DebugHold::Why::Fault;
    p.debug->fault = kind;
    p.debug->end_with = what;
    p.state = Process::State::Stopped;
    return;
  }
  end(p, Ending::Faulted, -1, what);
}

void Kernel::end(Process &p, Ending how, int32_t status, const std::string &message) {
  // Makes repeated calls harmless, and the first call keeps its ending and status. The halt reply
  // relies on this, as it ends all processes without looking at their state.
  if (p.state == Process::State::Ended) return;
  p.state = Process::State::Ended;
  p.ending = how;
  p.exit_status = status;
  p.in_call = false;
  if (!message.empty()) {
    p.message = "vardek: process " + std::to_string(p.pid) + " (" + p.name + "): " + message;
    io_.message(p.message);
  }
  // Mapped pages go back to their files while the guest memory still exists; release below frees
  // it. The buffer has the file's length, not the rounded mapping size, so padding in the last
  // page is not written.
  for (Mapping &m : p.mappings) {
    std::vector<uint8_t> bytes(m.file.bytes.size());
    if (p.memory->read_any(m.address, bytes)) ProcessFiles::write_back(m.file, bytes);
    ProcessFiles::release_mapping(m.file);
  }
  p.mappings.clear();
  p.files.reset();
  // An engine that is inside uc_emu_start (a fault found by the trap hook)
  // is freed by run_slice once the emulator has returned.
  if (running_ != &p) release(p);
  // A parent waiting for this process gets its status now.
  for (auto &[pid, parent] : processes_) {
    if (parent->state != Process::State::Blocked || parent->waiting_for != p.pid) continue;
    // The status is delivered here, so a later wait for the same child answers -1.
    p.waited = true;
    parent->waiting_for = 0;
    parent->state = Process::State::Runnable;
    // Completes the system call the parent was blocked in. The answer goes into the parent's EAX,
    // and it continues after its trap when next scheduled.
    answer_trap(*parent, parent->pending, syscall_table()[parent->pending.number],
                Reply::answer(status));
  }
}

// Starts a child from a command line and answers its pid, or -1. The child is only made runnable
// here; it first executes when the scheduler reaches it.
Reply Kernel::exec(Process &caller, std::string_view command_line) {
  std::vector<std::string> argv;
  // Splits at spaces and skips empty pieces, so "echo  a b" gives echo, a and b. There is no
  // quoting.
  for (size_t at = 0; at < command_line.size();) {
    const size_t space = command_line.find(' ', at);
    const size_t stop = space == std::string_view::npos ? command_line.size() : space;
    if (stop > at) argv.emplace_back(command_line.substr(at, stop - at));
    at = stop + 1;
  }
  if (argv.empty() || live_processes() >= kMaxLiveProcesses) return Reply::answer(-1);
  std::optional<std::vector<uint8_t>> bytes = caller.files->read_file(argv[0]);
  if (!bytes) return Reply::answer(-1);
  int32_t pid = 0;
  try {
    pid = load(argv[0], *bytes, caller.pid, caller.files->for_child());
    start(pid, argv);
  } catch (const Error &e) {
    // pid is nonzero only if load succeeded and start then threw, for instance over too long an
    // argument list. The child is already in processes_ in that case and has to be taken out.
    if (pid != 0) processes_.erase(pid);
    io_.message("vardek: process " + std::to_string(caller.pid) + " (" + caller.name +
                "): exec: " + e.what());
    return Reply::answer(-1);
  }
  return Reply::answer(pid);
}

Reply Kernel::wait(Process &caller, int32_t pid) {
  auto it = processes_.find(pid);
  // A child can be waited for once, and only by its parent; any other pid answers -1.
  if (it == processes_.end() || it->second->parent != caller.pid || it->second->waited) {
    return Reply::answer(-1);
  }
  Process &child = *it->second;
  if (child.state == Process::State::Ended) {
    child.waited = true;
    return Reply::answer(child.exit_status);
  }
  // end searches for this pid among the blocked processes to find whom to wake. The block reply
  // then parks the caller with its trap record.
  caller.waiting_for = pid;
  return {Reply::Kind::Block, 0, {}};
}

// Copies a file into guest pages at ADDRESS and answers a mapping id, or -1. The guest works on
// the copy; its changes are handed back to the file by munmap or when the process ends.
Reply Kernel::mmap(Process &caller, int32_t fd, uint32_t address) {
  if (address == 0 || address % kPageSize != 0 || fd < kFirstFileDescriptor ||
      caller.files->isdir(fd) || caller.mappings.size() >= kMaxMappings) {
    return Reply::answer(-1);
  }
  std::optional<ProcessFiles::MappedFile> file = caller.files->map_file(fd);
  if (!file) return Reply::answer(-1);
  // Whole pages are mapped: with 4 KiB pages a 5000-byte file takes 8192 bytes.
  const uint64_t size = page_ceil(file->bytes.size());
  if (file->bytes.empty() || !caller.memory->is_free(address, size)) {
    // map_file has succeeded by now, so a refusal from here on must give the mapping back.
    ProcessFiles::release_mapping(*file);
    return Reply::answer(-1);
  }
  caller.memory->map(address, static_cast<uint32_t>(size), UC_PROT_READ | UC_PROT_WRITE);
  caller.memory->write_any(address, file->bytes);
  // The counter only goes up, so unmapping does not make an id available again.
  const int32_t id = caller.next_mapping++;
  caller.mappings.push_back({id, address, static_cast<uint32_t>(size), std::move(*file)});
  return Reply::answer(id);
}

// Writes the mapping back and removes it; an unknown id does nothing. The bytes must be read
// before the pages are unmapped, and just the file's own length is taken: 5000 bytes of an
// 8192-byte mapping.
Reply Kernel::munmap(Process &caller, int32_t id) {
  auto it = std::find_if(caller.mappings.begin(), caller.mappings.end(),
                         [&](const Mapping &m) { return m.id == id; });
  if (it == caller.mappings.end()) return Reply::none();
  std::vector<uint8_t> bytes(it->file.bytes.size());
  caller.memory->read_any(it->address, bytes);
  ProcessFiles::write_back(it->file, bytes);
  ProcessFiles::release_mapping(it->file);
  caller.memory->unmap(it->address);
  caller.mappings.erase(it);
  return Reply::none();
}

}  // namespace vardek
