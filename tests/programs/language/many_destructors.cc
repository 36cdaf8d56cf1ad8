// SPDX-License-Identifier: GPL-2.0-or-later
// One object with a destructor more than the runtime has room for (32): the
// registration of the 33rd ends the process through the panic report.
namespace {

struct counted {
  ~counted() { asm volatile("" ::: "memory"); }
};

#define EIGHT(n) counted n##0, n##1, n##2, n##3, n##4, n##5, n##6, n##7;
EIGHT(a) EIGHT(b) EIGHT(c) EIGHT(d) counted one_too_many;

}  // namespace

int main() { return 0; }
