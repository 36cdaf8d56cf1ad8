// SPDX-License-Identifier: GPL-2.0-or-later
// Where things live in a Vardek process's address space.
#ifndef VARDEK_KERNEL_LAYOUT_H
#define VARDEK_KERNEL_LAYOUT_H

#include <array>
#include <cstdint>

namespace vardek {

inline constexpr uint32_t kPageSize = 0x1000;

// The guest may own memory only in [kUserLow, kUserHigh): the first page stays
// unmapped so that null pointers fault.
inline constexpr uint32_t kUserLow = 0x1000;
inline constexpr uint32_t kUserHigh = 0xc0000000;

// The user stack: 1 MiB, read-write, never executable, ending at kUserHigh.
inline constexpr uint32_t kStackSize = 1 << 20;
inline constexpr uint32_t kStackTop = kUserHigh;
// No segment or mapping may lie this close below the stack, so that a stack
// overflow faults instead of running into someone's data or a mapped file.
inline constexpr uint32_t kStackGuard = 64 * 1024;
inline constexpr uint32_t kStackGuardLow = kStackTop - kStackSize - kStackGuard;

// Kernel pages, above the user range: the descriptor table, the entry stub and
// the stack its `iret` pops exist only until the process runs at CPL 3. The
// call return stub exists only in processes the harness calls into.
inline constexpr uint32_t kGdtPage = 0xc0000000;
inline constexpr uint32_t kEntryStubPage = 0xc0001000;
inline constexpr uint32_t kEntryStackPage = 0xc0002000;
inline constexpr uint32_t kReturnStubPage = 0xc0003000;
// What the return stub holds: `int $0x30`, which ends a call when reached.
inline constexpr std::array<uint8_t, 2> kReturnStubCode = {0xcd, 0x30};

// Harness scratch memory, inside the user range, well away from the
// executable at 0x08048000 and from mmap users' usual addresses.
inline constexpr uint32_t kScratchBase = 0x70000000;
inline constexpr uint32_t kScratchLimit = 0x78000000;
inline constexpr uint32_t kGuardedBase = 0x78000000;
inline constexpr uint32_t kGuardedLimit = 0x80000000;

constexpr uint32_t page_floor(uint32_t a) { return a & ~(kPageSize - 1); }
constexpr uint64_t page_ceil(uint64_t a) { return (a + kPageSize - 1) & ~uint64_t{kPageSize - 1}; }

}  // namespace vardek

#endif
