// SPDX-License-Identifier: GPL-2.0-or-later
// Pieces of the kernel's one-line messages about a process.
#ifndef VARDEK_KERNEL_MESSAGES_H
#define VARDEK_KERNEL_MESSAGES_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace vardek {

// What a message about a program that is no Vardek program ends with.
inline constexpr std::string_view kBuildHint =
    "a Vardek program is built with vardek-cc or vardek_program()";

// An address or word as messages print it: 0x0804a000.
inline std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// The tail of a fault message: " at eip 0x0804a000".
inline std::string at_eip(uint32_t eip) { return " at eip " + hex(eip); }

// BYTES with `\n \t \r \" \\` and `\xNN` for every other byte outside
// printable ASCII: a guest-chosen name can neither end a line nor reach the
// terminal as a control sequence. The tracer and every message use it.
inline std::string escaped(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t c : bytes) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          char text[8];
          std::snprintf(text, sizeof text, "\\x%02x", c);
          out += text;
        }
    }
  }
  return out;
}

inline std::string escaped(std::string_view text) {
  return escaped(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

// The start of a message about a process: "vardek: process 2 (name): ".
inline std::string process_label(int32_t pid, std::string_view name) {
  return "vardek: process " + std::to_string(pid) + " (" + escaped(name) + "): ";
}

}  // namespace vardek

#endif
