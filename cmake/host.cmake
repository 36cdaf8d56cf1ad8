# SPDX-License-Identifier: MIT
# Flags for host code (kernel, harness, tests). Kept off the i386 targets:
# sanitizers and warnings-as-policy apply to host targets only, through this
# interface library, never through CMAKE_CXX_FLAGS.
add_library(vardek_host_flags INTERFACE)
target_compile_options(vardek_host_flags INTERFACE -Wall -Wextra -Wpedantic)
if(VARDEK_SANITIZE)
  target_compile_options(vardek_host_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(vardek_host_flags INTERFACE -fsanitize=address,undefined)
endif()
