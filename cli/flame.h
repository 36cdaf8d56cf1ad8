// SPDX-License-Identifier: GPL-2.0-or-later
// `vardek flame`: a flame graph of the profiles `vardek run --profile`
// wrote, as one self-contained interactive SVG.
#ifndef VARDEK_CLI_FLAME_H
#define VARDEK_CLI_FLAME_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vardek::cli {

// One frame of a process's tower: a function on one call path, with the
// instructions run on that path in it (self) and in it and below (total).
struct FlameFrame {
  std::string function;
  std::string file;  // where the function is written; "???" when unknown
  size_t parent = 0;
  uint64_t self = 0;
  uint64_t total = 0;
  std::vector<size_t> children;  // by function name
};

// A process's profile read back as a tower: frames[0] names the process,
// every other frame comes after its parent.
struct FlameTower {
  int32_t pid = 0;
  std::string program;  // the file name of the command's first word
  std::vector<FlameFrame> frames;
};

// The tower of TEXT, a profile of `vardek run --profile`; nullopt with ERROR
// ("line N: ...") when TEXT is not one, or lacks its call paths.
std::optional<FlameTower> read_flame_tower(std::string_view text, std::string &error);

// The flame graph of TOWERS, side by side, as SVG with its own script.
void write_flame_svg(std::span<const FlameTower> towers, std::ostream &out);

// `vardek flame PROFILE... [-o FILE.svg]`: the exit status.
int flame_main(std::span<const std::string_view> args, std::ostream &out, std::ostream &err);

}  // namespace vardek::cli

#endif
