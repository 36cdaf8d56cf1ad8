/* SPDX-License-Identifier: MIT */
/* What a Vardek program's sources see before their first line (the compiler
   is given -include vardek-program.h): floating point is refused where it is
   written, with the reason, instead of failing later at the link on a missing
   soft-float helper. The kernel keeps no FPU state, so there is no floating
   point to offer.
   The compiler's and libstdc++'s headers that name the floating types are
   read first, as they are; a later #include of them is then empty. */
#ifndef VARDEK_LIB_INCLUDE_VARDEK_PROGRAM_H
#define VARDEK_LIB_INCLUDE_VARDEK_PROGRAM_H
#ifndef __ASSEMBLER__

#include <stddef.h>

#ifdef __cplusplus
#include <bits/functional_hash.h>
#include <bits/stl_algobase.h>

#include <ext/type_traits.h>
#include <limits>
#include <type_traits>
#if __cplusplus > 201703L
#include <compare>
#include <concepts>
#include <numbers>
#endif
#endif

typedef float __vardek_float
    __attribute__((unavailable("floating point is not available to Vardek programs: "
                               "the kernel keeps no FPU state")));
typedef double __vardek_double
    __attribute__((unavailable("floating point is not available to Vardek programs: "
                               "the kernel keeps no FPU state")));
#define float __vardek_float
#define double __vardek_double

#endif
#endif
