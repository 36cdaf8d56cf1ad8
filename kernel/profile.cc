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

void Profile::step(uint32_t address, uint32_t size) {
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
  auto [it, fresh] = instructions_.try_emplace(address);
  if (fresh) it->second.kind = decode(address);
  ++it->second.count;
  ++paths_[stack_.empty() ? 0 : stack_.back().path].instructions;
  ++total_;
  last_kind_ = it->second.kind;
  last_address_ = address;
  last_size_ = size;
}

void Profile::finish() {
  while (!stack_.empty()) {
    close(stack_.back());
    stack_.pop_back();
  }
  last_kind_ = Kind::Other;
}

std::unordered_map<uint32_t, uint64_t> Profile::exclusive() const {
  std::unordered_map<uint32_t, uint64_t> counts;
  counts.reserve(instructions_.size());
  for (const auto &[address, insn] : instructions_) counts.emplace(address, insn.count);
  return counts;
}

}  // namespace vardek
