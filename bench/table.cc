// SPDX-License-Identifier: GPL-2.0-or-later
// Table layout and figure formatting.
#include "bench/table.h"

#include <algorithm>
#include <cmath>

namespace vardek::bench {
namespace {

constexpr std::string_view kNone = "—";

// Width in terminal columns: UTF-8 continuation bytes take none.
size_t columns(const std::string &text) {
  // The dash used for a missing figure is three bytes in UTF-8, of which only the first is
  // counted, so its width is 1. Padding by size() would leave its column two short.
  return std::count_if(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
}

}  // namespace

Table::Table(std::string title, std::vector<std::string> header, size_t text_columns)
    : title_(std::move(title)), header_(std::move(header)), text_columns_(text_columns) {}

void Table::add(std::vector<std::string> row) {
  // Every row ends up exactly as long as the header, because print indexes the column widths by
  // cell position. Cells beyond the header are dropped.
  row.resize(header_.size());
  rows_.push_back(std::move(row));
}

void Table::note(std::string text) { notes_.push_back(std::move(text)); }

void Table::print(std::ostream &out) const {
  std::vector<size_t> widths(header_.size());
  for (size_t i = 0; i < header_.size(); ++i) widths[i] = std::max<size_t>(columns(header_[i]), 3);
  for (const auto &row : rows_)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], columns(row[i]));

  auto line = [&](const std::vector<std::string> &cells) {
    out << '|';
    for (size_t i = 0; i < cells.size(); ++i) {
      // Widths are the maximum over the header and all rows, so this unsigned subtraction cannot
      // go below zero. The lambda must not run before that pass is complete.
      std::string pad(widths[i] - columns(cells[i]), ' ');
      out << ' ' << (i < text_columns_ ? cells[i] + pad : pad + cells[i]) << " |";
    }
    out << '\n';
  };

  out << "## " << title_ << "\n\n";
  line(header_);
  out << '|';
  // Each separator cell is two characters wider than its column, matching the spaces around a
  // cell. The colon marks the aligned side in Markdown.
  for (size_t i = 0; i < widths.size(); ++i)
    out << (i < text_columns_ ? ":" : "-") << std::string(widths[i], '-')
        << (i < text_columns_ ? "-|" : ":|");
  out << '\n';
  for (const auto &row : rows_) line(row);
  if (!notes_.empty()) out << '\n';
  for (const auto &text : notes_) out << text << '\n';
  out << '\n';
}

std::string grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: in 12345 that is before the 3.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) return std::string(kNone);
  std::string sign = value < 0 ? "-" : "";
  double magnitude = std::fabs(value);
  double scale = std::pow(10.0, decimals);
  // Rounding the scaled value once, before splitting it, lets a carry reach the whole part: 9.96
  // with one decimal becomes 100 tenths and prints as 10.0.
  auto scaled = static_cast<uint64_t>(std::llround(magnitude * scale));
  auto whole = static_cast<uint64_t>(scaled / static_cast<uint64_t>(scale));
  std::string out = sign + grouped(whole);
  if (decimals > 0) {
    std::string fraction = std::to_string(scaled % static_cast<uint64_t>(scale));
    // Zeros lost by the remainder are put back: 1.05 with two decimals leaves 5, printed as "05".
    out += '.' + std::string(decimals - fraction.size(), '0') + fraction;
  }
  return out;
}

std::string ratio(std::optional<double> ours, std::optional<double> peer) {
  // A zero peer counts as missing, which avoids a division by zero.
  if (!ours || !peer || *peer == 0) return std::string(kNone);
  return fixed(*ours / *peer, 2) + "x";
}

Verdict at_most(double figure, double limit, int decimals) {
  // The unrounded figure is compared; DECIMALS affects only the goal's text.
  return {"<= " + fixed(limit, decimals), figure <= limit ? "yes" : "NO"};
}

Verdict at_least(double figure, double limit, int decimals) {
  return {">= " + fixed(limit, decimals), figure >= limit ? "yes" : "NO"};
}

Verdict no_goal() { return {std::string(kNone), std::string(kNone)}; }

}  // namespace vardek::bench
