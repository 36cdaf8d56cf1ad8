// SPDX-License-Identifier: MIT
// Reaches the end of main without a return statement: the exit status is 0,
// as in any C++ program.
#include <cstdio>

int main() { std::printf("seven\n"); }
