// SPDX-License-Identifier: GPL-2.0-or-later
// Instruction counts of one process for `vardek run --profile`: every guest
// instruction executed, by address, every call with the instructions run
// until it returned, and the tree of call paths with the instructions run in
// each (whole stacks, which the per-call costs cannot give). Addresses only;
// cli/ turns them into functions and lines. Counted a translated block at a
// time: each block counts its runs, and its instructions take their counts
// from it.
#ifndef VARDEK_KERNEL_PROFILE_H
#define VARDEK_KERNEL_PROFILE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vardek {

class Profile {
 public:
  // What a call site cost: how often it ran and the instructions executed
  // from the callee's first instruction until the call returned.
  struct CallCost {
    uint64_t count = 0;
    uint64_t inclusive = 0;
  };
  // Reads the bytes of the instruction at an address (its first few suffice).
  using CodeReader = std::function<bool(uint32_t address, std::span<uint8_t> into)>;
  // One call path: the path of PARENT (an earlier node) and a call into
  // ENTRY from there. Node 0 is the path of no call, at the first
  // instruction the process ran; it is its own parent.
  struct PathNode {
    uint32_t parent = 0;
    uint32_t entry = 0;
    uint64_t instructions = 0;  // run on this path and no longer one
  };

  explicit Profile(CodeReader read_code) : read_code_(std::move(read_code)) {}

  // The emulator translated a block of SIZE bytes at ADDRESS whose
  // instructions start at INSNS.
  void translated(uint32_t address, uint32_t size, std::span<const uint64_t> insns);
  // The block of SIZE bytes at ADDRESS is about to start; the process has
  // run EXECUTED instructions so far. It counts only once it has run.
  void started(uint32_t address, uint32_t size, uint64_t executed);
  // A run of the process ended, having executed EXECUTED instructions in
  // all: the block started last counts what of it ran. Where the run
  // stopped inside that block at an instruction that had started (one that
  // faulted), LAST is its address, and the block counts up to it and no
  // further.
  void settle(uint64_t executed, std::optional<uint32_t> last);
  // The process ended: calls still open are closed where it stopped.
  void finish();

  uint64_t total() const { return total_; }
  // Instructions executed at each address.
  std::unordered_map<uint32_t, uint64_t> exclusive() const;
  // Keyed by (address of the call instruction, the callee's first instruction).
  const std::map<std::pair<uint32_t, uint32_t>, CallCost> &calls() const { return calls_; }
  // The call paths in the order they were first taken (a parent before its
  // children); empty before the first instruction.
  const std::vector<PathNode> &paths() const { return paths_; }

 private:
  enum class Kind : uint8_t { Other, Call, Return };
  struct Frame {
    uint32_t call_site = 0;
    uint32_t callee = 0;
    uint32_t return_to = 0;
    uint64_t started = 0;  // total_ at the callee's first instruction
    uint32_t path = 0;     // its node in paths_
  };
  // One translation of a block: its instructions, how often it ran whole,
  // and, once it has run, each instruction's kind.
  struct Block {
    std::vector<uint32_t> insns;
    uint32_t end = 0;  // the address after its last instruction
    uint64_t runs = 0;
    std::vector<Kind> kinds;
    bool branch_inside = false;  // a call or return before its last instruction
    bool simple = false;         // it has run, and has no call or return inside
    uint32_t size = 0;           // instructions
  };
  Kind decode(uint32_t address);
  Kind kind_at(uint32_t address);
  void close(const Frame &frame);
  uint32_t path_into(uint32_t parent, uint32_t entry);
  // An instruction at ADDRESS starts after the last one counted: the call
  // or return before it takes effect.
  void enter(uint32_t address);
  // The first RAN instructions of BLOCK ran.
  void count(Block &block, uint64_t ran);
  void settle_pending(uint64_t executed, std::optional<uint32_t> last);

  CodeReader read_code_;
  std::deque<Block> blocks_;                      // every translation, for exclusive()
  std::unordered_map<uint64_t, Block *> latest_;  // (address << 32 | size) -> its last translation
  Block *pending_ = nullptr;                      // started, and not counted yet
  // Blocks started recently, by a hash of their key: a look-up in latest_
  // costs a division.
  struct Recent {
    uint64_t key = ~uint64_t{0};
    Block *block = nullptr;
  };
  static constexpr int kRecentBits = 9;
  std::vector<Recent> recent_;  // 2^kRecentBits, once a block has started
  static size_t recent_slot(uint64_t key) {
    constexpr uint32_t kGolden = 0x9e3779b1;  // spreads nearby addresses apart
    return (static_cast<uint32_t>(key >> 32) * kGolden + static_cast<uint32_t>(key)) >>
           (32 - kRecentBits);
  }
  std::unordered_map<uint32_t, uint64_t> partial_;  // counts of blocks that ran in part
  std::unordered_map<uint32_t, Kind> kinds_;        // each address's kind, as first decoded
  std::map<std::pair<uint32_t, uint32_t>, CallCost> calls_;
  std::vector<Frame> stack_;
  std::vector<PathNode> paths_;
  std::unordered_map<uint64_t, uint32_t> path_children_;  // (parent << 32 | entry) -> node
  uint64_t total_ = 0;
  Kind last_kind_ = Kind::Other;
  uint32_t last_address_ = 0;
  uint32_t last_size_ = 0;
};

}  // namespace vardek

#endif
