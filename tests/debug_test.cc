// SPDX-License-Identifier: GPL-2.0-or-later
// The panic report and the call-stack backtrace, inside real programs: a
// deliverable called with crafted frame pointers, and a program whose frame
// chain the compiler built.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "lib/syscall-nr.h"
#include "runtime_support.h"

namespace vardek::runtime_test {
namespace {

// Calls debug_backtrace with EBP = FRAME_POINTER as the caller's frame.
Outcome backtrace_with(Guest &guest, uint32_t frame_pointer) {
  harness::CallRegisters regs;
  regs.ebp = frame_pointer;
  return guest.call("debug_backtrace", {}, regs);
}

// Two-word frames in scratch memory: {link, return address}.
struct Frames {
  uint32_t base;
  Frames(Guest &guest, int count) : base(guest.alloc(8 * count)) {}
  uint32_t at(int i) const { return base + 8 * i; }
  void set(Guest &guest, int i, uint32_t link, uint32_t ret) const {
    guest.write_word(at(i), link);
    guest.write_word(at(i) + 4, ret);
  }
};

// The first address of a call-stack line is the return address into the
// caller; for a harness call that is the harness's own return address, which
// only has to be there. The rest are what the chain held.
void expect_stack(const Guest &guest, const Outcome &outcome, const std::vector<uint32_t> &chain) {
  ASSERT_EQ(outcome.end, End::Returned) << outcome.kernel_message;
  std::optional<CallStack> stack = parse_call_stack(guest.console());
  ASSERT_TRUE(stack) << guest.console();
  ASSERT_FALSE(stack->addresses.empty());
  EXPECT_EQ(std::vector<uint32_t>(stack->addresses.begin() + 1, stack->addresses.end()), chain);
  EXPECT_EQ(stack->rest, kExplanation);
}

TEST(Backtrace, StopsAtLowOrNullFramePointersWithoutReadingThem) {
  for (uint32_t frame_pointer : {0u, 4u, 0xfffu}) {
    SCOPED_TRACE(frame_pointer);
    Guest guest(kMintfel);
    expect_stack(guest, backtrace_with(guest, frame_pointer), {});
  }
}

// 0x1000 passes the first test and is read; nothing is mapped there, so the
// read faults, where 0xfff above ended cleanly.
TEST(Backtrace, FollowsAFramePointerOfExactly0x1000) {
  Guest guest(kMintfel);
  const Outcome outcome = backtrace_with(guest, 0x1000);
  EXPECT_EQ(outcome.end, End::Faulted);
  EXPECT_TRUE(guest.console().starts_with("Call stack: 0x")) << guest.console();
}

TEST(Backtrace, WalksACraftedChainUpToTheFrameWithANullLink) {
  Guest guest(kMintfel);
  const Frames frames(guest, 3);
  frames.set(guest, 0, frames.at(1), 0x08049111);
  frames.set(guest, 1, frames.at(2), 0x08049222);
  frames.set(guest, 2, 0, 0x08049333);  // outermost: its address is not printed
  expect_stack(guest, backtrace_with(guest, frames.at(0)), {0x08049111, 0x08049222});
}

TEST(Backtrace, FrameWithANullLinkContributesNothing) {
  Guest guest(kMintfel);
  const Frames frames(guest, 1);
  frames.set(guest, 0, 0, 0x08049111);
  expect_stack(guest, backtrace_with(guest, frames.at(0)), {});
}

// A chain that does not grow upward ends after the frame holding the bad
// link; a link below 0x1000 ends it at the first test.
TEST(Backtrace, EndsOnLinksThatPointBackDownOrBelowTheFirstPage) {
  struct Case {
    const char *name;
    std::vector<int> links;  // index of each frame's link; -1 for the raw value below
    uint32_t raw;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"to itself", {0}, 0, {0xa0}},
      {"back down", {1, 0}, 0, {0xa0, 0xa1}},
      {"down two", {1, 2, 0}, 0, {0xa0, 0xa1, 0xa2}},
      {"below 0x1000", {-1}, 0x800, {0xa0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Guest guest(kMintfel);
    const int count = static_cast<int>(c.links.size());
    const Frames frames(guest, count);
    for (int i = 0; i < count; i++) {
      const auto at = static_cast<size_t>(i);
      frames.set(guest, i, c.links[at] < 0 ? c.raw : frames.at(c.links[at]), 0xa0u + at);
    }
    expect_stack(guest, backtrace_with(guest, frames.at(0)), c.expected);
  }
}

TEST(Backtrace, ExplainsOncePerProcess) {
  Guest guest(kMintfel);
  ASSERT_EQ(backtrace_with(guest, 0).end, End::Returned);
  std::optional<CallStack> first = parse_call_stack(guest.console());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rest, kExplanation);

  guest.clear_console();
  ASSERT_EQ(backtrace_with(guest, 0).end, End::Returned);
  std::optional<CallStack> second = parse_call_stack(guest.console());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rest, "");

  // A later panic report explains nothing either.
  guest.clear_console();
  const Outcome outcome = guest.call("strlen", {0});
  EXPECT_EQ(outcome.exit_status, 1);
  std::optional<Report> report = parse_report(guest.console());
  ASSERT_TRUE(report) << guest.console();
  EXPECT_EQ(report->stack.rest, "");
}

// A chain the compiler built: each address lies just after a call inside the
// next function out, up to _start, whose own frame ends the walk.
TEST(Backtrace, FollowsCompiledFramesToStart) {
  Guest guest(VARDEK_BIN_DIR "/runtime_frames");
  const Outcome outcome = guest.run();
  EXPECT_EQ(outcome.end, End::Exited);
  EXPECT_EQ(outcome.exit_status, 0);

  std::optional<CallStack> first = parse_call_stack(guest.console());
  ASSERT_TRUE(first) << guest.console();
  ASSERT_TRUE(first->rest.starts_with(kExplanation)) << first->rest;
  std::optional<CallStack> second = parse_call_stack(first->rest.substr(kExplanation.size()));
  ASSERT_TRUE(second) << first->rest;
  EXPECT_EQ(second->rest, "");

  const std::vector<std::string> callers = {"inner", "middle", "outer", "main", "_start"};
  for (const CallStack *stack : {&*first, &*second}) {
    ASSERT_EQ(stack->addresses.size(), callers.size()) << guest.console();
    for (size_t i = 0; i < callers.size(); i++) {
      SCOPED_TRACE(callers[i]);
      const uint32_t start = guest.symbol(callers[i]);
      EXPECT_GT(stack->addresses[i], start);
      EXPECT_LT(stack->addresses[i], start + 0x80);
    }
  }
  // The two calls differ only in where inner made them.
  EXPECT_NE(first->addresses[0], second->addresses[0]);
  EXPECT_EQ(std::vector<uint32_t>(first->addresses.begin() + 1, first->addresses.end()),
            std::vector<uint32_t>(second->addresses.begin() + 1, second->addresses.end()));
}

// debug_panic called directly, as a program may: the message is a format of
// its own, the line prints in plain decimal, the status is always 1.
TEST(Panic, ReportsTheCallersMessageAndEndsWithStatusOne) {
  struct Case {
    uint32_t line;
    std::string message;
    // The further arguments, built in the process.
    std::function<std::vector<uint32_t>(Guest &)> args;
    std::string expected;
  };
  const auto none = [](Guest &) { return std::vector<uint32_t>{}; };
  const std::vector<Case> cases = {
      {12, "no conversions", none, "no conversions"},
      {330, "value %d of %s",
       [](Guest &g) {
         return std::vector<uint32_t>{static_cast<uint32_t>(-42), g.put_string("x")};
       },
       "value -42 of x"},
      // A percent sign in an argument is printed as it is.
      {7, "assertion `%s' failed.",
       [](Guest &g) { return std::vector<uint32_t>{g.put_string("100% sure")}; },
       "assertion `100% sure' failed."},
      {1, "", none, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Guest guest(kMintfel);
    std::vector<uint32_t> words = {guest.put_string("../examples/own.cc"), c.line,
                                   guest.put_string("own_function"), guest.put_string(c.message)};
    for (uint32_t word : c.args(guest)) words.push_back(word);

    const Outcome outcome = guest.call("debug_panic", words);
    EXPECT_EQ(outcome.end, End::Exited);
    EXPECT_EQ(outcome.exit_status, 1);
    const std::string first_line =
        "User process ABORT at ../examples/own.cc:" + std::to_string(c.line) +
        " in own_function(): " + c.expected + "\nCall stack: 0x";
    EXPECT_TRUE(guest.console().starts_with(first_line)) << guest.console();
    std::optional<Report> report = parse_report(guest.console());
    ASSERT_TRUE(report) << guest.console();
    EXPECT_EQ(report->stack.rest, kExplanation);
    ASSERT_FALSE(guest.traps().empty());
    EXPECT_EQ(guest.traps().back().number, uint32_t{SYS_EXIT});
    EXPECT_EQ(guest.traps().back().args[0], 1u);
  }
}

}  // namespace
}  // namespace vardek::runtime_test
