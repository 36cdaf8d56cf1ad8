// SPDX-License-Identifier: GPL-2.0-or-later
// The benchmark program of the runtime's peers: the whole runtime, like every
// program, plus libgcc's four 64-bit division helpers linked under the names
// libgcc_udivdi3, libgcc_umoddi3, libgcc_divdi3 and libgcc_moddi3, so that both
// implementations are counted by the same harness in the same process.

// A function that returns at once: what the harness counts for a call that
// does nothing, printed beside the figures.
asm(R"(
        .text
        .globl bench_return
        .type bench_return, @function
bench_return:
        ret
        .size bench_return, . - bench_return
)");

int main() { return 0; }
