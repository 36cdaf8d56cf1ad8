// SPDX-License-Identifier: GPL-2.0-or-later
// A bytecode interpreter: a stack machine whose dispatch is a switch (an
// indirect jump per instruction) runs a loop of 14 operations a million
// times, and the result is checked.
#include "workload.h"

namespace {

enum Op : unsigned char { kPush, kLoad, kStore, kAdd, kSub, kMul, kXor, kJumpIfNotZero, kHalt };

constexpr unsigned kIterations = 1'000'000;

// x = 0; i = kIterations; do { x = (x * 3) ^ i; x = x + i; i = i - 1; } while (i);
// Variables: 0 is x, 1 is i. Immediates and targets follow their opcode.
// One instruction and its operands a line.
// clang-format off
constexpr unsigned char kProgram[] = {
    kPush, 0, kStore, 0,                          // x = 0
    kLoad, 2, kStore, 1,                          // i = the iteration count
    kLoad, 0, kPush, 3, kMul, kLoad, 1, kXor,     // 8: loop body
    kLoad, 1, kAdd, kStore, 0,                    // x = ... + i
    kLoad, 1, kPush, 1, kSub, kStore, 1,          // i = i - 1
    kLoad, 1, kJumpIfNotZero, 8,                  // while (i)
    kHalt,
};
// clang-format on

[[gnu::noinline]] unsigned execute(const unsigned char *code, unsigned *variables) {
  unsigned stack[16];
  unsigned top = 0, pc = 0;
  for (;;) {
    switch (code[pc]) {
      case kPush:
        stack[top++] = code[pc + 1];
        pc += 2;
        break;
      case kLoad:
        stack[top++] = variables[code[pc + 1]];
        pc += 2;
        break;
      case kStore:
        variables[code[pc + 1]] = stack[--top];
        pc += 2;
        break;
      case kAdd:
        --top;
        stack[top - 1] += stack[top];
        ++pc;
        break;
      case kSub:
        --top;
        stack[top - 1] -= stack[top];
        ++pc;
        break;
      case kMul:
        --top;
        stack[top - 1] *= stack[top];
        ++pc;
        break;
      case kXor:
        --top;
        stack[top - 1] ^= stack[top];
        ++pc;
        break;
      case kJumpIfNotZero:
        pc = stack[--top] ? code[pc + 1] : pc + 2;
        break;
      case kHalt:
        return variables[0];
      default:
        return 0;
    }
  }
}

unsigned expected() {
  unsigned x = 0;
  for (unsigned i = kIterations; i != 0; --i) x = ((x * 3) ^ i) + i;
  return x;
}

}  // namespace

int run() {
  unsigned variables[3] = {0, 0, kIterations};
  return execute(kProgram, variables) == expected() ? 0 : 1;
}
