// SPDX-License-Identifier: GPL-2.0-or-later
// Builds small Vardek executables in memory: one R+X segment of code, one R+W
// segment of data followed by zero-filled bytes, no section headers. The data
// comes first in the file so that its address is fixed whatever the code's
// size, and code can refer to it by absolute address.
#ifndef VARDEK_FUZZ_ELF_IMAGE_H
#define VARDEK_FUZZ_ELF_IMAGE_H

#include <cstdint>
#include <span>
#include <vector>

namespace vardek::fuzz {

inline constexpr uint32_t kElfHeaders = 52 + 2 * 32;  // ELF header and two program headers
inline constexpr uint32_t kCodeBase = 0x08048000;
inline constexpr uint32_t kDataBase = 0x08100000;
inline constexpr uint32_t kDataAddress = kDataBase + kElfHeaders;  // first data byte

// Where the code of an image with DATA_SIZE bytes of data starts (the entry).
constexpr uint32_t code_address(uint32_t data_size) { return kCodeBase + kElfHeaders + data_size; }

inline std::vector<uint8_t> build_elf(std::span<const uint8_t> code, std::span<const uint8_t> data,
                                      uint32_t zero_size) {
  std::vector<uint8_t> f;
  auto u8 = [&](uint32_t v) { f.push_back(static_cast<uint8_t>(v)); };
  auto u16 = [&](uint32_t v) { u8(v), u8(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v), u16(v >> 16); };
  const uint32_t data_offset = kElfHeaders;
  const uint32_t code_offset = data_offset + static_cast<uint32_t>(data.size());
  const uint32_t code_size = static_cast<uint32_t>(code.size());
  const uint32_t data_size = static_cast<uint32_t>(data.size());

  for (uint8_t b : {0x7f, 0x45, 0x4c, 0x46, 1, 1, 1, 0}) u8(b);  // ELF32, little-endian, version 1
  for (int i = 0; i < 8; ++i) u8(0);
  u16(2), u16(3), u32(1);        // EXEC, i386, version
  u32(kCodeBase + code_offset);  // entry
  u32(52), u32(0), u32(0);       // program headers at 52; no sections; flags
  u16(52), u16(32), u16(2), u16(40), u16(0), u16(0);
  // PT_LOAD code: R+X.
  u32(1), u32(code_offset), u32(kCodeBase + code_offset), u32(kCodeBase + code_offset);
  u32(code_size), u32(code_size), u32(5), u32(0x1000);
  // PT_LOAD data: R+W, then ZERO_SIZE zero-filled bytes.
  u32(1), u32(data_offset), u32(kDataBase + data_offset), u32(kDataBase + data_offset);
  u32(data_size), u32(data_size + zero_size), u32(6), u32(0x1000);
  f.insert(f.end(), data.begin(), data.end());
  f.insert(f.end(), code.begin(), code.end());
  return f;
}

// A few i386 encodings for code built by hand.
class Code {
 public:
  void push(uint32_t imm) { byte(0x68), word(imm); }  // push imm32
  void trap() { byte(0xcd), byte(0x30); }             // int 0x30
  void add_esp(uint32_t imm) { byte(0x81), byte(0xc4), word(imm); }
  void mov_esp(uint32_t imm) { byte(0xbc), word(imm); }
  // The whole trap: arguments, number, int 0x30, and the words popped again.
  void syscall(uint32_t number, std::span<const uint32_t> args) {
    for (size_t i = args.size(); i-- > 0;) push(args[i]);
    push(number);
    trap();
    add_esp(4 * static_cast<uint32_t>(args.size() + 1));
  }
  void raw(std::span<const uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void byte(uint8_t b) { bytes_.push_back(b); }
  void word(uint32_t w) {
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(w >> (8 * i)));
  }
  const std::vector<uint8_t> &bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace vardek::fuzz

#endif
