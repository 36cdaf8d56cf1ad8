// SPDX-License-Identifier: GPL-2.0-or-later
// Walking the guest's call stack from the kernel, with every word read
// through the checked accessor.
#include "kernel/call_stack.h"

#include <array>
#include <cstdio>

#include "dwarf/call_frames.h"

namespace vardek {

namespace {

std::string short_hex(uint32_t value) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "0x%x", value);
  return text.data();
}

}  // namespace

std::vector<uint32_t> guest_call_stack(const AddressSpace &memory, const Registers &regs,
                                       uint32_t eip, const std::string &program) {
  // Read when a stack is wanted, which is seldom: faults and ends cost this,
  // no process start does.
  const dwarf::CallFrames frames(program);
  const dwarf::FrameRegisters start{.eip = eip,
                                    .esp = regs.esp,
                                    .ebp = regs.ebp,
                                    .ebx = regs.ebx,
                                    .esi = regs.esi,
                                    .edi = regs.edi};
  return dwarf::unwind(
      frames.empty() ? nullptr : &frames, start,
      [&](uint32_t address) { return memory.read_word({address}); }, kMaxCallStackFrames);
}

std::string call_stack_text(uint32_t eip, const std::vector<uint32_t> &returns) {
  std::string text = "Call stack: =" + short_hex(eip);
  for (uint32_t r : returns) text += " " + short_hex(r);
  return text + ".";
}

}  // namespace vardek
