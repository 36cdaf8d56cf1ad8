// SPDX-License-Identifier: GPL-2.0-or-later
// The guest's call stack as the kernel sees it at a fault, at the end of a
// budget or at the deadline: the instruction it stopped at, then the return
// addresses, found by the program's call-frame information where it has it
// and by the frame-pointer chain elsewhere (dwarf/call_frames.h).
#ifndef VARDEK_KERNEL_CALL_STACK_H
#define VARDEK_KERNEL_CALL_STACK_H

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/memory.h"
#include "kernel/trap.h"

namespace vardek {

// Frames the kernel walks at most: a chain longer than this is cut, never
// followed round a loop.
inline constexpr size_t kMaxCallStackFrames = 64;

// The return addresses of the call stack of a process stopped at EIP with
// REGS, innermost first, every word read through the checked accessor (a
// corrupt stack ends the walk, never the host). PROGRAM is the host file the
// process runs, whose call-frame information (or its debug file's) is used;
// without any, the walk is the frame-pointer chain from EBP, stopping where
// the runtime's own backtrace stops.
std::vector<uint32_t> guest_call_stack(const AddressSpace &memory, const Registers &regs,
                                       uint32_t eip, const std::string &program);

// "Call stack: =0x8049e8e 0x80480ab 0x804b928." : the faulting instruction
// marked with '=' (looked up as it is, not less one like a return address),
// then RETURNS, in the %p form the runtime's reports use.
std::string call_stack_text(uint32_t eip, const std::vector<uint32_t> &returns);

}  // namespace vardek

#endif
