// SPDX-License-Identifier: GPL-2.0-or-later
// The emulator's guarantees that the kernel relies on, checked on the raw
// engine with hand-assembled 32-bit code at CPL 0: stores into translated
// code run the new code, write protection faults at the storing instruction,
// and read and write hooks over a range see every access they cover. Our
// store path and ranged hook patches (third_party/unicorn-patches) change
// exactly these paths, and the TLB that grows on its misses replaces the
// tables they go through. Then the instruction counter's refill of what the
// blocks spend, a loop whose block holds several of its passes, a constant
// the translation need not store again, a stop from another thread, which
// reaches the blocks through that counter, and last, the engine's
// forget_code() over the whole address space.
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr uint32_t kPage = 0x1000;
// Every run ends within this many microseconds: a wrong translation that
// loops fails its test instead of hanging the suite. (A time limit rather
// than an instruction count, which would make the engine hook every
// instruction and so take other paths than the kernel's.)
constexpr uint64_t kRunLimitMicroseconds = 10'000'000;

// A few i386 instructions, assembled at a fixed address.
class Code {
 public:
  explicit Code(uint32_t base) : base_(base) {}
  uint32_t here() const { return base_ + static_cast<uint32_t>(bytes_.size()); }
  const std::vector<uint8_t> &bytes() const { return bytes_; }

  void mov_eax(uint32_t imm) { op(0xb8), word(imm); }
  void mov_ecx(uint32_t imm) { op(0xb9), word(imm); }
  void add_ebx_eax() { op(0x01), op(0xc3); }
  void dec_ecx() { op(0x49); }
  void nop() { op(0x90); }
  void ret() { op(0xc3); }
  void int30() { op(0xcd), op(0x30); }
  void store_byte(uint32_t address, uint8_t imm) { op(0xc6), op(0x05), word(address), op(imm); }
  void store_word(uint32_t address, uint32_t imm) { op(0xc7), op(0x05), word(address), word(imm); }
  void store_ecx(uint32_t address) { op(0x89), op(0x0d), word(address); }
  void store_cl(uint32_t address) { op(0x88), op(0x0d), word(address); }
  void add_eax(uint8_t imm) { op(0x83), op(0xc0), op(imm); }
  void load_ecx(uint32_t address) { op(0x8b), op(0x0d), word(address); }
  void mov_esi(uint32_t imm) { op(0xbe), word(imm); }
  void mov_edi(uint32_t imm) { op(0xbf), word(imm); }
  // mov (%esi),%eax; dec %ecx; cmovz %edi,%esi; js out; jns back to its
  // start: a loop with its exit at the top, whose pass that takes ECX to 0
  // points ESI at EDI's address for the next.
  void load_loop() {
    const uint32_t top = here();
    op(0x8b), op(0x06), op(0x49), op(0x0f), op(0x44), op(0xf7);
    op(0x78), op(0x02);
    op(0x79), op(static_cast<uint8_t>(top - (here() + 1)));
  }
  void mov_ebx_to_eax() { op(0x89), op(0xd8); }
  void call(uint32_t target) { op(0xe8), word(target - (here() + 4)); }
  void call_eax() { op(0xff), op(0xd0); }
  void jnz(uint32_t target) { op(0x0f), op(0x85), word(target - (here() + 4)); }
  void store_half(uint32_t address, uint16_t imm) {
    op(0x66), op(0xc7), op(0x05), word(address), op(uint8_t(imm)), op(uint8_t(imm >> 8));
  }
  void load_one() { op(0xd9), op(0xe8); }                                     // fld1
  void store_double(uint32_t address) { op(0xdd), op(0x1d), word(address); }  // fstp qword
  void push(uint32_t imm) { op(0x68), word(imm); }
  // A load of WIDTH bytes (1, 2, 4; 8 onto the FPU stack) and a store of as
  // many (8 pops the FPU stack).
  void load(uint32_t address, int width) {
    if (width == 1) op(0x0f), op(0xb6), op(0x05);  // movzx eax, byte
    if (width == 2) op(0x0f), op(0xb7), op(0x05);  // movzx eax, word
    if (width == 4) op(0xa1);                      // mov eax, dword
    if (width == 8) op(0xdd), op(0x05);            // fld qword
    word(address);
  }
  void store(uint32_t address, int width) {
    if (width == 1) store_byte(address, 0x11);
    if (width == 2) store_half(address, 0x2222);
    if (width == 4) store_word(address, 0x44444444);
    if (width == 8) store_double(address);
  }
  void rep_stosd() { op(0xf3), op(0xab); }
  // Wide stores, each made of several pieces: 16 bytes of XMM0 (loaded
  // from ADDRESS first), the FPU's top as 10 bytes, its whole state in 108
  // bytes (fnsave, which then resets it) and in 512 (fxsave).
  void load_xmm0(uint32_t address) { op(0xf3), op(0x0f), op(0x6f), op(0x05), word(address); }
  void store_xmm0(uint32_t address) { op(0xf3), op(0x0f), op(0x7f), op(0x05), word(address); }
  void store_extended(uint32_t address) { op(0xdb), op(0x3d), word(address); }  // fstp tbyte
  void fnsave(uint32_t address) { op(0xdd), op(0x35), word(address); }
  void fxsave(uint32_t address) { op(0x0f), op(0xae), op(0x05), word(address); }
  void set_carry(bool carry) { op(carry ? 0xf9 : 0xf8); }  // stc, clc
  // adc or sbb of ecx (cx, cl) into eax (ax, al).
  void add_or_subtract_with_carry(bool subtract, int width) {
    if (width == 16) op(0x66);
    op(uint8_t((subtract ? 0x18 : 0x10) | (width == 8 ? 0 : 1))), op(0xc8);
  }
  void setc_dl() { op(0x0f), op(0x92), op(0xc2); }
  void pushf_pop_ebx() { op(0x9c), op(0x5b); }
  void rep_movsd() { op(0xf3), op(0xa5); }
  void inc_eax() { op(0x40); }
  void test_esp() { op(0x85), op(0xe4); }
  void js_over(uint8_t bytes) { op(0x78), op(bytes); }  // js to BYTES past its end
  void jmp(uint32_t target) { op(0xe9), word(target - (here() + 4)); }
  void jmp_edx() { op(0xff), op(0xe2); }
  void pushf_popf() { op(0x9c), op(0x9d); }

 private:
  void op(uint8_t b) { bytes_.push_back(b); }
  void word(uint32_t w) {
    for (int i = 0; i < 4; ++i) op(static_cast<uint8_t>(w >> (8 * i)));
  }
  uint32_t base_;
  std::vector<uint8_t> bytes_;
};

// `mov eax, 1; add ebx, eax; ret`: a routine whose immediate the tests patch
// to 5 (the byte at offset 1), so EBX says which translation ran.
constexpr uint8_t kImmediateOffset = 1;
constexpr uint8_t kPatchedImmediate = 5;
void routine(Code &c) { c.mov_eax(1), c.add_ebx_eax(), c.ret(); }

struct Closer {
  void operator()(uc_engine *uc) const { uc_close(uc); }
};

// How the raw engine's code reaches guest memory: through the TLB, or
// directly at a host base (the emulator's direct memory), where the host's
// page protection takes the TLB's place. Every guarantee holds both ways.
enum class Memory { Tlb, Direct };

std::string memory_name(const testing::TestParamInfo<Memory> &info) {
  return info.param == Memory::Tlb ? "ThroughTheTlb" : "Direct";
}

// An engine with the kernel's invalid-memory hook, which also matters here:
// the emulator skips some of its own code protection while any memory hook
// exists.
class Engine {
 public:
  explicit Engine(Memory memory) {
    uc_engine *uc = nullptr;
    EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), UC_ERR_OK);
    uc_.reset(uc);
    if (memory == Memory::Direct) {
      EXPECT_EQ(uc_ctl_direct_memory(uc, 1), UC_ERR_OK);
    }
    uc_hook hook;
    EXPECT_EQ(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&refuse),
                          nullptr, 1, 0),
              UC_ERR_OK);
  }
  uc_engine *get() const { return uc_.get(); }

  void map(uint32_t address, uint32_t size, uint32_t perms) {
    ASSERT_EQ(uc_mem_map(get(), address, size, perms), UC_ERR_OK);
  }
  void write(uint32_t address, const std::vector<uint8_t> &bytes) {
    ASSERT_EQ(uc_mem_write(get(), address, bytes.data(), bytes.size()), UC_ERR_OK);
  }
  uint32_t word(uint32_t address) const {
    uint32_t value = 0;
    EXPECT_EQ(uc_mem_read(get(), address, &value, sizeof value), UC_ERR_OK);
    return value;
  }
  uint32_t reg(int id) const {
    uint32_t value = 0;
    EXPECT_EQ(uc_reg_read(get(), id, &value), UC_ERR_OK);
    return value;
  }
  void set_reg(int id, uint32_t value) { ASSERT_EQ(uc_reg_write(get(), id, &value), UC_ERR_OK); }
  // A code page, a data page, and ON_TRAP(uc, vector, user) for every `int n`.
  void map_code_and_data(void (*on_trap)(uc_engine *, uint32_t, void *), void *user);
  // Loads CODE and runs it from its start to its end.
  uc_err run(const Code &code, uint32_t from) {
    write(from, code.bytes());
    return uc_emu_start(get(), from, code.here(), kRunLimitMicroseconds, 0);
  }

 private:
  static bool refuse(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *) { return false; }
  std::unique_ptr<uc_engine, Closer> uc_;
};

constexpr uint32_t kCode = 0x10000;
constexpr uint32_t kStack = 0x40000;
constexpr uint32_t kData = 0x50000;

// The guest CPU has no floating point (CR0.EM, MP and TS set from reset).
// The x87 and SSE units are the ones that load and store 8 bytes or more in
// one instruction, so the tests of such accesses turn them on, as a system
// with an FPU would.
constexpr uint32_t kCr0WithFpu = 0x11;  // PE, ET
void allow_floating_point(Engine &e) { e.set_reg(UC_X86_REG_CR0, kCr0WithFpu); }

void Engine::map_code_and_data(void (*on_trap)(uc_engine *, uint32_t, void *), void *user) {
  map(kCode, kPage, UC_PROT_READ | UC_PROT_EXEC);
  map(kData, kPage, UC_PROT_READ | UC_PROT_WRITE);
  uc_hook hook;
  ASSERT_EQ(uc_hook_add(get(), &hook, UC_HOOK_INTR, reinterpret_cast<void *>(on_trap), user, 1, 0),
            UC_ERR_OK);
}

class RawEngine : public testing::TestWithParam<Memory> {};
INSTANTIATE_TEST_SUITE_P(BothWays, RawEngine, testing::Values(Memory::Tlb, Memory::Direct),
                         memory_name);

// Calls the routine at ROUTINE, patches its immediate with a guest store,
// and calls it again; one run, both calls through the same translations.
// An indirect call finds its target through the jump cache.
Code call_patch_call(uint32_t routine_at, bool indirect = false) {
  Code c(kCode);
  c.mov_ecx(2);
  const uint32_t loop = c.here();
  if (indirect) {
    c.mov_eax(routine_at);
    c.call_eax();
  } else {
    c.call(routine_at);
  }
  c.store_byte(routine_at + kImmediateOffset, kPatchedImmediate);
  c.dec_ecx();
  c.jnz(loop);
  return c;
}

TEST_P(RawEngine, AStoreIntoTranslatedCodeRunsTheNewCode) {
  struct Case {
    const char *name;
    uint32_t routine_at;
    bool indirect;
  };
  for (const Case &k :
       {Case{"same page", kCode + 0x800, false}, Case{"next page", kCode + kPage, false},
        Case{"same page, indirect", kCode + 0x800, true},
        Case{"next page, indirect", kCode + kPage, true}}) {
    SCOPED_TRACE(k.name);
    Engine e(GetParam());
    e.map(kCode, 2 * kPage, UC_PROT_ALL);
    e.map(kStack, kPage, UC_PROT_READ | UC_PROT_WRITE);
    e.set_reg(UC_X86_REG_ESP, kStack + kPage);
    Code r(k.routine_at);
    routine(r);
    e.write(k.routine_at, r.bytes());
    ASSERT_EQ(e.run(call_patch_call(k.routine_at, k.indirect), kCode), UC_ERR_OK);
    EXPECT_EQ(e.reg(UC_X86_REG_EBX), 1u + kPatchedImmediate);
  }
}

// Indirect calls find their targets' translations through a jump cache,
// checked in translated code. Two routines whose addresses share a slot,
// called in turn: each call runs its own routine.
TEST_P(RawEngine, IndirectCallsToTwoRoutinesSharingAJumpCacheSlotRunEach) {
  constexpr uint32_t kFirst = kCode + 0x800, kSecond = 0x23800, kSecondPage = 0x23000;
  // The emulator's slot of an address (tb_jmp_cache_hash_func()).
  const auto slot = [](uint32_t pc) {
    const uint32_t t = pc ^ (pc >> 4);
    return ((t >> 4) & 0xf00) | (t & 0xff);
  };
  ASSERT_EQ(slot(kFirst), slot(kSecond)) << "pick two addresses that share a slot";
  Engine e(GetParam());
  e.map(kCode, kPage, UC_PROT_READ | UC_PROT_EXEC);
  e.map(kSecondPage, kPage, UC_PROT_READ | UC_PROT_EXEC);
  e.map(kStack, kPage, UC_PROT_READ | UC_PROT_WRITE);
  e.set_reg(UC_X86_REG_ESP, kStack + kPage);
  Code first(kFirst), second(kSecond);
  routine(first);
  routine(second);
  std::vector<uint8_t> patched = second.bytes();
  patched[kImmediateOffset] = kPatchedImmediate;
  e.write(kFirst, first.bytes());
  e.write(kSecond, patched);
  Code c(kCode);
  c.mov_ecx(3);
  const uint32_t loop = c.here();
  c.mov_eax(kFirst);
  c.call_eax();
  c.mov_eax(kSecond);
  c.call_eax();
  c.dec_ecx();
  c.jnz(loop);
  ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_X86_REG_EBX), 3 * (1u + kPatchedImmediate));
}

// The routine's page is written first, while it holds no code (so stores to
// it go straight to memory), then runs, then is patched. The layout is the
// one that once gave the fresh page the RAM of the larger block mapped before
// it, so that translating its code flagged the wrong page.
TEST_P(RawEngine, CodeWrittenIntoAFreshPageRunsAndIsPatched) {
  constexpr uint32_t kFresh = 0x30000;
  Engine e(GetParam());
  e.map(kCode, kPage, UC_PROT_READ | UC_PROT_EXEC);
  e.map(kStack - 15 * kPage, 16 * kPage, UC_PROT_READ | UC_PROT_WRITE);
  e.map(kFresh, kPage, UC_PROT_ALL);
  e.map(kData, kPage, UC_PROT_READ | UC_PROT_WRITE);
  e.set_reg(UC_X86_REG_ESP, kStack + kPage);

  Code r(kFresh);
  routine(r);
  std::vector<uint8_t> bytes = r.bytes();
  bytes.resize(8, 0x90);
  Code c(kCode);
  for (uint32_t i = 0; i < bytes.size(); i += 4) {
    c.store_word(kFresh + i, bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                                 static_cast<uint32_t>(bytes[i + 3]) << 24);
  }
  c.call(kFresh);
  c.store_byte(kFresh + kImmediateOffset, kPatchedImmediate);
  c.call(kFresh);
  ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_X86_REG_EBX), 1u + kPatchedImmediate);
}

// Blocks jump straight into blocks on other pages once both are translated,
// with no look-up between them. A run after the routine's page is made
// non-executable, unmapped, or mapped again with other code must not reach
// the routine's old translation through such a jump.
TEST_P(RawEngine, AJumpIntoAnotherPageSeesWhatBecameOfIt) {
  constexpr uint32_t kRoutine = kCode + 4 * kPage;
  enum class Then { NotExecutable, Unmapped, MappedAgain };
  struct Case {
    const char *name;
    Then then;
    uc_err expected;
    uint32_t ebx;  // after a run that ends normally
  };
  for (const Case &k : {Case{"made non-executable", Then::NotExecutable, UC_ERR_FETCH_PROT, 0},
                        Case{"unmapped", Then::Unmapped, UC_ERR_FETCH_UNMAPPED, 0},
                        Case{"mapped again with other code", Then::MappedAgain, UC_ERR_OK,
                             2 * kPatchedImmediate}}) {
    SCOPED_TRACE(k.name);
    Engine e(GetParam());
    e.map(kCode, kPage, UC_PROT_READ | UC_PROT_EXEC);
    e.map(kRoutine, kPage, UC_PROT_READ | UC_PROT_EXEC);
    e.map(kStack, kPage, UC_PROT_READ | UC_PROT_WRITE);
    Code r(kRoutine);
    routine(r);
    e.write(kRoutine, r.bytes());
    Code c(kCode);
    c.mov_ecx(2);
    const uint32_t loop = c.here();
    c.call(kRoutine);
    c.dec_ecx();
    c.jnz(loop);
    e.set_reg(UC_X86_REG_ESP, kStack + kPage);
    ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);
    ASSERT_EQ(e.reg(UC_X86_REG_EBX), 2u);

    if (k.then == Then::NotExecutable) {
      ASSERT_EQ(uc_mem_protect(e.get(), kRoutine, kPage, UC_PROT_READ), UC_ERR_OK);
    } else {
      ASSERT_EQ(uc_mem_unmap(e.get(), kRoutine, kPage), UC_ERR_OK);
    }
    if (k.then == Then::MappedAgain) {
      e.map(kRoutine, kPage, UC_PROT_READ | UC_PROT_EXEC);
      std::vector<uint8_t> patched = r.bytes();
      patched[kImmediateOffset] = kPatchedImmediate;
      e.write(kRoutine, patched);
    }
    e.set_reg(UC_X86_REG_EBX, 0);
    e.set_reg(UC_X86_REG_ESP, kStack + kPage);
    EXPECT_EQ(e.run(c, kCode), k.expected);
    if (k.expected == UC_ERR_OK) {
      EXPECT_EQ(e.reg(UC_X86_REG_EBX), k.ebx);
    } else {
      EXPECT_EQ(e.reg(UC_X86_REG_EIP), kRoutine);
    }
  }
}

// The trap of the code below calls this; if asked, it takes write permission
// away from the data page.
struct TrapAction {
  bool protect = false;
  static void on_trap(uc_engine *uc, uint32_t, void *user) {
    if (static_cast<TrapAction *>(user)->protect) uc_mem_protect(uc, kData, kPage, UC_PROT_READ);
  }
};

TEST_P(RawEngine, AStoreToAPageWithoutWritePermissionFaultsAtItsInstruction) {
  Engine e(GetParam());
  TrapAction action;
  e.map_code_and_data(&TrapAction::on_trap, &action);
  Code c(kCode);
  c.nop();
  const uint32_t first_store = c.here();
  c.store_word(kData, 1);
  c.int30();
  c.nop();
  const uint32_t second_store = c.here();
  c.store_word(kData + 4, 2);

  // Both stores land; later stores to the page take the fast path.
  ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);
  EXPECT_EQ(e.word(kData), 1u);
  EXPECT_EQ(e.word(kData + 4), 2u);

  // Permission taken away during a run, between the stores.
  e.write(kData, std::vector<uint8_t>(8, 0));
  action.protect = true;
  EXPECT_EQ(e.run(c, kCode), UC_ERR_WRITE_PROT);
  EXPECT_EQ(e.reg(UC_X86_REG_EIP), second_store);
  EXPECT_EQ(e.word(kData), 1u);
  EXPECT_EQ(e.word(kData + 4), 0u);

  // And between runs: writable again, a run, then read-only.
  action.protect = false;
  ASSERT_EQ(uc_mem_protect(e.get(), kData, kPage, UC_PROT_READ | UC_PROT_WRITE), UC_ERR_OK);
  ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);
  ASSERT_EQ(uc_mem_protect(e.get(), kData, kPage, UC_PROT_READ), UC_ERR_OK);
  e.write(kData, std::vector<uint8_t>(8, 0));
  EXPECT_EQ(e.run(c, kCode), UC_ERR_WRITE_PROT);
  EXPECT_EQ(e.reg(UC_X86_REG_EIP), first_store);
  EXPECT_EQ(e.word(kData), 0u);
}

// Memory the guest may read and write keeps its bytes when part of it takes
// other permissions (the region splits; a direct engine moves that part's
// RAM out of its place) and when another part is unmapped; the parts go on
// taking the stores their permissions allow, and a page mapped again reads 0.
TEST_P(RawEngine, ReadWriteMemoryKeepsItsBytesThroughProtectionChangesAndUnmaps) {
  constexpr uint32_t kBlock = 0x60000;  // three pages
  const auto run_at = [](Engine &e, uint32_t at, void (*emit)(Code &)) {
    Code c(at);
    emit(c);
    return e.run(c, at);
  };
  Engine e(GetParam());
  e.map(kCode, kPage, UC_PROT_READ | UC_PROT_EXEC);
  e.map(kBlock, 3 * kPage, UC_PROT_READ | UC_PROT_WRITE);
  ASSERT_EQ(run_at(e, kCode,
                   [](Code &c) {
                     for (uint32_t i = 0; i < 3; ++i) {
                       c.store_word(kBlock + i * kPage, 0x11111111 * (i + 1));
                     }
                   }),
            UC_ERR_OK);

  // The middle page read-only: a store to it faults at that store.
  ASSERT_EQ(uc_mem_protect(e.get(), kBlock + kPage, kPage, UC_PROT_READ), UC_ERR_OK);
  Code stores(kCode + 0x200);
  stores.store_word(kBlock, 0xaaaaaaaa);
  const uint32_t middle_store = stores.here();
  stores.store_word(kBlock + kPage, 0xbbbbbbbb);
  EXPECT_EQ(e.run(stores, kCode + 0x200), UC_ERR_WRITE_PROT);
  EXPECT_EQ(e.reg(UC_X86_REG_EIP), middle_store);
  EXPECT_EQ(e.word(kBlock), 0xaaaaaaaau);
  EXPECT_EQ(e.word(kBlock + kPage), 0x22222222u);
  EXPECT_EQ(e.word(kBlock + 2 * kPage), 0x33333333u);

  // Executable as well: code written there runs and stores into its page.
  ASSERT_EQ(uc_mem_protect(e.get(), kBlock + kPage, kPage, UC_PROT_ALL), UC_ERR_OK);
  ASSERT_EQ(run_at(e, kBlock + kPage + 0x100,
                   [](Code &c) { c.store_word(kBlock + kPage + 4, 0xcccccccc); }),
            UC_ERR_OK);
  EXPECT_EQ(e.word(kBlock + kPage), 0x22222222u);
  EXPECT_EQ(e.word(kBlock + kPage + 4), 0xccccccccu);

  // The first page unmapped, then mapped again.
  ASSERT_EQ(uc_mem_unmap(e.get(), kBlock, kPage), UC_ERR_OK);
  EXPECT_EQ(e.word(kBlock + 2 * kPage), 0x33333333u);
  e.map(kBlock, kPage, UC_PROT_READ | UC_PROT_WRITE);
  EXPECT_EQ(e.word(kBlock), 0u);
  ASSERT_EQ(run_at(e, kCode + 0x400, [](Code &c) { c.store_word(kBlock, 0x44444444); }), UC_ERR_OK);
  EXPECT_EQ(e.word(kBlock), 0x44444444u);
  EXPECT_EQ(e.word(kBlock + kPage), 0x22222222u);
}

// The 16 bytes either side of AT, in hex.
std::string hex_around(const std::vector<uint8_t> &bytes, size_t at) {
  std::string text;
  for (size_t i = at - 16; i < at + 16; ++i) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
    text += i + 1 == at ? " | " : " ";
  }
  return text;
}

// A store that crosses from one page into another it may not write faults at
// its instruction and writes none of its bytes, whatever its width, its
// offset and the two pages; for a string store, the crossing element writes
// nothing and the elements before it are in place. The same for the wide
// stores the emulator makes in pieces (an XMM register, the FPU's state).
TEST_P(RawEngine, AStoreCrossingIntoAPageItMayNotWriteWritesNothing) {
  constexpr uint32_t kFirst = 0x60000, kSecond = kFirst + kPage;
  constexpr uint8_t kUntouched = 0x5a;
  constexpr size_t kBothPages = 2 * size_t{kPage};
  enum class Page { Mapped, HostMemory, ReadOnly, Unmapped };
  struct Pair {
    const char *name;
    Page first, second;
    uc_err fault;
  };
  const Pair pairs[] = {
      {"mapped, then unmapped", Page::Mapped, Page::Unmapped, UC_ERR_WRITE_UNMAPPED},
      {"mapped, then read-only", Page::Mapped, Page::ReadOnly, UC_ERR_WRITE_PROT},
      {"host memory, then unmapped", Page::HostMemory, Page::Unmapped, UC_ERR_WRITE_UNMAPPED},
      {"host memory, then read-only", Page::HostMemory, Page::ReadOnly, UC_ERR_WRITE_PROT},
      {"read-only, then mapped", Page::ReadOnly, Page::Mapped, UC_ERR_WRITE_PROT},
      {"unmapped, then host memory", Page::Unmapped, Page::HostMemory, UC_ERR_WRITE_UNMAPPED},
      {"mapped, then host memory (no fault)", Page::Mapped, Page::HostMemory, UC_ERR_OK},
  };
  // One store of WIDTH bytes starting OFFSET bytes below the second page:
  // the storing instruction, after whatever sets it up.
  struct Store {
    const char *name;
    uint32_t width;
    uint32_t elements_before = 0;  // for rep stos/movs: whole elements before the crossing one
    std::vector<uint32_t> offsets = {};  // those tried, if not every one from 1 to width - 1
  };
  const Store stores[] = {
      {"mov word", 2},
      {"mov dword", 4},
      {"fstp qword", 8},
      {"push", 4},
      {"call", 4},
      {"rep stosd", 4, 2},
      {"rep movsd", 4, 2},
      {"movdqu", 16},
      {"fstp tbyte", 10},
      // The environment's 28 bytes, then each register's 10.
      {"fnsave", 108, 0, {1, 2, 27, 28, 29, 47, 98, 107}},
      // 16-byte aligned; 160 bytes of FPU state, 8 XMM registers, then
      // bytes nothing writes.
      {"fxsave", 512, 0, {16, 160, 176, 288, 496}},
  };
  alignas(kPage) static uint8_t host[2][kPage];
  for (const Pair &pair : pairs) {
    for (const Store &store : stores) {
      std::vector<uint32_t> offsets = store.offsets;
      for (uint32_t offset = 1; store.offsets.empty() && offset < store.width; ++offset) {
        offsets.push_back(offset);
      }
      for (const uint32_t offset : offsets) {
        SCOPED_TRACE(std::string(pair.name) + ", " + store.name + ", " + std::to_string(offset) +
                     " bytes below the second page");
        Engine e(GetParam());
        allow_floating_point(e);  // for the x87 and SSE stores
        e.map(kCode, kPage, UC_PROT_READ | UC_PROT_EXEC);
        e.map(kData, kPage, UC_PROT_READ | UC_PROT_WRITE);  // a string store's source
        e.write(kData, std::vector<uint8_t>(kPage, 0x11));
        for (const auto &[page, at, memory] :
             {std::tuple{pair.first, kFirst, host[0]}, std::tuple{pair.second, kSecond, host[1]}}) {
          std::memset(memory, kUntouched, kPage);
          if (page == Page::HostMemory) {
            ASSERT_EQ(uc_mem_map_ptr(e.get(), at, kPage, UC_PROT_READ | UC_PROT_WRITE, memory),
                      UC_ERR_OK);
          } else if (page != Page::Unmapped) {
            e.map(at, kPage, page == Page::ReadOnly ? UC_PROT_READ : UC_PROT_READ | UC_PROT_WRITE);
            e.write(at, std::vector<uint8_t>(kPage, kUntouched));
          }
        }
        const uint32_t at = kSecond - offset;
        const uint32_t start = at - 4 * store.elements_before;
        Code c(kCode);
        const std::string_view name = store.name;
        if (name == "fstp qword" || name == "fstp tbyte") c.load_one();
        if (name == "movdqu") c.load_xmm0(kData);
        const uint32_t storing = c.here();
        if (name == "mov word") c.store_half(at, 0xabab);
        if (name == "mov dword") c.store_word(at, 0xabababab);
        if (name == "fstp qword") c.store_double(at);
        if (name == "push") c.push(0xabababab);
        if (name == "call") c.call(storing + 5);  // the next instruction, the return address
        if (name == "rep stosd") c.rep_stosd();
        if (name == "rep movsd") c.rep_movsd();
        if (name == "movdqu") c.store_xmm0(at);
        if (name == "fstp tbyte") c.store_extended(at);
        if (name == "fnsave") c.fnsave(at);
        if (name == "fxsave") c.fxsave(at);
        e.set_reg(UC_X86_REG_ESP, at + 4);
        e.set_reg(UC_X86_REG_EDI, start);
        e.set_reg(UC_X86_REG_ESI, kData);
        e.set_reg(UC_X86_REG_ECX, store.elements_before + 1);
        e.set_reg(UC_X86_REG_EAX, 0xabababab);
        EXPECT_EQ(e.run(c, kCode), pair.fault);
        EXPECT_EQ(e.reg(UC_X86_REG_EIP), pair.fault == UC_ERR_OK ? c.here() : storing);
        // Both pages as they were, but for the string elements before the
        // crossing one (and, without a fault, the whole store).
        std::vector<uint8_t> expected(kBothPages, kUntouched);
        const uint8_t element = name == "rep movsd" || name == "movdqu" ? 0x11 : 0xab;
        const uint32_t stored = pair.fault == UC_ERR_OK ? at + store.width : at;
        std::fill(expected.begin() + (start - kFirst), expected.begin() + (stored - kFirst),
                  element);
        if (name == "fstp qword" && pair.fault == UC_ERR_OK) {
          constexpr uint8_t kOne[8] = {0, 0, 0, 0, 0, 0, 0xf0, 0x3f};  // 1.0, little-endian
          std::copy_n(kOne, 8, expected.begin() + (at - kFirst));
        }
        if (name == "call" && pair.fault == UC_ERR_OK) {
          for (uint32_t i = 0; i < 4; ++i)
            expected[at - kFirst + i] = uint8_t((storing + 5) >> (8 * i));
        }
        const bool state = name == "fstp tbyte" || name == "fnsave" || name == "fxsave";
        std::vector<uint8_t> seen(kBothPages, kUntouched);
        for (const auto &[page, base] :
             {std::pair{pair.first, 0u}, std::pair{pair.second, kPage}}) {
          if (page == Page::HostMemory) {
            std::memcpy(seen.data() + base, host[base / kPage], kPage);
          } else if (page != Page::Unmapped) {
            ASSERT_EQ(uc_mem_read(e.get(), kFirst + base, seen.data() + base, kPage), UC_ERR_OK);
          }
        }
        if (pair.first != Page::Mapped && pair.first != Page::HostMemory) {
          expected.assign(kBothPages, kUntouched);
        }
        // The FPU's state as stored, without a fault: what matters is the
        // bytes around it, untouched.
        if (state && pair.fault == UC_ERR_OK) {
          std::copy_n(seen.begin() + (at - kFirst), store.width, expected.begin() + (at - kFirst));
        }
        EXPECT_EQ(hex_around(seen, kPage), hex_around(expected, kPage));
        EXPECT_EQ(std::mismatch(seen.begin(), seen.end(), expected.begin()).first - seen.begin(),
                  kBothPages)
            << "the first byte that differs";
      }
    }
  }
}

// Stores alternating between two pages 4 MiB apart share one slot of the
// TLB's first 1,024 entries and miss on every access, so the TLB grows
// between runs. A grown TLB still runs code patched by a store and still
// faults a store to a read-only page at its instruction.
TEST_P(RawEngine, AfterTheTlbGrowsStoresStillPatchCodeAndFaultExactly) {
  constexpr uint32_t kFirst = 0x100000, kSecond = kFirst + (4u << 20);
  constexpr uint32_t kReadOnly = kSecond + (4u << 20);
  constexpr uint32_t kRoutine = kCode + kPage;
  constexpr uint32_t kFaulting = kCode + kPage / 2;
  // Misses per run: well above the TLB's first size.
  constexpr uint32_t kIterations = 4096;
  constexpr int kRuns = 4;
  Engine e(GetParam());
  e.map(kCode, 2 * kPage, UC_PROT_ALL);
  e.map(kStack, kPage, UC_PROT_READ | UC_PROT_WRITE);
  for (uint32_t page : {kFirst, kSecond}) e.map(page, kPage, UC_PROT_READ | UC_PROT_WRITE);
  e.map(kReadOnly, kPage, UC_PROT_READ);
  e.set_reg(UC_X86_REG_ESP, kStack + kPage);
  Code r(kRoutine);
  routine(r);
  e.write(kRoutine, r.bytes());

  // Each run sets the routine's immediate back to 1 with a store, calls it,
  // patches it to 5, calls it again: EBX is 6 when both translations ran.
  Code c(kCode);
  c.mov_ecx(kIterations);
  const uint32_t loop = c.here();
  c.store_ecx(kFirst);
  c.store_ecx(kSecond);
  c.dec_ecx();
  c.jnz(loop);
  c.store_byte(kRoutine + kImmediateOffset, 1);
  c.call(kRoutine);
  c.store_byte(kRoutine + kImmediateOffset, kPatchedImmediate);
  c.call(kRoutine);
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    e.set_reg(UC_X86_REG_EBX, 0);
    e.set_reg(UC_X86_REG_ESP, kStack + kPage);
    ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);
    EXPECT_EQ(e.reg(UC_X86_REG_EBX), 1u + kPatchedImmediate);
    EXPECT_EQ(e.word(kFirst), 1u);
    EXPECT_EQ(e.word(kSecond), 1u);
  }

  Code f(kFaulting);
  f.mov_ecx(7);
  f.store_ecx(kFirst);
  f.store_ecx(kSecond);
  const uint32_t faulting_store = f.here();
  f.store_word(kReadOnly, 1);
  EXPECT_EQ(e.run(f, kFaulting), UC_ERR_WRITE_PROT);
  EXPECT_EQ(e.reg(UC_X86_REG_EIP), faulting_store);
  EXPECT_EQ(e.word(kFirst), 7u);
  EXPECT_EQ(e.word(kSecond), 7u);
  EXPECT_EQ(e.word(kReadOnly), 0u);
}

// A write hook added by the first trap of a run sees every later store to
// its range, those of code translated before it existed included.
struct WriteWatch {
  uc_hook hook = 0;
  std::vector<uint64_t> stores;
  static void on_store(uc_engine *, uc_mem_type, uint64_t address, int, int64_t, void *user) {
    static_cast<WriteWatch *>(user)->stores.push_back(address);
  }
  static void on_trap(uc_engine *uc, uint32_t, void *user) {
    auto &w = *static_cast<WriteWatch *>(user);
    if (w.hook == 0) {
      uc_hook_add(uc, &w.hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&on_store), &w, kData,
                  kData + kPage - 1);
    }
  }
};

TEST_P(RawEngine, AWriteHookAddedDuringARunSeesTheStoresOfCodeTranslatedBefore) {
  Engine e(GetParam());
  WriteWatch watch;
  e.map_code_and_data(&WriteWatch::on_trap, &watch);
  Code c(kCode);
  c.mov_ecx(3);
  const uint32_t loop = c.here();
  c.store_ecx(kData);  // translated, and run, before the hook exists
  c.int30();
  c.store_ecx(kData + 4);
  c.dec_ecx();
  c.jnz(loop);
  ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);
  const std::vector<uint64_t> expected = {kData + 4, kData, kData + 4, kData, kData + 4};
  EXPECT_EQ(watch.stores, expected);
}

// Read and write hooks over eight bytes that straddle a page boundary,
// added after the code that accesses them ran (and was translated): each
// sees exactly the accesses that begin in its range, whatever their width
// and alignment, and none of the accesses around it on the same two pages.
struct Access {
  uc_mem_type type;
  uint64_t address;
  int size;
  bool operator==(const Access &) const = default;
};

void PrintTo(const Access &a, std::ostream *os) {
  *os << (a.type == UC_MEM_READ    ? "read"
          : a.type == UC_MEM_WRITE ? "write"
                                   : "other")
      << " of " << a.size << " at 0x" << std::hex << a.address << std::dec;
}

void record_access(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  static_cast<std::vector<Access> *>(user)->push_back({type, address, size});
}

void ignore_trap(uc_engine *, uint32_t, void *) {}

TEST_P(RawEngine, HooksOverARangeSeeEveryAccessToItAndNoOther) {
  Engine e(GetParam());
  allow_floating_point(e);  // for the 8-byte accesses
  e.map_code_and_data(&ignore_trap, nullptr);
  e.map(kData + kPage, kPage, UC_PROT_READ | UC_PROT_WRITE);
  constexpr uint32_t kBoundary = kData + kPage;
  constexpr uint32_t kLow = kBoundary - 4;
  constexpr uint32_t kHigh = kBoundary + 3;  // the range's last byte
  const std::vector<std::tuple<uint32_t, int>> accesses = {
      {kData, 4},         {kBoundary - 12, 8},    {kBoundary - 8, 4}, {kBoundary - 5, 1},
      {kBoundary - 4, 1}, {kBoundary - 3, 4},     {kBoundary - 2, 8}, {kBoundary - 1, 2},
      {kBoundary, 4},     {kBoundary + 1, 2},     {kBoundary + 3, 8}, {kBoundary + 3, 1},
      {kBoundary + 4, 4}, {kBoundary + 0x800, 8},
  };
  Code c(kCode);
  std::vector<Access> expected;
  for (const auto &[address, width] : accesses) {
    c.load(address, width);
    c.store(address, width);
    if (address < kLow || address > kHigh) continue;
    expected.push_back({UC_MEM_READ, address, width});
    expected.push_back({UC_MEM_WRITE, address, width});
  }
  ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);

  std::vector<Access> seen;
  uc_hook reads;
  uc_hook writes;
  ASSERT_EQ(uc_hook_add(e.get(), &reads, UC_HOOK_MEM_READ, reinterpret_cast<void *>(&record_access),
                        &seen, kLow, kHigh),
            UC_ERR_OK);
  ASSERT_EQ(uc_hook_add(e.get(), &writes, UC_HOOK_MEM_WRITE,
                        reinterpret_cast<void *>(&record_access), &seen, kLow, kHigh),
            UC_ERR_OK);
  for (const char *translations : {"translated before the hooks", "translated with them"}) {
    SCOPED_TRACE(translations);
    seen.clear();
    ASSERT_EQ(uc_emu_start(e.get(), kCode, c.here(), kRunLimitMicroseconds, 0), UC_ERR_OK);
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(uc_ctl_remove_cache(e.get(), kCode, kCode + kPage), UC_ERR_OK);
  }
}

// The translated code's count takes what the blocks spend from the
// counter's `now` and, when that runs short, the emulator refills it from
// `later`: the run stops before the first block that the two together
// cannot pay for, wherever the budget was split.
TEST_P(RawEngine, TheCountRefillsFromTheRestOfTheBudgetAndStopsWhereBothRunOut) {
  struct Case {
    uint32_t now;
    int64_t later;
    uint64_t executed;  // 3 for the first block, 2 for each pass of the loop
    uint32_t ecx;
    bool at_end;  // the loop ran out and the run reached its end address
  };
  const std::vector<Case> cases = {
      {40, 0, 39, 81, false},
      {3, 37, 39, 81, false},
      {1, 39, 39, 81, false},
      {0, 40, 39, 81, false},
      // Less than the passes the loop's block holds: it runs what it can.
      {3, 10, 13, 94, false},
      {0, int64_t{1} << 40, 201, 0, true},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(std::to_string(t.now) + " + " + std::to_string(t.later));
    Engine e(GetParam());
    uc_insn_counter *counter = nullptr;
    ASSERT_EQ(uc_ctl_insn_counter(e.get(), &counter), UC_ERR_OK);
    e.map(kCode, kPage, UC_PROT_READ | UC_PROT_EXEC);
    Code c(kCode);
    c.mov_ecx(100);
    const uint32_t loop = c.here();
    c.dec_ecx();
    c.jnz(loop);
    counter->now = t.now;
    counter->later = t.later;
    ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);
    EXPECT_EQ(int64_t{counter->now} + counter->later, t.now + t.later - int64_t(t.executed));
    EXPECT_EQ(e.reg(UC_X86_REG_ECX), t.ecx);
    EXPECT_EQ(e.reg(UC_X86_REG_EIP), t.at_end ? c.here() : loop);
  }
}

// A loop whose block holds several of its passes, each writing the
// immediate of its first instruction: every pass adds what the one before
// wrote, within the block as from one block to the next.
TEST_P(RawEngine, ALoopThatWritesItsOwnCodeRunsWhatEachPassWrote) {
  for (const uint32_t passes : {1u, 2u, 7u, 8u, 9u, 30u}) {
    SCOPED_TRACE(std::to_string(passes) + " passes");
    Engine e(GetParam());
    e.map(kCode, kPage, UC_PROT_ALL);
    Code c(kCode);
    c.mov_ecx(passes);
    c.mov_eax(0);
    const uint32_t loop = c.here();
    c.add_eax(1);
    c.store_cl(loop + 2);  // the immediate
    c.dec_ecx();
    c.jnz(loop);
    ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);
    uint32_t sum = 0;
    uint32_t immediate = 1;
    for (uint32_t ecx = passes; ecx > 0; --ecx) sum += immediate, immediate = ecx & 0xff;
    EXPECT_EQ(e.reg(UC_X86_REG_EAX), sum);
    EXPECT_EQ(e.reg(UC_X86_REG_ECX), 0u);
  }
}

// A register set to a constant its memory in the CPU state already holds
// needs no store there, unless something stored another value in between:
// here a copy from another register, stored because the load after it may
// fault. The register ends with the constant.
TEST_P(RawEngine, ARegisterSetBackToAConstantEndsWithIt) {
  Engine e(GetParam());
  e.map(kCode, kPage, UC_PROT_READ | UC_PROT_EXEC);
  e.map(kData, kPage, UC_PROT_READ | UC_PROT_WRITE);
  e.set_reg(UC_X86_REG_EBX, 7);
  Code c(kCode);
  c.mov_eax(5);
  c.load_ecx(kData);
  c.mov_ebx_to_eax();
  c.load_ecx(kData);
  c.mov_eax(5);
  ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);
  EXPECT_EQ(e.reg(UC_X86_REG_EAX), 5u);
}

// The trap hook of the runs below: the run is under way.
void note_started(uc_engine *, uint32_t, void *started) {
  static_cast<std::atomic<bool> *>(started)->store(true);
}

// `inc %eax; [js past the loop;] test %esp,%esp; jnz back`, which the
// translator repeats in one block, the `js` a side exit: endless, for ESP is
// never zero, nor EAX negative in the time the runs take. Records each
// instruction's address in PASS.
void flag_loop(Code &c, std::vector<uint32_t> &pass, bool side_exit) {
  const uint32_t top = c.here();
  pass.push_back(c.here()), c.inc_eax();
  if (side_exit) pass.push_back(c.here()), c.js_over(2 + 6);  // past the test and the jnz
  pass.push_back(c.here()), c.test_esp();
  pass.push_back(c.here()), c.jnz(top);
  if (side_exit) c.int30();
}

// A stop from another thread ends a counted run that would go on for ever,
// however the loop spends its time: in translated code (one block a pass,
// or several passes in one block, with or without a side exit), in the
// look-up of a return, in a helper, in a trap's hook. The count stays
// exact, the next run goes on where this one stopped, and no stop outlives
// its run: a last run with a budget of ten passes makes exactly ten.
TEST_P(RawEngine, AStopFromAnotherThreadEndsACountedLoopWithItsCountExact) {
  struct Loop {
    const char *name;
    void (*emit)(Code &, std::vector<uint32_t> &);  // records each instruction's address
  };
  const Loop loops[] = {
      {"a register loop",
       [](Code &c, std::vector<uint32_t> &pass) {
         const uint32_t top = c.here();
         pass.push_back(c.here()), c.inc_eax();
         pass.push_back(c.here()), c.jmp(top);
       }},
      {"a loop repeated in its block",
       [](Code &c, std::vector<uint32_t> &pass) { flag_loop(c, pass, false); }},
      {"a loop with a side exit",
       [](Code &c, std::vector<uint32_t> &pass) { flag_loop(c, pass, true); }},
      {"a call and its return",
       [](Code &c, std::vector<uint32_t> &pass) {
         const uint32_t top = c.here();
         const uint32_t callee = top + 1 + 5 + 5;
         pass.push_back(c.here()), c.inc_eax();
         pass.push_back(c.here()), c.call(callee);
         const uint32_t back = c.here();
         c.jmp(top);
         pass.push_back(c.here()), c.ret();
         pass.push_back(back);
       }},
      {"a helper each pass",
       [](Code &c, std::vector<uint32_t> &pass) {
         const uint32_t top = c.here();
         pass.push_back(c.here()), c.inc_eax();
         pass.push_back(c.here()), pass.push_back(c.here() + 1), c.pushf_popf();
         pass.push_back(c.here()), c.jmp(top);
       }},
      {"a trap each pass",
       [](Code &c, std::vector<uint32_t> &pass) {
         const uint32_t top = c.here();
         pass.push_back(c.here()), c.inc_eax();
         pass.push_back(c.here()), c.int30();
         pass.push_back(c.here()), c.jmp(top);
       }},
  };
  for (const Loop &loop : loops) {
    SCOPED_TRACE(loop.name);
    Engine e(GetParam());
    std::atomic<bool> started = false;
    e.map_code_and_data(note_started, &started);
    e.map(kStack, kPage, UC_PROT_READ | UC_PROT_WRITE);
    e.set_reg(UC_X86_REG_ESP, kStack + kPage);
    uc_insn_counter *counter = nullptr;
    ASSERT_EQ(uc_ctl_insn_counter(e.get(), &counter), UC_ERR_OK);
    // Each run enters through `int 0x30; jmp *%edx`, so that the stop is
    // asked for once the run is under way.
    Code c(kCode);
    c.int30();
    const uint32_t entry_jump = c.here();
    c.jmp_edx();
    std::vector<uint32_t> pass;
    loop.emit(c, pass);
    e.write(kCode, c.bytes());
    const uint32_t top = pass.front();
    const auto k = static_cast<int64_t>(pass.size());
    // Instructions run from the first pass's start to EAX passes begun and
    // the next instruction at EIP.
    auto position = [&](uint32_t eax, uint32_t eip) -> int64_t {
      const auto at = std::find(pass.begin(), pass.end(), eip);
      EXPECT_NE(at, pass.end()) << "stopped at " << eip;
      const int64_t index = at - pass.begin();
      return index == 0 ? k * eax : k * (eax - 1) + index;
    };
    counter->now = INT32_MAX;
    counter->later = int64_t{1} << 40;
    uint32_t resume = top;
    const std::chrono::microseconds delays[] = {std::chrono::microseconds(0),
                                                std::chrono::microseconds(30),
                                                std::chrono::microseconds(200)};
    for (int round = 0; round < 45; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const uint32_t eax = e.reg(UC_X86_REG_EAX);
      const int64_t left = int64_t{counter->now} + counter->later;
      e.set_reg(UC_X86_REG_EDX, resume);
      started = false;
      std::thread stopper([&, delay = delays[round % 3]] {
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(delay);
        uc_emu_stop(e.get());
      });
      const auto began = std::chrono::steady_clock::now();
      const uc_err err = uc_emu_start(e.get(), kCode, 0, kRunLimitMicroseconds, 0);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
      stopper.join();
      ASSERT_EQ(err, UC_ERR_OK);
      ASSERT_LT(took.count(), 2.0) << "the stop was not seen";
      ASSERT_GE(static_cast<int32_t>(counter->now), 0);
      const uint32_t eip = e.reg(UC_X86_REG_EIP);
      const int64_t used = left - (int64_t{counter->now} + counter->later);
      if (eip == entry_jump) {
        EXPECT_EQ(used, 1);
        continue;
      }
      const uint32_t passes = e.reg(UC_X86_REG_EAX);
      ASSERT_EQ(used, 2 + position(passes, eip) - position(eax, resume));
      resume = eip;
    }
    // Ten passes from the top of the loop, and no more.
    const uint32_t eax = e.reg(UC_X86_REG_EAX);
    counter->now = static_cast<uint32_t>(10 * k);
    counter->later = 0;
    ASSERT_EQ(uc_emu_start(e.get(), top, 0, kRunLimitMicroseconds, 0), UC_ERR_OK);
    EXPECT_EQ(e.reg(UC_X86_REG_EAX), eax + 10);
    EXPECT_EQ(e.reg(UC_X86_REG_EIP), top);
    EXPECT_EQ(int64_t{counter->now} + counter->later, 0);
  }
}

// forget_code() over the whole address space, whose first page is unmapped,
// makes code translated before it translate again.
// The carry out of ADC and SBB, which the translator computes inline, in
// every width and with either carry in, across the edges of the operands'
// range: read by SETC (the inline path) and by PUSHF (the emulator's helper
// for all flags), both against the host's arithmetic.
TEST(Engine, TheCarryOutOfAddAndSubtractWithCarryIsExact) {
  const uint32_t values[] = {0,       1,          2,          0x7f,       0x80,
                             0xff,    0x100,      0x7fff,     0x8000,     0xffff,
                             0x10000, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
  for (const bool subtract : {false, true}) {
    for (const int width : {8, 16, 32}) {
      for (const uint32_t carry : {0u, 1u}) {
        Engine e(Memory::Direct);
        e.map(kCode, kPage, UC_PROT_READ | UC_PROT_EXEC);
        e.map(kStack, kPage, UC_PROT_READ | UC_PROT_WRITE);
        Code c(kCode);
        c.set_carry(carry != 0);
        c.add_or_subtract_with_carry(subtract, width);  // eax/ax/al with ecx/cx/cl
        c.setc_dl();
        c.pushf_pop_ebx();
        const uint64_t mask = (uint64_t{1} << width) - 1;
        for (const uint32_t a : values) {
          for (const uint32_t b : values) {
            SCOPED_TRACE(std::string(subtract ? "sbb" : "adc") + std::to_string(width) + " " +
                         std::to_string(a) + ", " + std::to_string(b) + ", carry " +
                         std::to_string(carry));
            e.set_reg(UC_X86_REG_EAX, a);
            e.set_reg(UC_X86_REG_ECX, b);
            e.set_reg(UC_X86_REG_ESP, kStack + kPage);
            ASSERT_EQ(e.run(c, kCode), UC_ERR_OK);
            const uint64_t x = a & mask, y = b & mask;
            const uint32_t expected =
                subtract ? uint32_t(x < y + carry) : uint32_t(x + y + carry > mask);
            EXPECT_EQ(e.reg(UC_X86_REG_EDX) & 0xff, expected) << "setc";
            EXPECT_EQ(e.reg(UC_X86_REG_EBX) & 1, expected) << "pushf";
          }
        }
      }
    }
  }
}

// The kernel's engine, reaching guest memory directly and through the TLB,
// runs each program below to the same end under every budget: the same
// event, EIP, instruction count, registers and memory. Each program makes
// the direct engine's host refuse an access: a store into code that runs
// next, stores into a page that may be run but holds no code, faults in the
// middle of a block, accesses that cross into a page they may not touch, and
// memory the host cannot map a second time (private host memory), which
// direct code reaches only by running each access again through the TLB.
struct Program {
  const char *name;
  Code code;
  std::vector<std::pair<uint32_t, uint32_t>> pages;  // address, permissions
  bool private_host_page = false;                    // at kData, instead of a mapping
};

constexpr uint32_t kSecondData = kData + kPage;
alignas(kPage) uint8_t private_page[kPage];

std::vector<Program> programs_the_host_refuses() {
  std::vector<Program> programs;
  constexpr uint32_t kRoutine = kCode + 0x800;
  constexpr uint32_t kRunnable = 0x30000;
  const uint32_t rw = UC_PROT_READ | UC_PROT_WRITE;
  for (const bool indirect : {false, true}) {
    Code c = call_patch_call(kRoutine, indirect);
    c.int30();
    programs.push_back({indirect ? "a store into code that an indirect call runs next"
                                 : "a store into code that runs next",
                        c,
                        {{kCode, UC_PROT_ALL}}});
  }
  {
    Code c(kCode);
    c.mov_ecx(40);
    const uint32_t loop = c.here();
    c.store_ecx(kRunnable);
    c.store_ecx(kRunnable + 0x100);
    c.dec_ecx();
    c.jnz(loop);
    c.int30();
    programs.push_back({"stores into a page that may run but holds no code",
                        c,
                        {{kCode, UC_PROT_READ | UC_PROT_EXEC}, {kRunnable, UC_PROT_ALL}}});
  }
  {
    Code c(kCode);
    c.mov_eax(1);
    c.store_word(kData, 7);
    c.load(kSecondData, 4);
    c.nop();
    c.int30();
    programs.push_back({"a load from an unmapped page inside a block",
                        c,
                        {{kCode, UC_PROT_READ | UC_PROT_EXEC}, {kData, rw}}});
  }
  {
    Code c(kCode);
    c.mov_ecx(2);
    c.store_ecx(kData);
    c.store_word(kSecondData, 1);
    c.int30();
    programs.push_back(
        {"a store to a read-only page inside a block",
         c,
         {{kCode, UC_PROT_READ | UC_PROT_EXEC}, {kData, rw}, {kSecondData, UC_PROT_READ}}});
  }
  {
    Code c(kCode);
    c.store_word(kData + kPage - 8, 0x01020304);
    c.load(kData + kPage - 2, 4);
    c.int30();
    programs.push_back({"a load crossing into an unmapped page",
                        c,
                        {{kCode, UC_PROT_READ | UC_PROT_EXEC}, {kData, rw}}});
  }
  {
    Code c(kCode);
    c.store_word(kData + kPage - 8, 0x01020304);
    c.store_word(kData + kPage - 2, 0xabababab);
    c.int30();
    programs.push_back(
        {"a store crossing into a read-only page",
         c,
         {{kCode, UC_PROT_READ | UC_PROT_EXEC}, {kData, rw}, {kSecondData, UC_PROT_READ}}});
  }
  {
    Code c(kCode);
    c.mov_ecx(20);
    const uint32_t loop = c.here();
    c.store_ecx(kData + 0x10);
    c.load(kData + 0x10, 4);
    c.add_ebx_eax();
    c.dec_ecx();
    c.jnz(loop);
    c.int30();
    programs.push_back({"loads and stores to private host memory",
                        c,
                        {{kCode, UC_PROT_READ | UC_PROT_EXEC}},
                        true});
  }
  {
    Code c(kCode);
    c.mov_ecx(9);
    c.mov_esi(kData);
    c.mov_edi(kSecondData);
    c.load_loop();
    c.int30();
    programs.push_back({"a loop that exits at its top, faulting in a later pass",
                        c,
                        {{kCode, UC_PROT_READ | UC_PROT_EXEC}, {kData, rw}}});
  }
  return programs;
}

struct Ending {
  uc_err err = UC_ERR_OK;
  vardek::StopEvent::Kind kind = vardek::StopEvent::Kind::None;
  uc_mem_type access = UC_MEM_READ;
  uint32_t address = 0;
  uint64_t instructions = 0;
  std::vector<uint32_t> registers;
  std::vector<uint8_t> memory;
  bool operator==(const Ending &) const = default;
};

void PrintTo(const Ending &e, std::ostream *os) {
  *os << "err " << e.err << ", event " << int(e.kind) << " (access " << e.access << " at 0x"
      << std::hex << e.address << std::dec << "), " << e.instructions << " instructions, eip 0x"
      << std::hex << e.registers.at(0) << std::dec;
}

Ending run_program(const Program &p, vardek::Engine::GuestMemory memory, uint64_t limit) {
  vardek::Engine engine(memory);
  EXPECT_EQ(engine.direct_memory(), memory == vardek::Engine::GuestMemory::Direct);
  for (const auto &[address, perms] : p.pages) engine.map(address, kPage, perms);
  engine.map(kStack, kPage, UC_PROT_READ | UC_PROT_WRITE);
  if (p.private_host_page) {
    std::memset(private_page, 0, kPage);
    engine.map_host(kData, kPage, UC_PROT_READ | UC_PROT_WRITE, private_page);
  }
  Code r(kCode + 0x800);
  routine(r);
  if (p.pages.front().second == UC_PROT_ALL) engine.write(kCode + 0x800, r.bytes());
  engine.write(kCode, p.code.bytes());
  engine.set_reg(UC_X86_REG_ESP, kStack + kPage);
  engine.set_trap_handler([] { return vardek::Engine::Trap::Stop; });
  Ending e;
  e.err = engine.start(kCode, limit);
  const vardek::StopEvent event = engine.take_event();
  e.kind = event.kind;
  e.access = event.access;
  e.address = event.address;
  e.instructions = engine.instructions();
  for (int id : {UC_X86_REG_EIP, UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_ESP})
    e.registers.push_back(engine.reg(id));
  std::vector<std::pair<uint32_t, uint32_t>> pages = p.pages;
  pages.emplace_back(kStack, UC_PROT_READ);
  for (const auto &[address, perms] : pages) {
    std::vector<uint8_t> bytes(kPage);
    engine.read(address, bytes);
    e.memory.insert(e.memory.end(), bytes.begin(), bytes.end());
  }
  if (p.private_host_page) e.memory.insert(e.memory.end(), private_page, private_page + kPage);
  if (p.private_host_page) engine.unmap(kData, kPage);
  return e;
}

TEST(EngineMemory, DirectAndThroughTheTlbEndAlikeUnderEveryBudget) {
  using vardek::Engine;
  for (const Program &p : programs_the_host_refuses()) {
    SCOPED_TRACE(p.name);
    const Ending whole = run_program(p, Engine::GuestMemory::ThroughTlb, 1'000'000);
    ASSERT_GT(whole.instructions, 0u);
    EXPECT_EQ(run_program(p, Engine::GuestMemory::Direct, 1'000'000), whole);
    // Past the whole run's count by more than a block, so that every block
    // runs under some budget, the faulting one included.
    for (uint64_t limit = 0; limit <= whole.instructions + 32; ++limit) {
      SCOPED_TRACE("budget " + std::to_string(limit));
      EXPECT_EQ(run_program(p, Engine::GuestMemory::Direct, limit),
                run_program(p, Engine::GuestMemory::ThroughTlb, limit));
    }
  }
}

TEST(Engine, ForgettingAllCodeRetranslatesIt) {
  vardek::Engine engine;
  engine.map(kCode, kPage, UC_PROT_READ | UC_PROT_EXEC);
  Code c(kCode);
  c.mov_eax(1);
  c.int30();
  engine.write(kCode, c.bytes());
  uint32_t answer = 0;
  engine.set_trap_handler([&] {
    answer = engine.reg(UC_X86_REG_EAX);
    return vardek::Engine::Trap::Stop;
  });
  ASSERT_EQ(engine.start(kCode, 1'000), UC_ERR_OK);
  ASSERT_EQ(answer, 1u);

  // A write from the host leaves the old translation in place.
  const std::vector<uint8_t> patched = {kPatchedImmediate};
  engine.write(kCode + kImmediateOffset, patched);
  ASSERT_EQ(engine.start(kCode, 2'000), UC_ERR_OK);
  ASSERT_EQ(answer, 1u) << "the host's write already retranslated the code";
  engine.forget_code(0, 0xffffffff);
  ASSERT_EQ(engine.start(kCode, 3'000), UC_ERR_OK);
  EXPECT_EQ(answer, kPatchedImmediate);
}

}  // namespace
