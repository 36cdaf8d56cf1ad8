// SPDX-License-Identifier: GPL-2.0-or-later
// The Unicorn engine wrapper: hooks that only record what happened and stop
// the run, so that every decision is taken outside the emulator's callbacks.
#include "engine/engine.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.h"

namespace vardek {

namespace {

// Never mapped, so reaching it as the end address of a run means the guest
// jumped there: the kernel reports it like any fetch from unmapped memory.
constexpr uint64_t kEndAddress = 0xfffff000;
constexpr uint32_t kTrapVector = 0x30;
// The most a run's budget may allow, beyond anything a run can execute: the
// emulator's budget is signed.
constexpr uint64_t kMaxRoom = uint64_t{1} << 62;
// The counter names no block yet in this run, or the emulator gave back the
// rest of the block itself (see drop_unexecuted).
constexpr uint64_t kNoBlock = UC_INSN_COUNTER_NO_BLOCK;

// The emulator's translator still calls abort() on states it does not expect
// (Unicorn 2.0.1 did so for lcall/ljmp through a register, which 2.1.4
// reports as invalid opcodes; tcg_abort() calls remain in its x86 front end).
// No guest may bring the host down, so every run is guarded: an abort inside
// uc_emu_start jumps back into start(), and that engine, left in the middle
// of a translation, runs no more guest code. This is the one piece of
// process-wide state in the kernel; it is per thread, and an abort outside a
// guarded run keeps its usual effect.
thread_local sigjmp_buf *abort_return = nullptr;

void on_abort(int signal_number) {
  if (abort_return != nullptr) siglongjmp(*abort_return, 1);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void guard_aborts() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER;
    return sigaction(SIGABRT, &action, nullptr) == 0;
  }();
  (void)installed;
}

// Translated code of one engine, at most: when the buffer is full the
// emulator drops every translation and starts again, so a guest that runs
// ever new code (a sled of returns entered at each byte) costs the host this
// much, not without bound. Real programs' code fits many times over.
constexpr uint32_t kTranslatedCodeBytes = uint32_t{64} << 20;

// The emulator reserves its translation buffer when an engine is first used
// and ends the host process (exit 1) when it cannot. Reserving that much, plus
// room for the rest of the engine, just before the engine is used turns an
// address-space limit into an ordinary error of the process being loaded.
constexpr size_t kEngineAddressSpace = size_t{kTranslatedCodeBytes} + (size_t{64} << 20);

bool room_for_an_engine() {
  void *room = ::mmap(nullptr, kEngineAddressSpace, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, kEngineAddressSpace);
  return true;
}

}  // namespace

void check(uc_err err, std::string_view call) {
  if (err != UC_ERR_OK) {
    throw Error(std::string(call) + ": " + uc_strerror(err));
  }
}

struct Engine::State {
  uc_engine *uc = nullptr;
  StopEvent event;
  // The emulator's count: every translated block takes its instructions from
  // the budget as it starts, and the run stops before a block that would
  // make it negative. The instructions executed are limit - left().
  uc_insn_counter *counter = nullptr;
  uint64_t limit = 0;
  std::function<Trap()> trap_handler;
  std::exception_ptr error;
  bool broken = false;  // the emulator aborted inside this engine
  bool direct = false;  // see Engine::GuestMemory
  // Whether the emulator's own counter stops the run (start_exact), and
  // whether that counter is installed: it hooks every instruction.
  bool exact = false;
  bool counter_installed = false;
  // Debugging state; see enable_debugging().
  bool debugging = false;
  std::set<uint32_t> breakpoints;
  bool stepping = false;
  bool stepped = false;  // the step's instruction has started
  // See observe_blocks().
  TranslatedObserver translated_observer;
  BlockObserver block_observer;
  // Watchpoints; a list, since each hook holds a pointer to its entry.
  struct Watchpoint {
    State *state = nullptr;
    Watch kind = Watch::Write;
    uint32_t address = 0;
    uint32_t length = 0;
    uint64_t handle = 0;
    uc_hook hook = 0;
  };
  std::list<Watchpoint> watchpoints;
  uint64_t next_watch_handle = 1;
  std::optional<WatchHit> watch_hit;  // an access seen; the next instruction stops
  bool debug_stops = true;            // see set_debug_stops()
  uc_hook debug_hook = 0;             // the hook on every instruction, once debugging
  std::vector<uc_hook> quick_hooks;   // a quick pass: one per breakpoint
  bool quick_pass = false;
  bool quick_hit = false;
  std::function<void(uint32_t)> run_observer;  // see observe_runs()

  void record(const StopEvent &e) {
    if (event.kind == StopEvent::Kind::None) event = e;
    uc_emu_stop(uc);
  }

  uint32_t eip() const {
    uint32_t value = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &value);
    return value;
  }

  static State &of(void *user) { return *static_cast<State *>(user); }

  // Drops every translation. (Removing the cache over the whole address
  // range does nothing: the emulator looks up its first page, which is
  // never mapped, and gives up.)
  void forget_all_code() const { check(uc_ctl_flush_tb(uc), "uc_ctl(flush_tb)"); }

  // The budget is what the blocks spend (at most 2^31 - 1; the emulator
  // moves more in when it runs short) and the rest.
  int64_t left() const { return int64_t{counter->now} + counter->later; }
  void set_left(int64_t left) {
    counter->now = static_cast<uint32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
    counter->later = left - int64_t{counter->now};
  }

  uint64_t instructions() const { return limit - static_cast<uint64_t>(left()); }
  void set_instructions(uint64_t count) { set_left(static_cast<int64_t>(limit - count)); }

  // The next run may execute instructions up to LIMIT.
  void set_limit(uint64_t new_limit) {
    const uint64_t now = instructions();
    const uint64_t room = new_limit > now ? std::min(new_limit - now, kMaxRoom) : 0;
    limit = now + room;
    set_left(static_cast<int64_t>(room));
  }

  // What the translated block at ADDRESS spans (nothing when it cannot be
  // translated). Guest code never changes under a block without forget_code().
  struct Block {
    uint64_t instructions = 0;
    uint64_t bytes = 0;
  };
  std::optional<Block> block(uint64_t address) {
    uc_tb tb{};
    if (uc_ctl_request_cache(uc, address, &tb) != UC_ERR_OK) return std::nullopt;
    return Block{tb.icount, tb.size};
  }

  // A run that stopped inside a block (a fault, a breakpoint) counted all of
  // it: drop the instructions from EIP to its end, which are those of the
  // block the translator makes at EIP when it ends where that one does (it
  // may not, when the translator cut either for its size). The emulator
  // names the block in the counter wherever it leaves one before its end.
  void drop_unexecuted() {
    const uint64_t start = counter->block;
    if (start == kNoBlock) return;
    // The one instruction run again after a host fault on direct memory:
    // stopped at it, it did not run.
    if ((start & UC_INSN_COUNTER_SINGLE) != 0) {
      if (eip() == (start & ~UC_INSN_COUNTER_SINGLE)) set_instructions(instructions() - 1);
      return;
    }
    const std::optional<Block> b = block(start);
    const uint64_t at = eip();
    if (!b || at < start || at >= start + b->bytes) return;
    const std::optional<Block> rest = block(at);
    if (rest && at + rest->bytes == start + b->bytes)
      set_instructions(instructions() - rest->instructions);
  }

  static void on_interrupt(uc_engine *, uint32_t intno, void *user) {
    State &s = of(user);
    if (intno == kTrapVector && s.trap_handler && s.event.kind == StopEvent::Kind::None) {
      Trap verdict = Trap::Defer;
      try {
        verdict = s.trap_handler();
      } catch (...) {
        s.error = std::current_exception();
        verdict = Trap::Stop;
      }
      if (verdict == Trap::Continue) return;
      if (verdict == Trap::Stop) {
        StopEvent e;
        e.kind = StopEvent::Kind::Handled;
        s.record(e);
        return;
      }
    }
    StopEvent e;
    e.kind = StopEvent::Kind::Interrupt;
    e.interrupt = intno;
    s.record(e);
  }

  static bool on_invalid_memory(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t,
                                void *user) {
    StopEvent e;
    e.kind = StopEvent::Kind::MemoryFault;
    e.access = type;
    e.address = static_cast<uint32_t>(address);
    of(user).record(e);
    return false;
  }

  static bool on_invalid_opcode(uc_engine *, void *user) {
    State &s = of(user);
    StopEvent e;
    e.kind = StopEvent::Kind::InvalidOpcode;
    e.eip = s.eip();
    s.record(e);
    return false;
  }

  void record_instruction(std::string_view name) {
    StopEvent e;
    e.kind = StopEvent::Kind::Instruction;
    e.eip = eip();
    e.instruction = name;
    record(e);
  }
  static void on_debug(uc_engine *, uint64_t address, uint32_t, void *user) {
    State &s = of(user);
    if (s.event.kind != StopEvent::Kind::None) return;
    // A watched access stops after its instruction, as the hardware's data
    // breakpoints do; the step's own instruction may be it.
    if (s.watch_hit && s.debug_stops && (!s.stepping || s.stepped)) {
      StopEvent event;
      event.kind = StopEvent::Kind::Breakpoint;
      event.eip = static_cast<uint32_t>(address);
      s.record(event);
      return;
    }
    if (s.stepping) {
      // The step's own instruction runs even on a breakpoint: gdb steps off
      // breakpoints that way.
      if (!s.stepped) {
        s.stepped = true;
        return;
      }
    } else if (!s.debug_stops || !s.breakpoints.contains(static_cast<uint32_t>(address))) {
      return;
    }
    StopEvent event;
    event.kind = StopEvent::Kind::Breakpoint;
    event.eip = static_cast<uint32_t>(address);
    s.record(event);
  }
  // The hook covers the range less the widest access before it; the
  // overlap is checked here.
  static void on_watched(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                         void *user) {
    auto &w = *static_cast<Watchpoint *>(user);
    State &s = *w.state;
    const uint64_t end = address + static_cast<uint64_t>(size);
    const uint64_t watch_end = uint64_t{w.address} + w.length;
    if (s.watch_hit || !s.debug_stops || end <= w.address || address >= watch_end) return;
    s.watch_hit = WatchHit{.kind = w.kind,
                           .address = static_cast<uint32_t>(std::max<uint64_t>(address, w.address)),
                           .wrote = type == UC_MEM_WRITE};
  }
  static void on_quick_breakpoint(uc_engine *, uint64_t, uint32_t, void *user) {
    of(user).quick_hit = true;
  }
  static void on_translated(uc_engine *, uint64_t address, uint32_t size, const uint64_t *insns,
                            uint32_t count, void *user) {
    of(user).translated_observer(static_cast<uint32_t>(address), size, std::span(insns, count));
  }
  static void on_block(uc_engine *, uint64_t address, uint32_t size, void *user) {
    State &s = of(user);
    if (s.event.kind == StopEvent::Kind::None) {
      s.block_observer(static_cast<uint32_t>(address), size, s.instructions());
    }
  }
  static void on_syscall(uc_engine *, void *user) { of(user).record_instruction("syscall"); }
  static void on_sysenter(uc_engine *, void *user) { of(user).record_instruction("sysenter"); }
};

Engine::Engine(GuestMemory memory) : state_(std::make_unique<State>()) {
  check(uc_open(UC_ARCH_X86, UC_MODE_32, &state_->uc), "uc_open");
  uc_engine *uc = state_->uc;
  // A failed step closes the half-made engine before the error leaves.
  auto require = [&](uc_err err, std::string_view what) {
    if (err == UC_ERR_OK) return;
    uc_close(uc);
    state_->uc = nullptr;
    check(err, what);
  };
  // Before anything sets the engine up: the size is taken then.
  require(uc_ctl_set_tcg_buffer_size(uc, kTranslatedCodeBytes), "uc_ctl(tcg_buffer_size)");
  void *user = state_.get();
  uc_hook hook;
  auto add = [&](int type, void *callback, std::string_view what, int insn = -1) {
    require(insn < 0 ? uc_hook_add(uc, &hook, type, callback, user, 1, 0)
                     : uc_hook_add(uc, &hook, type, callback, user, 1, 0, insn),
            what);
  };
  add(UC_HOOK_INTR, reinterpret_cast<void *>(&State::on_interrupt), "uc_hook_add(intr)");
  add(UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&State::on_invalid_memory),
      "uc_hook_add(mem_invalid)");
  add(UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(&State::on_invalid_opcode),
      "uc_hook_add(insn_invalid)");
  // Port I/O needs no hook: at CPL 3 the emulator raises #GP at the
  // instruction, before any of it runs.
  add(UC_HOOK_INSN, reinterpret_cast<void *>(&State::on_syscall), "uc_hook_add(syscall)",
      UC_X86_INS_SYSCALL);
  add(UC_HOOK_INSN, reinterpret_cast<void *>(&State::on_sysenter), "uc_hook_add(sysenter)",
      UC_X86_INS_SYSENTER);
  require(room_for_an_engine() ? UC_ERR_OK : UC_ERR_NOMEM, "uc_open");
  // Sets the engine up (and reserves its memory) now; before any translation.
  require(uc_ctl_insn_counter(uc, &state_->counter), "uc_ctl(insn_counter)");
  state_->set_left(0);
  // Without the room for direct memory, the engine goes on through the TLB.
  state_->direct = memory == GuestMemory::Direct && uc_ctl_direct_memory(uc, 1) == UC_ERR_OK;
}

bool Engine::direct_memory() const { return state_->direct; }

Engine::~Engine() {
  if (state_ && state_->uc) uc_close(state_->uc);
}

void Engine::map(uint32_t address, uint32_t size, uint32_t perms) {
  check(uc_mem_map(state_->uc, address, size, perms), "uc_mem_map");
}

void Engine::map_host(uint32_t address, uint32_t size, uint32_t perms, void *host) {
  check(uc_mem_map_ptr(state_->uc, address, size, perms, host), "uc_mem_map_ptr");
}

void Engine::unmap(uint32_t address, uint32_t size) {
  check(uc_mem_unmap(state_->uc, address, size), "uc_mem_unmap");
}

void Engine::read(uint32_t address, std::span<uint8_t> into) const {
  if (into.empty()) return;
  check(uc_mem_read(state_->uc, address, into.data(), into.size()), "uc_mem_read");
}

void Engine::write(uint32_t address, std::span<const uint8_t> from) {
  if (from.empty()) return;
  check(uc_mem_write(state_->uc, address, from.data(), from.size()), "uc_mem_write");
}

uint32_t Engine::reg(int id) const {
  uint32_t value = 0;
  check(uc_reg_read(state_->uc, id, &value), "uc_reg_read");
  return value;
}

void Engine::set_reg(int id, uint32_t value) {
  check(uc_reg_write(state_->uc, id, &value), "uc_reg_write");
}

void Engine::read_regs(std::span<const int> ids, std::span<uint32_t> values) const {
  constexpr size_t kMost = 16;
  if (ids.size() != values.size() || ids.size() > kMost) throw Error("internal: read_regs sizes");
  std::array<void *, kMost> into;  // only the first ids.size() are passed
  for (size_t i = 0; i < ids.size(); ++i) into[i] = &values[i];
  check(uc_reg_read_batch(state_->uc, ids.data(), into.data(), static_cast<int>(ids.size())),
        "uc_reg_read_batch");
}

void Engine::set_gdtr(uint32_t base, uint32_t limit) {
  uc_x86_mmr gdtr{.selector = 0, .base = base, .limit = limit, .flags = 0};
  check(uc_reg_write(state_->uc, UC_X86_REG_GDTR, &gdtr), "uc_reg_write(gdtr)");
}

void Engine::set_trap_handler(std::function<Trap()> handler) {
  state_->trap_handler = std::move(handler);
}

const std::function<Engine::Trap()> &Engine::trap_handler() const { return state_->trap_handler; }

uc_err Engine::start(uint32_t eip, uint64_t limit) {
  State &s = *state_;
  s.set_limit(limit);
  s.exact = false;
  // Running without a count drops the emulator's counter and every translation.
  s.counter_installed = false;
  return run(eip, 0);
}

uc_err Engine::start_exact(uint32_t eip, uint64_t count) {
  State &s = *state_;
  s.exact = true;
  // The emulator's counter is a hook, which code translated before it does
  // not call: not only the block at EIP, but any block the count may reach
  // (the rest of a loop's pass entered from outside it, say) would run
  // uncounted, so every translation goes.
  if (!s.counter_installed) s.forget_all_code();
  s.counter_installed = true;
  const uint64_t before = s.instructions();
  s.set_limit(before + kMaxRoom);
  const uc_err err = run(eip, count);
  // The counter stops exactly; blocks were counted whole.
  if (err == UC_ERR_OK && s.event.kind == StopEvent::Kind::None) s.set_instructions(before + count);
  return err;
}

uc_err Engine::run(uint32_t eip, uint64_t count) {
  State &s = *state_;
  s.event = {};
  s.counter->block = kNoBlock;
  if (s.broken) {
    s.event.kind = StopEvent::Kind::Untranslatable;
    s.event.eip = eip;
    return UC_ERR_EXCEPTION;
  }
  if (s.run_observer) s.run_observer(eip);
  guard_aborts();
  sigjmp_buf here;
  sigjmp_buf *const outer = abort_return;
  if (sigsetjmp(here, 1) != 0) {
    abort_return = outer;
    s.broken = true;
    s.event = {};
    s.event.kind = StopEvent::Kind::Untranslatable;
    s.event.eip = s.eip();
    return UC_ERR_EXCEPTION;
  }
  abort_return = &here;
  const uc_err err = uc_emu_start(s.uc, eip, kEndAddress, 0, count);
  abort_return = outer;
  if (s.error) std::rethrow_exception(std::exchange(s.error, nullptr));
  if (s.event.kind != StopEvent::Kind::None || err != UC_ERR_OK) s.drop_unexecuted();
  if (err == UC_ERR_OK && s.event.kind == StopEvent::Kind::None && s.eip() == kEndAddress) {
    s.event.kind = StopEvent::Kind::MemoryFault;
    s.event.access = UC_MEM_FETCH_UNMAPPED;
    s.event.address = static_cast<uint32_t>(kEndAddress);
  }
  return err;
}

void Engine::stop() { uc_emu_stop(state_->uc); }

StopEvent Engine::take_event() {
  StopEvent e = state_->event;
  state_->event = {};
  return e;
}

uint64_t Engine::instructions() const { return state_->instructions(); }
void Engine::set_instructions(uint64_t count) { state_->set_instructions(count); }

void Engine::forget_code(uint32_t low, uint32_t high) {
  // The emulator drops translations only within the region that holds the
  // range's first byte, and none if that byte is unmapped: ask per region.
  uc_mem_region *regions = nullptr;
  uint32_t count = 0;
  check(uc_mem_regions(state_->uc, &regions, &count), "uc_mem_regions");
  const std::unique_ptr<uc_mem_region, decltype(&uc_free)> owned(regions, &uc_free);
  for (const uc_mem_region &r : std::span(regions, count)) {
    const uint64_t from = std::max<uint64_t>(low, r.begin);
    const uint64_t to = std::min<uint64_t>(high, r.end + 1);
    if (from < to) check(uc_ctl_remove_cache(state_->uc, from, to), "uc_ctl_remove_cache");
  }
}

void Engine::enable_debugging() {
  if (state_->debugging) return;
  check(uc_hook_add(state_->uc, &state_->debug_hook, UC_HOOK_CODE,
                    reinterpret_cast<void *>(&State::on_debug), state_.get(), 1, 0),
        "uc_hook_add(debug)");
  state_->debugging = true;
  // Code translated before the hook existed would not call it.
  forget_code(0, 0xffffffff);
}

namespace {
// The widest guest access that can begin before a watched byte and reach it.
constexpr uint32_t kWidestAccess = 16;
}  // namespace

uint64_t Engine::add_watchpoint(Watch kind, uint32_t address, uint32_t length) {
  enable_debugging();
  State &s = *state_;
  State::Watchpoint &w = s.watchpoints.emplace_back();
  w.state = &s;
  w.kind = kind;
  w.address = address;
  w.length = length;
  w.handle = s.next_watch_handle++;
  const int types = kind == Watch::Write  ? UC_HOOK_MEM_WRITE
                    : kind == Watch::Read ? UC_HOOK_MEM_READ
                                          : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  const uint64_t begin = address >= kWidestAccess ? address - (kWidestAccess - 1) : 0;
  const uint64_t last = std::min<uint64_t>(uint64_t{address} + length - 1, 0xffffffff);
  const uc_err err = uc_hook_add(s.uc, &w.hook, types, reinterpret_cast<void *>(&State::on_watched),
                                 &w, begin, last);
  if (err != UC_ERR_OK) {
    s.watchpoints.pop_back();
    check(err, "uc_hook_add(watch)");
  }
  // The hook sees accesses of code translated before it (the emulator flags
  // the TLB entries of the pages it covers), but that code lacks the stop
  // check after an access that code translated with a memory hook has.
  s.forget_all_code();
  return w.handle;
}

void Engine::remove_watchpoint(uint64_t handle) {
  State &s = *state_;
  auto it = std::find_if(s.watchpoints.begin(), s.watchpoints.end(),
                         [&](const State::Watchpoint &w) { return w.handle == handle; });
  if (it == s.watchpoints.end()) return;
  check(uc_hook_del(s.uc, it->hook), "uc_hook_del(watch)");
  s.watchpoints.erase(it);
  if (s.watchpoints.empty()) s.watch_hit.reset();
  // Code translated for the hook keeps checking for it; translate it again.
  s.forget_all_code();
}

void Engine::set_quick_pass(bool on) {
  State &s = *state_;
  if (!s.debugging || on == s.quick_pass) return;
  s.quick_pass = on;
  if (on) {
    check(uc_hook_del(s.uc, s.debug_hook), "uc_hook_del(debug)");
    for (uint32_t address : s.breakpoints) {
      uc_hook hook;
      check(
          uc_hook_add(s.uc, &hook, UC_HOOK_CODE,
                      reinterpret_cast<void *>(&State::on_quick_breakpoint), &s, address, address),
          "uc_hook_add(quick breakpoint)");
      s.quick_hooks.push_back(hook);
    }
  } else {
    for (uc_hook hook : s.quick_hooks) check(uc_hook_del(s.uc, hook), "uc_hook_del(quick)");
    s.quick_hooks.clear();
    check(uc_hook_add(s.uc, &s.debug_hook, UC_HOOK_CODE, reinterpret_cast<void *>(&State::on_debug),
                      &s, 1, 0),
          "uc_hook_add(debug)");
  }
  // Translations call the hooks that existed when they were made.
  s.forget_all_code();
}

bool Engine::take_quick_hit() {
  State &s = *state_;
  const bool hit = s.quick_hit || s.watch_hit.has_value();
  s.quick_hit = false;
  s.watch_hit.reset();
  return hit;
}

std::optional<Engine::WatchHit> Engine::take_watch_hit() {
  return std::exchange(state_->watch_hit, std::nullopt);
}

void Engine::set_debug_stops(bool enabled) { state_->debug_stops = enabled; }

Engine::Context::Context(Context &&other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

Engine::Context &Engine::Context::operator=(Context &&other) noexcept {
  if (this != &other) {
    if (context_ != nullptr) uc_context_free(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Engine::Context::~Context() {
  if (context_ != nullptr) uc_context_free(context_);
}

Engine::Context Engine::save_context() const {
  uc_context *context = nullptr;
  check(uc_context_alloc(state_->uc, &context), "uc_context_alloc");
  Context saved(context);
  check(uc_context_save(state_->uc, context), "uc_context_save");
  return saved;
}

void Engine::restore_context(const Context &context) {
  check(uc_context_restore(state_->uc, context.context_), "uc_context_restore");
}

std::size_t Engine::context_bytes() const { return uc_context_size(state_->uc); }

void Engine::observe_runs(std::function<void(uint32_t)> observer) {
  state_->run_observer = std::move(observer);
}

void Engine::observe_blocks(TranslatedObserver translated, BlockObserver started) {
  State &s = *state_;
  const bool installed = static_cast<bool>(s.block_observer);
  s.translated_observer = std::move(translated);
  s.block_observer = std::move(started);
  if (installed) return;
  check(uc_ctl_translated_blocks(s.uc, &State::on_translated, &s), "uc_ctl(translated_blocks)");
  uc_hook hook;
  check(uc_hook_add(s.uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&State::on_block), &s, 1,
                    0xbfffffff),
        "uc_hook_add(observe)");
  // Blocks translated before are neither listed nor hooked.
  s.forget_all_code();
}

void Engine::add_breakpoint(uint32_t address) {
  enable_debugging();
  state_->breakpoints.insert(address);
}

void Engine::remove_breakpoint(uint32_t address) { state_->breakpoints.erase(address); }

void Engine::set_stepping(bool stepping) {
  enable_debugging();
  state_->stepping = stepping;
  state_->stepped = false;
}

}  // namespace vardek
