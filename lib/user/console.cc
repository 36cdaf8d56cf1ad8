// SPDX-License-Identifier: MIT
// Console output: formatted output to a handle through a 64-byte buffer on
// the caller's stack, and unbuffered character and line output.
#include <stdio.h>
#include <string.h>
#include <syscall.h>

// Each call here ends in a `write` trap that dwarfs its own work: compiled
// for size. The formatted characters themselves are stored by the
// interpreter, straight into the buffer below.
#pragma GCC optimize("Os")

namespace {

constexpr int console_handle = 1;

// The state of one vhprintf call: the interpreter fills BUF in place.
struct vhprintf_aux {
  __printf_buffer out;  // the free part of buf
  int handle;           // where the characters go
  uint32_t written;     // characters handed to `write` so far
  char buf[64];         // characters produced but not yet written
};

// Hands the pending characters to `write` and empties the buffer; the
// interpreter calls it the moment the buffer holds its 64th character. Short
// or failed writes are not retried: console output never fails.
void flush(__printf_buffer *out) {
  auto *aux = reinterpret_cast<vhprintf_aux *>(out);
  const auto pending = static_cast<uint32_t>(out->p - aux->buf);
  if (pending != 0) write(aux->handle, aux->buf, pending);
  aux->written += pending;
  out->p = aux->buf;
}

}  // namespace

extern "C" {

int vprintf(const char *format, va_list args) { return vhprintf(console_handle, format, args); }

int hprintf(int handle, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int char_cnt = vhprintf(handle, format, args);
  va_end(args);
  return char_cnt;
}

int vhprintf(int handle, const char *format, va_list args) {
  vhprintf_aux aux;
  aux.out = {aux.buf, aux.buf + sizeof aux.buf, flush};
  aux.handle = handle;
  aux.written = 0;
  __vprintf(format, args, nullptr, &aux.out);
  flush(&aux.out);
  return static_cast<int>(aux.written);
}

int putchar(int c) {
  const char c2 = static_cast<char>(c);
  write(console_handle, &c2, 1);
  return c;
}

// A null S prints as "(null)", the text the interpreter prints for a null
// string: like formatted output, line output never fails.
int puts(const char *s) {
  if (s == nullptr) s = "(null)";
  write(console_handle, s, static_cast<unsigned int>(strlen(s)));
  putchar('\n');
  return 0;
}

}  // extern "C"
