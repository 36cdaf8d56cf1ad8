// SPDX-License-Identifier: GPL-2.0-or-later
// A program's call stack from its call-frame information (.debug_frame, in
// its debug file or in itself, and .eh_frame), read with elfutils, and from
// the frame-pointer chain where that information has no rule for the code.
#ifndef VARDEK_DWARF_CALL_FRAMES_H
#define VARDEK_DWARF_CALL_FRAMES_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vardek::dwarf {

// The registers an unwinding step reads and restores.
struct FrameRegisters {
  uint32_t eip = 0, esp = 0, ebp = 0, ebx = 0, esi = 0, edi = 0;
};

// A guest word, or nullopt where the guest could not read it.
using ReadWord = std::function<std::optional<uint32_t>(uint32_t address)>;

class CallFrames {
 public:
  // Reads PROGRAM's call-frame information. A program that has none, or
  // cannot be read, has no rules (empty()): every step then follows the
  // frame pointer.
  explicit CallFrames(const std::filesystem::path &program);
  ~CallFrames();
  CallFrames(CallFrames &&) noexcept;
  CallFrames &operator=(CallFrames &&) noexcept;

  bool empty() const;

  // The caller's registers by the rule for PC (the frame's EIP when it is
  // the innermost frame, its return address less one above it); nullopt
  // where no rule covers PC or the rule cannot be evaluated.
  std::optional<FrameRegisters> caller(const FrameRegisters &regs, uint32_t pc,
                                       const ReadWord &read) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The return addresses of the call stack whose innermost frame REGS
// describes, innermost first: each step by FRAMES' rules where they cover
// the code (FRAMES may be null), by the frame-pointer chain elsewhere. The
// walk stops at a null return address or frame link, a frame pointer in the
// lowest page, a frame that does not go up the stack, a word that cannot be
// read, and after MAX frames.
std::vector<uint32_t> unwind(const CallFrames *frames, FrameRegisters regs, const ReadWord &read,
                             size_t max);

}  // namespace vardek::dwarf

#endif
