/* SPDX-License-Identifier: MIT */
/* Halves its argument count in floating point: refused when compiled. */
int main(int argc, char **argv) {
  (void)argv;
  double half = argc / 2.0;
  return (int)half;
}
