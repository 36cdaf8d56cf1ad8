// SPDX-License-Identifier: GPL-2.0-or-later
// What every fuzz target shares: where the shipped programs are, how an
// invariant failure is reported (abort, so libFuzzer keeps the input), and a
// reader that takes typed values off the front of the input.
#ifndef VARDEK_FUZZ_FUZZER_H
#define VARDEK_FUZZ_FUZZER_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

namespace vardek::fuzz {

// The program NAME of the g++ build the fuzzer was configured against; the
// environment variable VARDEK_PROGRAMS overrides the directory.
inline std::filesystem::path program(const char *name) {
  const char *dir = std::getenv("VARDEK_PROGRAMS");
  return std::filesystem::path(dir != nullptr ? dir : VARDEK_PROGRAMS) / name;
}

[[noreturn]] inline void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("invariant violated: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

// Bytes as "hex | printable", for failure reports.
inline std::string show(std::span<const uint8_t> bytes) {
  std::string hex, text;
  for (uint8_t b : bytes) {
    char two[4];
    std::snprintf(two, sizeof two, "%02x ", b);
    hex += two;
    text += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
  }
  return hex + "| " + text;
}

// Takes values off the front of the input; an exhausted input yields zeros.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
  uint32_t word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(byte()) << (8 * i);
    return w;
  }
  std::span<const uint8_t> rest() const { return {data_, size_}; }
  bool empty() const { return size_ == 0; }

 private:
  const uint8_t *data_;
  size_t size_;
};

}  // namespace vardek::fuzz

#endif
