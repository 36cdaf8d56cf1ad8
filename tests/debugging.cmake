# The symbolizer behind `vardek backtrace`, against the real programs and
# their separate debug files. The suite reads ELF files with libelf itself, and
# takes addr2line as a second, independent reader of the same line tables.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw libelf)

# A real panic: memcpy's check fails three calls deep.
vardek_program(debugging_nullcopy SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/programs/debugging/nullcopy.cc)

vardek_test(backtrace_test SOURCES backtrace_test.cc backtrace_panic_test.cc
            PROGRAMS mintfel dropfel debugging_nullcopy
            LIBRARIES vardek_symbols PkgConfig::LIBDW)
target_compile_definitions(backtrace_test PRIVATE VARDEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                           VARDEK_ADDR2LINE="${CMAKE_ADDR2LINE}" VARDEK_OBJCOPY="${CMAKE_OBJCOPY}")
