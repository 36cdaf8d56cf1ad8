// SPDX-License-Identifier: GPL-2.0-or-later
// Stores to address 0 right after a call returns: the faulting instruction
// is the call's return address too, so looked up as a return address (less
// one byte) it would be named after the line of the call.
namespace {

[[gnu::noinline]] void prepare(void) { asm volatile("" ::: "memory"); }

[[gnu::noinline]] void crash(void) {
  prepare();
  asm volatile("movl $1, 0" ::: "memory");  // faults: page 0 is never mapped
  asm volatile("" ::: "memory");            // keeps the frame (no tail position)
}

}  // namespace

int main(void) {
  crash();
  return 0;
}
