// SPDX-License-Identifier: GPL-2.0-or-later
// Where things stand in the tree's own sources, so that expected file:line
// texts follow the sources instead of hard-coded numbers.
#ifndef VARDEK_TESTS_SOURCE_LINES_H
#define VARDEK_TESTS_SOURCE_LINES_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vardek::test {

// The number of the first line of SOURCE (relative to the tree) holding TEXT.
inline int line_of(const std::string &source, const std::string &text) {
  std::ifstream in(std::filesystem::path(VARDEK_SOURCE_DIR) / source);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find(text) != std::string::npos) return number;
  }
  ADD_FAILURE() << "no line holding " << text << " in " << source;
  return 0;
}

}  // namespace vardek::test

#endif
