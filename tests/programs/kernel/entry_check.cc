// SPDX-License-Identifier: GPL-2.0-or-later
// A bare program whose exit status is its verdict on the initial stack the
// kernel built: run as `kernel_entry_check alpha beta`, it exits 0 when argc,
// argv, the strings, the null terminator, the stack alignment and the
// zero-filled data all hold, else with the number of the first failed check.
asm(R"(
  .text
  .globl _start
_start:
  add $4, %esp        # drop the return-address word: argc, argv become check's arguments
  call check
  push %eax
  push $1             # exit(verdict)
  int $0x30
  ud2
)");

namespace {

bool same(const char *a, const char *b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

bool ends_with(const char *text, const char *tail) {
  const char *a = text, *b = tail;
  while (*a != 0) ++a;
  while (*b != 0) ++b;
  while (b != tail && a != text && *a == *b) --a, --b;
  return *a == *b && b == tail;
}

unsigned char zeros[4096];

}  // namespace

extern "C" __attribute__((used)) int check(int argc, char **argv) {
  if (((reinterpret_cast<unsigned long>(&argc)) & 15) != 0) return 1;
  if (argc != 3) return 2;
  if (!ends_with(argv[0], "kernel_entry_check")) return 3;
  if (!same(argv[1], "alpha") || !same(argv[2], "beta")) return 4;
  if (argv[3] != nullptr) return 5;
  for (unsigned char z : zeros) {
    if (z != 0) return 6;
  }
  return 0;
}
