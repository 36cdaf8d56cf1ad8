// SPDX-License-Identifier: GPL-2.0-or-later
// A debugged process's past, kept so that gdb can go back in it: a snapshot
// of the process (CPU context and memory pages) every so often while it runs,
// and how the kernel answered every trap in between (registers and the bytes
// it wrote). Any earlier instruction is reached again by restoring the
// nearest snapshot before it and running to the exact count, with the traps
// answered from the record: going back never asks the kernel again.
#ifndef VARDEK_DEBUGGER_HISTORY_H
#define VARDEK_DEBUGGER_HISTORY_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "kernel/memory.h"

namespace vardek::gdb {

// Memory the snapshots and the record may hold unless told otherwise.
inline constexpr uint64_t kDefaultHistoryBytes = uint64_t{256} << 20;

class History {
 public:
  // Records the process of ENGINE and MEMORY from now on (its trap handler
  // and memory writes are observed until this goes). Snapshots and the
  // record stay within MEMORY_LIMIT bytes, the oldest dropped first; the
  // newest snapshot always stays.
  History(Engine &engine, AddressSpace &memory, uint64_t memory_limit);
  ~History();
  History(const History &) = delete;
  History &operator=(const History &) = delete;

  // The process is held at the newest point it has reached: a snapshot is
  // taken when one is due (or the history starts again, after a change the
  // record cannot replay: gdb wrote the process, or memory was mapped).
  void at_live_stop();
  // Something outside the record changed the process (gdb wrote a register).
  void restart() { restart_ = true; }
  // The kernel has freed the process: nothing is left to stop observing.
  void process_gone() { attached_ = false; }

  uint64_t first() const;                  // the oldest reachable instruction count
  uint64_t live() const { return live_; }  // where the process really is
  uint64_t now() const;                    // where the engine is
  bool in_past() const { return now() < live_; }

  // Puts the process at instruction count TARGET, first() <= TARGET <=
  // live(), stopping at nothing on the way.
  void seek(uint64_t target);
  // Back to the live point, exactly as the process was there.
  void return_to_live();
  // Leaving the live point: keeps what is needed to come back to it exactly
  // (its snapshot, which may drop the oldest, so first() may move on). Going
  // back calls it before it looks at first().
  void keep_live();

  enum class Replayed { Stopped, ReachedEnd, Interrupted, Diverged };
  // Runs the recorded past forward from now() until the engine stops for
  // the debugger (a breakpoint, a step's end, a watched access) or UNTIL
  // (at most live()). INTERRUPTED is polled now and then.
  Replayed replay(uint64_t until, const std::function<bool()> &interrupted);

  // The latest point before now() where a forward run would have stopped:
  // at a breakpoint in AT_BREAKPOINT, or before an instruction that made a
  // watched access. nullopt: none in the history; the engine is then
  // anywhere in it (seek() next).
  struct Stop {
    uint64_t at = 0;
    std::optional<Engine::WatchHit> watch;
  };
  struct Search {
    std::optional<Stop> stop;
    bool interrupted = false;
  };
  Search last_stop_before(uint64_t end, const std::function<bool(uint32_t)> &at_breakpoint,
                          const std::function<bool()> &interrupted);

  // Bytes held now (snapshots' distinct pages and contexts, the record).
  uint64_t bytes() const { return bytes_; }
  std::size_t snapshots() const { return snapshots_.size(); }

 private:
  static constexpr uint32_t kPage = 0x1000;
  using Page = std::array<uint8_t, kPage>;

  struct Snapshot {
    uint64_t at = 0;
    Engine::Context context;
    std::vector<Region> layout;
    std::vector<std::shared_ptr<const Page>> pages;  // every page of LAYOUT, in order
    uint64_t own_bytes = 0;  // pages not shared with the snapshot before it, and the context
  };
  struct Write {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
  };
  // How the kernel answered the trap whose `int` was instruction AT.
  struct Answer {
    uint64_t at = 0;
    std::array<uint32_t, 10> registers{};  // kRecordedRegisters, as they were after
    std::vector<Write> writes;
  };

  Engine::Trap on_trap();
  void on_run(uint32_t eip);
  void on_write(uint32_t address, std::span<const uint8_t> bytes);
  void finish_pending(uint32_t eip);
  Engine::Trap replay_trap();
  void take_snapshot();
  void restore(const Snapshot &snapshot);
  void drop_oldest();
  void clear();
  // The newest snapshot at or before AT.
  std::size_t snapshot_index_before(uint64_t at) const;

  Engine &engine_;
  AddressSpace &memory_;
  uint64_t limit_;
  std::function<Engine::Trap()> kernel_trap_;
  std::deque<Snapshot> snapshots_;
  std::deque<Answer> answers_;  // in order of AT
  std::optional<Answer> pending_;
  uint64_t live_ = 0;
  uint64_t bytes_ = 0;
  bool restart_ = false;
  bool replaying_ = false;
  std::size_t next_answer_ = 0;  // replaying: the next trap's answer
  bool diverged_ = false;
  bool attached_ = true;
  bool away_ = false;  // the engine has left the live point since it was saved
};

}  // namespace vardek::gdb

#endif
