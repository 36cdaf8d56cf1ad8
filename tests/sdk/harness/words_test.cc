// SPDX-License-Identifier: MIT
// Tests of words.c's functions, called by name in the real i386 program.
#include <gtest/gtest.h>
#include <vardek/harness.h>
#include <vardek/syscall-nr.h>

#include <fstream>

using vardek::harness::End;
using vardek::harness::Guest;
using vardek::harness::Outcome;
using vardek::harness::TrapRecord;

// The leading space starts no word, the newline resets in_word so that "words" counts again, and
// the trailing space adds nothing: 2.
TEST(Words, CountsTheWordsOfAString) {
  Guest guest(VARDEK_PROGRAM_words);
  const Outcome outcome = guest.call("count_words", {guest.put_string(" two\nwords ")});
  ASSERT_EQ(outcome.end, End::Returned);
  EXPECT_EQ(outcome.eax, 2u);
}

TEST(Words, ReadsAFileOfTheTestsOwnRoot) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the guest opens it.
  std::ofstream("notes.txt") << "three short words";  // the working directory is the root
  Guest guest(VARDEK_PROGRAM_words);
  const Outcome outcome = guest.call("count_file_words", {guest.put_string("notes.txt")});
  EXPECT_EQ(outcome.eax, 3u);
}

TEST(Words, ReportsAFailingOpen) {
  Guest guest(VARDEK_PROGRAM_words);
  // A result of -1 takes the fd < 0 branch whether or not notes.txt exists.
  guest.script(SYS_OPEN, [](const TrapRecord &) { return std::optional<int32_t>(-1); });
  const Outcome outcome = guest.call("count_file_words", {guest.put_string("notes.txt")});
  EXPECT_EQ(static_cast<int32_t>(outcome.eax), -1);
  EXPECT_EQ(guest.console(), "cannot open notes.txt\n");
}

TEST(Words, CostsAtMostTwentyInstructionsACharacter) {
  Guest guest(VARDEK_PROGRAM_words);
  const uint32_t empty = guest.put_string("");
  const uint32_t text = guest.put_string(std::string(1000, 'x'));
  // The empty string measures the fixed cost of a call; subtracting it leaves the 1000 loop
  // passes, held to 20000 instructions.
  const uint64_t base = guest.call("count_words", {empty}).instructions;
  const uint64_t thousand = guest.call("count_words", {text}).instructions;
  EXPECT_LE(thousand - base, 20u * 1000);
}

TEST(Words, AFaultOrABudgetEndIsAnOutcome) {
  Guest faulting(VARDEK_PROGRAM_words);
  // count_words reads *text before any check, so address 0 faults on the first pass.
  const Outcome fault = faulting.call("count_words", {0});  // a null pointer
  EXPECT_EQ(fault.end, End::Faulted);
  EXPECT_EQ(fault.exit_status, -1);
  EXPECT_NE(fault.kernel_message, "");

  Guest bounded(VARDEK_PROGRAM_words, {.instruction_budget = 100});
  // Each of the 1000 characters takes at least one instruction, so 100 run out inside the loop.
  const Outcome budget = bounded.call("count_words", {bounded.put_string(std::string(1000, 'x'))});
  EXPECT_EQ(budget.end, End::Budget);
}
