// SPDX-License-Identifier: GPL-2.0-or-later
// A real panic, run through the harness and piped into `vardek backtrace`:
// every frame of the report comes out named, with its source line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "debugger/backtrace.h"
#include "harness/harness.h"
#include "source_lines.h"

namespace {

namespace fs = std::filesystem;

// Runs one guest program that panics, then hands its captured console text to backtrace_main
// inside this process. The program path is the only argument, so the addresses have to come from
// the call-stack line in the input stream. Report and output are then split into lines and
// compared by position. Line numbers inside the guest's own source come from line_of, which is
// given a fragment of the text, so they are not written down here.
const fs::path program = fs::path(VARDEK_BIN_DIR) / "debugging_nullcopy";
constexpr const char *program_source = "tests/programs/debugging/nullcopy.cc";

using vardek::test::line_of;

// The line ends are dropped, and a final one adds no empty entry: "a\nb\n" gives two lines, as
// does "a\nb".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BacktracePanic, FiltersTheReportOfARealRun) {
  vardek::harness::Guest guest(program);
  vardek::harness::Outcome outcome = guest.run();
  ASSERT_EQ(outcome.end, vardek::harness::End::Exited);
  ASSERT_EQ(outcome.exit_status, 1);
  const std::string report = guest.console();
  ASSERT_NE(report.find("Call stack: "), std::string::npos) << report;

  std::istringstream in(report);
  std::ostringstream out, err;
  std::vector<std::string_view> args = {program.c_str()};
  ASSERT_EQ(vardek::backtrace_main(args, in, out, err), 0);
  EXPECT_EQ(err.str(), "");

  // Group 1 captures the frame number and must stay the first group, because the loop below
  // compares match[1] with the index.
  const std::string address = R"(#(\d) 0x[0-9a-f]{8} in )";
  const std::string offset = R"(\+0x[0-9a-f]+ at )";
  const std::string source = std::string(R"(\.\./)") + program_source;
  const std::regex frames[] = {
      std::regex(address + "debug_panic" + offset + R"(\.\./lib/user/debug\.cc:\d+)"),
      std::regex(address + "memcpy" + offset + R"(\.\./lib/string\.cc:\d+)"),
      // The compiler may specialise the helper for its one call: "[clone .constprop.0]".
      std::regex(address + R"(\(anonymous namespace\)::copy_byte\(char\*, char const\*\))" +
                 R"(( \[clone [^\]]+\])?)" + offset + source + ":" +
                 std::to_string(line_of(program_source, "memcpy("))),
      std::regex(address + "main" + offset + source + ":" +
                 std::to_string(line_of(program_source, "copy_byte(nullptr"))),
      std::regex(address + "_start" + offset + R"(\.\./lib/user/entry\.cc:\d+)"),
  };

  // The report's own lines pass unchanged; the frames follow its call-stack line.
  std::vector<std::string> before = lines_of(report), after = lines_of(out.str());
  ASSERT_EQ(before.size(), 5u) << report;
  ASSERT_EQ(after.size(), before.size() + std::size(frames)) << out.str();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  for (size_t i = 2; i < before.size(); ++i) EXPECT_EQ(after[i + std::size(frames)], before[i]);
  for (size_t i = 0; i < std::size(frames); ++i) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(after[2 + i], match, frames[i])) << after[2 + i];
    if (!match.empty()) {
      EXPECT_EQ(match[1], std::to_string(i));
    }
  }
}

}  // namespace
