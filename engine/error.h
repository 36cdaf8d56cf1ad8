// SPDX-License-Identifier: GPL-2.0-or-later
// The one exception type that crosses the kernel's boundary: a load that
// failed, a bad command line, a harness misuse. Guest misbehaviour is never an
// exception: it is a verdict on that process.
#ifndef VARDEK_ENGINE_ERROR_H
#define VARDEK_ENGINE_ERROR_H

#include <stdexcept>
#include <string>

namespace vardek {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vardek

#endif
