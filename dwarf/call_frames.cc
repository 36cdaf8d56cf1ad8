// SPDX-License-Identifier: GPL-2.0-or-later
// Unwinding with elfutils' call-frame tables: the rule for an address gives
// the canonical frame address (the caller's stack pointer) and where the
// return address and the callee-saved registers were saved; a small
// evaluator runs the DWARF expressions those rules are written in.
#include "dwarf/call_frames.h"

#include <dwarf.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "dwarf/program_file.h"

namespace vardek::dwarf {
namespace {

// DWARF's numbers of the i386 registers.
enum Register : unsigned { kEsp = 4, kEbp = 5, kEbx = 3, kEsi = 6, kEdi = 7, kEip = 8 };
constexpr unsigned kRegisterCount = 9;
// As in the runtime's backtrace: the lowest page is never mapped.
constexpr uint32_t kLowestFrame = 0x1000;
// Longest expression the evaluator runs, and the deepest stack it keeps.
constexpr size_t kMaxOperations = 64;
constexpr size_t kMaxDepth = 16;

std::optional<uint32_t> register_value(const FrameRegisters &regs, unsigned number) {
  switch (number) {
    case kEsp:
      return regs.esp;
    case kEbp:
      return regs.ebp;
    case kEbx:
      return regs.ebx;
    case kEsi:
      return regs.esi;
    case kEdi:
      return regs.edi;
    case kEip:
      return regs.eip;
    default:
      return std::nullopt;  // eax, ecx, edx: not kept across calls
  }
}

// What an expression yields: an address where the value is saved, or
// (ending in DW_OP_stack_value, or naming a register) the value itself.
struct Result {
  uint32_t word = 0;
  bool is_value = false;
};

std::optional<Result> evaluate(const Dwarf_Op *ops, size_t count, const FrameRegisters &regs,
                               std::optional<uint32_t> cfa, const ReadWord &read) {
  if (count > kMaxOperations) return std::nullopt;
  std::array<uint32_t, kMaxDepth> stack{};
  size_t depth = 0;
  auto push = [&](uint32_t value) {
    if (depth == stack.size()) return false;
    stack[depth++] = value;
    return true;
  };
  Result result;
  for (size_t i = 0; i < count; ++i) {
    const Dwarf_Op &op = ops[i];
    const auto number = static_cast<uint32_t>(op.number);
    bool ok = true;
    if (op.atom >= DW_OP_lit0 && op.atom <= DW_OP_lit31) {
      ok = push(op.atom - DW_OP_lit0);
    } else if (op.atom >= DW_OP_breg0 && op.atom <= DW_OP_breg31) {
      const std::optional<uint32_t> base = register_value(regs, op.atom - DW_OP_breg0);
      ok = base && push(*base + number);
    } else if (op.atom >= DW_OP_reg0 && op.atom <= DW_OP_reg31) {
      const std::optional<uint32_t> value = register_value(regs, op.atom - DW_OP_reg0);
      ok = value && push(*value);
      result.is_value = true;
    } else {
      switch (op.atom) {
        case DW_OP_call_frame_cfa:
          ok = cfa && push(*cfa);
          break;
        case DW_OP_bregx: {
          const std::optional<uint32_t> base =
              register_value(regs, static_cast<unsigned>(op.number));
          ok = base && push(*base + static_cast<uint32_t>(op.number2));
          break;
        }
        case DW_OP_regx: {
          const std::optional<uint32_t> value =
              register_value(regs, static_cast<unsigned>(op.number));
          ok = value && push(*value);
          result.is_value = true;
          break;
        }
        case DW_OP_const1u:
        case DW_OP_const1s:
        case DW_OP_const2u:
        case DW_OP_const2s:
        case DW_OP_const4u:
        case DW_OP_const4s:
        case DW_OP_constu:
        case DW_OP_consts:
          ok = push(number);
          break;
        case DW_OP_plus_uconst:
          ok = depth > 0;
          if (ok) stack[depth - 1] += number;
          break;
        case DW_OP_plus:
        case DW_OP_minus:
          ok = depth > 1;
          if (ok) {
            --depth;
            stack[depth - 1] = op.atom == DW_OP_plus ? stack[depth - 1] + stack[depth]
                                                     : stack[depth - 1] - stack[depth];
          }
          break;
        case DW_OP_deref: {
          const std::optional<uint32_t> word = depth > 0 ? read(stack[depth - 1]) : std::nullopt;
          ok = word.has_value();
          if (ok) stack[depth - 1] = *word;
          break;
        }
        case DW_OP_stack_value:
          result.is_value = true;
          break;
        default:
          ok = false;
      }
    }
    if (!ok) return std::nullopt;
  }
  if (depth == 0) return std::nullopt;
  result.word = stack[depth - 1];
  return result;
}

struct FrameCloser {
  void operator()(Dwarf_Frame *frame) const { std::free(frame); }
};
struct CfiCloser {
  void operator()(Dwarf_CFI *cfi) const { dwarf_cfi_end(cfi); }
};

}  // namespace

struct CallFrames::Impl {
  std::optional<ElfFile> program;
  DebugInfo debug;
  Dwarf_CFI *debug_frame = nullptr;                // owned by debug.dwarf
  std::unique_ptr<Dwarf_CFI, CfiCloser> eh_frame;  // over program

  ~Impl() { eh_frame.reset(); }  // before the program's ELF handle goes

  // The caller's value of register NUMBER by FRAME's rule.
  std::optional<uint32_t> restored(Dwarf_Frame *frame, unsigned number, const FrameRegisters &regs,
                                   uint32_t cfa, const ReadWord &read) const {
    std::array<Dwarf_Op, 3> memory{};
    Dwarf_Op *ops = nullptr;
    size_t count = 0;
    if (dwarf_frame_register(frame, static_cast<int>(number), memory.data(), &ops, &count) != 0)
      return std::nullopt;
    if (count == 0) {
      // Unchanged by this frame ("same value"); an undefined one is lost.
      if (ops == nullptr) return register_value(regs, number);
      return std::nullopt;
    }
    const std::optional<Result> result = evaluate(ops, count, regs, cfa, read);
    if (!result) return std::nullopt;
    return result->is_value ? std::optional(result->word) : read(result->word);
  }
};

CallFrames::CallFrames(const std::filesystem::path &program) : impl_(std::make_unique<Impl>()) {
  std::string why;
  impl_->program = open_elf(program, why);
  if (!impl_->program || !is_i386(impl_->program->elf.get())) {
    impl_->program.reset();
    return;
  }
  impl_->debug = find_debug_info(*impl_->program, program);
  if (impl_->debug.dwarf) impl_->debug_frame = dwarf_getcfi(impl_->debug.dwarf.get());
  impl_->eh_frame.reset(dwarf_getcfi_elf(impl_->program->elf.get()));
}

CallFrames::~CallFrames() = default;
CallFrames::CallFrames(CallFrames &&) noexcept = default;
CallFrames &CallFrames::operator=(CallFrames &&) noexcept = default;

bool CallFrames::empty() const { return impl_->debug_frame == nullptr && !impl_->eh_frame; }

std::optional<FrameRegisters> CallFrames::caller(const FrameRegisters &regs, uint32_t pc,
                                                 const ReadWord &read) const {
  Dwarf_Frame *raw = nullptr;
  for (Dwarf_CFI *cfi : {impl_->debug_frame, impl_->eh_frame.get()}) {
    if (cfi != nullptr && dwarf_cfi_addrframe(cfi, pc, &raw) == 0) break;
    raw = nullptr;
  }
  if (raw == nullptr) return std::nullopt;
  const std::unique_ptr<Dwarf_Frame, FrameCloser> frame(raw);
  Dwarf_Op *ops = nullptr;
  size_t count = 0;
  if (dwarf_frame_cfa(frame.get(), &ops, &count) != 0 || count == 0) return std::nullopt;
  const std::optional<Result> cfa = evaluate(ops, count, regs, std::nullopt, read);
  if (!cfa) return std::nullopt;
  const int return_column = dwarf_frame_info(frame.get(), nullptr, nullptr, nullptr);
  if (return_column < 0 || static_cast<unsigned>(return_column) >= kRegisterCount)
    return std::nullopt;
  const std::optional<uint32_t> eip =
      impl_->restored(frame.get(), static_cast<unsigned>(return_column), regs, cfa->word, read);
  if (!eip) return std::nullopt;
  FrameRegisters next = regs;
  next.eip = *eip;
  next.esp = cfa->word;  // the caller's stack pointer once the call has returned
  // A register the rule cannot give back keeps this frame's value: only the
  // return address and the frame address are needed to go on.
  next.ebp = impl_->restored(frame.get(), kEbp, regs, cfa->word, read).value_or(regs.ebp);
  next.ebx = impl_->restored(frame.get(), kEbx, regs, cfa->word, read).value_or(regs.ebx);
  next.esi = impl_->restored(frame.get(), kEsi, regs, cfa->word, read).value_or(regs.esi);
  next.edi = impl_->restored(frame.get(), kEdi, regs, cfa->word, read).value_or(regs.edi);
  return next;
}

std::vector<uint32_t> unwind(const CallFrames *frames, FrameRegisters regs, const ReadWord &read,
                             size_t max) {
  std::vector<uint32_t> returns;
  for (bool innermost = true; returns.size() < max; innermost = false) {
    // Above the innermost frame EIP is a return address: the call before it
    // is what the frame is in.
    const uint32_t pc = innermost ? regs.eip : regs.eip - 1;
    std::optional<FrameRegisters> next;
    if (frames != nullptr) next = frames->caller(regs, pc, read);
    if (next) {
      if (next->eip == 0 || next->esp <= regs.esp) break;
      returns.push_back(next->eip);
      regs = *next;
      continue;
    }
    // The frame-pointer chain: the saved link at EBP, the return address above it.
    if (regs.ebp < kLowestFrame) break;
    const std::optional<uint32_t> link = read(regs.ebp);
    const std::optional<uint32_t> ret = read(regs.ebp + 4);
    if (!link || !ret || *link == 0) break;
    returns.push_back(*ret);
    if (*link <= regs.ebp) break;
    regs.eip = *ret;
    regs.esp = regs.ebp + 8;
    regs.ebp = *link;
  }
  return returns;
}

}  // namespace vardek::dwarf
