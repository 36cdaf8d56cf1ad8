// SPDX-License-Identifier: GPL-2.0-or-later
// Processes: loading a program into a fresh engine at CPL 3, its initial
// stack, calls into it, and its end (status, descriptors, a waiting parent).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/error.h"
#include "kernel/kernel.h"
#include "kernel/layout.h"
#include "kernel/messages.h"

namespace vardek {

namespace {

// A flat descriptor table: null, ring-0 code and data, ring-3 code and data.
// The accessed bits are preset so that loading a selector never writes the
// (read-only) table.
constexpr std::array<uint64_t, 5> kGdt = {0, 0x00cf9b000000ffff, 0x00cf93000000ffff,
                                          0x00cffb000000ffff, 0x00cff3000000ffff};
constexpr uint32_t kKernelCode = 0x08, kKernelData = 0x10, kUserCode = 0x1b, kUserData = 0x23;
constexpr uint32_t kUserFlags = 0x202;  // IF set, DF clear
constexpr uint8_t kIret = 0xcf;
// The most bytes of a segment read from the file at once.
constexpr uint32_t kLoadChunk = 1u << 20;

// Guest words as the bytes the guest sees.
std::vector<uint8_t> little_endian(std::span<const uint32_t> words) {
  std::vector<uint8_t> bytes;
  bytes.reserve(4 * words.size());
  for (uint32_t w : words) {
    for (int b = 0; b < 4; ++b) bytes.push_back(uint8_t(w >> (8 * b)));
  }
  return bytes;
}

std::string base_name(std::string_view path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? std::string(path) : name;
}

// Puts a fresh engine at CPL 3 with ESP at the stack top. The only way in is
// an `iret` from ring 0, run once from a stub page that is removed afterwards.
// The descriptor table, the stub and the stack the `iret` pops are one
// mapping, readable and executable (the `iret` only reads the table and the
// stack), filled by one write: each mapping, each unmapping and each write
// into memory the guest may not write rebuilds the emulator's memory map,
// and these were most of the work of starting a process.
void enter_user_mode(Engine &e, uint32_t eip) {
  constexpr uint32_t kEntryPages = kEntryStackPage + kPageSize - kGdtPage;
  std::vector<uint8_t> pages(kEntryPages);
  for (size_t i = 0; i < kGdt.size(); ++i) {
    for (size_t b = 0; b < 8; ++b) pages[i * 8 + b] = uint8_t(kGdt[i] >> (8 * b));
  }
  pages[kEntryStubPage - kGdtPage] = kIret;
  const std::array<uint32_t, 5> frame = {eip, kUserCode, kUserFlags, kStackTop, kUserData};
  const uint32_t frame_at = kEntryStackPage + kPageSize - sizeof frame;
  const std::vector<uint8_t> frame_bytes = little_endian(frame);
  std::copy(frame_bytes.begin(), frame_bytes.end(), pages.begin() + (frame_at - kGdtPage));
  e.map(kGdtPage, kEntryPages, UC_PROT_READ | UC_PROT_EXEC);
  e.write(kGdtPage, pages);
  e.set_gdtr(kGdtPage, sizeof kGdt - 1);
  e.set_reg(UC_X86_REG_SS, kKernelData);
  e.set_reg(UC_X86_REG_CS, kKernelCode);
  for (int reg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS}) {
    e.set_reg(reg, kUserData);
  }
  e.set_reg(UC_X86_REG_ESP, frame_at);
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
  e.take_event();
  // Nothing above the user range stays reachable: the segment caches hold
  // what CPL 3 needs, and a guest loading a selector gets #GP (the emulator
  // refuses a descriptor it cannot read).
  e.unmap(kGdtPage, kEntryPages);
  e.set_instructions(0);
}

// How a process ended, as the timeline shows it.
std::string ending_text(Ending how, int32_t status, const std::string &message) {
  switch (how) {
    case Ending::Exited:
      return "exit " + std::to_string(status);
    case Ending::Halted:
      return "halt";
    case Ending::Budget:
      return "budget";
    case Ending::Faulted:
      // The run's deadline or a signal ends a process without a message.
      return message.empty() ? "stopped" : "fault";
    case Ending::Running:
      break;
  }
  return "running";
}

}  // namespace

uint64_t default_memory_limit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kMaxDefaultMemory;
  return std::min(uint64_t(pages) * uint64_t(page) / 4, kMaxDefaultMemory);
}

Kernel::Kernel(KernelOptions options, KernelIo io)
    : options_(std::move(options)), io_(std::move(io)), memory_(options_.memory_limit) {
  if (!options_.root && !options_.replay) throw Error("internal: a kernel needs a root");
  if (options_.recorder) {
    // What a call's service prints is part of its answer; a replay prints it again.
    io_.message = [this, inner = std::move(io_.message)](std::string_view line) {
      if (recording_call_) options_.recorder->message(line);
      if (inner) inner(line);
    };
  }
  if (options_.timeline) timeline_ = std::make_unique<Timeline>();
  if (!io_.console_out) io_.console_out = [](std::span<const uint8_t>) { return true; };
  if (!io_.console_in) io_.console_in = [](std::span<uint8_t>) { return 0; };
  if (!io_.message) io_.message = [](std::string_view) {};
}

Kernel::~Kernel() = default;

int Kernel::live_process_room() const {
  // A process may hold its whole table plus one descriptor a call keeps for
  // a moment (the directory of a name being made or removed); the kernel
  // keeps a margin for itself (root, trace file, gdb socket, the emulator).
  constexpr int kPerProcess = kMaxOpenFiles + 1;
  constexpr int kKernelMargin = 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxLiveProcesses;
  }
  int open_now = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++open_now;
  }
  // What the live processes hold already is theirs: count it as reserved.
  const int held = [&] {
    int n = 0;
    for (const auto &[pid, p] : processes_) {
      if (p->state != Process::State::Ended && p->files) n += p->files->open_count();
    }
    return n;
  }();
  const auto free_now = static_cast<int64_t>(limit.rlim_cur) - open_now - kKernelMargin;
  const int64_t room = (free_now + held) / kPerProcess;
  return static_cast<int>(std::clamp<int64_t>(room, 1, kMaxLiveProcesses));
}

Process &Kernel::process(int32_t pid) {
  auto it = processes_.find(pid);
  if (it == processes_.end()) throw Error("internal: no process " + std::to_string(pid));
  return *it->second;
}

const Process &Kernel::process(int32_t pid) const {
  return const_cast<Kernel *>(this)->process(pid);
}

bool Kernel::has_process(int32_t pid) const { return processes_.count(pid) != 0; }

int Kernel::live_processes() const {
  return static_cast<int>(std::count_if(processes_.begin(), processes_.end(), [](const auto &e) {
    return e.second->state != Process::State::Ended;
  }));
}

int32_t Kernel::load(std::string_view name, const ExecutableFile &image, int32_t parent,
                     std::optional<ProcessFiles> files) {
  auto p = std::make_unique<Process>();
  p->image = parse_executable(image, name);
  p->name = base_name(name);
  p->parent = parent;
  p->engine = std::make_unique<Engine>();
  p->engine->set_trap_handler([this, raw = p.get()] { return fast_trap(*raw); });
  p->memory = std::make_unique<AddressSpace>(*p->engine, &memory_);
  if (options_.recorder) {
    // The bytes a call of this process puts into it (not those exec puts
    // into a child while the parent's call runs).
    p->memory->observe_writes(
        [this, raw = p.get()](uint32_t address, std::span<const uint8_t> bytes) {
          if (recording_call_ && serving_ == raw->pid) options_.recorder->write(address, bytes);
        });
  }
  // The segments' pages, in address order; neighbours with the same
  // permissions share one mapping, since each engine mapping costs time
  // that grows with the number already there.
  std::vector<Region> pages;
  for (const Segment &s : p->image.segments) {
    const uint32_t start = page_floor(s.address);
    const auto size = static_cast<uint32_t>(page_ceil(uint64_t{s.address} + s.memory_size) - start);
    pages.push_back({start, size, s.perms});
  }
  std::sort(pages.begin(), pages.end(),
            [](const Region &a, const Region &b) { return a.start < b.start; });
  std::vector<Region> merged;
  uint64_t needed = kStackSize;
  for (const Region &r : pages) {
    needed += r.size;
    if (!merged.empty() && merged.back().end() == r.start && merged.back().perms == r.perms) {
      merged.back().size += r.size;
    } else {
      merged.push_back(r);
    }
  }
  if (!memory_.fits(needed)) {
    throw Error(escaped(name) + ": needs " + std::to_string(needed) +
                " bytes of memory; the run's limit (--memory) leaves " +
                std::to_string(memory_.limit() - memory_.used()) + " of " +
                std::to_string(memory_.limit()));
  }
  for (const Region &r : merged) p->memory->map(r.start, r.size, r.perms);
  // The file bytes go through one buffer of kLoadChunk bytes at most: a
  // segment costs host memory only in the engine.
  std::vector<uint8_t> chunk;
  for (const Segment &s : p->image.segments) {
    for (uint32_t done = 0; done < s.file_size;) {
      chunk.resize(std::min<uint32_t>(s.file_size - done, kLoadChunk));
      image.read(uint64_t{s.offset} + done, chunk, name);
      p->engine->write(s.address + done, chunk);
      done += static_cast<uint32_t>(chunk.size());
    }
  }
  p->memory->map(kStackTop - kStackSize, kStackSize, UC_PROT_READ | UC_PROT_WRITE);
  enter_user_mode(*p->engine, p->image.entry);
  p->path = std::string(name);
  observe(*p);
  p->eip = p->image.entry;
  // A replay's answers are recorded: it has no files of its own.
  if (!options_.replay) p->files.emplace(files ? std::move(*files) : ProcessFiles(options_.root));
  p->budget_end = options_.instruction_budget;
  p->pid = next_pid_++;
  const int32_t pid = p->pid;
  if (timeline_) timeline_->started(pid, parent, p->name, clock_now());
  processes_.emplace(pid, std::move(p));
  return pid;
}

void Kernel::start(int32_t pid, const std::vector<std::string> &argv) {
  Process &p = process(pid);
  if (p.state == Process::State::Ended) throw Error("the process has ended");
  // Strings at the top, then the null-terminated pointer array, then argv,
  // argc and the return-address word at ESP, as for a call of _start.
  uint64_t bytes = 0;
  for (const std::string &arg : argv) bytes += arg.size() + 1;
  bytes += 4 * (argv.size() + 1) + 16 + 12;
  if (bytes > kMaxArgumentBytes) throw Error("argument list too long");
  std::vector<uint32_t> pointers(argv.size());
  uint32_t at = kStackTop;
  for (size_t i = argv.size(); i-- > 0;) {
    at -= static_cast<uint32_t>(argv[i].size() + 1);
    p.memory->write_any(
        at, std::span(reinterpret_cast<const uint8_t *>(argv[i].c_str()), argv[i].size() + 1));
    pointers[i] = at;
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
  if (!hold_taken_ && !options_.hold_program.empty() && p.name == options_.hold_program) {
    hold_taken_ = true;
    held_ = pid;
  }
}

void Kernel::prepare_call(int32_t pid, uint32_t function, std::span<const uint32_t> words,
                          const CallRegisters &regs) {
  Process &p = process(pid);
  if (p.state == Process::State::Ended) throw Error("call into a process that has ended");
  if (p.state == Process::State::Blocked) throw Error("call into a process that is waiting");
  if (words.size() > (kStackSize / 2) / 4) throw Error("too many argument words for a call");
  Engine &e = *p.engine;
  if (!p.return_stub) {
    e.map(kReturnStubPage, kPageSize, UC_PROT_READ | UC_PROT_EXEC);
    e.write(kReturnStubPage, kReturnStubCode);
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

void Kernel::end(Process &p, Ending how, int32_t status, const std::string &message,
                 const std::string &stack) {
  if (p.state == Process::State::Ended) return;
  p.state = Process::State::Ended;
  p.ending = how;
  p.exit_status = status;
  p.in_call = false;
  if (options_.recorder || options_.replay) note_end(p);
  if (!message.empty()) {
    p.message = process_label(p.pid, p.name) + message;
    io_.message(p.message);
  }
  if (!stack.empty()) io_.message(process_label(p.pid, p.name) + stack);
  if (options_.trace) trace_end(p);
  if (timeline_) timeline_->ended(p.pid, clock_now(), ending_text(how, status, message), message);
  report_end(p);
  // Mapped bytes are the file's already: nothing to write back. The host
  // mappings go with the engine (release).
  p.files.reset();
  // An engine that is inside uc_emu_start (a fault found by the trap hook)
  // is freed by run_slice once the emulator has returned.
  if (running_ != &p) release(p);
  // A parent waiting for this process gets its status now.
  for (auto &[pid, parent] : processes_) {
    if (parent->state != Process::State::Blocked || parent->waiting_for != p.pid) continue;
    p.waited = true;
    parent->waiting_for = 0;
    parent->state = Process::State::Runnable;
    answer_trap(*parent, parent->pending, syscall_table()[parent->pending.number],
                Reply::answer(status));
  }
}

void Kernel::release(Process &p) {
  if (p.state != Process::State::Ended || p.keep_memory) return;
  p.memory.reset();
  p.engine.reset();
  p.mappings.clear();  // after the engine, which points into them
  p.image.symbols.clear();
}

}  // namespace vardek
