// SPDX-License-Identifier: GPL-2.0-or-later
// What the kernel reports of a guest at a trap: its registers, the trap as it
// was taken, and the registers a caller may set for a call into the guest.
#ifndef VARDEK_KERNEL_TRAP_H
#define VARDEK_KERNEL_TRAP_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace vardek {

// General registers and flags of the guest, as seen at a trap or set for a call.
struct Registers {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  uint32_t esi = 0, edi = 0, ebp = 0, esp = 0;
  uint32_t eip = 0, eflags = 0;
};

// One `int 0x30` trap as the kernel saw it.
struct TrapRecord {
  uint32_t number = 0;             // the word at ESP
  std::array<uint32_t, 3> args{};  // the three words above it (whatever the arity)
  uint32_t esp = 0;
  Registers regs;                 // at the trap, before the answer
  std::optional<int32_t> answer;  // EAX written back; empty for exit/halt
  int32_t pid = 1;                // the process that trapped
};

// An answer to give a trap instead of running its service; std::nullopt lets
// the real service run.
using TrapScript = std::function<std::optional<int32_t>(const TrapRecord &)>;

// Extra registers for a call into the guest; unset ones get 0.
struct CallRegisters {
  std::optional<uint32_t> ebp, ebx, esi, edi;
};

}  // namespace vardek

#endif
