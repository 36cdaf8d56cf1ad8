// SPDX-License-Identifier: GPL-2.0-or-later
// Guest code as the processor runs it: the probe's bytes, with the code under
// test written over `spin`, run by the kernel and natively (this host runs
// i386 code itself, under ptrace), to the same stops, flags and stores.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "native_process.h"

namespace vardek::testing {
namespace {

using harness::End;
using harness::Guest;
using harness::Options;

Guest probe(Options options = {}) { return Guest(program("kernel_probe"), std::move(options)); }

// `mov 4(%esp),%edi` then BODY: the code under test finds its buffer in EDI.
std::vector<uint8_t> with_buffer(const std::vector<uint8_t> &body) {
  std::vector<uint8_t> code = {0x8b, 0x7c, 0x24, 0x04};
  code.insert(code.end(), body.begin(), body.end());
  return code;
}

// `mov $ecx,%ecx` then REST.
std::vector<uint8_t> with_ecx(uint32_t ecx, const std::vector<uint8_t> &rest) {
  std::vector<uint8_t> code;
  put_imm32(code, 0xb9, ecx);
  code.insert(code.end(), rest.begin(), rest.end());
  return code;
}

// Every budget of a loop stops where the processor, stepped one instruction
// at a time through the same bytes, is after that many instructions, with
// only those instructions' stores in the file mapped under the loop: loops
// left by a forward branch from their top or from inside (side exits),
// whose pass is entered from outside the loop's block first, a loop that
// stores every pass, and a repeated string move, whose elements the
// processor steps one by one.
TEST(KernelNative, EveryBudgetOfALoopStopsWhereTheProcessorDoes) {
  constexpr uint32_t kMapped = 0x50000000;  // the file's mapping; the buffer natively
  constexpr uint32_t kBytes = 160;          // of the buffer compared
  constexpr uint64_t kSetUp = 8;            // budgets the open and mmap calls fit
  struct Loop {
    const char *what;
    std::vector<uint8_t> body;  // with the buffer in EDI; ends in ret
  };
  const std::vector<Loop> loops = {
      {"the exit at the top", with_ecx(37, {0x49,              // 1: dec %ecx
                                            0x78, 0x04,        // js 2f
                                            0x85, 0xc9,        // test %ecx,%ecx
                                            0x79, 0xf9,        // jns 1b
                                            0xc3})},           // 2: ret
      {"a search left by je", with_ecx(20, {0xba, 7, 0, 0, 0,  // mov $7, %edx
                                            0x31, 0xc0,        // xor %eax,%eax
                                            0x01, 0xc8,        // 1: add %ecx,%eax
                                            0x39, 0xd1,        // cmp %edx,%ecx
                                            0x74, 0x04,        // je 2f
                                            0x49,              // dec %ecx
                                            0x75, 0xf7,        // jnz 1b
                                            0x40,              // inc %eax
                                            0xc3})},           // 2: ret
      {"a store each pass, the exit at the top",
       with_ecx(24, {0x49,              // 1: dec %ecx
                     0x78, 0x07,        // js 2f
                     0x89, 0x0c, 0x8f,  // mov %ecx,(%edi,%ecx,4)
                     0x85, 0xc9,        // test %ecx,%ecx
                     0x79, 0xf6,        // jns 1b
                     0xc3})},           // 2: ret
      // Each element a step of its own, as the processor steps them.
      {"rep stosb, rep movsb, and rep movsb of none",
       with_ecx(24, {0xb0, 0x5a,                 // mov $0x5a,%al
                     0xf3, 0xaa,                 // rep stosb
                     0xb9, 24,   0,    0,    0,  // mov $24,%ecx
                     0x8b, 0x74, 0x24, 0x04,     // mov 4(%esp),%esi
                     0xf3, 0xa4,                 // rep movsb
                     0x31, 0xc9,                 // xor %ecx,%ecx
                     0xf3, 0xa4,                 // rep movsb
                     0xc3})},                    // ret
      {"a store each pass, dec and jnz",
       with_ecx(24, {0x89, 0x4c, 0x8f, 0xfc,  // 1: mov %ecx,-4(%edi,%ecx,4)
                     0x49,                    // dec %ecx
                     0x75, 0xf9,              // jnz 1b
                     0xc3})},                 // ret
  };
  for (const Loop &loop : loops) {
    SCOPED_TRACE(loop.what);
    Guest probe_only = probe();
    const uint32_t spin = probe_only.symbol("spin");
    const uint32_t native_buffer = probe_only.symbol("zeros");
    const std::vector<uint8_t> code = with_buffer(loop.body);

    // The processor: the EIP before each instruction and the buffer after it.
    NativeProcess native(program("kernel_probe"));
    native.write(spin, code);
    const std::vector<uint32_t> args = {native_buffer};
    native.call(spin, args);
    std::vector<uint32_t> eips;
    std::vector<std::vector<uint8_t>> stored = {native.read(native_buffer, kBytes)};
    while (!native.returned()) {
      eips.push_back(native.eip());
      ASSERT_EQ(native.step(), SIGTRAP);
      stored.push_back(native.read(native_buffer, kBytes));
    }

    for (uint64_t budget = 1; budget < eips.size(); ++budget) {
      SCOPED_TRACE("budget " + std::to_string(budget));
      ScratchDir dir;
      write_file(dir.path() / "m", std::string(4096, '\0'));
      Guest g(program("kernel_probe"), Options{.root = dir.path(), .instruction_budget = budget});
      // The smallest budgets end before the mapping's calls would: those
      // store into scratch memory instead.
      const bool mapped = budget >= kSetUp;
      const uint32_t buffer = mapped ? kMapped : g.alloc(kBytes);
      if (mapped) {
        const uint32_t fd = g.call("trap1", {SYS_OPEN, g.put_string("m")}).eax;
        ASSERT_EQ(g.call("trap2", {SYS_MMAP, fd, kMapped}).eax, 1u);
      }
      g.write(spin, code);
      const harness::Outcome o = g.call("spin", {buffer});
      EXPECT_EQ(o.end, End::Budget) << o.kernel_message;
      EXPECT_EQ(o.instructions, budget);
      char expected[32];
      std::snprintf(expected, sizeof expected, "at eip 0x%08x", eips[budget]);
      EXPECT_NE(o.kernel_message.find(expected), std::string::npos) << o.kernel_message;
      const std::string file = read_file(dir.path() / "m");
      EXPECT_EQ(mapped ? std::vector<uint8_t>(file.begin(), file.begin() + kBytes)
                       : g.read(buffer, kBytes),
                stored[budget]);
    }
  }
}

// The flags after instructions whose flags the translator got wrong: each
// case ends in `pushf; pop %eax; ret`, and EAX must be the processor's.
TEST(KernelNative, FlagsAfterEachInstructionAreTheProcessors) {
  const std::vector<uint8_t> flags_out = {0x9c, 0x58, 0xc3};  // pushf; pop %eax; ret
  struct Case {
    const char *what;
    std::vector<uint8_t> body;  // before flags_out, with the buffer (8 zero bytes) in EDI
  };
  // `1: inc %ebx; sahf; cmp $-1,%ebp; LOOP 1b` with ECX = 3 and every status
  // flag in AH: the loop ends when ECX reaches 0, its flags the compare's.
  auto loop_to_zero = [](uint8_t loop, uint8_t ebp) {
    return with_ecx(3, {0x55,                        // push %ebp
                        0x53,                        // push %ebx
                        0xbd, ebp,  ebp,  ebp, ebp,  // mov $ebp, %ebp
                        0x31, 0xdb,                  // xor %ebx,%ebx
                        0xb8, 0x00, 0xd7, 0,   0,    // mov $0xd700, %eax
                        0x43,                        // 1: inc %ebx
                        0x9e,                        // sahf
                        0x83, 0xfd, 0xff,            // cmp $-1,%ebp
                        loop, 0xf9,                  // loopnz/loopz 1b
                        0x5b,                        // pop %ebx
                        0x5d});                      // pop %ebp
  };
  const std::vector<Case> cases = {
      // 0x203 natively (the compare of 0x0f0f0f0f with -1).
      {"loopnz to ECX 0", loop_to_zero(0xe0, 0x0f)},
      {"loopz to ECX 0", loop_to_zero(0xe1, 0xff)},
      // 0x293 natively: the flags of -5.
      {"lock neg on memory",
       {0xc7, 0x07, 5, 0, 0, 0,  // movl $5,(%edi)
        0xf0, 0xf7, 0x1f}},      // lock negl (%edi)
      {"neg on memory",
       {0xc7, 0x07, 5, 0, 0, 0,  // movl $5,(%edi)
        0xf7, 0x1f}},            // negl (%edi)
      // 0x257 natively: ZF from the equal compare, CF, PF and AF from the add.
      {"cmpxchg8b equal after add",
       {0x53,              // push %ebx
        0xb8, 1, 0, 0, 0,  // mov $1,%eax
        0x31, 0xd2,        // xor %edx,%edx
        0x83, 0xc0, 0xff,  // add $-1,%eax
        0x0f, 0xc7, 0x0f,  // cmpxchg8b (%edi)
        0x5b}},            // pop %ebx
      // 0x286 natively: SF and PF of the add from another block, ZF clear.
      {"cmpxchg8b unequal after a block's end",
       {0x53,              // push %ebx
        0x31, 0xc0,        // xor %eax,%eax
        0x31, 0xd2,        // xor %edx,%edx
        0xf9,              // stc
        0x72, 0x00,        // jc 1f
        0x83, 0xc0, 0xff,  // 1: add $-1,%eax
        0x0f, 0xc7, 0x0f,  // cmpxchg8b (%edi)
        0x5b}},            // pop %ebx
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> code = with_buffer(c.body);
    code.insert(code.end(), flags_out.begin(), flags_out.end());

    Guest g = probe();
    const uint32_t spin = g.symbol("spin");
    const uint32_t buffer = g.symbol("zeros");
    NativeProcess native(program("kernel_probe"));
    native.write(spin, code);
    native.call(spin, std::vector<uint32_t>{buffer});
    ASSERT_EQ(native.run(), SIGSEGV);
    ASSERT_TRUE(native.returned());

    g.write(spin, code);
    const harness::Outcome o = g.call("spin", {buffer});
    ASSERT_EQ(o.end, End::Returned) << o.kernel_message;
    EXPECT_EQ(o.eax, static_cast<uint32_t>(native.regs().rax)) << std::hex << o.eax;
    EXPECT_EQ(g.read(buffer, 8), native.read(buffer, 8));
  }
}

// An `iret` whose EFLAGS image has VM set, at CPL 3: the processor loads VM
// only at CPL 0, so the `iret` is an ordinary return through the frame's
// CS, which faults at the `iret` for a virtual-8086 segment (0x1000). For the
// program's own CS the processor returns, VM clear; here the descriptor
// table is out of the guest's reach, so loading a selector is refused (as a
// reload of DS is) with #GP at the `iret` too, and nothing runs in
// virtual-8086 mode.
TEST(KernelNative, AnIretWithVmSetNeverEntersVirtual8086Mode) {
  constexpr uint32_t kVmIopl3 = 0x00023ad7;  // VM, IOPL 3, IF and every status flag
  for (const bool own_code_segment : {false, true}) {
    SCOPED_TRACE(own_code_segment ? "the frame's CS the program's" : "the frame's CS 0x1000");
    Guest g = probe();
    const uint32_t spin = g.symbol("spin");
    std::vector<uint8_t> code = {0x8c, 0xc8,                             // mov %cs,%eax
                                 0x8c, 0xd2,                             // mov %ss,%edx
                                 0x6a, 0,    0x6a, 0, 0x6a, 0, 0x6a, 0,  // push $0 (GS, FS, DS, ES)
                                 0x52,                                   // push %edx (SS)
                                 0x54};                                  // push %esp (ESP)
    put_imm32(code, 0x68, kVmIopl3);                                     // push $kVmIopl3 (EFLAGS)
    if (own_code_segment) {
      code.push_back(0x50);  // push %eax (CS)
    } else {
      put_imm32(code, 0x68, 0x1000);  // push $0x1000 (CS)
    }
    const uint32_t iret = spin + static_cast<uint32_t>(code.size()) + 5;
    put_imm32(code, 0x68, iret + 1);                  // push $1f (EIP)
    code.insert(code.end(), {0xcf,                    // iret
                             0x8d, 0x64, 0x24, 0x18,  // 1: lea 24(%esp),%esp
                             0x9c, 0x58,              // pushf; pop %eax
                             0xc3});                  // ret

    NativeProcess native(program("kernel_probe"));
    native.write(spin, code);
    native.call(spin, {});
    ASSERT_EQ(native.run(), SIGSEGV);
    if (own_code_segment) {
      ASSERT_TRUE(native.returned());
      EXPECT_EQ(native.regs().rax & kVmIopl3, kVmIopl3 & 0xfff);  // VM and IOPL not loaded
    } else {
      EXPECT_EQ(native.eip(), iret);
    }

    g.write(spin, code);
    const harness::Outcome o = g.call("spin", {});
    EXPECT_EQ(o.end, End::Faulted);
    char expected[80];
    std::snprintf(expected, sizeof expected, "%s at eip 0x%08x", "general protection fault", iret);
    EXPECT_NE(o.kernel_message.find(expected), std::string::npos) << o.kernel_message;
  }
}

// Port I/O at IOPL 0, a selector of ring 0 and a task return raise #GP at
// their instruction, before anything of it and anything after it in its
// block: `ins` stores no element, `outs` reads no operand (ESI is on no
// page: still #GP), and the store after the instruction does not happen.
TEST(KernelNative, PortIoRingZeroSelectorsAndTaskReturnsRaiseGpAtTheInstruction) {
  struct Case {
    const char *what;
    std::vector<uint8_t> before;  // set-up, after the buffer's first word is set
    std::vector<uint8_t> faulting;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"out imm8", {}, {0xe6, 0x80}, "privileged instruction `out'"},
      {"in imm8", {}, {0xe4, 0x60}, "privileged instruction `in'"},
      {"in dx, 16-bit", {}, {0x66, 0xed}, "privileged instruction `in'"},
      {"insb into the buffer", {}, {0x6c}, "privileged instruction `in'"},
      {"rep insl into the buffer", {0xb9, 2, 0, 0, 0}, {0xf3, 0x6d}, "privileged instruction `in'"},
      {"rep outsl from no page",
       {0x31, 0xf6, 0xb9, 2, 0, 0, 0},  // xor %esi,%esi; mov $2,%ecx
       {0xf3, 0x6f},
       "privileged instruction `out'"},
      {"mov of a ring-0 data selector to DS",
       {0x66, 0xb8, 0x13, 0},  // mov $0x13,%ax
       {0x8e, 0xd8},
       "general protection fault"},
      {"mov of a ring-0 code selector to SS",
       {0x66, 0xb8, 0x08, 0},  // mov $0x8,%ax
       {0x8e, 0xd0},
       "general protection fault"},
      {"iret with NT set",
       {0x68, 0x02, 0x42, 0, 0, 0x9d},  // push $0x4202; popf
       {0xcf},
       "general protection fault"},
  };
  const std::vector<uint8_t> first_word = {0xc7, 0x07, 0xff, 0xff, 0xff, 0xff};  // movl $-1,(%edi)
  const std::vector<uint8_t> after = {0xc7, 0x47, 0x04, 0x11, 0x11, 0x11, 0x11,  // movl ..,4(%edi)
                                      0xc3};                                     // ret
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> body = first_word;
    body.insert(body.end(), c.before.begin(), c.before.end());
    const auto at = static_cast<uint32_t>(with_buffer(body).size());
    body.insert(body.end(), c.faulting.begin(), c.faulting.end());
    body.insert(body.end(), after.begin(), after.end());
    const std::vector<uint8_t> code = with_buffer(body);

    Guest g = probe();
    const uint32_t spin = g.symbol("spin");
    const uint32_t buffer = g.symbol("zeros");
    NativeProcess native(program("kernel_probe"));
    native.write(spin, code);
    native.call(spin, std::vector<uint32_t>{buffer});
    ASSERT_EQ(native.run(), SIGSEGV);
    ASSERT_EQ(native.eip(), spin + at);

    g.write(spin, code);
    const harness::Outcome o = g.call("spin", {buffer});
    EXPECT_EQ(o.end, End::Faulted);
    char expected[96];
    std::snprintf(expected, sizeof expected, "%s at eip 0x%08x", c.message, spin + at);
    EXPECT_NE(o.kernel_message.find(expected), std::string::npos) << o.kernel_message;
    EXPECT_EQ(g.read(buffer, 8), native.read(buffer, 8));
  }
}

}  // namespace
}  // namespace vardek::testing
