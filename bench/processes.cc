// SPDX-License-Identifier: GPL-2.0-or-later
// A run of 4096 processes and about a million traps, for the timeline's
// benchmark: the first process starts 4095 children one after another and
// waits for each; a child makes 242 calls of tell(0) and exits.
#include <syscall.h>

namespace {

constexpr int kChildren = 4095;
constexpr int kCallsEach = 242;

}  // namespace

int main(int argc, char **) {
  if (argc > 1) {
    for (int i = 0; i < kCallsEach; ++i) tell(0);
    return 0;
  }
  for (int i = 0; i < kChildren; ++i) {
    const int child = exec("bench-processes child");
    if (child < 0 || wait(child) != 0) return 1;
  }
  return 0;
}
