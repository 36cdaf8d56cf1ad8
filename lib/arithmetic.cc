// The compiler's 64-bit division and remainder routines for the 32-bit target.
// Nothing here may use a 64-bit `/` or `%`: the compiler would call these
// very routines for it.
#include <stdint.h>

static_assert(sizeof(long long) == 8 && sizeof(uint32_t) == 4, "64-bit operands on 32-bit words");

// udiv64(n, d): the unsigned quotient, with no loop. It is written out in
// assembly below because the compiler, handed the 64-bit halves, spills
// them to the stack and saves registers on every path, which costs the
// common cases half their time. The arguments and result follow the ordinary
// convention (n at 4(%esp), d at 12(%esp), low word first; the quotient in
// EDX:EAX). It is a leaf and keeps no frame pointer: it calls nothing, so no
// link of the chain that the backtrace walks is missing while it runs.
//
// Case A, D's high word is 0, so D is a 32-bit word:
//   - N's high word below D: the quotient's high word is 0 and one divl of N
//     by D gives the low word (its precondition is exactly that);
//   - else the high word is N's high word / D in 32 bits, and the remainder
//     r < D keeps the second divl, of r * 2^32 + N's low word, in range.
// Case B, D's high word is not 0, so the quotient fits in 32 bits:
//   - N < D gives 0 with no division; the high words settle most such N;
//   - s = nlz(D's high word) by five halving steps: the shift that moves D's
//     highest set bit to bit 63;
//   - the estimate divl(N / 2, top word of D << s) >> (31 - s): halving N
//     keeps its high word below 2^31, and the normalised divisor's top word
//     is at least that, so divl's precondition holds. The estimate q is the
//     quotient or one above it, and at least 1;
//   - one correction: q - 1 is the quotient exactly when N - (q - 1) * D,
//     which is below 2 * D, is below D. Only the low 64 bits of the product
//     are needed.
asm(R"(
        .pushsection .text
        .type udiv64, @function
udiv64:
        movl    16(%esp), %ecx          # D's high word
        movl    8(%esp), %edx           # N's high word
        testl   %ecx, %ecx
        jnz     .Ludiv64_wide

        # Case A.
        movl    12(%esp), %ecx          # D
        movl    4(%esp), %eax           # N's low word
        cmpl    %ecx, %edx
        jae     .Ludiv64_two
        divl    %ecx                    # EDX:EAX = N, EDX < D
        xorl    %edx, %edx
        ret
.Ludiv64_two:
        movl    %edx, %eax
        xorl    %edx, %edx
        divl    %ecx                    # EAX = high word, EDX = r < D
        pushl   %eax
        movl    8(%esp), %eax           # N's low word, past the push
        divl    %ecx                    # EDX:EAX = r * 2^32 + low word
        popl    %edx
        ret

        # Case B.
.Ludiv64_wide:
        cmpl    %ecx, %edx
        jb      .Ludiv64_zero
        ja      .Ludiv64_estimate
        movl    4(%esp), %eax
        cmpl    12(%esp), %eax
        jb      .Ludiv64_zero
.Ludiv64_estimate:
        pushl   %esi                    # from here N is at 8(%esp), D at 16(%esp)
        # nlz(D's high word): ESI is the window, ECX the count.
        movl    %ecx, %esi
        xorl    %ecx, %ecx
        cmpl    $0x0000FFFF, %esi
        ja      1f
        shll    $16, %esi
        movl    $16, %ecx
1:      cmpl    $0x00FFFFFF, %esi
        ja      2f
        shll    $8, %esi
        addl    $8, %ecx
2:      cmpl    $0x0FFFFFFF, %esi
        ja      3f
        shll    $4, %esi
        addl    $4, %ecx
3:      cmpl    $0x3FFFFFFF, %esi
        ja      4f
        shll    $2, %esi
        addl    $2, %ecx
4:      cmpl    $0x80000000, %esi       # carry when bit 31 is still 0
        adcl    $0, %ecx                # ECX = s
        # The top word of D << s, one double shift (D's high word for s = 0).
        movl    20(%esp), %esi
        movl    16(%esp), %eax
        shldl   %cl, %eax, %esi
        # N / 2, then the estimate.
        movl    12(%esp), %edx
        movl    8(%esp), %eax
        shrdl   $1, %edx, %eax
        shrl    $1, %edx
        divl    %esi
        xorl    $31, %ecx               # 31 - s, for s in 0..31
        shrl    %cl, %eax               # EAX = q
        # The correction: N - (q - 1) * D against D.
        leal    -1(%eax), %esi          # ESI = q - 1
        movl    %esi, %eax
        mull    16(%esp)                # (q - 1) * D's low word
        movl    20(%esp), %ecx
        imull   %esi, %ecx
        addl    %ecx, %edx              # EDX:EAX = (q - 1) * D, low 64 bits
        movl    8(%esp), %ecx
        subl    %eax, %ecx
        movl    12(%esp), %eax
        sbbl    %edx, %eax              # EAX:ECX = N - (q - 1) * D
        subl    16(%esp), %ecx
        sbbl    20(%esp), %eax          # borrow when that is below D
        movl    %esi, %eax
        sbbl    $-1, %eax               # q - 1, plus 1 without the borrow
        xorl    %edx, %edx
        popl    %esi
        ret
.Ludiv64_zero:
        xorl    %eax, %eax
        xorl    %edx, %edx
        ret
        .size udiv64, . - udiv64
        .popsection
)");

// The routine above, file-local to this object: no `.globl` makes it public.
extern "C" uint64_t udiv64(uint64_t n, uint64_t d);

namespace {

inline int64_t sdiv64(int64_t n, int64_t d) {
  // Magnitudes in the unsigned type: -INT64_MIN is 2^63 there, without overflow.
  const uint64_t n_abs = n < 0 ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const uint64_t d_abs = d < 0 ? -static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  const uint64_t q_abs = udiv64(n_abs, d_abs);
  // INT64_MIN / -1 wraps to INT64_MIN here, by the modular conversion.
  return static_cast<int64_t>((n < 0) == (d < 0) ? q_abs : -q_abs);
}

inline int64_t smod64(int64_t n, int64_t d) {
  const uint64_t product = static_cast<uint64_t>(d) * static_cast<uint64_t>(sdiv64(n, d));
  return static_cast<int64_t>(static_cast<uint64_t>(n) - product);
}

inline uint64_t umod64(uint64_t n, uint64_t d) { return n - d * udiv64(n, d); }

}  // namespace

// None of the four entry points keeps a frame pointer. The only call any of
// them makes is of udiv64, which calls nothing and never walks the chain, so
// no backtrace can be taken while one of them runs; the register it frees
// holds a 64-bit half.
#define NO_FRAME __attribute__((optimize("omit-frame-pointer")))

extern "C" {

// Returns N / D, truncated toward zero; INT64_MIN / -1 gives INT64_MIN.
NO_FRAME long long __divdi3(long long n, long long d) { return sdiv64(n, d); }

// Returns N % D, with the sign of N.
NO_FRAME long long __moddi3(long long n, long long d) { return smod64(n, d); }

// Returns N / D. The arguments go on unchanged: the call is a jump.
NO_FRAME unsigned long long __udivdi3(unsigned long long n, unsigned long long d) {
  return udiv64(n, d);
}

// Returns N % D.
NO_FRAME unsigned long long __umoddi3(unsigned long long n, unsigned long long d) {
  return umod64(n, d);
}

}  // extern "C"

// gcc turns a `/` and a `%` of the same 64-bit operands into one call of a
// combined routine; without these two, such a program would not link.
extern "C" {

// Returns N / D and stores N % D at *R.
NO_FRAME unsigned long long __udivmoddi4(unsigned long long n, unsigned long long d,
                                         unsigned long long *r) {
  const uint64_t q = udiv64(n, d);
  *r = n - d * q;
  return q;
}

// Returns N / D, truncated toward zero, and stores N % D (the sign of N) at *R.
NO_FRAME long long __divmoddi4(long long n, long long d, long long *r) {
  const int64_t q = sdiv64(n, d);
  *r = static_cast<int64_t>(static_cast<uint64_t>(n) -
                            static_cast<uint64_t>(d) * static_cast<uint64_t>(q));
  return q;
}

}  // extern "C"
