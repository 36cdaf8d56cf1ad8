// SPDX-License-Identifier: GPL-2.0-or-later
// The trap contract, faults, budgets and instruction counts, with the bare
// probe program called through the harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "kernel_test_support.h"

namespace vardek::testing {
namespace {

using harness::End;
using harness::Guest;
using harness::Options;

constexpr uint32_t kDirectionFlag = 0x400;
constexpr uint32_t kStatusFlags = 0x8d5;

Guest probe(Options options = {}) { return Guest(program("kernel_probe"), std::move(options)); }

// `after` as the probe's contract() stored it.
struct After {
  uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp, eflags;
};

After read_after(const Guest &g) {
  const uint32_t at = g.symbol("after");
  return {g.read_word(at),      g.read_word(at + 4),  g.read_word(at + 8),
          g.read_word(at + 12), g.read_word(at + 16), g.read_word(at + 20),
          g.read_word(at + 24), g.read_word(at + 28), g.read_word(at + 32)};
}

// What every trap keeps: the callee-saved registers the probe set, its stack
// pointer and the direction flag.
void expect_contract_kept(const Guest &g, const After &a) {
  EXPECT_EQ(a.ebx, 0x11111111u);
  EXPECT_EQ(a.esi, 0x22222222u);
  EXPECT_EQ(a.edi, 0x33333333u);
  EXPECT_EQ(a.ebp, 0x44444444u);
  EXPECT_EQ(a.esp, g.read_word(g.symbol("before_esp")));
  EXPECT_NE(a.eflags & kDirectionFlag, 0u);
}

TEST(KernelTrap, PreservesRegistersStackAndDirectionFlag) {
  Guest g = probe();
  // tell(0) answers -1 in EAX and changes nothing else the contract keeps.
  const harness::Outcome o = g.call("contract", {SYS_TELL, 0});
  ASSERT_EQ(o.end, End::Returned) << o.kernel_message;
  const After a = read_after(g);
  EXPECT_EQ(a.eax, 0xffffffffu);
  expect_contract_kept(g, a);
  // Outside strict mode the scratch registers come back too.
  EXPECT_EQ(a.ecx, 0x66666666u);
  EXPECT_EQ(a.edx, 0x55555555u);

  ASSERT_EQ(g.traps().size(), 1u);
  const harness::TrapRecord &t = g.traps()[0];
  EXPECT_EQ(t.number, uint32_t{SYS_TELL});
  EXPECT_EQ(t.args[0], 0u);
  EXPECT_EQ(t.esp, a.esp);
  EXPECT_EQ(t.regs.ebx, 0x11111111u);
  EXPECT_EQ(t.regs.ebp, 0x44444444u);
  EXPECT_EQ(t.answer, -1);
}

TEST(KernelTrap, StrictModeClobbersScratchRegistersAndStatusFlagsOnly) {
  Options options;
  options.strict = true;
  Guest g = probe(options);
  ASSERT_EQ(g.call("contract", {SYS_TELL, 0}).end, End::Returned);
  const After a = read_after(g);
  EXPECT_EQ(a.eax, 0xffffffffu);
  EXPECT_NE(a.ecx, 0x66666666u);
  EXPECT_NE(a.edx, 0x55555555u);
  EXPECT_EQ(a.eflags ^ g.traps()[0].regs.eflags, kStatusFlags);
  expect_contract_kept(g, a);

  g.set_strict(false);
  ASSERT_EQ(g.call("contract", {SYS_TELL, 0}).end, End::Returned);
  EXPECT_EQ(read_after(g).ecx, 0x66666666u);
}

TEST(KernelTrap, CallPassesWordsAndRegistersAndReturnsEaxEdx) {
  Guest g = probe();
  // peek reads the word the harness planted; a crafted EBP reaches the guest.
  const uint32_t at = g.alloc(8);
  g.write_word(at, 0xcafef00d);
  harness::Outcome o = g.call("peek", {at});
  ASSERT_EQ(o.end, End::Returned);
  EXPECT_EQ(o.eax, 0xcafef00du);

  harness::CallRegisters regs;
  regs.ebp = 0x12345678;
  regs.ebx = 0x9abcdef0;
  o = g.call("trap1", {SYS_TELL, 1}, regs);
  ASSERT_EQ(o.end, End::Returned);
  EXPECT_EQ(o.eax, 0xffffffffu);
  EXPECT_EQ(g.traps().back().regs.ebp, 0x12345678u);
  EXPECT_EQ(g.traps().back().regs.ebx, 0x9abcdef0u);
  // By default EBP is 0, so a frame walk started inside the call ends at once.
  g.call("trap1", {SYS_TELL, 1});
  EXPECT_EQ(g.traps().back().regs.ebp, 0u);
}

TEST(KernelTrap, InstructionCountsAreExactAndCoverOnlyTheCall) {
  Guest g = probe();
  for (uint32_t n : {1u, 10u, 1000u, 3'000'000u}) {
    SCOPED_TRACE(n);
    const harness::Outcome o = g.call("spin", {n});
    ASSERT_EQ(o.end, End::Returned);
    EXPECT_EQ(o.instructions, 2 * uint64_t{n} + 2);
  }
  // push, int $0x30, add, ret: the trap is one instruction, the return stub none.
  EXPECT_EQ(g.call("trap0", {SYS_TELL}).instructions, 4u);
  // The same run in a fresh process counts the same.
  EXPECT_EQ(probe().run().instructions, probe().run().instructions);
}

TEST(KernelTrap, ScriptedAnswersReplaceTheServiceAndCanMakeExitReturn) {
  Guest g = probe();
  g.script(SYS_CREATE, [](const harness::TrapRecord &) { return std::optional<int32_t>(-1); });
  g.script(SYS_EXIT, [](const harness::TrapRecord &) { return std::optional<int32_t>(0); });
  const uint32_t name = g.put_string("never-made");
  harness::Outcome o = g.call("trap2", {SYS_CREATE, name, 0});
  EXPECT_EQ(o.eax, 0xffffffffu);
  o = g.call("trap1", {SYS_EXIT, 5});
  EXPECT_EQ(o.end, End::Returned);
  EXPECT_FALSE(g.ended());
  // Removing the script lets the real exit run.
  g.script(SYS_EXIT, {});
  o = g.call("trap1", {SYS_EXIT, 5});
  EXPECT_EQ(o.end, End::Exited);
  EXPECT_EQ(o.exit_status, 5);
  EXPECT_TRUE(g.ended());
  EXPECT_THROW(g.call("spin", {1}), Error);
}

// Every way a guest can go wrong ends that process with -1 and one message.
TEST(KernelTrap, FaultsEndTheProcessWithAMessage) {
  struct Case {
    const char *function;
    std::vector<uint32_t> words;  // 0xc0de: replaced by the address of _start
    std::string message;          // after "vardek: process 1 (kernel_probe): "
  };
  const std::vector<Case> cases = {
      {"poke", {0, 1}, "page fault writing 0x00000000"},
      {"peek", {0xbfeffffe}, "page fault reading 0xbfeffffe"},
      {"peek", {0xc0000000}, "page fault reading 0xc0000000"},
      {"poke", {0xc0de, 1}, "protection fault writing "},
      {"jump", {0}, "page fault executing 0x00000000"},
      {"jump", {0xbffffff0}, "protection fault executing 0xbffffff0"},
      {"divide_by_zero", {}, "divide error at eip "},
      {"halt_cpu", {}, "general protection fault at eip "},
      {"int80",
       {},
       "unexpected interrupt 0x80 (a Linux program? Vardek's calls are int 0x30; a Vardek program "
       "is built with vardek-cc or vardek_program()) at eip "},
      {"breakpoint", {}, "breakpoint (int3) at eip "},
      {"undefined", {}, "invalid opcode at eip "},
      {"port_out", {}, "privileged instruction `out' at eip "},
      {"fast_syscall", {}, "privileged instruction `sysenter' at eip "},
      {"long_syscall", {}, "privileged instruction `syscall' at eip "},
      {"reload_ds", {}, "general protection fault at eip "},
      {"trap_without_stack", {}, "system call with a bad stack pointer 0xbffffffe at eip "},
      {"trap0", {20}, "unknown system call 20 at eip "},
      {"trap0", {0xffffffff}, "unknown system call -1 at eip "},
      {"trap1", {SYS_OPEN, 0}, "open: bad string pointer 0x00000000"},
      {"trap3",
       {SYS_WRITE, 1, 0xbffffffc, 8},
       "write: buffer 0xbffffffc of 8 bytes is not readable"},
      {"trap3", {SYS_READ, 0, 0xc0de, 4}, "read: buffer "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.function + (" " + c.message));
    Guest g = probe();
    std::vector<uint32_t> words = c.words;
    for (uint32_t &w : words) {
      if (w == 0xc0de) w = g.symbol("_start");
    }
    const harness::Outcome o = g.call(c.function, words);
    EXPECT_EQ(o.end, End::Faulted);
    EXPECT_EQ(o.exit_status, -1);
    EXPECT_TRUE(g.ended());
    const std::string prefix = "vardek: process 1 (kernel_probe): ";
    EXPECT_EQ(o.kernel_message.substr(0, prefix.size() + c.message.size()), prefix + c.message);
    EXPECT_NE(o.kernel_message.find(" at eip 0x"), std::string::npos);
    // The fault's line, then its call stack from the faulting instruction.
    EXPECT_EQ(g.kernel_messages().substr(0, o.kernel_message.size() + 1), o.kernel_message + "\n");
    EXPECT_TRUE(g.kernel_messages()
                    .substr(o.kernel_message.size() + 1)
                    .starts_with(prefix + "Call stack: =0x"))
        << g.kernel_messages();
  }
}

TEST(KernelTrap, FaultMessageNamesTheFaultingInstruction) {
  Guest g = probe();
  const uint32_t poke = g.symbol("poke");
  const harness::Outcome o = g.call("poke", {4, 0});
  char expected[64];
  std::snprintf(expected, sizeof expected, "page fault writing 0x00000004 at eip 0x%08x", poke + 8);
  EXPECT_EQ(o.kernel_message, std::string("vardek: process 1 (kernel_probe): ") + expected);
}

TEST(KernelTrap, PatchedCodeRunsAsPatched) {
  Guest g = probe();
  const uint32_t peek = g.symbol("peek");
  ASSERT_EQ(g.call("peek", {peek}).end, End::Returned);         // translated once
  const std::vector<uint8_t> code = {0xb8, 42, 0, 0, 0, 0xc3};  // mov $42, %eax; ret
  g.write(peek, code);
  EXPECT_EQ(g.read(peek, 6), code);
  EXPECT_EQ(g.call("peek", {0}).eax, 42u);
}

TEST(KernelTrap, AFarCallOrJumpThroughARegisterEndsOnlyThatProcess) {
  // lcall/ljmp through a register: invalid opcodes (and once an abort of the
  // emulator translating them).
  for (uint8_t modrm : {0xd8, 0xe8}) {
    SCOPED_TRACE(int{modrm});
    Guest g = probe();
    const uint32_t spin = g.symbol("spin");
    g.write(spin, std::vector<uint8_t>{0xff, modrm});
    const harness::Outcome o = g.call("spin", {});
    EXPECT_EQ(o.end, End::Faulted);
    char expected[96];
    std::snprintf(expected, sizeof expected,
                  "vardek: process 1 (kernel_probe): invalid opcode at eip 0x%08x", spin);
    EXPECT_EQ(o.kernel_message, expected);
    // The host and other guests carry on.
    EXPECT_EQ(probe().call("spin", {3}).instructions, 8u);
  }
}

TEST(KernelTrap, ARunawayLoopIsStoppedByTheBudget) {
  Options options;
  options.instruction_budget = 100'000;
  Guest g = probe(options);
  const harness::Outcome o = g.call("forever", {});
  EXPECT_EQ(o.end, End::Budget);
  EXPECT_EQ(o.exit_status, -1);
  EXPECT_EQ(o.instructions, 100'000u);
  EXPECT_NE(o.kernel_message.find("instruction budget exhausted at eip"), std::string::npos);
}

// A budget ends to the instruction, also inside a block: one translated
// block of 31 one-byte nops and a jump back, in which the instruction that
// does not run sits at the byte of its index.
TEST(KernelTrap, TheBudgetEndsInsideABlockAtItsInstruction) {
  for (const uint64_t budget : {1'000u, 1'001u, 1'013u, 1'022u, 1'023u, 1'024u}) {
    SCOPED_TRACE(budget);
    Options options;
    options.instruction_budget = budget;
    Guest g = probe(options);
    const uint32_t spin = g.symbol("spin");
    std::vector<uint8_t> code(31, 0x90);
    code.push_back(0xeb);  // jmp spin
    code.push_back(static_cast<uint8_t>(-33));
    g.write(spin, code);
    const harness::Outcome o = g.call("spin", {});
    EXPECT_EQ(o.end, End::Budget);
    EXPECT_EQ(o.instructions, budget);
    char expected[32];
    std::snprintf(expected, sizeof expected, "at eip 0x%08x",
                  static_cast<unsigned>(spin + budget % 32));
    EXPECT_NE(o.kernel_message.find(expected), std::string::npos) << o.kernel_message;
  }
}

// A fault in the middle of a block counts the instructions before it, not
// the faulting one nor those after it, whatever kind of fault it is.
TEST(KernelTrap, AFaultInsideABlockCountsOnlyWhatRan) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    uint64_t before;       // instructions of BYTES before the faulting one
    bool at_code = false;  // BYTES end in an address, which is to be the code's own
  };
  const std::vector<Case> cases = {
      {"load from page 0", {0xa1, 0, 0, 0, 0}, 0},
      {"division by zero", {0x31, 0xc9, 0xf7, 0xf1}, 1},
      {"undefined opcode", {0x0f, 0x0b}, 0},
      {"store into code", {0xa3, 0, 0, 0, 0}, 0, true},
  };
  for (const Case &c : cases) {
    for (const auto &[nops_before, nops_after] : {std::pair{0, 0}, {5, 0}, {5, 9}, {17, 3}}) {
      SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(nops_before) + " nops");
      Guest g = probe();
      const uint32_t spin = g.symbol("spin");
      std::vector<uint8_t> code(nops_before, 0x90);
      code.insert(code.end(), c.bytes.begin(), c.bytes.end());
      for (int i = 0; c.at_code && i < 4; ++i) {
        code[code.size() - 4 + i] = static_cast<uint8_t>(spin >> (8 * i));
      }
      code.insert(code.end(), nops_after, 0x90);
      code.push_back(0xc3);  // ret
      g.write(spin, code);
      const harness::Outcome o = g.call("spin", {});
      EXPECT_EQ(o.end, End::Faulted) << o.kernel_message;
      EXPECT_EQ(o.instructions, nops_before + c.before);
    }
  }
}

// A loop that branches back to the start of its block is translated as
// several passes in one block, each counted as it starts. A fault in any
// pass, at a pass's first instruction or inside it, stops at its own
// instruction with every instruction before it counted, and a budget ends
// at its instruction in any pass.
TEST(KernelTrap, AFaultOrBudgetInAnyPassOfALoopEndsAtItsInstruction) {
  struct Loop {
    const char *what;
    std::vector<uint8_t> pass;  // ECX counts the passes down; the one with ECX 0 faults
    uint64_t instructions;      // in a pass
    uint32_t fault_offset;      // of the faulting instruction in the pass
    uint64_t before;            // instructions of the pass before it
    const char *message;        // the fault's, before " at eip"
  };
  // Before the loop: EAX = EBX = 100, EDX = 0, ESI = readable data, EDI = 0x10.
  const std::vector<Loop> loops = {
      {"division by zero first",
       {0xf7, 0xf1, 0x89, 0xd8, 0x31, 0xd2, 0x49, 0x7d, 0xf7},  // div %ecx; mov %ebx,%eax;
       5,                                                       // xor %edx,%edx; dec %ecx; jge
       0,
       0,
       "divide error"},
      {"division by zero inside",
       {0x89, 0xd8, 0x31, 0xd2, 0xf7, 0xf1, 0x49, 0x7d, 0xf7},
       5,
       4,
       2,
       "divide error"},
      // mov (%esi),%eax; dec %ecx; cmovz %edi,%esi; jge: the pass that takes
      // ECX to 0 points ESI at page 0 for the next.
      {"load from page 0 first",
       {0x8b, 0x06, 0x49, 0x0f, 0x44, 0xf7, 0x7d, 0xf8},
       4,
       0,
       0,
       "page fault reading 0x00000010"},
      // The same with the loop's exit at its top (js out; jns back): the
      // block goes on past the exit, which leaves it from inside a pass.
      {"load from page 0 first, the exit at the top",
       {0x8b, 0x06, 0x49, 0x0f, 0x44, 0xf7, 0x78, 0x02, 0x79, 0xf6},
       5,
       0,
       0,
       "page fault reading 0x00000010"},
  };
  constexpr uint64_t kBefore = 6;  // the instructions before the loop
  for (const Loop &loop : loops) {
    // From one pass to well past the passes a block holds, so that the
    // fault lands in each of them.
    for (uint32_t passes = 1; passes <= 20; ++passes) {
      SCOPED_TRACE(std::string(loop.what) + " after " + std::to_string(passes) + " passes");
      Guest g = probe();
      const uint32_t spin = g.symbol("spin");
      std::vector<uint8_t> code;
      auto mov = [&](uint8_t opcode, uint32_t imm) { put_imm32(code, opcode, imm); };
      mov(0xb9, passes);                 // mov $passes, %ecx
      mov(0xb8, 100);                    // mov $100, %eax
      mov(0xbb, 100);                    // mov $100, %ebx
      mov(0xba, 0);                      // mov $0, %edx
      mov(0xbe, g.symbol("after") + 4);  // mov $data, %esi
      mov(0xbf, 0x10);                   // mov $0x10, %edi
      const uint32_t top = spin + static_cast<uint32_t>(code.size());
      code.insert(code.end(), loop.pass.begin(), loop.pass.end());
      code.push_back(0xc3);  // ret
      g.write(spin, code);
      const harness::Outcome o = g.call("spin", {});
      EXPECT_EQ(o.end, End::Faulted) << o.kernel_message;
      char expected[96];
      std::snprintf(expected, sizeof expected, "%s at eip 0x%08x", loop.message,
                    top + loop.fault_offset);
      EXPECT_NE(o.kernel_message.find(expected), std::string::npos) << o.kernel_message;
      EXPECT_EQ(o.instructions, kBefore + passes * loop.instructions + loop.before);
    }
  }
  // The first loop with no end in reach: every budget up to a few blocks'
  // worth stops at the instruction it names.
  const std::vector<uint32_t> offsets = {0, 2, 4, 6, 7};  // of the pass's instructions
  constexpr uint64_t kBudgets = 100;                      // twenty passes' worth
  for (uint64_t budget = kBefore; budget < kBefore + kBudgets; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    Options options;
    options.instruction_budget = budget;
    Guest g = probe(options);
    const uint32_t spin = g.symbol("spin");
    std::vector<uint8_t> code = {0xb9, 0,    0,    1,   0,  // mov $0x10000, %ecx
                                 0xb8, 100,  0,    0,   0,  // mov $100, %eax
                                 0xbb, 100,  0,    0,   0,  // mov $100, %ebx
                                 0xba, 0,    0,    0,   0,  // mov $0, %edx
                                 0x31, 0xf6, 0x31, 0xff};   // xor %esi,%esi; xor %edi,%edi
    const uint32_t top = spin + static_cast<uint32_t>(code.size());
    code.insert(code.end(), loops[0].pass.begin(), loops[0].pass.end());
    g.write(spin, code);
    const harness::Outcome o = g.call("spin", {});
    EXPECT_EQ(o.end, End::Budget) << o.kernel_message;
    EXPECT_EQ(o.instructions, budget);
    char expected[32];
    std::snprintf(expected, sizeof expected, "at eip 0x%08x",
                  static_cast<unsigned>(top + offsets[(budget - kBefore) % 5]));
    EXPECT_NE(o.kernel_message.find(expected), std::string::npos) << o.kernel_message;
  }
}

// A loop whose block goes on past a forward branch (here the search's
// `je`), which leaves it from inside a pass, to a place of its own or to
// where the loop ends: whichever pass it leaves from, and by the loop's own
// end, every instruction that ran is counted and no other.
TEST(KernelTrap, ALoopLeftFromInsideAnyPassCountsWhatRan) {
  constexpr uint32_t kFrom = 20;
  for (const bool to_the_end : {false, true}) {
    for (uint32_t found = 0; found <= kFrom; ++found) {  // 0: not found
      SCOPED_TRACE(std::string(to_the_end ? "je to the loop's end" : "je to a ret of its own") +
                   ", found at " + std::to_string(found));
      Guest g = probe();
      const uint32_t spin = g.symbol("spin");
      std::vector<uint8_t> code;
      auto mov = [&](uint8_t opcode, uint32_t imm) { put_imm32(code, opcode, imm); };
      mov(0xb9, kFrom);  // mov $kFrom, %ecx
      mov(0xba, found);  // mov $found, %edx
      code.insert(code.end(), {
                                  0x31, 0xc0,  // xor %eax,%eax
                                  0x01, 0xc8,  // 1: add %ecx,%eax
                                  0x39, 0xd1,  // cmp %edx,%ecx
                                  0x74, 0x00,  // je 2f (or 3f)
                                  0x49,        // dec %ecx
                                  0x75, 0xf7,  // jnz 1b
                              });
      code[code.size() - 4] = to_the_end ? 0x03 : 0x09;
      mov(0xb8, 0xffff);     // 3: mov $0xffff, %eax
      code.push_back(0xc3);  // ret
      code.push_back(0xc3);  // 2: ret
      g.write(spin, code);
      const harness::Outcome o = g.call("spin", {});
      ASSERT_EQ(o.end, End::Returned) << o.kernel_message;
      uint32_t sum = 0;
      for (uint32_t ecx = kFrom; ecx >= std::max(found, 1u); --ecx) sum += ecx;
      const uint64_t passes = kFrom - std::max(found, 1u) + 1;
      const bool at_the_end = found == 0 || to_the_end;
      EXPECT_EQ(o.eax, at_the_end ? 0xffffu : sum);
      // Three before the loop; five in each pass but the last, and in the
      // last five (not found) or three up to the `je`; the `mov` at the
      // loop's end if it gets there; the `ret`.
      EXPECT_EQ(o.instructions,
                3 + 5 * (passes - 1) + (found == 0 ? 5 : 3) + (at_the_end ? 1 : 0) + 1);
    }
  }
}

// A profile counts each instruction as often as it ran, in loops of every
// shape, across calls and traps, and up to wherever the run ended. It agrees
// with the instruction count but where a run stops inside a block: an
// instruction that raises a fault as it runs (not a fetch from nowhere, and
// `in`, refused before anything after it runs) was seen starting and is
// counted.
TEST(KernelTrap, AProfileCountsEachInstructionAsOftenAsItRan) {
  struct Case {
    const char *what;
    std::vector<uint8_t> code;                          // written at `spin`
    std::vector<std::pair<uint32_t, uint64_t>> counts;  // (offset, count), all others 0
    End end = End::Returned;
    int64_t more = 0;  // the profile's total less the instruction count
    uint64_t budget = 50'000'000;
    bool rep = false;  // `rep movsb` at offset 15 moves 48 bytes from the scratch
    // ((call's offset, callee's offset), (calls, instructions until they returned))
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::pair<uint64_t, uint64_t>>> calls = {};
  };
  const std::vector<Case> cases = {
      {"dec/jnz loop",
       {0xb9, 10, 0, 0, 0,  // mov $10, %ecx
        0x01, 0xc8,         // 1: add %ecx, %eax
        0x49,               // dec %ecx
        0x75, 0xfb,         // jnz 1b
        0xc3},
       {{0, 1}, {5, 10}, {7, 10}, {8, 10}, {10, 1}}},
      {"a loop left by a forward branch",
       {0xb9, 20, 0, 0, 0,  // mov $20, %ecx
        0x49,               // 1: dec %ecx
        0x83, 0xf9, 3,      // cmp $3, %ecx
        0x74, 0x02,         // je 2f
        0xeb, 0xf8,         // jmp 1b
        0xc3},              // 2: ret
       {{0, 1}, {5, 17}, {6, 17}, {9, 17}, {11, 16}, {13, 1}}},
      {"a division inside a loop",
       {0xb9, 8, 0, 0, 0,    // mov $8, %ecx
        0xb8, 100, 0, 0, 0,  // 1: mov $100, %eax
        0x31, 0xd2,          // xor %edx, %edx
        0xf7, 0xf1,          // div %ecx
        0x49,                // dec %ecx
        0x75, 0xf4,          // jnz 1b
        0xc3},
       {{0, 1}, {5, 8}, {10, 8}, {12, 8}, {14, 8}, {15, 8}, {17, 1}}},
      {"rep movsb",
       {0xbe, 0, 0, 0, 0,   // mov $from, %esi
        0xbf, 0, 0, 0, 0,   // mov $to, %edi
        0xb9, 48, 0, 0, 0,  // mov $48, %ecx
        0xf3, 0xa4,         // rep movsb
        0xc3},
       // Each byte is a pass of the instruction, as the processor steps it.
       {{0, 1}, {5, 1}, {10, 1}, {15, 48}, {17, 1}},
       End::Returned,
       0,
       50'000'000,
       true},
      {"recursion",
       {0xb9, 5,    0,    0,    0,     // mov $5, %ecx
        0xe8, 1,    0,    0,    0,     // call f
        0xc3,                          //
        0x49,                          // f: dec %ecx
        0x74, 0x05,                    // jz 1f
        0xe8, 0xf8, 0xff, 0xff, 0xff,  // call f
        0xc3},                         // 1: ret
       {{0, 1}, {5, 1}, {10, 1}, {11, 5}, {12, 5}, {14, 4}, {19, 5}},
       End::Returned,
       0,
       50'000'000,
       false,
       // Four levels of four instructions and the last of three; the
       // inner calls cover 3, 2, 1 and 0 levels of four, and a last each.
       {{{5, 11}, {1, 19}}, {{14, 11}, {4, 36}}}},
      {"traps in a loop",
       {0xbb, 3, 0, 0, 0,                      // mov $3, %ebx
        0x6a, 0,                               // 1: push $0
        0x6a, static_cast<uint8_t>(SYS_TELL),  // push $SYS_TELL
        0xcd, 0x30,                            // int $0x30
        0x83, 0xc4, 0x08,                      // add $8, %esp
        0x4b,                                  // dec %ebx
        0x75, 0xf4,                            // jnz 1b
        0xc3},
       {{0, 1}, {5, 3}, {7, 3}, {9, 3}, {11, 3}, {14, 3}, {15, 3}, {17, 1}}},
      {"a fault in the last pass of a loop",
       {0xb9, 6,    0, 0, 0,  // mov $6, %ecx
        0xbb, 100,  0, 0, 0,  // mov $100, %ebx
        0x89, 0xd8,           // 1: mov %ebx, %eax
        0x31, 0xd2,           // xor %edx, %edx
        0xf7, 0xf1,           // div %ecx: by zero in the seventh pass
        0x49,                 // dec %ecx
        0x7d, 0xf7,           // jge 1b
        0xc3},
       {{0, 1}, {5, 1}, {10, 7}, {12, 7}, {14, 7}, {16, 6}, {17, 6}},
       End::Faulted,
       1},
      {"a fault at a callee's first instruction",
       {0xe8, 1, 0, 0, 0,  // call f
        0xc3,              //
        0xa1, 0, 0, 0, 0,  // f: mov 0, %eax
        0xc3},
       {{0, 1}, {6, 1}},
       End::Faulted,
       1,
       50'000'000,
       false,
       // The callee had started: the end of the process closes its call.
       {{{0, 6}, {1, 1}}}},
      {"a call into nothing",
       {0x31, 0xc0,  // xor %eax, %eax
        0xff, 0xd0,  // call *%eax
        0xc3},
       {{0, 1}, {2, 1}},
       End::Faulted},
      {"`in` inside a block",
       {0x90, 0x90, 0x90, 0xec, 0x90, 0xc3},
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}},
       End::Faulted,
       1},
  };
  // An endless loop, with budgets that end it at each of its instructions.
  const std::vector<uint8_t> endless = {0xb9, 0,    0, 0, 1,  // mov $0x1000000, %ecx
                                        0x01, 0xc8,           // 1: add %ecx, %eax
                                        0x49,                 // dec %ecx
                                        0x75, 0xfb};          // jnz 1b
  std::vector<Case> all = cases;
  for (const uint64_t passes : {0u, 1u, 2u, 3u, 4u, 5u, 40u, 41u}) {
    for (const uint64_t rest : {0u, 1u, 2u}) {
      const uint64_t budget = 1 + 3 * passes + rest;
      Case c{"a budget's end", endless, {{0, 1}}, End::Budget, 0, budget};
      for (const auto &[offset, count] : std::vector<std::pair<uint32_t, uint64_t>>{
               {5, passes + (rest > 0 ? 1 : 0)}, {7, passes + (rest > 1 ? 1 : 0)}, {8, passes}}) {
        if (count > 0) c.counts.emplace_back(offset, count);
      }
      all.push_back(c);
    }
  }
  for (const Case &c : all) {
    SCOPED_TRACE(std::string(c.what) + ", budget " + std::to_string(c.budget));
    Options options;
    options.profile = true;
    options.instruction_budget = c.budget;
    Guest g = probe(options);
    const uint32_t spin = g.symbol("spin");
    std::vector<uint8_t> code = c.code;
    if (c.rep) {
      const uint32_t scratch = g.alloc(96);
      for (int i = 0; i < 4; ++i) {
        code[1 + i] = static_cast<uint8_t>(scratch >> (8 * i));
        code[6 + i] = static_cast<uint8_t>((scratch + 48) >> (8 * i));
      }
    }
    g.write(spin, code);
    const std::unordered_map<uint32_t, uint64_t> before = g.executions();
    const auto calls_before = g.calls();
    const harness::Outcome o = g.call("spin", {});
    ASSERT_EQ(o.end, c.end) << o.kernel_message;
    std::vector<std::pair<uint32_t, uint64_t>> counts;
    uint64_t total = 0;
    for (const auto &[address, count] : g.executions()) {
      const auto was = before.find(address);
      const uint64_t ran = count - (was == before.end() ? 0 : was->second);
      total += ran;
      if (ran > 0 && address >= spin && address < spin + code.size()) {
        counts.emplace_back(address - spin, ran);
      }
    }
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, c.counts);
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::pair<uint64_t, uint64_t>>> calls;
    for (const auto &[key, cost] : g.calls()) {
      const auto was = calls_before.find(key);
      const std::pair<uint64_t, uint64_t> before_cost =
          was == calls_before.end() ? std::pair<uint64_t, uint64_t>{} : was->second;
      if (key.first < spin || key.first >= spin + code.size() || cost == before_cost) continue;
      calls.push_back({{key.first - spin, key.second - spin},
                       {cost.first - before_cost.first, cost.second - before_cost.second}});
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(static_cast<int64_t>(total - o.instructions), c.more);
  }
}

// A return or indirect jump to where nothing may run counts every
// instruction up to it, the blocks of a loop before it included: the look-up
// of its target finds no code there, or faults.
TEST(KernelTrap, AnIndirectJumpIntoNothingCountsEverythingBeforeIt) {
  constexpr uint32_t kIterations = 1000;
  struct Jump {
    const char *what;
    std::vector<uint8_t> bytes;
    uint64_t instructions;
  };
  const std::vector<Jump> jumps = {{"jmp *%eax", {0xff, 0xe0}, 1},
                                   {"push %eax; ret", {0x50, 0xc3}, 2}};
  for (const Jump &jump : jumps) {
    for (const bool mapped : {false, true}) {
      SCOPED_TRACE(std::string(jump.what) + (mapped ? " into data" : " into page 0"));
      Guest g = probe();
      const uint32_t spin = g.symbol("spin");
      const uint32_t target = mapped ? g.alloc(16) : 0x10;
      std::vector<uint8_t> code = {0xb9, 0,    0, 0, 0,   // mov $kIterations, %ecx
                                   0x49,                  // 1: dec %ecx
                                   0x75, 0xfd,            // jnz 1b
                                   0xb8, 0,    0, 0, 0};  // mov $target, %eax
      for (int i = 0; i < 4; ++i) {
        code[1 + i] = static_cast<uint8_t>(kIterations >> (8 * i));
        code[9 + i] = static_cast<uint8_t>(target >> (8 * i));
      }
      code.insert(code.end(), jump.bytes.begin(), jump.bytes.end());
      g.write(spin, code);
      const harness::Outcome o = g.call("spin", {});
      EXPECT_EQ(o.end, End::Faulted) << o.kernel_message;
      char at[32];
      std::snprintf(at, sizeof at, "at eip 0x%08x", static_cast<unsigned>(target));
      EXPECT_NE(o.kernel_message.find(at), std::string::npos) << o.kernel_message;
      EXPECT_EQ(o.instructions, 1 + 2 * uint64_t{kIterations} + 1 + jump.instructions);
    }
  }
}

// Every form of a 32-bit address names the word its sum does, which the
// translator folds into the host's addressing mode where it can: a
// displacement, a base, an index and its scale, and sums of them that wrap
// past 2^32 as the guest's arithmetic does. Where the word may not be read
// or written, the load or the store faults at its own instruction and the
// word's address.
TEST(KernelTrap, EveryAddressFormNamesTheWordItsSumDoes) {
  struct Form {
    const char *name;
    std::vector<uint8_t> modrm;  // ModRM (reg 0) and SIB, before the displacement
    int disp_size;               // 0, 1 or 4 bytes
    uint32_t disp;               // 0 with 4 bytes: the rest of the address
    int scale;                   // ECX's, or -1 without an index
  };
  const std::vector<Form> forms = {
      {"disp32(%ebx)", {0x83}, 4, 0x12345678, -1},
      {"disp8(%ebx)", {0x43}, 1, 0xfffffffc, -1},
      {"(%ebx,%ecx,1)", {0x04, 0x0b}, 0, 0, 0},
      {"(%ebx,%ecx,4)", {0x04, 0x8b}, 0, 0, 2},
      {"disp32(,%ecx,4)", {0x04, 0x8d}, 4, 0, 2},
      {"disp32(%ebx,%ecx,2)", {0x84, 0x4b}, 4, 0x7ffffff0, 1},
      {"disp32(%ebx,%ecx,8)", {0x84, 0xcb}, 4, 0xfff00000, 3},
      {"disp32", {0x05}, 4, 0, -1},
  };
  enum class Target { Data, NoPage, ReadOnly };
  constexpr uint32_t kNew = 0x55667788;
  for (const Form &f : forms) {
    // ECX small, or large enough that its scaled value wraps.
    for (const uint32_t ecx : {3u, 0xc0000001u}) {
      for (const Target target : {Target::Data, Target::NoPage, Target::ReadOnly}) {
        Guest g = probe();
        const uint32_t spin = g.symbol("spin");
        // The program's own data: the scratch memory the harness hands out
        // is host memory, which the guest reaches only through the TLB.
        const uint32_t address = target == Target::Data     ? g.symbol("after") + 4
                                 : target == Target::NoPage ? 0x10
                                                            : spin + 0x40;
        SCOPED_TRACE(std::string(f.name) + ", ECX " + std::to_string(ecx) + ", address " +
                     std::to_string(address));
        const uint32_t index_part = f.scale < 0 ? 0 : ecx << f.scale;
        const uint32_t disp = f.disp_size == 4 && f.disp == 0 ? address - index_part : f.disp;
        std::vector<uint8_t> code;
        auto word = [&](uint32_t w) {
          for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(w >> (8 * i)));
        };
        auto access = [&](uint8_t opcode, uint8_t reg) {
          code.push_back(opcode);
          code.push_back(static_cast<uint8_t>(f.modrm[0] | reg << 3));
          code.insert(code.end(), f.modrm.begin() + 1, f.modrm.end());
          for (int i = 0; i < f.disp_size; ++i)
            code.push_back(static_cast<uint8_t>(disp >> (8 * i)));
        };
        code.push_back(0xbb), word(address - disp - index_part);  // mov $..., %ebx
        code.push_back(0xb9), word(ecx);                          // mov $..., %ecx
        code.push_back(0xba), word(kNew);                         // mov $..., %edx
        const uint32_t load = spin + static_cast<uint32_t>(code.size());
        access(0x8b, 0);  // mov form, %eax
        const uint32_t store = spin + static_cast<uint32_t>(code.size());
        access(0x89, 2);  // mov %edx, form
        code.push_back(0xc3);
        g.write(spin, code);
        // Words that differ all around the data target, so that a wrong
        // address reads or writes something else.
        std::vector<uint8_t> around(32);
        for (size_t i = 0; i < around.size(); ++i) around[i] = static_cast<uint8_t>(0x10 + i);
        if (target == Target::Data) g.write(address - 4, around);
        const uint32_t old = target == Target::NoPage ? 0 : g.read_word(address);
        const harness::Outcome o = g.call("spin", {});
        char expected[96];
        switch (target) {
          case Target::Data:
            EXPECT_EQ(o.end, End::Returned) << o.kernel_message;
            EXPECT_EQ(o.eax, old);
            for (int i = 0; i < 4; ++i) around[4 + i] = static_cast<uint8_t>(kNew >> (8 * i));
            EXPECT_EQ(g.read(address - 4, around.size()), around);
            break;
          case Target::NoPage:
            std::snprintf(expected, sizeof expected, "page fault reading 0x%08x at eip 0x%08x",
                          address, load);
            EXPECT_NE(o.kernel_message.find(expected), std::string::npos) << o.kernel_message;
            break;
          case Target::ReadOnly:
            std::snprintf(expected, sizeof expected,
                          "protection fault writing 0x%08x at eip 0x%08x", address, store);
            EXPECT_NE(o.kernel_message.find(expected), std::string::npos) << o.kernel_message;
            EXPECT_EQ(g.read_word(address), old);
            break;
        }
      }
    }
  }
}

TEST(KernelTrap, ScratchMemoryIsZeroedAlignedAndGuarded) {
  Guest g = probe();
  const uint32_t a = g.alloc(3), b = g.alloc(5000);
  EXPECT_EQ(a % 16, 0u);
  EXPECT_EQ(b % 16, 0u);
  EXPECT_EQ(g.read(b, 5000), std::vector<uint8_t>(5000, 0));
  const uint32_t s = g.put_string("abc");
  EXPECT_EQ(g.read_string(s), "abc");

  const uint32_t guarded = g.alloc_guarded(10);
  EXPECT_EQ((guarded + 10) % 0x1000, 0u);
  EXPECT_EQ(g.call("peek", {guarded + 6}).end, End::Returned);  // the last word
  const harness::Outcome o = g.call("peek", {guarded + 7});     // one byte past the end
  EXPECT_EQ(o.end, End::Faulted);
  EXPECT_NE(o.kernel_message.find("page fault reading"), std::string::npos);
}

}  // namespace
}  // namespace vardek::testing
