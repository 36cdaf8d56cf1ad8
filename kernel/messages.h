// Pieces of the kernel's one-line messages about a process.
#ifndef VARDEK_KERNEL_MESSAGES_H
#define VARDEK_KERNEL_MESSAGES_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace vardek {

// An address or word as messages print it: 0x0804a000.
inline std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// The tail of a fault message: " at eip 0x0804a000".
inline std::string at_eip(uint32_t eip) { return " at eip " + hex(eip); }

}  // namespace vardek

#endif
