// SPDX-License-Identifier: GPL-2.0-or-later
// The profile's shadow stack: a call instruction opens a frame at the next
// instruction run (the callee's entry); a return closes the frames up to the
// one it returns into, so a longjmp-like return that skips frames still ends
// each of them once.
#include "kernel/profile.h"

#include <algorithm>
#include <array>

namespace vardek {

namespace {

// Prefixes that may stand before an opcode: operand and address size,
// segment overrides, rep, lock.
constexpr std::array<uint8_t, 11> kPrefixes = {0x66, 0x67, 0x26, 0x2e, 0x36, 0x3e,
                                               0x64, 0x65, 0xf0, 0xf2, 0xf3};
// Longest shadow stack kept: deeper recursion is still counted, its frames
// are not tracked.
constexpr size_t kMaxDepth = 1 << 16;

}  // namespace

Profile::Kind Profile::decode(uint32_t address) {
  std::array<uint8_t, 8> bytes{};
  if (!read_code_(address, bytes)) return Kind::Other;
  size_t i = 0;
  while (i + 1 < bytes.size() &&
         std::find(kPrefixes.begin(), kPrefixes.end(), bytes[i]) != kPrefixes.end()) {
    ++i;
  }
  const uint8_t op = bytes[i];
  if (op == 0xe8 || op == 0x9a) return Kind::Call;
  if (op == 0xc3 || op == 0xc2 || op == 0xcb || op == 0xca) return Kind::Return;
  // ff /2 and ff /3: call through a register or memory.
  if (op == 0xff) {
    const unsigned reg = (bytes[i + 1] >> 3) & 7;
    if (reg == 2 || reg == 3) return Kind::Call;
  }
  return Kind::Other;
}

void Profile::close(const Frame &frame) {
  CallCost &cost = calls_[{frame.call_site, frame.callee}];
  ++cost.count;
  cost.inclusive += total_ - frame.started;
}

uint32_t Profile::path_into(uint32_t parent, uint32_t entry) {
  const auto [it, fresh] = path_children_.try_emplace((uint64_t{parent} << 32) | entry,
                                                      static_cast<uint32_t>(paths_.size()));
  if (fresh) paths_.push_back({.parent = parent, .entry = entry, .instructions = 0});
  return it->second;
}

Profile::Kind Profile::kind_at(uint32_t address) {
  const auto [it, fresh] = kinds_.try_emplace(address);
  if (fresh) it->second = decode(address);
  return it->second;
}

void Profile::enter(uint32_t address) {
  if (paths_.empty()) paths_.push_back({.parent = 0, .entry = address, .instructions = 0});
  if (last_kind_ == Kind::Call && stack_.size() < kMaxDepth) {
    const uint32_t caller = stack_.empty() ? 0 : stack_.back().path;
    stack_.push_back({.call_site = last_address_,
                      .callee = address,
                      .return_to = last_address_ + last_size_,
                      .started = total_,
                      .path = path_into(caller, address)});
  } else if (last_kind_ == Kind::Return) {
    const auto into = std::find_if(stack_.rbegin(), stack_.rend(),
                                   [&](const Frame &f) { return f.return_to == address; });
    if (into != stack_.rend()) {
      const size_t keep = static_cast<size_t>(stack_.rend() - into) - 1;
      while (stack_.size() > keep) {
        close(stack_.back());
        stack_.pop_back();
      }
    }
  }
  last_kind_ = Kind::Other;
}

void Profile::count(Block &block, uint64_t ran) {
  if (ran == 0) return;
  const size_t n = block.insns.size();
  if (block.kinds.empty()) {
    block.kinds.reserve(n);
    for (const uint32_t address : block.insns) block.kinds.push_back(kind_at(address));
    block.branch_inside = std::any_of(block.kinds.begin(), block.kinds.end() - 1,
                                      [](Kind k) { return k != Kind::Other; });
    block.simple = !block.branch_inside;
  }
  auto size_of = [&](size_t i) {
    return (i + 1 < n ? block.insns[i + 1] : block.end) - block.insns[i];
  };
  if (block.branch_inside) {
    // Each call or return inside the block takes effect at the instruction after it.
    for (size_t i = 0; i < ran; ++i) {
      enter(block.insns[i]);
      ++paths_[stack_.empty() ? 0 : stack_.back().path].instructions;
      ++total_;
      last_kind_ = block.kinds[i];
      last_address_ = block.insns[i];
      last_size_ = size_of(i);
    }
  } else {
    enter(block.insns[0]);
    paths_[stack_.empty() ? 0 : stack_.back().path].instructions += ran;
    total_ += ran;
    last_kind_ = block.kinds[ran - 1];
    last_address_ = block.insns[ran - 1];
    last_size_ = size_of(ran - 1);
  }
  if (ran == n) {
    ++block.runs;
  } else {
    for (size_t i = 0; i < ran; ++i) ++partial_[block.insns[i]];
  }
}

void Profile::translated(uint32_t address, uint32_t size, std::span<const uint64_t> insns) {
  if (insns.empty()) return;
  Block *&latest = latest_[(uint64_t{address} << 32) | size];
  // The same code translated again (the emulator's buffer filled, or the
  // translation was dropped) keeps its block: one a block, not one a
  // translation.
  if (latest != nullptr &&
      std::equal(latest->insns.begin(), latest->insns.end(), insns.begin(), insns.end())) {
    return;
  }
  Block &block = blocks_.emplace_back();
  block.insns.reserve(insns.size());
  for (const uint64_t insn : insns) block.insns.push_back(static_cast<uint32_t>(insn));
  block.end = address + size;
  block.size = static_cast<uint32_t>(block.insns.size());
  latest = &block;
  if (!recent_.empty()) {
    Recent &r = recent_[recent_slot((uint64_t{address} << 32) | size)];
    if (r.key == ((uint64_t{address} << 32) | size)) r.block = &block;
  }
}

void Profile::settle_pending(uint64_t executed, std::optional<uint32_t> last) {
  if (pending_ == nullptr) return;
  Block &block = *std::exchange(pending_, nullptr);
  const uint64_t n = block.insns.size();
  uint64_t ran = executed > total_ ? std::min<uint64_t>(executed - total_, n) : 0;
  if (last) {
    const auto at = std::find(block.insns.begin(), block.insns.end(), *last);
    if (at != block.insns.end()) ran = static_cast<uint64_t>(at - block.insns.begin()) + 1;
  }
  count(block, ran);
}

void Profile::started(uint32_t address, uint32_t size, uint64_t executed) {
  Block *const ran = pending_;
  if (ran != nullptr && ran->simple && executed >= total_ + ran->size) {
    // The common case, a block that ran whole: what count() does, less what
    // does not apply.
    if (last_kind_ != Kind::Other) enter(ran->insns.front());
    ++ran->runs;
    paths_[stack_.empty() ? 0 : stack_.back().path].instructions += ran->size;
    total_ += ran->size;
    last_kind_ = ran->kinds.back();
    last_address_ = ran->insns.back();
    last_size_ = ran->end - ran->insns.back();
    pending_ = nullptr;
  } else {
    settle_pending(executed, std::nullopt);
  }
  if (recent_.empty()) recent_.resize(size_t{1} << kRecentBits);
  const uint64_t key = (uint64_t{address} << 32) | size;
  Recent &r = recent_[recent_slot(key)];
  if (r.key != key) {
    const auto it = latest_.find(key);
    if (it == latest_.end()) return;
    r = {.key = key, .block = it->second};
  }
  pending_ = r.block;
}

void Profile::settle(uint64_t executed, std::optional<uint32_t> last) {
  settle_pending(executed, last);
}

void Profile::finish() {
  pending_ = nullptr;
  while (!stack_.empty()) {
    close(stack_.back());
    stack_.pop_back();
  }
  last_kind_ = Kind::Other;
}

std::unordered_map<uint32_t, uint64_t> Profile::exclusive() const {
  std::unordered_map<uint32_t, uint64_t> counts = partial_;
  for (const Block &block : blocks_) {
    if (block.runs == 0) continue;
    for (const uint32_t address : block.insns) counts[address] += block.runs;
  }
  return counts;
}

}  // namespace vardek
