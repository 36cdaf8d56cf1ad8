// SPDX-License-Identifier: MIT
// The compiler's 64-bit division and remainder routines for the 32-bit target.
// Nothing here may use a 64-bit `/` or `%`: the compiler would call these
// very routines for it.
#include <stdint.h>

static_assert(sizeof(long long) == 8 && sizeof(uint32_t) == 4, "64-bit operands on 32-bit words");

// The four routines are written out in assembly: handed the 64-bit halves,
// the compiler spills them to the stack and saves registers on every path,
// which costs the common cases half their time. Each is a leaf that calls
// nothing and keeps no frame pointer, so no link of the chain that the
// backtrace walks is missing while one runs. The arguments and the result
// follow the ordinary convention: N at 4(%esp), D at 12(%esp), low word
// first; the result in EDX:EAX. A callee owns its argument words, so the
// signed routines overwrite them with the magnitudes.
//
// The unsigned core, `udiv64`, expanded in each routine for the quotient or
// the remainder. OFS is what the routine has pushed before it; DONE ends it.
// Case A, D's high word is 0, so D is a 32-bit word:
//   - N's high word below D: the quotient's high word is 0 and one divl of N
//     by D gives the low word and the remainder (its precondition is exactly
//     that);
//   - else the high word is N's high word / D in 32 bits, and the remainder
//     r < D keeps the second divl, of r * 2^32 + N's low word, in range; its
//     remainder is N's.
// Case B, D's high word is not 0, so the quotient fits in 32 bits:
//   - N < D gives the quotient 0 and the remainder N with no division; the
//     high words settle most such N;
//   - b = bsr(D's high word), s = 31 - b: the shift that moves D's highest
//     set bit to bit 63;
//   - the estimate divl(N / 2, top word of D << s) >> b: halving N keeps its
//     high word below 2^31, and the normalised divisor's top word is at
//     least that, so divl's precondition holds. The estimate q is the
//     quotient or one above it, and at least 1;
//   - one correction: with r = N - (q - 1) * D, below 2 * D, the quotient is
//     q when r >= D and q - 1 otherwise, and the remainder r - D or r. The
//     product is at most N, so its low 64 bits are all of it.
asm(R"(
        .macro udiv64 ofs, rem, done
        movl    16+\ofs(%esp), %ecx     # D's high word
        movl    8+\ofs(%esp), %edx      # N's high word
        testl   %ecx, %ecx
        jnz     .Lwide\@

        # Case A.
        movl    12+\ofs(%esp), %ecx     # D
        movl    4+\ofs(%esp), %eax      # N's low word
        cmpl    %ecx, %edx
        jae     .Ltwo\@
        divl    %ecx                    # EDX:EAX = N, EDX < D
        .if \rem
        movl    %edx, %eax
        .endif
        xorl    %edx, %edx
        \done
.Ltwo\@:
        movl    %edx, %eax
        xorl    %edx, %edx
        divl    %ecx                    # EAX = high word, EDX = r < D
        .if \rem
        movl    4+\ofs(%esp), %eax
        divl    %ecx                    # EDX:EAX = r * 2^32 + low word
        movl    %edx, %eax
        xorl    %edx, %edx
        .else
        movl    %eax, 8+\ofs(%esp)      # the high word, in N's spent slot
        movl    4+\ofs(%esp), %eax
        divl    %ecx                    # EDX:EAX = r * 2^32 + low word
        movl    8+\ofs(%esp), %edx
        .endif
        \done

        # Case B.
.Lwide\@:
        cmpl    %ecx, %edx
        jb      .Lbelow\@
        ja      .Lestimate\@
        movl    4+\ofs(%esp), %eax
        cmpl    12+\ofs(%esp), %eax
        jae     .Lestimate\@
.Lbelow\@:
        .if \rem
        movl    4+\ofs(%esp), %eax      # N itself; EDX holds its high word
        .else
        xorl    %eax, %eax
        xorl    %edx, %edx
        .endif
        \done
.Lestimate\@:
        pushl   %esi                    # from here N is at 8+OFS(%esp), D at 16+OFS(%esp)
        bsrl    %ecx, %ecx              # b
        xorl    $31, %ecx               # s = 31 - b
        movl    20+\ofs(%esp), %esi
        movl    16+\ofs(%esp), %eax
        shldl   %cl, %eax, %esi         # the top word of D << s
        movl    8+\ofs(%esp), %eax      # EDX is N's high word
        shrdl   $1, %edx, %eax
        shrl    $1, %edx
        divl    %esi
        xorl    $31, %ecx               # b again
        shrl    %cl, %eax               # EAX = q
        leal    -1(%eax), %esi          # ESI = q - 1
        movl    %esi, %eax
        mull    16+\ofs(%esp)
        movl    20+\ofs(%esp), %ecx
        imull   %esi, %ecx
        addl    %ecx, %edx              # EDX:EAX = (q - 1) * D
        movl    8+\ofs(%esp), %ecx
        subl    %eax, %ecx
        movl    12+\ofs(%esp), %eax
        sbbl    %edx, %eax              # EAX:ECX = r
        .if \rem
        movl    %eax, %edx
        movl    %ecx, %esi
        subl    16+\ofs(%esp), %ecx
        sbbl    20+\ofs(%esp), %eax     # r - D, borrow when r < D
        cmovael %eax, %edx
        movl    %esi, %eax
        cmovael %ecx, %eax
        .else
        subl    16+\ofs(%esp), %ecx
        sbbl    20+\ofs(%esp), %eax     # borrow when r < D
        movl    %esi, %eax
        sbbl    $-1, %eax               # q - 1, plus 1 without the borrow
        xorl    %edx, %edx
        .endif
        popl    %esi
        \done
        .endm
)");

// The entry points. The signed ones take the magnitudes with a sign mask m
// (0 or all ones): |x| = (x ^ m) - m, with no branch; the most negative value
// gives 2^63, its own magnitude in the unsigned type. The result takes its
// sign the same way from the mask pushed before the core: the quotient's is
// the operands' two masks combined, the remainder's N's alone. INT64_MIN / -1
// thus wraps to INT64_MIN, with remainder 0, and nothing traps.
asm(R"(
        .macro magnitude at, mask
        movl    \at+4(%esp), \mask
        sarl    $31, \mask
        xorl    \mask, \at(%esp)
        xorl    \mask, \at+4(%esp)
        subl    \mask, \at(%esp)
        sbbl    \mask, \at+4(%esp)
        .endm

        .macro signed_result
        popl    %ecx
        xorl    %ecx, %eax
        xorl    %ecx, %edx
        subl    %ecx, %eax
        sbbl    %ecx, %edx
        ret
        .endm

        .pushsection .text

        .globl __udivdi3
        .type __udivdi3, @function
__udivdi3:
        udiv64  0, 0, ret
        .size __udivdi3, . - __udivdi3

        .globl __umoddi3
        .type __umoddi3, @function
__umoddi3:
        udiv64  0, 1, ret
        .size __umoddi3, . - __umoddi3

        .globl __divdi3
        .type __divdi3, @function
__divdi3:
        magnitude 4, %eax
        magnitude 12, %ecx
        xorl    %ecx, %eax
        pushl   %eax
        udiv64  4, 0, "jmp .Ldivdi3_sign"
.Ldivdi3_sign:
        signed_result
        .size __divdi3, . - __divdi3

        .globl __moddi3
        .type __moddi3, @function
__moddi3:
        magnitude 4, %eax
        magnitude 12, %ecx
        pushl   %eax
        udiv64  4, 1, "jmp .Lmoddi3_sign"
.Lmoddi3_sign:
        signed_result
        .size __moddi3, . - __moddi3

        .popsection
)");

extern "C" {

unsigned long long __udivdi3(unsigned long long n, unsigned long long d);
long long __divdi3(long long n, long long d);

// gcc turns a `/` and a `%` of the same 64-bit operands into one call of a
// combined routine; without these two, such a program would not link. They
// take the quotient from the routine above and multiply back.

// Returns N / D and stores N % D at *R.
unsigned long long __udivmoddi4(unsigned long long n, unsigned long long d, unsigned long long *r) {
  const unsigned long long q = __udivdi3(n, d);
  *r = n - d * q;
  return q;
}

// Returns N / D, truncated toward zero, and stores N % D (the sign of N) at *R.
long long __divmoddi4(long long n, long long d, long long *r) {
  const long long q = __divdi3(n, d);
  *r = static_cast<long long>(static_cast<unsigned long long>(n) -
                              static_cast<unsigned long long>(d) *
                                  static_cast<unsigned long long>(q));
  return q;
}

}  // extern "C"
