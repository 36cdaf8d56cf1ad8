// SPDX-License-Identifier: MIT
// Where the compiler's C++ headers throw (std::array::at, string_view::substr,
// ...): with no exceptions, each throw is one of these calls, and each reports
// the library's own message through the panic path.
#include <bits/functexcept.h>

#include <cstdarg>
#include <cstdio>

#include "debug.h"

namespace {

// Room for the longest of the library's messages with two numbers filled in.
constexpr size_t kMessageSize = 160;

// The report of FUNCTION, whose message is WHAT.
[[noreturn]] void fail(const char *function, const char *what) {
  debug_panic(__FILE__, __LINE__, function, "%s", what);
}

}  // namespace

namespace std {

void __throw_out_of_range_fmt(const char *format, ...) {
  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  fail(__func__, message);
}

void __throw_out_of_range(const char *what) { fail(__func__, what); }
void __throw_length_error(const char *what) { fail(__func__, what); }
void __throw_logic_error(const char *what) { fail(__func__, what); }
void __throw_domain_error(const char *what) { fail(__func__, what); }
void __throw_invalid_argument(const char *what) { fail(__func__, what); }
void __throw_runtime_error(const char *what) { fail(__func__, what); }
void __throw_range_error(const char *what) { fail(__func__, what); }
void __throw_overflow_error(const char *what) { fail(__func__, what); }
void __throw_underflow_error(const char *what) { fail(__func__, what); }
void __throw_bad_alloc() { fail(__func__, "std::bad_alloc"); }
void __throw_bad_array_new_length() { fail(__func__, "std::bad_array_new_length"); }
void __throw_bad_function_call() { fail(__func__, "std::bad_function_call"); }

}  // namespace std
