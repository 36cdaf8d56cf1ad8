# SPDX-License-Identifier: MIT
# Flags for host code (kernel, harness, tests). Kept off the i386 targets:
# sanitizers and warnings-as-policy apply to host targets only, through this
# interface library, never through CMAKE_CXX_FLAGS.
add_library(vardek_host_flags INTERFACE)
target_compile_options(vardek_host_flags INTERFACE -Wall -Wextra -Wpedantic)
# File names in host objects (debug information, __FILE__) relative to the
# build directory, as the i386 programs write them ("../cli/main.cc"): no
# path of the building machine in vardek, its debug file or the harness
# archive, and the same bytes from any checkout.
set(VARDEK_HOST_FILE_NAMES -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=../
    -ffile-prefix-map=${CMAKE_BINARY_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
target_compile_options(vardek_host_flags INTERFACE ${VARDEK_HOST_FILE_NAMES})
if(VARDEK_SANITIZE)
  target_compile_options(vardek_host_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(vardek_host_flags INTERFACE -fsanitize=address,undefined)
endif()
