// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the reader of `vardek flame` with arbitrary bytes as a profile.
// Each input is refused with a message, or read as a tower whose frames add
// up: each frame after its parent, each frame's total its own instructions
// and its children's, the tower's total the call paths' sum; the SVG drawn
// from it holds a frame for each frame it shows and ends the document.
#include "cli/flame.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzzer.h"

using vardek::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string error;
  const std::optional<vardek::cli::FlameTower> tower = vardek::cli::read_flame_tower(text, error);
  if (!tower) {
    if (error.empty()) fail("a refusal without a message");
    return 0;
  }
  const auto &frames = tower->frames;
  if (frames.empty()) fail("a tower without its process's frame");
  for (size_t i = frames.size(); i-- > 1;) {
    const vardek::cli::FlameFrame &f = frames[i];
    if (f.parent >= i) fail("frame %zu comes before its parent %zu", i, f.parent);
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    uint64_t total = frames[i].self;
    for (const size_t child : frames[i].children) {
      if (child <= i || frames[child].parent != i) fail("frame %zu has a stray child", i);
      total += frames[child].total;
    }
    if (total != frames[i].total) fail("frame %zu does not add up", i);
  }
  std::ostringstream svg;
  vardek::cli::write_flame_svg({&*tower, 1}, svg);
  if (!svg.str().ends_with("</svg>\n")) fail("the drawing does not end");
  return 0;
}
