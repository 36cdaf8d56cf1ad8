// SPDX-License-Identifier: MIT
// Tests that fail: a wrong expectation, and a call of a function the program
// lacks. Each must end as a failed test with its message, never a crash.
#include <gtest/gtest.h>
#include <vardek/harness.h>

using vardek::harness::Guest;

TEST(ExpectedFailure, WrongCount) {
  Guest guest(VARDEK_PROGRAM_words);
  EXPECT_EQ(guest.call("count_words", {guest.put_string("two words")}).eax, 3u)
      << "count_words miscounted";
}

TEST(ExpectedFailure, MissingFunction) {
  Guest guest(VARDEK_PROGRAM_words);
  guest.call("count_lines", {});
}
