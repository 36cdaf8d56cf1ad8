// SPDX-License-Identifier: MIT
// The decimal conversions with no end pointer.
#include <cstdlib>

extern "C" {

int atoi(const char *string) { return static_cast<int>(strtol(string, nullptr, 10)); }

long atol(const char *string) { return strtol(string, nullptr, 10); }

long long atoll(const char *string) { return strtoll(string, nullptr, 10); }

}  // extern "C"
