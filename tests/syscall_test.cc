// SPDX-License-Identifier: GPL-2.0-or-later
// The system-call wrappers and the program entry, observed from the kernel's
// side of the trap inside a real deliverable.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "lib/syscall-nr.h"
#include "runtime_support.h"

namespace vardek::runtime_test {
namespace {

enum class Result { PassedThrough, Bool, None };

struct Wrapper {
  const char *name;
  uint32_t number;
  std::vector<uint32_t> args;  // as passed; their count is the arity
  Result result;
};

// Every wrapper that returns, with distinct argument words, so that a word in
// the wrong slot shows.
const std::vector<Wrapper> kWrappers = {
    {"exec", SYS_EXEC, {0x0804f00d}, Result::PassedThrough},
    {"wait", SYS_WAIT, {0xfffffffe}, Result::PassedThrough},
    {"create", SYS_CREATE, {0x0804beef, 1024}, Result::Bool},
    {"remove", SYS_REMOVE, {0x0804beef}, Result::Bool},
    {"open", SYS_OPEN, {0x0804abcd}, Result::PassedThrough},
    {"filesize", SYS_FILESIZE, {5}, Result::PassedThrough},
    {"read", SYS_READ, {0, 0x0804c000, 10}, Result::PassedThrough},
    {"write", SYS_WRITE, {1, 0x0804c004, 0xffffffff}, Result::PassedThrough},
    {"seek", SYS_SEEK, {6, 0x80000000}, Result::None},
    {"tell", SYS_TELL, {7}, Result::PassedThrough},
    {"close", SYS_CLOSE, {8}, Result::None},
    {"mmap", SYS_MMAP, {9, 0x10000000}, Result::PassedThrough},
    {"munmap", SYS_MUNMAP, {0xffffffff}, Result::None},
    {"chdir", SYS_CHDIR, {0x0804d000}, Result::Bool},
    {"mkdir", SYS_MKDIR, {0}, Result::Bool},
    {"readdir", SYS_READDIR, {10, 0x0804d100}, Result::Bool},
    {"isdir", SYS_ISDIR, {11}, Result::Bool},
    {"inumber", SYS_INUMBER, {12}, Result::PassedThrough},
};

// The kernel's answers each wrapper is tried with: 0x100 is non-zero but has
// a zero low byte, so a bool taken from the low byte alone would be false.
constexpr int32_t kAnswers[] = {0, 1, -1, 0x100, 0x7fffffff, INT32_MIN};

// Right after `int $0x30` each wrapper pops its words: `addl $N, %esp`.
void expect_pops(const Guest &guest, const harness::TrapRecord &trap, uint32_t arity) {
  const std::vector<uint8_t> code = guest.read(trap.regs.eip, 3);
  const std::vector<uint8_t> add_esp = {0x83, 0xc4, static_cast<uint8_t>(4 * (arity + 1))};
  EXPECT_EQ(code, add_esp) << "the instruction after the trap";
}

void check_wrappers(bool strict) {
  harness::Options options;
  options.strict = strict;
  Guest guest(kMintfel, options);
  for (const Wrapper &wrapper : kWrappers) {
    for (int32_t answer : kAnswers) {
      SCOPED_TRACE(std::string(wrapper.name) + " answered " + std::to_string(answer));
      guest.clear_traps();
      guest.script(wrapper.number, [answer](const harness::TrapRecord &) { return answer; });
      const Outcome outcome = guest.call(wrapper.name, wrapper.args);
      ASSERT_EQ(outcome.end, End::Returned) << outcome.kernel_message;

      ASSERT_EQ(guest.traps().size(), 1u);
      const harness::TrapRecord &trap = guest.traps()[0];
      EXPECT_EQ(trap.number, wrapper.number);
      for (size_t i = 0; i < wrapper.args.size(); i++) EXPECT_EQ(trap.args[i], wrapper.args[i]);
      expect_pops(guest, trap, wrapper.args.size());

      switch (wrapper.result) {
        case Result::PassedThrough:
          EXPECT_EQ(outcome.eax, static_cast<uint32_t>(answer));
          break;
        case Result::Bool:
          EXPECT_EQ(outcome.eax & 0xff, answer != 0 ? 1u : 0u);
          break;
        case Result::None:
          break;
      }
      guest.script(wrapper.number, {});
    }
  }
  EXPECT_TRUE(guest.console().empty());
}

TEST(Syscall, EveryWrapperPushesItsWordsPopsThemAndConvertsTheAnswer) { check_wrappers(false); }

// The kernel changes ECX, EDX and the flags at each trap: nothing may rely on them.
TEST(Syscall, EveryWrapperIsRightWhenTheKernelClobbersScratchRegisters) { check_wrappers(true); }

TEST(Syscall, ReadOfTenBytesFromDescriptorZero) {
  Guest guest(kMintfel);
  const uint32_t buffer = guest.alloc(16);
  guest.script(SYS_READ, [](const harness::TrapRecord &) { return 10; });
  const Outcome outcome = guest.call("read", {0, buffer, 10});
  ASSERT_EQ(outcome.end, End::Returned);
  EXPECT_EQ(outcome.eax, 10u);
  ASSERT_EQ(guest.traps().size(), 1u);
  const harness::TrapRecord &trap = guest.traps()[0];
  // From the stack pointer upward: the number, then the arguments in order.
  EXPECT_EQ(guest.read_word(trap.esp), uint32_t{SYS_READ});
  EXPECT_EQ(guest.read_word(trap.esp + 4), 0u);
  EXPECT_EQ(guest.read_word(trap.esp + 8), buffer);
  EXPECT_EQ(guest.read_word(trap.esp + 12), 10u);
  expect_pops(guest, trap, 3);
}

TEST(Syscall, TellOfMinusOneIsAllBitsSet) {
  Guest guest(kMintfel);
  guest.script(SYS_TELL, [](const harness::TrapRecord &) { return -1; });
  const Outcome outcome = guest.call("tell", {3});
  ASSERT_EQ(outcome.end, End::Returned);
  EXPECT_EQ(outcome.eax, 0xffffffffu);
}

TEST(Syscall, ExitPassesNegativeStatusUnchanged) {
  Guest guest(kMintfel);
  const Outcome outcome = guest.call("exit", {0xffffffff});
  EXPECT_EQ(outcome.end, End::Exited);
  EXPECT_EQ(outcome.exit_status, -1);
  ASSERT_EQ(guest.traps().size(), 1u);
  EXPECT_EQ(guest.traps()[0].number, uint32_t{SYS_EXIT});
  EXPECT_EQ(guest.traps()[0].args[0], 0xffffffffu);
  expect_pops(guest, guest.traps()[0], 1);
}

TEST(Syscall, HaltPushesOnlyItsNumberAndReportsWhenTheKernelReturns) {
  Guest guest(kMintfel);
  guest.script(SYS_HALT, [](const harness::TrapRecord &) { return 0; });
  const Outcome outcome = guest.call("halt", {});
  ASSERT_FALSE(guest.traps().empty());
  EXPECT_EQ(guest.traps()[0].number, uint32_t{SYS_HALT});
  expect_pops(guest, guest.traps()[0], 0);
  expect_first_report(guest, outcome, "../lib/user/syscall.cc", "halt", "UNREACHABLE()",
                      "executed an unreachable statement");
}

TEST(Syscall, ExitReportsWhenTheKernelReturns) {
  Guest guest(kMintfel);
  // Only the exit(7) comes back; the report's exit(1) is served.
  guest.script(SYS_EXIT, [](const harness::TrapRecord &trap) -> std::optional<int32_t> {
    if (trap.args[0] == 7) return 0;
    return std::nullopt;
  });
  const Outcome outcome = guest.call("exit", {7});
  expect_first_report(guest, outcome, "../lib/user/syscall.cc", "exit", "UNREACHABLE()",
                      "executed an unreachable statement");
  // The report's own output, then exit(1): nothing else.
  const std::vector<harness::TrapRecord> &traps = guest.traps();
  ASSERT_GE(traps.size(), 3u);
  EXPECT_EQ(traps.front().args[0], 7u);
  for (size_t i = 1; i + 1 < traps.size(); i++) {
    EXPECT_EQ(traps[i].number, uint32_t{SYS_WRITE});
  }
  EXPECT_EQ(traps.back().number, uint32_t{SYS_EXIT});
  EXPECT_EQ(traps.back().args[0], 1u);
}

// A kernel that comes back from the report's own exit(1) too: the guard in
// exit reports that, and so on, each report complete and each exit with
// status 1; the failing code is never returned to. The run ends when the
// budget runs out (or the stack, with a larger budget).
TEST(Syscall, PanicNeverReturnsWhenTheKernelReturnsFromItsExit) {
  harness::Options options;
  options.instruction_budget = 1'000'000;
  Guest guest(kMintfel, options);
  guest.script(SYS_EXIT, [](const harness::TrapRecord &) { return 0; });
  const Outcome outcome = guest.call("memset", {0, 0, 1});
  EXPECT_NE(outcome.end, End::Returned);
  std::optional<Report> report = parse_report(guest.console());
  ASSERT_TRUE(report) << guest.console().substr(0, 1000);
  EXPECT_EQ(report->function, "memset");
  ASSERT_TRUE(report->stack.rest.starts_with(kExplanation));
  std::optional<Report> again = parse_report(report->stack.rest.substr(kExplanation.size()));
  ASSERT_TRUE(again) << report->stack.rest.substr(0, 1000);
  EXPECT_EQ(again->function, "exit");
  EXPECT_EQ(again->message, "executed an unreachable statement");
  size_t exits = 0;
  for (const harness::TrapRecord &trap : guest.traps()) {
    if (trap.number != SYS_EXIT) continue;
    exits++;
    EXPECT_EQ(trap.args[0], 1u);
  }
  EXPECT_GE(exits, 2u);
}

// Program entry: what _start hands to main and from main to exit.
constexpr const char *kArguments = VARDEK_BIN_DIR "/runtime_arguments";

TEST(Entry, MainReceivesTheArguments) {
  Guest guest(kArguments);
  const Outcome outcome = guest.run({"one", "two"});
  EXPECT_EQ(outcome.end, End::Exited);
  EXPECT_EQ(outcome.exit_status, 0);
}

TEST(Entry, MainsResultIsTheExitStatusUnchanged) {
  Guest guest(kArguments);
  const Outcome outcome = guest.run({"minus-one"});
  EXPECT_EQ(outcome.end, End::Exited);
  EXPECT_EQ(outcome.exit_status, -1);
  ASSERT_FALSE(guest.traps().empty());
  EXPECT_EQ(guest.traps().back().number, uint32_t{SYS_EXIT});
  EXPECT_EQ(guest.traps().back().args[0], 0xffffffffu);
}

TEST(Entry, ZeroCountAndNullVectorReachMainUnchanged) {
  for (uint32_t argc : {0u, 7u}) {
    Guest guest(kArguments);
    const Outcome outcome = guest.call("_start", {argc, 0});
    EXPECT_EQ(outcome.end, End::Exited);
    EXPECT_EQ(outcome.exit_status, static_cast<int32_t>(1000 + argc));
    EXPECT_EQ(guest.traps().size(), 1u) << "only the exit";
  }
}

TEST(Entry, MainThatNeverReturnsNeverExits) {
  harness::Options options;
  options.instruction_budget = 200'000;
  Guest guest(kArguments, options);
  const Outcome outcome = guest.run({"forever"});
  EXPECT_EQ(outcome.end, End::Budget);
  for (const harness::TrapRecord &trap : guest.traps()) {
    EXPECT_NE(trap.number, uint32_t{SYS_EXIT});
  }
}

}  // namespace
}  // namespace vardek::runtime_test
