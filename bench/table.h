// SPDX-License-Identifier: GPL-2.0-or-later
// The benchmark's output: one aligned table per group, Markdown-shaped so it
// reads in a terminal and pastes into a report, and the figure formatting all
// groups share.
#ifndef VARDEK_BENCH_TABLE_H
#define VARDEK_BENCH_TABLE_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vardek::bench {

class Table {
 public:
  // The first TEXT_COLUMNS columns hold text and are left-aligned; the
  // others hold figures and are right-aligned so they line up.
  Table(std::string title, std::vector<std::string> header, size_t text_columns = 1);

  // A row of cells; missing trailing cells print empty.
  void add(std::vector<std::string> row);
  // A line printed under the table.
  void note(std::string text);
  // The title, then the header, then the rows, then the notes.
  void print(std::ostream &out) const;

 private:
  std::string title_;
  std::vector<std::string> header_;
  size_t text_columns_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> notes_;
};

// 12345 -> "12,345".
std::string grouped(uint64_t value);
// VALUE with DECIMALS digits after the point, thousands grouped.
std::string fixed(double value, int decimals);
// "0.82x", or "—" when either side is missing.
std::string ratio(std::optional<double> ours, std::optional<double> peer);

// A goal beside a figure: its text and whether the figure reaches it.
struct Verdict {
  std::string goal;  // e.g. "<= 525"
  std::string met;   // "yes", "NO" or "—" (nothing to judge)
};
Verdict at_most(double figure, double limit, int decimals = 0);
Verdict at_least(double figure, double limit, int decimals = 0);
Verdict no_goal();

}  // namespace vardek::bench

#endif
