// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the loader with arbitrary bytes. Each input is either rejected with
// a message naming the file, or accepted, and then every accepted segment lies
// inside the file and the user range, the kernel maps it as a process whose
// regions all lie in the user range, and the mapped bytes are the file's
// followed by zeros. ASan catches any read outside the input; libFuzzer's
// -malloc_limit_mb (set by scripts/fuzz) any allocation sized by the headers
// rather than by the file.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "fuzz/fuzzer.h"
#include "kernel/elf.h"
#include "engine/error.h"
#include "kernel/kernel.h"
#include "kernel/layout.h"

namespace {

using vardek::fuzz::fail;

constexpr std::string_view kName = "input";
constexpr uint32_t kZeroCheck = 1 << 16;  // zero-filled bytes checked per segment

std::shared_ptr<const vardek::Root> root() {
  static std::shared_ptr<const vardek::Root> r = [] {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vardek-fuzz-loader-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return std::make_shared<const vardek::Root>(dir);
  }();
  return r;
}

void check_rejection(const vardek::Error &e) {
  std::string_view message = e.what();
  if (!message.starts_with(std::string(kName) + ": ") || message.size() <= kName.size() + 2)
    fail("rejection without a reason: \"%s\"", e.what());
}

void check_image(const vardek::Image &image, std::span<const uint8_t> file) {
  bool entry_ok = false;
  for (const vardek::Segment &s : image.segments) {
    if (uint64_t{s.offset} + s.file_size > file.size())
      fail("segment at %#x takes bytes %#x+%#x of a %zu-byte file", s.address, s.offset,
           s.file_size, file.size());
    if (s.address < vardek::kUserLow || uint64_t{s.address} + s.memory_size > vardek::kUserHigh)
      fail("segment %#x+%#x outside the user range", s.address, s.memory_size);
    if (s.file_size > s.memory_size) fail("segment %#x has more file than memory", s.address);
    if ((s.perms & UC_PROT_WRITE) && (s.perms & UC_PROT_EXEC))
      fail("segment %#x is writable and executable", s.address);
    if ((s.perms & UC_PROT_EXEC) && image.entry - s.address < s.memory_size) entry_ok = true;
  }
  if (!entry_ok) fail("entry %#x outside every executable segment", image.entry);
}

void check_process(const vardek::Process &p, const vardek::Image &image,
                   std::span<const uint8_t> file) {
  for (const vardek::Region &r : p.memory->regions()) {
    if (r.start < vardek::kUserLow || r.end() > vardek::kUserHigh)
      fail("the process owns %#x+%#x, outside the user range", r.start, r.size);
  }
  for (const vardek::Segment &s : image.segments) {
    std::vector<uint8_t> bytes(s.file_size + std::min(s.memory_size - s.file_size, kZeroCheck));
    if (!p.memory->read_any(s.address, bytes)) fail("segment %#x is not mapped", s.address);
    if (!std::equal(bytes.begin(), bytes.begin() + s.file_size, file.begin() + s.offset))
      fail("segment %#x does not hold the file's bytes", s.address);
    if (std::any_of(bytes.begin() + s.file_size, bytes.end(), [](uint8_t b) { return b != 0; }))
      fail("segment %#x is not zero-filled past the file's bytes", s.address);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::span<const uint8_t> file(data, size);
  vardek::Image image;
  try {
    image = vardek::parse_executable(file, kName);
  } catch (const vardek::Error &e) {
    check_rejection(e);
    return 0;
  }
  check_image(image, file);

  // Segments that overlap the stack are the kernel's to refuse at load.
  vardek::KernelOptions options;
  options.root = root();
  vardek::KernelIo io{[](std::span<const uint8_t>) { return true; },
                      [](std::span<uint8_t>) { return 0; }, [](std::string_view) {}};
  vardek::Kernel kernel(options, io);
  int32_t pid = 0;
  try {
    pid = kernel.load(kName, file, 0);
  } catch (const vardek::Error &e) {
    check_rejection(e);
    return 0;
  }
  check_process(kernel.process(pid), image, file);
  return 0;
}
