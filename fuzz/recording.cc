// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the recording reader. The first byte picks how the rest becomes a
// file: as it is; as the events of one deflated block behind a good header
// (so that the checksums and the deflate hold and the events themselves are
// what varies); or as the frames of an open block, as a run that did not
// finish leaves them. Each file is either refused with a "recording ...: "
// message or accepted, and then streamed to its end, every program it holds
// within its bounds. ASan catches any read outside the input;
// -malloc_limit_mb (set by scripts/fuzz) any allocation sized by a count in
// the file rather than by the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/error.h"
#include "fuzz/fuzzer.h"
#include "kernel/unique_fd.h"
#include "record/format.h"
#include "record/recording.h"

namespace {

using vardek::fuzz::fail;
namespace record = vardek::record;

std::vector<uint8_t> file_of(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> file;
  switch (data[0] % 3) {
    case 0:
      file.assign(rest.begin(), rest.end());
      break;
    case 1: {
      file = record::header_bytes();
      const std::vector<uint8_t> block = record::deflated_block(0, rest);
      file.insert(file.end(), block.begin(), block.end());
      break;
    }
    default: {
      file = record::header_bytes();
      const auto header = record::block_header(record::kOpenBlock, 0, record::kOpenSize, 0, 0);
      file.insert(file.end(), header.begin(), header.end());
      file.insert(file.end(), rest.begin(), rest.end());
      break;
    }
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> file = file_of(data, size);
  // The reader reads a path: an anonymous file, so that nothing is left behind.
  vardek::UniqueFd fd(::memfd_create("recording", MFD_CLOEXEC));
  if (!fd.valid()) fail("memfd_create failed");
  if (!file.empty() &&
      ::write(fd.get(), file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    fail("cannot write the input");
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  try {
    record::Recording recording(path);
    if (recording.start().argv.empty()) fail("a recording without a command line was accepted");
    if (recording.program(0).empty()) fail("a recording without its program was accepted");
    for (int32_t i = 0; !recording.program(i).empty(); ++i) {
      if (recording.program(i).size() > record::kMaxProgramBytes) fail("a program past its bound");
    }
    size_t events = 0;
    while (recording.peek() != nullptr) {
      recording.take();
      if (++events > file.size()) fail("more events than bytes");
    }
  } catch (const vardek::Error &e) {
    const std::string what = e.what();
    if (what.rfind("recording " + path + ": ", 0) != 0) fail("a refusal without its file: %s", e.what());
  }
  return 0;
}
