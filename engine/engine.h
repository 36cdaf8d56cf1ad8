// SPDX-License-Identifier: GPL-2.0-or-later
// One Unicorn engine for one guest process: the handle, every hook the kernel
// needs (installed before the first run, so no translated block escapes them),
// and an exact count of the guest instructions executed.
#ifndef VARDEK_ENGINE_ENGINE_H
#define VARDEK_ENGINE_ENGINE_H

#include <unicorn/unicorn.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace vardek {

// Throws vardek::Error naming CALL and the emulator's reason unless ERR is UC_ERR_OK.
void check(uc_err err, std::string_view call);

// What the hooks saw before the engine stopped. Only the first event of a run
// is kept: after a stop the rest of a block may still execute.
struct StopEvent {
  enum class Kind {
    None,            // no hook stopped the run (budget, or the end address)
    Interrupt,       // `int n`, `int3`, or an exception such as #GP or #DE
    MemoryFault,     // unmapped access, or one the page's protection forbids
    InvalidOpcode,   // ud2 or an undefined encoding
    Instruction,     // syscall/sysenter, which would otherwise run silently
    Breakpoint,      // a debugger's stop (breakpoint or end of a step) before eip ran
    Handled,         // the trap handler serviced an `int 0x30` and asked to stop
    Untranslatable,  // the emulator gave up translating the code at eip (see start)
  };
  Kind kind = Kind::None;
  uint32_t interrupt = 0;            // Interrupt: the vector
  uc_mem_type access = UC_MEM_READ;  // MemoryFault: what was attempted
  uint32_t address = 0;              // MemoryFault: the faulting address
  uint32_t eip = 0;                  // Instruction, InvalidOpcode: where it happened
  std::string_view instruction;      // Instruction: its mnemonic
};

class Engine {
 public:
  // How translated code reaches guest memory: directly, at a host base that
  // holds the guest's 4 GiB, with the host's page protection doing the
  // checks (the default, where the host can reserve that much address
  // space), or through the emulator's TLB, checked on every access. Both
  // behave the same to the guest, to the instruction and the byte.
  enum class GuestMemory { Direct, ThroughTlb };
  // A fresh i386 engine with every hook installed. Throws vardek::Error.
  explicit Engine(GuestMemory memory = GuestMemory::Direct);
  ~Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Whether guest memory is reached directly (see GuestMemory).
  bool direct_memory() const;

  void map(uint32_t address, uint32_t size, uint32_t perms);
  // Maps SIZE bytes of host memory at HOST (page-aligned, owned by the caller,
  // who unmaps it here before freeing it) as the guest's memory at ADDRESS.
  void map_host(uint32_t address, uint32_t size, uint32_t perms, void *host);
  void unmap(uint32_t address, uint32_t size);
  // Unchecked copies: the caller has checked the range (see AddressSpace).
  void read(uint32_t address, std::span<uint8_t> into) const;
  void write(uint32_t address, std::span<const uint8_t> from);

  uint32_t reg(int id) const;
  void set_reg(int id, uint32_t value);
  // Reads the registers IDS into VALUES (as many, at most 16) in one call
  // into the emulator: the trap path reads several at each trap.
  void read_regs(std::span<const int> ids, std::span<uint32_t> values) const;
  void set_gdtr(uint32_t base, uint32_t limit);

  // What to do with an `int 0x30`, decided inside the emulator's hook so
  // that most traps cost no stop and restart.
  enum class Trap {
    Continue,  // serviced; the guest runs on
    Stop,      // serviced; stop the run (the process blocked or ended)
    Defer,     // not serviced here: stop with an Interrupt event
  };
  void set_trap_handler(std::function<Trap()> handler);
  const std::function<Trap()> &trap_handler() const;

  // Runs from EIP until something stops it or the count of instructions
  // would pass LIMIT. Instructions are counted a translated block at a time,
  // as each block starts: a block that would take the count past LIMIT does
  // not run (the run stops at its first instruction, reporting no event), so
  // no run ends beyond LIMIT and none costs the emulator work per
  // instruction. A guest fault is the returned code plus take_event(); an
  // exception thrown by the trap handler is rethrown here.
  uc_err start(uint32_t eip, uint64_t limit);
  // Runs exactly COUNT (> 0) instructions from EIP, unless something stops
  // it first: the tail of a budget that ends inside a block. This makes the
  // emulator hook every instruction from then on, and drops every translation
  // made without that hook, so it is for the last run of a process (or of a
  // debugging session's limit), not for slices.
  uc_err start_exact(uint32_t eip, uint64_t count);
  // Ends the current run soon (at the next block), as if its limit had been
  // reached; safe from another thread, and does nothing between runs.
  void stop();
  // The event of the last start, and clears it.
  StopEvent take_event();

  // Guest instructions executed so far: exact, since traps end blocks and a
  // run that stops inside a block (a fault, a breakpoint) drops what the
  // block did not execute; the one exception is a block that the translator
  // cut for its size, which a fault inside may leave overcounted.
  uint64_t instructions() const;
  void set_instructions(uint64_t count);

  // Drops translations over [low, high): needed after the kernel changes code.
  void forget_code(uint32_t low, uint32_t high);

  // Debugging (vardek run --gdb): the first call installs one code hook,
  // which stops a run before a breakpoint's instruction or, while stepping,
  // before the instruction after the step's one, however many runs the step
  // takes (a trap that stops and restarts). An engine never debugged runs no
  // such hook.
  void add_breakpoint(uint32_t address);
  void remove_breakpoint(uint32_t address);
  void set_stepping(bool stepping);
  void enable_debugging();

  // Watchpoints (debugging): a memory hook over exactly [address, address +
  // length) for the kinds of access WATCH names. An access that overlaps the
  // range stops the run before the next instruction, with a Breakpoint
  // event and take_watch_hit() saying which access it was. No watchpoint, no
  // memory hook.
  enum class Watch { Write, Read, Access };
  struct WatchHit {
    Watch kind = Watch::Write;  // the watchpoint's kind
    uint32_t address = 0;       // the first watched byte the access touched
    bool wrote = false;         // the access was a write
  };
  // A handle for remove_watchpoint(). LENGTH > 0.
  uint64_t add_watchpoint(Watch kind, uint32_t address, uint32_t length);
  void remove_watchpoint(uint64_t handle);
  // The access that stopped the last run, and clears it.
  std::optional<WatchHit> take_watch_hit();
  // While false, breakpoints and watchpoints neither stop a run nor record
  // a hit (a debugger moving to an exact instruction); single steps still do.
  void set_debug_stops(bool enabled);

  // A quick pass over code already run (a debugger's history looking for
  // where it would have stopped): while on, the hook on every instruction is
  // off and nothing stops a run for the debugger; reaching a breakpoint or a
  // watched access is only noted, for take_quick_hit().
  void set_quick_pass(bool on);
  bool take_quick_hit();

  // The CPU's whole state (registers, flags, the FPU), for going back to it.
  class Context {
   public:
    Context(Context &&other) noexcept;
    Context &operator=(Context &&other) noexcept;
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    ~Context();

   private:
    friend class Engine;
    explicit Context(uc_context *context) : context_(context) {}
    uc_context *context_;
  };
  Context save_context() const;
  void restore_context(const Context &context);
  // Bytes one saved context holds.
  std::size_t context_bytes() const;

  // Calls OBSERVER with the starting EIP as each run starts, before any guest
  // instruction (a debugger's history learns there how a trap that stopped
  // the run was answered).
  void observe_runs(std::function<void(uint32_t eip)> observer);

  // Profiling (vardek run --profile): TRANSLATED is told the address of
  // each instruction of every block the emulator translates from now on,
  // with the block's address and size in bytes; STARTED is called, through
  // a block hook, as a block is about to start, with the same address and
  // size, and instructions() as the block starts. The block may then not
  // run, or only partly (a budget, a fault or a stop ends the run first):
  // instructions() tells what did. Once the run has a stop event, no block
  // is reported. An engine never observed runs no such hook.
  using TranslatedObserver =
      std::function<void(uint32_t address, uint32_t size, std::span<const uint64_t> insns)>;
  using BlockObserver = std::function<void(uint32_t address, uint32_t size, uint64_t executed)>;
  void observe_blocks(TranslatedObserver translated, BlockObserver started);

 private:
  uc_err run(uint32_t eip, uint64_t count);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vardek

#endif
