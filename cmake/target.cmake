# How Vardek programs are built: C++20, freestanding, for i386, with the
# machine's own g++ in 32-bit mode. Every program links the whole runtime as
# objects (not an archive), so every program carries every runtime function.

execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE VARDEK_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(VARDEK_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/lib/user/program.ld)

add_library(vardek_target_flags INTERFACE)
# Programs include the runtime headers by their plain names: <stdio.h>, <syscall.h>.
target_include_directories(vardek_target_flags INTERFACE ${CMAKE_SOURCE_DIR}/lib ${CMAKE_SOURCE_DIR}/lib/user)
target_compile_options(vardek_target_flags INTERFACE
  # Generic tuning: i686's own pads code with no-ops to keep at most four
  # jumps in 16 bytes, and those no-ops run inside the loops.
  -m32 -march=i686 -mtune=generic
  # Only the compiler's own freestanding headers: no host libc headers.
  -ffreestanding -nostdinc -isystem ${VARDEK_COMPILER_INCLUDE}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables
  -fno-unwind-tables
  # The kernel saves no FPU state: general registers only.
  -mgeneral-regs-only
  -fno-pic -fno-pie -fno-stack-protector
  # The backtrace walks the frame-pointer chain.
  -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer
  # Our byte loops must stay loops, never become calls of memcpy/memset.
  -fno-builtin -fno-tree-loop-distribute-patterns
  -O2 -g
  # No padding before functions, loops and jump targets: the bytes cost file
  # size, and the padding before a loop is executed on the way in.
  -falign-functions=1 -falign-jumps=1 -falign-loops=1 -falign-labels=1
  # __FILE__ and debug paths relative to the build directory: "../lib/string.cc".
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=../
  -ffile-prefix-map=${CMAKE_BINARY_DIR}/=
  # The compile directory itself (no trailing slash): keeps the build
  # directory's name out of the debug files, so every build gives the same bytes.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=.
  -Wall -Wextra)
target_link_options(vardek_target_flags INTERFACE
  -m32 -nostdlib -static -no-pie
  -Wl,-T,${VARDEK_LINKER_SCRIPT} -Wl,--build-id=none -Wl,-z,noexecstack
  -Wl,-z,norelro -Wl,-z,noseparate-code)

# vardek_program(NAME [BARE] SOURCES src...): an i386 Vardek executable at
# bin/NAME, linked with every object of the runtime. BARE programs bring their
# own _start and link nothing else (kernel tests written in a few lines of asm).
function(vardek_program name)
  cmake_parse_arguments(ARG "BARE" "" "SOURCES" ${ARGN})
  if(ARG_BARE)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:vardek_runtime>)
  endif()
  target_link_libraries(${name} PRIVATE vardek_target_flags)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${VARDEK_LINKER_SCRIPT})
  # The debug information moves to bin/NAME.debug, which `vardek backtrace`
  # and gdb find through the .gnu_debuglink section. The executable keeps its
  # symbol table (the harness calls functions by name), its three program
  # headers and its code and data bytes; of the loaded bytes only the file
  # header's pointers to the section table change.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${name}> $<TARGET_FILE:${name}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${name}>.debug
            $<TARGET_FILE:${name}>
    BYPRODUCTS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}.debug
    VERBATIM)
endfunction()
