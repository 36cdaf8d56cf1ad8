// SPDX-License-Identifier: GPL-2.0-or-later
// Walking the guest's frame-pointer chain from the kernel, with every word
// read through the checked accessor: a corrupt chain ends the walk, never the
// host.
#include "kernel/call_stack.h"

#include <array>
#include <cstdio>

namespace vardek {

namespace {

// As in the runtime's backtrace: the lowest page is never mapped.
constexpr uint32_t kLowestFrame = 0x1000;

std::string short_hex(uint32_t value) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "0x%x", value);
  return text.data();
}

}  // namespace

std::vector<uint32_t> walk_frames(const AddressSpace &memory, uint32_t ebp) {
  std::vector<uint32_t> returns;
  uint32_t frame = ebp;
  while (frame >= kLowestFrame && returns.size() < kMaxCallStackFrames) {
    const std::optional<uint32_t> link = memory.read_word({frame});
    const std::optional<uint32_t> ret = memory.read_word(GuestAddress{frame} + 4);
    if (!link || !ret || *link == 0) break;
    returns.push_back(*ret);
    if (*link <= frame) break;
    frame = *link;
  }
  return returns;
}

std::string call_stack_text(uint32_t eip, const std::vector<uint32_t> &returns) {
  std::string text = "Call stack: =" + short_hex(eip);
  for (uint32_t r : returns) text += " " + short_hex(r);
  return text + ".";
}

}  // namespace vardek
