// SPDX-License-Identifier: GPL-2.0-or-later
// The guest CPU: no floating point (every x87, MMX and SSE family faults at
// its instruction and touches nothing, and CPUID agrees), a lock prefix
// only where the processor takes one, and the bit-manipulation extensions
// as the processor runs them. Each case is a few bytes run inside
// the probe program; where the processor has an answer, the same program
// run natively with the same bytes (native_process.h) judges the engine.
#include <algorithm>
#include <array>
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
using Bytes = std::vector<uint8_t>;

// A case's data, whose address EBP holds while its instruction runs: the
// memory operand at offset 0, the registers the instruction starts with
// (EAX, ECX, EDX, EBX, ESI, EDI, then EFLAGS) at kIn, and those it ends with
// at kOut.
constexpr uint32_t kDataSize = 256;
constexpr uint8_t kIn = 0x40;
constexpr uint8_t kOut = 0x60;
constexpr uint32_t kFlagsOut = kOut + 24;
constexpr std::array<uint8_t, 6> kRegisters = {0, 1, 2, 3, 6, 7};  // their ModRM numbers
constexpr uint32_t kStatusFlags = 0x8d5;                           // CF PF AF ZF SF OF
constexpr uint32_t kCarryOnly = 0x1;
constexpr uint32_t kNoAdjust = kStatusFlags & ~0x10u;  // AF is undefined after AND, OR, XOR

// The instruction with ModRM REG and a memory operand at (%ebp), then IMM.
Bytes m(Bytes opcode, int reg, const Bytes &imm = {}) {
  opcode.push_back(static_cast<uint8_t>(0x45 | reg << 3));
  opcode.push_back(0);
  opcode.insert(opcode.end(), imm.begin(), imm.end());
  return opcode;
}

// The instruction with ModRM REG and register RM, then IMM.
Bytes r(Bytes opcode, int reg, int rm, const Bytes &imm = {}) {
  opcode.push_back(static_cast<uint8_t>(0xc0 | reg << 3 | rm));
  opcode.insert(opcode.end(), imm.begin(), imm.end());
  return opcode;
}

Bytes lock(Bytes instruction) {
  instruction.insert(instruction.begin(), 0xf0);
  return instruction;
}

// The code of a case, called as code(data): the callee-saved registers kept,
// EBP = data, the registers and flags loaded from kIn, INSTRUCTION, and
// everything stored at kOut. at: the instruction's offset.
struct Snippet {
  Bytes code;
  uint32_t at = 0;
};

Snippet snippet(const Bytes &instruction) {
  Snippet s;
  Bytes &c = s.code;
  c = {0x53, 0x56, 0x57, 0x55, 0x8b, 0x6c, 0x24, 0x14};  // push ebx esi edi ebp; mov 20(%esp),%ebp
  for (size_t i = 0; i < kRegisters.size(); ++i)
    c.insert(c.end(), {0x8b, static_cast<uint8_t>(0x45 | kRegisters[i] << 3),
                       static_cast<uint8_t>(kIn + 4 * i)});
  c.insert(c.end(), {0xff, 0x75, kIn + 24, 0x9d});  // push kIn+24(%ebp); popf
  s.at = static_cast<uint32_t>(c.size());
  c.insert(c.end(), instruction.begin(), instruction.end());
  for (size_t i = 0; i < kRegisters.size(); ++i)
    c.insert(c.end(), {0x89, static_cast<uint8_t>(0x45 | kRegisters[i] << 3),
                       static_cast<uint8_t>(kOut + 4 * i)});
  c.insert(c.end(), {0x9c, 0x8f, 0x45, kOut + 24});   // pushf; pop kOut+24(%ebp)
  c.insert(c.end(), {0x5d, 0x5f, 0x5e, 0x5b, 0xc3});  // pop ebp edi esi ebx; ret
  return s;
}

void put_word(Bytes &data, uint32_t at, uint32_t word) {
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<uint8_t>(word >> (8 * i));
}

uint32_t word_at(const Bytes &data, uint32_t at) {
  uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = w << 8 | data[at + i];
  return w;
}

// Irregular bytes, with registers and flags to start from: state 0 has EAX
// (and EDX:EAX) equal to the operand, so that CMPXCHG and CMPXCHG8B store,
// and every status flag clear; state 1 neither. EDI is a bit offset inside
// the operand in both.
Bytes start_data(int state) {
  Bytes d(kDataSize);
  for (uint32_t i = 0; i < kDataSize; ++i) d[i] = static_cast<uint8_t>(i * 37 + 0x8b);
  const std::array<std::array<uint32_t, 7>, 2> states = {{
      {word_at(d, 0), 0x80000001, word_at(d, 4), 0x00000005, 0x7fffffff, 0x4d, 0x202},
      {0xfedcba98, 0xffffffff, 0x01234567, 0x76543210, 1, 0x80, 0x202 | kStatusFlags},
  }};
  for (uint32_t i = 0; i < 7; ++i) put_word(d, kIn + 4 * i, states[state][i]);
  return d;
}

// Where a case's code and data go, in the probe program run either way: its
// `room`, and a 16-byte aligned part of its `zeros` (FXSAVE and MOVNTPS
// need one on the processor).
struct Places {
  uint32_t room = 0, data = 0;
};

Places places() {
  const Guest g(program("kernel_probe"));
  return {g.symbol("room"), (g.symbol("zeros") + 15) & ~15u};
}

// How the processor ended the bytes: returned, or stopped by SIGNAL (SIGILL
// for an invalid opcode), and the data after it.
struct NativeRun {
  bool returned = false;
  int signal = 0;
  Bytes data;
};

NativeRun run_natively(const Places &at, const Bytes &data, const Snippet &s) {
  NativeProcess native(program("kernel_probe"));
  native.write(at.room, s.code);
  native.write(at.data, data);
  const std::vector<uint32_t> args = {at.data};
  native.call(at.room, args);
  NativeRun run;
  run.signal = native.run();
  run.returned = native.returned();
  run.data = native.read(at.data, kDataSize);
  return run;
}

// How the guest CPU ended them: the outcome of the call, and the data after it.
struct GuestRun {
  harness::Outcome outcome;
  std::string messages;  // every line the kernel printed
  Bytes data;
  uint32_t instruction = 0;  // the instruction's address
};

GuestRun run_in_guest(const Places &at, const Bytes &data, const Snippet &s) {
  Guest g(program("kernel_probe"));
  g.write(at.room, s.code);
  g.write(at.data, data);
  GuestRun run;
  run.outcome = g.call("room", std::vector<uint32_t>{at.data});
  run.messages = g.kernel_messages();
  run.data = g.read(at.data, kDataSize);
  run.instruction = at.room + s.at;
  return run;
}

std::string fault_line(const std::string &what, uint32_t eip) {
  char at[32];
  std::snprintf(at, sizeof at, " at eip 0x%08x", eip);
  return "vardek: process 1 (kernel_probe): " + what + at;
}

// The fault, its line and call stack, and the data as it was.
void expect_refused(const GuestRun &run, const Bytes &data, const std::string &what) {
  EXPECT_EQ(run.outcome.end, End::Faulted);
  EXPECT_EQ(run.outcome.exit_status, -1);
  EXPECT_EQ(run.outcome.kernel_message, fault_line(what, run.instruction));
  char stack[80];
  std::snprintf(stack, sizeof stack, "\nvardek: process 1 (kernel_probe): Call stack: =0x%x",
                run.instruction);
  EXPECT_NE(run.messages.find(stack), std::string::npos) << run.messages;
  EXPECT_EQ(run.data, data) << "the refused instruction changed memory or registers";
}

// The status flags an instruction defines, the rest masked out of both runs.
Bytes defined_flags_only(Bytes data, uint32_t defined) {
  if (data.size() == kDataSize) put_word(data, kFlagsOut, word_at(data, kFlagsOut) & defined);
  return data;
}

constexpr const char *kInvalidOpcode = "invalid opcode";

// Every form LOCK may prefix (a memory destination), each with its
// register-destination twin and the neighbours that read memory or only
// look at it, which it may not: the processor raises #UD for them.
TEST(GuestCpu, LockIsTakenWhereTheProcessorTakesIt) {
  struct Case {
    std::string name;
    Bytes instruction;
    bool taken;
    uint32_t defined_flags = kStatusFlags;
  };
  std::vector<Case> cases;
  // ADD OR ADC SBB AND SUB XOR, byte and word, to memory and to a register,
  // and from memory (the register destination); CMP never.
  const std::array<const char *, 8> arith = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
  for (uint8_t op = 0; op < 8; ++op) {
    const auto base = static_cast<uint8_t>(op * 8);
    const bool rmw = op != 7;
    const uint32_t flags = op == 1 || op == 4 || op == 6 ? kNoAdjust : kStatusFlags;
    const std::string name = arith[op];
    cases.push_back({name + "b %cl,(m)", lock(m({base}, 1)), rmw, flags});
    cases.push_back(
        {name + "l %ecx,(m)", lock(m({static_cast<uint8_t>(base + 1)}, 1)), rmw, flags});
    cases.push_back(
        {name + "w %cx,(m)", lock(m({0x66, static_cast<uint8_t>(base + 1)}, 1)), rmw, flags});
    cases.push_back({name + "l (m),%ecx", lock(m({static_cast<uint8_t>(base + 3)}, 1)), false});
    cases.push_back({name + "l %ecx,%edx", lock(r({static_cast<uint8_t>(base + 1)}, 1, 2)), false});
    cases.push_back(
        {name + "l $imm,%eax", lock({static_cast<uint8_t>(base + 5), 1, 2, 3, 4}), false});
    // Group 1: 80 and 82 with a byte immediate, 81 with a word, 83 sign-extended.
    for (const uint8_t group : {0x80, 0x81, 0x82, 0x83}) {
      const Bytes imm = group == 0x81 ? Bytes{0x81, 0x7f, 0x00, 0x80} : Bytes{0x9c};
      char label[32];
      std::snprintf(label, sizeof label, " (%02x) $imm,", group);
      cases.push_back({name + label + "(m)", lock(m({group}, op, imm)), rmw, flags});
      cases.push_back({name + label + "%edx", lock(r({group}, op, 2, imm)), false});
    }
  }
  const std::vector<Case> more = {
      {"xchgb %cl,(m)", lock(m({0x86}, 1)), true},
      {"xchgl %ecx,(m)", lock(m({0x87}, 1)), true},
      {"xchgl %ecx,%edx", lock(r({0x87}, 1, 2)), false},
      {"xchgl %ecx,%eax (91)", lock({0x91}), false},
      {"nop", lock({0x90}), false},
      {"notb (m)", lock(m({0xf6}, 2)), true},
      {"notl (m)", lock(m({0xf7}, 2)), true},
      {"negb (m)", lock(m({0xf6}, 3)), true},
      {"negl (m)", lock(m({0xf7}, 3)), true},
      {"negl %edx", lock(r({0xf7}, 3, 2)), false},
      {"notl %edx", lock(r({0xf7}, 2, 2)), false},
      {"testl $imm,(m)", lock(m({0xf7}, 0, {1, 2, 3, 4})), false},
      {"testl %ecx,(m)", lock(m({0x85}, 1)), false},
      {"mull (m)", lock(m({0xf7}, 4)), false},
      {"imull (m)", lock(m({0xf7}, 5)), false},
      {"divl (m)", lock(m({0xf7}, 6)), false},
      {"incb (m)", lock(m({0xfe}, 0)), true},
      {"decb (m)", lock(m({0xfe}, 1)), true},
      {"incl (m)", lock(m({0xff}, 0)), true},
      {"decl (m)", lock(m({0xff}, 1)), true},
      {"incw (m)", lock(m({0x66, 0xff}, 0)), true},
      {"incl %eax (40)", lock({0x40}), false},
      {"incl %edx", lock(r({0xff}, 0, 2)), false},
      {"pushl (m)", lock(m({0xff}, 6)), false},
      {"pushl %eax", lock({0x50}), false},
      {"popl (m)", lock(m({0x8f}, 0)), false},
      {"movl (m),%ecx", lock(m({0x8b}, 1)), false},
      {"movl %ecx,(m)", lock(m({0x89}, 1)), false},
      {"movb (m),%cl", lock(m({0x8a}, 1)), false},
      {"movb %cl,(m)", lock(m({0x88}, 1)), false},
      {"movl $imm,(m)", lock(m({0xc7}, 0, {1, 2, 3, 4})), false},
      {"leal (m),%ecx", lock(m({0x8d}, 1)), false},
      {"btsl %edi,(m)", lock(m({0x0f, 0xab}, 7)), true, kCarryOnly},
      {"btrl %edi,(m)", lock(m({0x0f, 0xb3}, 7)), true, kCarryOnly},
      {"btcl %edi,(m)", lock(m({0x0f, 0xbb}, 7)), true, kCarryOnly},
      {"btsl $imm,(m)", lock(m({0x0f, 0xba}, 5, {35})), true, kCarryOnly},
      {"btrl $imm,(m)", lock(m({0x0f, 0xba}, 6, {7})), true, kCarryOnly},
      {"btcl $imm,(m)", lock(m({0x0f, 0xba}, 7, {0})), true, kCarryOnly},
      {"btl %edi,(m)", lock(m({0x0f, 0xa3}, 7)), false},
      {"btl $imm,(m)", lock(m({0x0f, 0xba}, 4, {3})), false},
      {"btsl %ecx,%edx", lock(r({0x0f, 0xab}, 1, 2)), false},
      {"btsl $imm,%edx", lock(r({0x0f, 0xba}, 5, 2, {3})), false},
      {"cmpxchgb %cl,(m)", lock(m({0x0f, 0xb0}, 1)), true},
      {"cmpxchgl %ecx,(m)", lock(m({0x0f, 0xb1}, 1)), true},
      {"cmpxchgl %ecx,%edx", lock(r({0x0f, 0xb1}, 1, 2)), false},
      {"xaddb %cl,(m)", lock(m({0x0f, 0xc0}, 1)), true},
      {"xaddl %ecx,(m)", lock(m({0x0f, 0xc1}, 1)), true},
      {"xaddl %ecx,%edx", lock(r({0x0f, 0xc1}, 1, 2)), false},
      {"cmpxchg8b (m)", lock(m({0x0f, 0xc7}, 1)), true},
      {"addl %ecx,disp8(%ebp) (SIB)", {0xf0, 0x01, 0x4c, 0x25, 0x08}, true},
      {"addl %ecx,%ds:(m)", {0x3e, 0xf0, 0x01, 0x4d, 0x00}, true},
      {"twice: lock lock addl %ecx,(m)", lock(lock(m({0x01}, 1))), true},
      {"with repz: addl %ecx,(m)", {0xf3, 0xf0, 0x01, 0x4d, 0x00}, true},
      {"movzbl (m),%ecx", lock(m({0x0f, 0xb6}, 1)), false},
      {"movsbl (m),%ecx", lock(m({0x0f, 0xbe}, 1)), false},
      {"imull (m),%ecx", lock(m({0x0f, 0xaf}, 1)), false},
      {"shll (m)", lock(m({0xd1}, 4)), false},
      {"roll $imm,(m)", lock(m({0xc1}, 0, {3})), false},
      {"sete (m)", lock(m({0x0f, 0x94}, 0)), false},
      {"cmovel (m),%ecx", lock(m({0x0f, 0x44}, 1)), false},
      {"bsfl (m),%ecx", lock(m({0x0f, 0xbc}, 1)), false},
      {"bswap %ecx", lock({0x0f, 0xc9}), false},
      {"cpuid", lock({0x0f, 0xa2}), false},
      {"movbe (m),%ecx", lock(m({0x0f, 0x38, 0xf0}, 1)), false},
      {"flds (m)", lock(m({0xd9}, 0)), false},
      {"movd (m),%xmm1", lock(m({0x66, 0x0f, 0x6e}, 1)), false},
      {"hlt", lock({0xf4}), false},
      {"movsb", lock({0xa4}), false},
      {"stosl", lock({0xab}), false},
      {"cmpsb", lock({0xa6}), false},
      {"movw %ds,(m)", lock(m({0x8c}, 3)), false},
      {"jmp .+2", lock({0xeb, 0x00}), false},
      {"call .+5", lock({0xe8, 0, 0, 0, 0}), false},
      {"ret", lock({0xc3}), false},
      {"int3", lock({0xcc}), false},
      {"cmpxchg8b %ecx", lock(r({0x0f, 0xc7}, 1, 1)), false},
  };
  cases.insert(cases.end(), more.begin(), more.end());

  const Places at = places();
  for (const Case &c : cases) {
    for (const int state : {0, 1}) {
      SCOPED_TRACE(c.name + ", start " + std::to_string(state));
      const Bytes data = start_data(state);
      const Snippet s = snippet(c.instruction);
      const NativeRun native = run_natively(at, data, s);
      const GuestRun guest = run_in_guest(at, data, s);
      if (c.taken) {
        ASSERT_TRUE(native.returned) << "the processor refuses it (signal " << native.signal << ")";
        ASSERT_EQ(guest.outcome.end, End::Returned) << guest.outcome.kernel_message;
        EXPECT_EQ(defined_flags_only(guest.data, c.defined_flags),
                  defined_flags_only(native.data, c.defined_flags));
      } else {
        ASSERT_EQ(native.signal, SIGILL) << "the processor takes it";
        expect_refused(guest, data, kInvalidOpcode);
      }
    }
  }
}

// Each floating-point family faults at its instruction with the kernel's
// message, its memory operand neither read nor written (the data, where the
// loads and stores point, is byte for byte as it was); the processor itself
// runs every one of these bytes, so none is refused for another reason.
TEST(GuestCpu, FloatingPointFaultsAtItsInstructionAndTouchesNothing) {
  const std::string x87 =
      "floating point is not available to Vardek programs (an x87 instruction: device not "
      "available)";
  const std::string simd =
      "floating point is not available to Vardek programs (an MMX or SSE instruction: invalid "
      "opcode)";
  struct Case {
    const char *name;
    Bytes instruction;
    const std::string &what;
  };
  const std::vector<Case> cases = {
      {"flds (m)", m({0xd9}, 0), x87},
      {"fldt (m)", m({0xdb}, 5), x87},
      {"fildll (m)", m({0xdf}, 5), x87},
      {"fld1", {0xd9, 0xe8}, x87},
      {"fstps (m)", m({0xd9}, 3), x87},
      {"fistpll (m)", m({0xdf}, 7), x87},
      {"fisttpl (m)", m({0xdb}, 1), x87},
      {"fnstcw (m)", m({0xd9}, 7), x87},
      {"fldcw (m)", m({0xd9}, 5), x87},
      {"fnstenv (m)", m({0xd9}, 6), x87},
      {"fnsave (m)", m({0xdd}, 6), x87},
      {"fnstsw %ax", {0xdf, 0xe0}, x87},
      {"fninit", {0xdb, 0xe3}, x87},
      {"fnop", {0xd9, 0xd0}, x87},
      {"fadds (m)", m({0xd8}, 0), x87},
      {"fprem", {0xd9, 0xf8}, x87},
      {"fsin", {0xd9, 0xfe}, x87},
      {"fcomi %st(1)", {0xdb, 0xf1}, x87},
      {"fwait", {0x9b}, x87},
      {"fstcw (m) (wait, fnstcw)", {0x9b, 0xd9, 0x7d, 0x00}, x87},
      {"fxsave (m)", m({0x0f, 0xae}, 0), x87},
      {"fxrstor (m)", m({0x0f, 0xae}, 1), x87},
      {"movq (m),%mm0", m({0x0f, 0x6f}, 0), simd},
      {"movq %mm1,(m)", m({0x0f, 0x7f}, 1), simd},
      {"movd %ecx,%mm0", r({0x0f, 0x6e}, 0, 1), simd},
      {"paddb %mm1,%mm0", r({0x0f, 0xfc}, 0, 1), simd},
      {"pshufb %mm1,%mm0 (SSSE3)", r({0x0f, 0x38, 0x00}, 0, 1), simd},
      {"movntq %mm1,(m)", m({0x0f, 0xe7}, 1), simd},
      {"emms", {0x0f, 0x77}, simd},
      {"movups (m),%xmm0", m({0x0f, 0x10}, 0), simd},
      {"movups %xmm1,(m)", m({0x0f, 0x11}, 1), simd},
      {"movss %xmm1,(m)", m({0xf3, 0x0f, 0x11}, 1), simd},
      {"movntps %xmm1,(m)", m({0x0f, 0x2b}, 1), simd},
      {"addps %xmm1,%xmm0", r({0x0f, 0x58}, 0, 1), simd},
      {"sqrtss %xmm1,%xmm0", r({0xf3, 0x0f, 0x51}, 0, 1), simd},
      {"cvtsi2ss (m),%xmm0", m({0xf3, 0x0f, 0x2a}, 0), simd},
      {"cvttss2si %xmm1,%ecx", r({0xf3, 0x0f, 0x2c}, 1, 1), simd},
      {"shufps $imm,%xmm1,%xmm0", r({0x0f, 0xc6}, 0, 1, {0x1b}), simd},
      {"ldmxcsr (m)", m({0x0f, 0xae}, 2), simd},
      {"stmxcsr (m)", m({0x0f, 0xae}, 3), simd},
      {"addsd (m),%xmm0 (SSE2)", m({0xf2, 0x0f, 0x58}, 0), simd},
      {"movdqu %xmm1,(m) (SSE2)", m({0xf3, 0x0f, 0x7f}, 1), simd},
      {"movd %xmm1,%ecx (SSE2)", r({0x66, 0x0f, 0x7e}, 1, 1), simd},
      {"paddd %xmm1,%xmm0 (SSE2)", r({0x66, 0x0f, 0xfe}, 0, 1), simd},
      {"lddqu (m),%xmm0 (SSE3)", m({0xf2, 0x0f, 0xf0}, 0), simd},
      {"haddps %xmm1,%xmm0 (SSE3)", r({0xf2, 0x0f, 0x7c}, 0, 1), simd},
      {"phaddd %xmm1,%xmm1 (SSSE3)", r({0x66, 0x0f, 0x38, 0x02}, 1, 1), simd},
      {"palignr $imm,%xmm1,%xmm0 (SSSE3)", r({0x66, 0x0f, 0x3a, 0x0f}, 0, 1, {4}), simd},
      {"ptest %xmm1,%xmm0 (SSE4.1)", r({0x66, 0x0f, 0x38, 0x17}, 0, 1), simd},
      {"pextrd $imm,%xmm1,(m) (SSE4.1)", m({0x66, 0x0f, 0x3a, 0x16}, 1, {1}), simd},
      {"pcmpestrm $imm,(m),%xmm0 (SSE4.2)", m({0x66, 0x0f, 0x3a, 0x60}, 0, {0x0c}), simd},
      {"pclmulqdq $imm,%xmm1,%xmm0", r({0x66, 0x0f, 0x3a, 0x44}, 0, 1, {0}), simd},
      {"aesenc %xmm1,%xmm0", r({0x66, 0x0f, 0x38, 0xdc}, 0, 1), simd},
      {"vaddps %xmm1,%xmm0,%xmm0 (AVX)", {0xc5, 0xf8, 0x58, 0xc1}, simd},
      {"vmovups %xmm1,(m) (AVX)", {0xc5, 0xf8, 0x11, 0x4d, 0x00}, simd},
      {"vzeroupper (AVX)", {0xc5, 0xf8, 0x77}, simd},
  };
  const Places at = places();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The processor runs the bytes from zeros (a control word, MXCSR or
    // saved state it takes as it is).
    Bytes zeros = start_data(0);
    std::fill(zeros.begin(), zeros.begin() + kIn, 0);
    const NativeRun native = run_natively(at, zeros, snippet(c.instruction));
    EXPECT_TRUE(native.returned) << "the processor refuses it (signal " << native.signal << ")";
    const Bytes data = start_data(1);
    expect_refused(run_in_guest(at, data, snippet(c.instruction)), data, c.what);
  }
  // An operand on no page is not read either: the fault is the refusal,
  // never a page fault (ModRM 05: the address 0x10, in page 0).
  const std::vector<Case> unmapped = {
      {"flds 0x10", {0xd9, 0x05, 0x10, 0, 0, 0}, x87},
      {"fxsave 0x10", {0x0f, 0xae, 0x05, 0x10, 0, 0, 0}, x87},
      {"movups 0x10,%xmm0", {0x0f, 0x10, 0x05, 0x10, 0, 0, 0}, simd},
      {"stmxcsr 0x10", {0x0f, 0xae, 0x1d, 0x10, 0, 0, 0}, simd},
  };
  for (const Case &c : unmapped) {
    SCOPED_TRACE(c.name);
    const Bytes data = start_data(1);
    expect_refused(run_in_guest(at, data, snippet(c.instruction)), data, c.what);
  }
}

// What the guest CPU runs beside floating point: the integer instructions
// in the same opcode maps, or behind an SSE feature bit, run as natively;
// the extended-state instructions are undefined opcodes, with no extended
// state enabled, as on the processor under a system that enables none.
TEST(GuestCpu, IntegerNeighboursOfFloatingPointRunAsOnTheProcessor) {
  struct Case {
    const char *name;
    Bytes instruction;
    uint32_t defined_flags = kStatusFlags;
  };
  const std::vector<Case> cases = {
      {"crc32b (m),%ecx", m({0xf2, 0x0f, 0x38, 0xf0}, 1)},
      {"crc32l (m),%ecx", m({0xf2, 0x0f, 0x38, 0xf1}, 1)},
      {"movbe (m),%ecx", m({0x0f, 0x38, 0xf0}, 1)},
      {"movbe %ecx,(m)", m({0x0f, 0x38, 0xf1}, 1)},
      {"andn %ebx,%ecx,%edx (BMI1)", {0xc4, 0xe2, 0x70, 0xf2, 0xd3}, kStatusFlags & ~0x14u},
      {"rorx $5,%ecx,%edx (BMI2)", {0xc4, 0xe3, 0x7b, 0xf0, 0xd1, 0x05}},
      {"popcnt (m),%ecx", m({0xf3, 0x0f, 0xb8}, 1)},
      {"movnti %ecx,(m)", m({0x0f, 0xc3}, 1)},
      {"lfence", {0x0f, 0xae, 0xe8}},
      {"mfence", {0x0f, 0xae, 0xf0}},
      {"sfence", {0x0f, 0xae, 0xf8}},
      {"prefetchnta (m)", m({0x0f, 0x18}, 0)},
      {"clflush (m)", m({0x0f, 0xae}, 7)},
      {"pause", {0xf3, 0x90}},
  };
  const Places at = places();
  for (const Case &c : cases) {
    for (const int state : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", start " + std::to_string(state));
      const Bytes data = start_data(state);
      const Snippet s = snippet(c.instruction);
      const NativeRun native = run_natively(at, data, s);
      ASSERT_TRUE(native.returned) << "signal " << native.signal;
      const GuestRun guest = run_in_guest(at, data, s);
      ASSERT_EQ(guest.outcome.end, End::Returned) << guest.outcome.kernel_message;
      EXPECT_EQ(defined_flags_only(guest.data, c.defined_flags),
                defined_flags_only(native.data, c.defined_flags));
    }
  }
  for (const Bytes &extended_state :
       {m({0x0f, 0xae}, 4), m({0x0f, 0xae}, 5), m({0x0f, 0xae}, 6), Bytes{0x0f, 0x01, 0xd0}}) {
    SCOPED_TRACE(::testing::PrintToString(extended_state));
    const Bytes data = start_data(1);
    expect_refused(run_in_guest(at, data, snippet(extended_state)), data, kInvalidOpcode);
  }
}

// A VEX instruction (map 2: 0F 38, map 3: 0F 3A; PP 0: no prefix, 1: 66,
// 2: F3, 3: F2) with VVVV, ModRM REG and register RM, then IMM.
Bytes vex(uint8_t map, uint8_t pp, int vvvv, uint8_t opcode, int reg, int rm,
          const Bytes &imm = {}) {
  return r({0xc4, static_cast<uint8_t>(0xe0 | map), static_cast<uint8_t>((~vvvv & 0xf) << 3 | pp),
            opcode},
           reg, rm, imm);
}

// The BMI1 and BMI2 instructions, and tzcnt and lzcnt, whose flags the
// engine computes as blsr's, on boundary operands, from every status flag
// clear and from every one set: each row's value in EBX (the ModRM
// operand) with each of its second operands in ECX (VEX.vvvv: the control,
// index, count, second source) and EDX (mulx's multiplicand); the result
// goes to EDX (bls*: ECX; mulx: EAX high, ESI low). The flags these
// instructions leave alone are compared too.
TEST(GuestCpu, BitManipulationRunsAsOnTheProcessor) {
  constexpr uint8_t kEax = 0, kEcx = 1, kEdx = 2, kEbx = 3, kEsi = 6;
  constexpr uint8_t k0f38 = 2, k0f3a = 3;
  constexpr uint8_t kNone = 0, k66 = 1, kF3 = 2, kF2 = 3;
  constexpr uint32_t kZeroSignCarryOverflow = 0x8c1;
  constexpr uint32_t kZeroCarryOverflow = 0x841;
  constexpr uint32_t kZeroCarry = 0x41;
  const std::vector<uint32_t> values = {0, 1, 0x80000000, 0xffffffff, 0x9e3779b9};
  // Indices, lengths and counts, the last two with bits above the low byte
  // the instructions ignore (bzhi) or mask (the shifts).
  const std::vector<uint32_t> indices = {0, 1, 31, 32, 33, 255, 0xffffff1f, 0x120};
  std::vector<uint32_t> controls;  // bextr: start in bits 0-7, length in bits 8-15
  for (const uint32_t start : {0, 1, 31, 32, 33, 255})
    for (const uint32_t length : {0, 1, 31, 32, 33, 255}) controls.push_back(start | length << 8);
  const std::vector<uint32_t> none = {0x5a5a5a5a};

  struct Case {
    std::string name;
    Bytes instruction;
    std::vector<uint32_t> others;
    uint32_t defined_flags;
  };
  std::vector<Case> cases = {
      {"andn %ebx,%ecx,%edx", vex(k0f38, kNone, kEcx, 0xf2, kEdx, kEbx), values,
       kZeroSignCarryOverflow},
      {"bextr %ecx,%ebx,%edx", vex(k0f38, kNone, kEcx, 0xf7, kEdx, kEbx), controls,
       kZeroCarryOverflow},
      {"bzhi %ecx,%ebx,%edx", vex(k0f38, kNone, kEcx, 0xf5, kEdx, kEbx), indices,
       kZeroSignCarryOverflow},
      {"blsr %ebx,%ecx", vex(k0f38, kNone, kEcx, 0xf3, 1, kEbx), none, kZeroSignCarryOverflow},
      {"blsmsk %ebx,%ecx", vex(k0f38, kNone, kEcx, 0xf3, 2, kEbx), none, kZeroSignCarryOverflow},
      {"blsi %ebx,%ecx", vex(k0f38, kNone, kEcx, 0xf3, 3, kEbx), none, kZeroSignCarryOverflow},
      {"pdep %ebx,%ecx,%edx", vex(k0f38, kF2, kEcx, 0xf5, kEdx, kEbx), values, kStatusFlags},
      {"pext %ebx,%ecx,%edx", vex(k0f38, kF3, kEcx, 0xf5, kEdx, kEbx), values, kStatusFlags},
      {"mulx %ebx,%esi,%eax", vex(k0f38, kF2, kEsi, 0xf6, kEax, kEbx), values, kStatusFlags},
      {"mulx %ebx,%eax,%eax", vex(k0f38, kF2, kEax, 0xf6, kEax, kEbx), values, kStatusFlags},
      {"shlx %ecx,%ebx,%edx", vex(k0f38, k66, kEcx, 0xf7, kEdx, kEbx), indices, kStatusFlags},
      {"sarx %ecx,%ebx,%edx", vex(k0f38, kF3, kEcx, 0xf7, kEdx, kEbx), indices, kStatusFlags},
      {"shrx %ecx,%ebx,%edx", vex(k0f38, kF2, kEcx, 0xf7, kEdx, kEbx), indices, kStatusFlags},
      {"tzcnt %ebx,%edx", r({0xf3, 0x0f, 0xbc}, kEdx, kEbx), none, kZeroCarry},
      {"lzcnt %ebx,%edx", r({0xf3, 0x0f, 0xbd}, kEdx, kEbx), none, kZeroCarry},
      {"tzcnt %bx,%dx", r({0x66, 0xf3, 0x0f, 0xbc}, kEdx, kEbx), none, kZeroCarry},
      {"lzcnt %bx,%dx", r({0x66, 0xf3, 0x0f, 0xbd}, kEdx, kEbx), none, kZeroCarry},
  };
  for (const uint32_t count : {0, 1, 31, 32, 33, 255}) {
    const Bytes imm = {static_cast<uint8_t>(count)};
    cases.push_back({"rorx $" + std::to_string(count) + ",%ebx,%edx",
                     vex(k0f3a, kF2, 0, 0xf0, kEdx, kEbx, imm), none, kStatusFlags});
  }

  // One process each way per instruction, called once per row.
  const Places at = places();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Snippet s = snippet(c.instruction);
    NativeProcess native(program("kernel_probe"));
    native.write(at.room, s.code);
    Guest guest(program("kernel_probe"));
    guest.write(at.room, s.code);
    for (const uint32_t flags : {0x202u, 0x202u | kStatusFlags}) {
      for (const uint32_t value : values) {
        for (const uint32_t other : c.others) {
          char row[64];
          std::snprintf(row, sizeof row, "value 0x%x, other 0x%x, flags 0x%x", value, other, flags);
          SCOPED_TRACE(row);
          Bytes data = start_data(0);
          put_word(data, kIn + 4 * 1, other);  // ECX
          put_word(data, kIn + 4 * 2, other);  // EDX
          put_word(data, kIn + 4 * 3, value);  // EBX
          put_word(data, kIn + 24, flags);

          native.write(at.data, data);
          native.call(at.room, std::vector<uint32_t>{at.data});
          const int signal = native.run();
          ASSERT_TRUE(native.returned()) << "signal " << signal;
          const Bytes expected = native.read(at.data, kDataSize);

          guest.write(at.data, data);
          const harness::Outcome outcome = guest.call("room", std::vector<uint32_t>{at.data});
          ASSERT_EQ(outcome.end, End::Returned) << outcome.kernel_message;
          EXPECT_EQ(defined_flags_only(guest.read(at.data, kDataSize), c.defined_flags),
                    defined_flags_only(expected, c.defined_flags));
        }
      }
    }
  }
}

// CPUID: no x87 FPU, MMX, FXSR, SSE to SSE4.2, AVX, or what builds on them,
// and no extended state to save; the integer features stay.
TEST(GuestCpu, CpuidReportsNoFloatingPoint) {
  struct Leaf {
    uint32_t leaf, subleaf;
    // Bits that must be clear in EAX, EBX, ECX, EDX.
    std::array<uint32_t, 4> absent;
  };
  constexpr uint32_t kAll = 0xffffffff;
  const std::vector<Leaf> leaves = {
      // EDX: FPU MMX FXSR SSE SSE2; ECX: SSE3 PCLMULQDQ SSSE3 FMA SSE4.1
      // SSE4.2 AES XSAVE OSXSAVE AVX F16C.
      {1, 0, {0, 0, 0x3e181203, 0x07800001}},
      // EBX: AVX2, AVX-512 F DQ IFMA PF ER CD BW VL, SHA; ECX: AVX-512
      // VBMI VBMI2 VNNI BITALG VPOPCNTDQ, GFNI, VAES, VPCLMULQDQ.
      {7, 0, {0, 0xfc230020, 0x00005f42, 0x0000000c}},
      {0xd, 0, {kAll, kAll, kAll, kAll}},
      {0xd, 1, {kAll, kAll, kAll, kAll}},
      // EDX: FPU, MMX extensions, MMX, FXSR, FFXSR, 3DNow! and its
      // extensions; ECX: SSE4A, misaligned SSE, XOP, FMA4.
      {0x80000001, 0, {0, 0, 0x000108c0, 0xc3c00001}},
  };
  const Places at = places();
  for (const Leaf &l : leaves) {
    SCOPED_TRACE(l.leaf);
    Bytes data = start_data(0);
    put_word(data, kIn, l.leaf);
    put_word(data, kIn + 4, l.subleaf);
    const GuestRun run = run_in_guest(at, data, snippet({0x0f, 0xa2}));
    ASSERT_EQ(run.outcome.end, End::Returned) << run.outcome.kernel_message;
    const std::array<uint32_t, 4> got = {word_at(run.data, kOut), word_at(run.data, kOut + 12),
                                         word_at(run.data, kOut + 4), word_at(run.data, kOut + 8)};
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i] & l.absent[i], 0u) << "register " << i;
    }
    // The integer features stay: TSC, CX8 and CMOV in leaf 1's EDX.
    if (l.leaf == 1) {
      EXPECT_EQ(got[3] & 0x8110, 0x8110u);
    }
  }
}

}  // namespace
}  // namespace vardek::testing
