# SPDX-License-Identifier: MIT
# How Vardek programs are compiled and linked: C or C++20 (or later), freestanding, for
# i386, with the machine's own gcc/g++ in 32-bit mode. Only lists of options
# here, no targets, so that the tree, the installed package and the toolchain
# file share one set.

# Every language (C, C++, assembler).
set(VARDEK_COMPILE_OPTIONS
  # Generic tuning: i686's own pads code with no-ops to keep at most four
  # jumps in 16 bytes, and those no-ops run inside the loops.
  -m32 -march=i686 -mtune=generic
  # Only the compiler's own freestanding headers (VARDEK_SYSTEM_INCLUDES):
  # no host libc headers.
  -nostdinc
  -fno-exceptions -fno-asynchronous-unwind-tables -fno-unwind-tables
  # The kernel saves no FPU state: general registers only.
  -mgeneral-regs-only
  -fno-pic -fno-pie -fno-stack-protector
  # The backtrace walks the frame-pointer chain.
  -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer
  # Our byte loops must stay loops, never become calls of memcpy/memset.
  -fno-builtin -fno-tree-loop-distribute-patterns
  -g
  # No padding before functions, loops and jump targets: the bytes cost file
  # size, and the padding before a loop is executed on the way in.
  -falign-functions=1 -falign-jumps=1 -falign-loops=1 -falign-labels=1
  -Wall -Wextra)

# C++ only. libstdc++'s configuration header reads glibc's <features.h>
# through its OS header; that header is left out (its guard is defined), which
# keeps host libc headers out of the freestanding part of the library.
set(VARDEK_CXX_OPTIONS -fno-rtti -fno-threadsafe-statics -D_GLIBCXX_OS_DEFINES)

# The runtime's and the extension library's own sources: freestanding, where
# no function is special.
set(VARDEK_RUNTIME_OPTIONS -ffreestanding)
# The compile directory the runtime's debug information names: "." as every
# program's, written long ("./././...", 255 bytes) so that an installation
# can put its own absolute directory of the runtime's sources in its place,
# the same length (cmake/runtime-sources.cmake). Its file names stay
# "../lib/user/console.cc".
string(REPEAT "./" 127 VARDEK_RUNTIME_COMPILE_DIR)
string(APPEND VARDEK_RUNTIME_COMPILE_DIR ".")

# A program's own sources: hosted, so that main is main (reaching its end
# returns 0, in C and C++), with the library still the freestanding one
# (-nostdinc, -fno-builtin). Their first line is vardek-program.h (among the
# runtime's headers), which refuses floating point with the reason.
set(VARDEK_PROGRAM_OPTIONS --include=vardek-program.h)

# Optimisation of a program's own sources: the optimised build as shipped,
# and for a Debug build -O0, where gdb sees every local. -Og, or another
# level, stays available: -DVARDEK_DEBUG_OPTIMIZE=-Og.
set(VARDEK_OPTIMIZE -O2)
if(NOT VARDEK_DEBUG_OPTIMIZE)
  set(VARDEK_DEBUG_OPTIMIZE -O0)
endif()

# Linking; the linker script (-T) is added by whoever knows where it lives.
set(VARDEK_LINK_OPTIONS
  -m32 -nostdlib -static -no-pie
  -Wl,--build-id=none -Wl,-z,noexecstack -Wl,-z,norelro -Wl,-z,noseparate-code)

# vardek_system_includes(COMPILER C_OUT CXX_OUT): the system include
# directories: the compiler's own headers (C and C++) and, for C++, libstdc++'s headers with
# their 32-bit configuration, read from the compiler's own search list for
# -m32 so that they follow the installed version. /usr/include and
# /usr/local/include (the host libc) are left out.
function(vardek_system_includes compiler c_out cxx_out)
  execute_process(COMMAND ${compiler} -print-file-name=include
                  OUTPUT_VARIABLE own OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${compiler} -m32 -xc++ -E -v -
                  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE search)
  string(REGEX MATCH "#include <\\.\\.\\.> search starts here:\n(.*)\nEnd of search list" _ "${search}")
  string(REPLACE "\n" ";" dirs "${CMAKE_MATCH_1}")
  set(cxx)
  foreach(dir ${dirs})
    string(STRIP "${dir}" dir)
    file(REAL_PATH "${dir}" real)
    file(REAL_PATH "${own}" own_real)
    if(dir MATCHES "/c\\+\\+/" AND NOT real STREQUAL own_real)
      list(APPEND cxx ${real})
    endif()
  endforeach()
  set(${c_out} ${own} PARENT_SCOPE)
  set(${cxx_out} ${cxx} ${own} PARENT_SCOPE)
endfunction()
