// SPDX-License-Identifier: MIT
// Console output: formatted output to a handle through a 64-byte buffer on
// the caller's stack, and unbuffered character and line output.
#include <stdio.h>
#include <string.h>
#include <syscall.h>

// Each call here ends in a `write` trap that dwarfs its own work: compiled
// for size.
#pragma GCC optimize("Os")

namespace {

constexpr int console_handle = 1;

// The state of one vhprintf call.
struct vhprintf_aux {
  char buf[64];  // characters produced but not yet written
  char *p;       // the next free place in buf
  int char_cnt;  // characters received during this call
  int handle;    // where the characters go
};

// Hands the pending characters to `write` and empties the buffer. Short or
// failed writes are not retried: console output never fails.
__attribute__((noinline)) void flush(vhprintf_aux *aux) {
  if (aux->p > aux->buf) write(aux->handle, aux->buf, static_cast<unsigned int>(aux->p - aux->buf));
  aux->p = aux->buf;
}

// The output function of vhprintf: the buffer is written the moment it holds
// its 64th character.
__attribute__((noinline)) void add_char(char c, void *aux_) {
  auto *aux = static_cast<vhprintf_aux *>(aux_);
  *aux->p++ = c;
  if (aux->p >= aux->buf + sizeof aux->buf) flush(aux);
  aux->char_cnt++;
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
  aux.p = aux.buf;
  aux.char_cnt = 0;
  aux.handle = handle;
  __vprintf(format, args, add_char, &aux);
  flush(&aux);
  return aux.char_cnt;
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
