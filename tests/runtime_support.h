// SPDX-License-Identifier: GPL-2.0-or-later
// Shared by the runtime suites: the programs they load, and a reader for the
// panic report and the call-stack line that the runtime prints.
#ifndef VARDEK_TESTS_RUNTIME_SUPPORT_H
#define VARDEK_TESTS_RUNTIME_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"

namespace vardek::runtime_test {

using harness::End;
using harness::Guest;
using harness::Outcome;

inline constexpr const char *kMintfel = VARDEK_BIN_DIR "/mintfel";

// What the first backtrace of a process adds after its line.
inline constexpr std::string_view kExplanation =
    "The `backtrace' program can make call stacks useful.\n"
    "Read \"Backtraces\" in the \"Debugging Tools\" chapter\n"
    "of the Vardek documentation for more information.\n";

// One "Call stack: 0x... 0x...." line, split up; `rest` is what follows it.
struct CallStack {
  std::vector<uint32_t> addresses;
  std::string rest;
};

inline std::optional<CallStack> parse_call_stack(const std::string &text) {
  static const std::regex line(R"(^Call stack:((?: 0x[0-9a-f]+)+)\.\n)");
  std::smatch match;
  if (!std::regex_search(text, match, line)) return std::nullopt;
  CallStack stack;
  std::istringstream words(match[1].str());
  for (std::string word; words >> word;) stack.addresses.push_back(std::stoul(word, nullptr, 16));
  stack.rest = match.suffix().str();
  return stack;
}

// A whole panic report: its first line split into fields, then the stack.
struct Report {
  std::string file;
  int line = 0;
  std::string function;
  std::string message;
  CallStack stack;
};

inline std::optional<Report> parse_report(const std::string &console) {
  static const std::regex first(
      R"(^User process ABORT at ([^:\n]+):([1-9][0-9]*) in ([^\n]*)\(\): ([^\n]*)\n)");
  std::smatch match;
  if (!std::regex_search(console, match, first)) return std::nullopt;
  Report report{match[1].str(), std::stoi(match[2].str()), match[3].str(), match[4].str(), {}};
  std::optional<CallStack> stack = parse_call_stack(match.suffix().str());
  if (!stack) return std::nullopt;
  report.stack = *stack;
  return report;
}

// Line LINE of a source file named as the build names it ("../lib/string.cc").
inline std::string source_line(std::string_view file, int line) {
  std::string path(file);
  if (path.starts_with("../")) path = std::string(VARDEK_SOURCE_DIR) + "/" + path.substr(3);
  std::ifstream in(path);
  std::string text;
  for (int i = 0; i < line && std::getline(in, text); i++) {
  }
  return in ? text : std::string();
}

// Expects OUTCOME and the console of GUEST to be the report of the first panic
// of a process: in FILE at a line holding CHECK, in FUNCTION, with MESSAGE.
inline void expect_first_report(const Guest &guest, const Outcome &outcome, std::string_view file,
                                std::string_view function, std::string_view check,
                                std::string_view message) {
  EXPECT_EQ(outcome.end, End::Exited);
  EXPECT_EQ(outcome.exit_status, 1);
  std::optional<Report> report = parse_report(guest.console());
  ASSERT_TRUE(report) << "not a panic report:\n" << guest.console();
  EXPECT_EQ(report->file, file);
  EXPECT_EQ(report->function, function);
  EXPECT_EQ(report->message, message);
  EXPECT_NE(source_line(file, report->line).find(check), std::string::npos)
      << file << ":" << report->line << " is \"" << source_line(file, report->line) << "\"";
  EXPECT_EQ(report->stack.rest, kExplanation);
}

// The same for a failed REQUIRE(CONDITION).
inline void expect_require_report(const Guest &guest, const Outcome &outcome, std::string_view file,
                                  std::string_view function, std::string_view condition) {
  const std::string check = "REQUIRE(" + std::string(condition) + ")";
  const std::string message = "assertion `" + std::string(condition) + "' failed.";
  expect_first_report(guest, outcome, file, function, check, message);
}

}  // namespace vardek::runtime_test

#endif
