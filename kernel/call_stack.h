// SPDX-License-Identifier: GPL-2.0-or-later
// The guest's call stack as the kernel sees it at a fault: the faulting
// instruction, then the return addresses of the frame-pointer chain.
#ifndef VARDEK_KERNEL_CALL_STACK_H
#define VARDEK_KERNEL_CALL_STACK_H

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/memory.h"

namespace vardek {

// Frames the kernel walks at most: a chain longer than this is cut, never
// followed round a loop.
inline constexpr size_t kMaxCallStackFrames = 64;

// The return addresses of the frame chain starting at EBP, innermost first.
// The walk stops where the runtime's own backtrace stops (a frame pointer in
// the lowest page or a frame whose saved link is null), at a link that does
// not go up the stack, at a word the guest could not read, and after
// kMaxCallStackFrames.
std::vector<uint32_t> walk_frames(const AddressSpace &memory, uint32_t ebp);

// "Call stack: =0x8049e8e 0x80480ab 0x804b928." : the faulting instruction
// marked with '=' (looked up as it is, not less one like a return address),
// then RETURNS, in the %p form the runtime's reports use.
std::string call_stack_text(uint32_t eip, const std::vector<uint32_t> &returns);

}  // namespace vardek

#endif
